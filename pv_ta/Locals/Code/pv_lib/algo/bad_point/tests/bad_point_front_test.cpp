// The bad-point test's front driven as the interrupt processing drives it:
// base frames, the frame store, the hand-over in the payload, the state's
// lifecycle, reallocation on a changed set-up, refusals, log lines and
// allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bad_point/pv_bad_point_test_common.h"
#include "bad_point_fixture.h"
#include "fp_ta_standins.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"
#include "test_heap.h"

namespace bad_point_test {
namespace {

// A frame with one value in every pixel. A base of 3000 against tests of 2000 differs by 1000
// everywhere, so no pixel stands out and a defect count of 0 is expected.
fpgen::Frame flat(const fpgen::ChipGeometry& g, uint16_t v) {
    fpgen::Frame f;
    f.rows = g.rows;
    f.cols = g.cols;
    f.pixels.assign(static_cast<size_t>(g.pixels()), v);
    return f;
}

// The test state hangs off the global g_bad_point_test_info, which outlives a test body that stops
// early or cancels. Destroying it both before and after each test keeps one test's buffers and
// counts from reaching the next.
class BadPointFrontTest : public testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_bad_point_test_destroy();
    }
    void TearDown() override { pv_bad_point_test_destroy(); }
};

// Drives a complete run through the interrupt entry point, which frees the state once the last
// frame is processed. With uniform frames the result record holds only zero bytes, so the done
// flag is the single non-zero byte in the whole payload.
TEST_F(BadPointFrontTest, TheFifthFrameRunsTheAlgorithmAndEndsTheTest) {
    const auto g = configureChip(14);
    const TestRun run = runTest(flat(g, 3000), std::vector<fpgen::Frame>(5, flat(g, 2000)));
    ASSERT_EQ(run.init_status, PV_SUCCESS);
    EXPECT_EQ(run.frame_status, std::vector<uint32_t>(5, PV_SUCCESS));
    // Sampling resumes after frames 1-4, not after the fifth.
    EXPECT_EQ(run.resumes, (std::vector<uint32_t>{1, 2, 3, 4, 4}));
    EXPECT_EQ(run.done(), 1);
    EXPECT_FALSE(run.state_left);
    const auto fields = parseResult("kavro", run.result());
    EXPECT_EQ(fields.at("bad_count"), 0);
    EXPECT_EQ(fields.at("line_flag"), 0);
    EXPECT_EQ(fields.at("bad_map"), 0);  // the map's address stays in the secure world
    // Nothing else of the payload is written.
    EXPECT_EQ(std::count(run.payload.begin(), run.payload.end(), 0), static_cast<long>(kPayloadBytes) - 1);
}

// Posts frames directly instead of through pv_bad_point_test_on_image_irq. The direct call doesn't
// free the state after the last frame, so the stored base and the counts can be inspected, and a
// sixth frame can still be posted.
TEST_F(BadPointFrontTest, FramesBeforeTheLastOnlyFillTheStore) {
    const auto g = configureChip(14);
    std::vector<uint8_t> payload(kPayloadBytes, 0);
    ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
    const fpgen::Frame base = flat(g, 3000), other = flat(g, 100), test = flat(g, 2000);
    EXPECT_EQ(pv_bad_point_test_save_base_frame_data(base.pixels.data(), g.pixels()), PV_SUCCESS);
    // A second base frame is ignored with success.
    EXPECT_EQ(pv_bad_point_test_save_base_frame_data(other.pixels.data(), g.pixels()), PV_SUCCESS);
    // Still 3000 and not 100: the first base frame wins until a new set-up clears the base count.
    EXPECT_EQ(g_bad_point_test_info->base_frame[0], 3000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pv_bad_point_test_post_frame_data(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
        EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 0);
    }
    // Four of the five frames are stored and the done flag is still 0; the next post reaches the
    // configured count and runs the algorithm in the same call.
    EXPECT_EQ(g_bad_point_test_info->params->kavro.test_count, 4u);
    EXPECT_EQ(pv_bad_point_test_post_frame_data(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
    // More frames after the last run the step again.
    payload[PV_BAD_POINT_PAYLOAD_DONE] = 0;
    EXPECT_EQ(pv_bad_point_test_post_frame_data(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
}

// A refused frame must not count towards the five, must not end the test and must still restart
// sampling; otherwise no further interrupt would arrive to continue the test.
TEST_F(BadPointFrontTest, AShortFrameIsRefusedAndTheTestGoesOn) {
    const auto g = configureChip(14);
    std::vector<uint8_t> payload(kPayloadBytes, 0);
    ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
    const fpgen::Frame base = flat(g, 3000), test = flat(g, 2000);
    ASSERT_EQ(pv_bad_point_test_save_base_frame_data(base.pixels.data(), g.pixels()), PV_SUCCESS);
    resetResumeCalls();
    fp_ta_standin::clearLog();
    // One pixel fewer than the geometry is enough for a refusal. The status passes unchanged from
    // the posting step to the interrupt's caller, and both levels log it.
    EXPECT_EQ(pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels() - 1, payload.data()), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_post_frame_data], err=PV_ERROR_BAD_PARAMS, errno=1003"));
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_on_image_irq] failed to post frame"));
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_on_image_irq] exit. err=PV_ERROR_BAD_PARAMS, errno=1003"));
    EXPECT_EQ(resumeCalls(), 1u);
    ASSERT_NE(g_bad_point_test_info, nullptr);
    EXPECT_EQ(g_bad_point_test_info->params->kavro.test_count, 0u);
    // All five full frames are needed because the short one left test_count at 0. The fifth ends
    // the test and frees the state, which is why the base frame checks below start with another
    // set-up.
    for (int i = 0; i < 5; ++i) pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data());
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
    EXPECT_EQ(g_bad_point_test_info, nullptr);
    // A short base frame, and a null one, are refused too.
    ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
    EXPECT_EQ(pv_bad_point_test_save_base_frame_data(base.pixels.data(), g.pixels() - 1), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_bad_point_test_save_base_frame_data(nullptr, g.pixels()), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_save_base_frame_data] invalid parameters"));
    // Neither refused base was counted, so a later valid one would still be accepted as the first.
    EXPECT_EQ(g_bad_point_test_info->params->kavro.base_count, 0u);
}

TEST_F(BadPointFrontTest, AnInterruptWithoutSetUpTouchesNothing) {
    const auto g = configureChip(14);
    // The 0xCC fill exposes any write, even one of zeros, which a cleared payload would hide.
    std::vector<uint8_t> payload(kPayloadBytes, 0xCC);
    const fpgen::Frame test = flat(g, 2000);
    resetResumeCalls();
    // The interrupt entry reports a missing state as out of memory, while the two direct calls
    // below report bad parameters. Sampling isn't resumed either, as no chip table has been handed
    // over.
    EXPECT_EQ(pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data()), PV_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(payload, std::vector<uint8_t>(kPayloadBytes, 0xCC));
    EXPECT_EQ(resumeCalls(), 0u);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_on_image_irq]bad point module not succesfully initialized."));
    EXPECT_EQ(pv_bad_point_test_save_base_frame_data(test.pixels.data(), g.pixels()), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_bad_point_test_post_frame_data(test.pixels.data(), g.pixels(), payload.data()), PV_ERROR_BAD_PARAMS);
    pv_bad_point_test_destroy();  // nothing to free
}

// Starting again after a cancelled test must reset both counts while keeping the buffers. A base
// count left at 1 would make the new base be ignored, and a test count left at 3 would end the new
// test after two frames.
TEST_F(BadPointFrontTest, ASetUpAfterACancelledTestCountsFromZero) {
    const auto g = configureChip(14);
    std::vector<uint8_t> payload(kPayloadBytes, 0);
    // The cancelled test's base has a spot that the new base has not.
    const fpgen::Frame base = flat(g, 3000), test = flat(g, 2000);
    fpgen::Frame other = base;
    // At row 20, column 20 the old base equals the test frames, so the difference there is 0
    // against 1000 elsewhere. The final bad_count of 0 confirms that this base was replaced.
    other.pixels[20 * g.cols + 20] = 2000;
    ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
    pv_bad_point_test_save_base_frame_data(other.pixels.data(), g.pixels());
    for (int i = 0; i < 3; ++i) pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data());
    // Cancelled: the state stays until the next set-up reuses it.
    const uint16_t* block = g_bad_point_test_info->test_frames[0];
    ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
    // The same address shows that an unchanged set-up reuses its frame store instead of allocating
    // another.
    EXPECT_EQ(g_bad_point_test_info->test_frames[0], block);
    pv_bad_point_test_save_base_frame_data(base.pixels.data(), g.pixels());  // counts: this base is the first
    // Four frames must not finish the test; the three from before the cancellation no longer
    // count.
    for (int i = 0; i < 4; ++i) pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data());
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 0);
    EXPECT_EQ(pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
    EXPECT_EQ(parseResult("kavro", payload.data() + PV_BAD_POINT_PAYLOAD_RESULT).at("bad_count"), 0);
}

// Checks that an algorithm error on the last frame doesn't stop the end of the test: the done flag
// is set and the state freed whether the status is success or not.
TEST_F(BadPointFrontTest, FramesWithoutABaseFrame) {
    // Qarnel refuses to measure without a base frame; the test still ends and
    // hands over the (cleared) result. Kavro takes a base of zeros.
    struct Case {
        int chip_type;
        uint32_t status;
    };
    for (const Case& c : {Case{0, PV_ERROR_BAD_PARAMS}, Case{14, PV_SUCCESS}}) {
        const auto g = configureChip(c.chip_type);
        std::vector<uint8_t> payload(kPayloadBytes, 0);
        ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
        const fpgen::Frame test = flat(g, 2000);
        uint32_t status = 0;
        // Each pass overwrites status, so what remains is the fifth frame's, the one that carries
        // the algorithm's outcome.
        for (int i = 0; i < 5; ++i) status = pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data());
        EXPECT_EQ(status, c.status) << c.chip_type;
        EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
        EXPECT_EQ(g_bad_point_test_info, nullptr);
    }
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_post_frame_data] get_consistency err=PV_ERROR_BAD_PARAMS, errno=1003"));
}

// Every step stops one frame short of its count, so its state is still alive when the next set-up
// arrives with another frame count or geometry. Buffers kept from the earlier step could then be
// too small for the new frames.
TEST_F(BadPointFrontTest, AChangedFrameCountOrGeometryGetsNewBuffers) {
    std::vector<uint8_t> payload(kPayloadBytes, 0);
    struct Step {
        int chip_type;
        uint32_t frames;
    };
    // Each set-up follows a cancelled one with more frames or more pixels.
    for (const Step& s : {Step{14, 5}, Step{14, 8}, Step{7, 8}, Step{11, 3}, Step{0, 6}, Step{1, 6}}) {
        const auto g = configureChip(s.chip_type, s.frames);
        ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS) << s.chip_type;
        const fpgen::Frame base = flat(g, 3000), test = flat(g, 2000);
        ASSERT_EQ(pv_bad_point_test_save_base_frame_data(base.pixels.data(), g.pixels()), PV_SUCCESS);
        // Sends frames - 1 images, for example 7 of 8. The payload is shared by all steps, so its
        // done flag stays 0 only if none of them finishes early.
        for (uint32_t i = 0; i + 1 < s.frames; ++i)
            EXPECT_EQ(pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
        EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 0) << s.chip_type;
        EXPECT_EQ(g_bad_point_test_info->frame_count, s.frames);
        EXPECT_EQ(g_bad_point_test_info->pixel_count, g.pixels());
    }
    // And the last one runs to its end on the new buffers.
    const auto g = configureChip(1, 6);
    const fpgen::Frame test = flat(g, 2000);
    EXPECT_EQ(pv_bad_point_test_on_image_irq(test.pixels.data(), g.pixels(), payload.data()), PV_SUCCESS);
    EXPECT_EQ(payload[PV_BAD_POINT_PAYLOAD_DONE], 1);
}

// Each refused set-up comes after a successful one, so the check for a null state also proves that
// a refusal releases what the earlier set-up had allocated.
TEST_F(BadPointFrontTest, SetUpRefusals) {
    struct Case {
        uint32_t series, rows, cols, frames, status;
    };
    // The cases vary the series, the geometry and the frame count. A count of 0x80000000 doubles
    // to 0 in 32 bits, so a size computed that way would look small. Series 0 refuses 64 x 80,
    // which doesn't match the 68 x 118 or 96 x 96 of its chip types.
    for (const Case& c : {Case{3, 64, 80, 5, PV_ERROR_UNSUPPORT_CHIP}, Case{1, 0, 80, 5, PV_ERROR_BAD_PARAMS},
                          Case{1, 300, 300, 5, PV_ERROR_BAD_PARAMS}, Case{1, 64, 80, 0, PV_ERROR_BAD_PARAMS},
                          Case{1, 64, 80, 0x80000000u, PV_ERROR_BAD_PARAMS}, Case{0, 96, 50, 5, PV_ERROR_BAD_PARAMS},
                          Case{0, 64, 80, 5, PV_ERROR_BAD_PARAMS}}) {
        configureChip(14);
        ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
        // Overwrites the globals directly to reach combinations that configureChip doesn't offer
        // for a real chip. The next pass calls configureChip again, which restores a valid
        // configuration before its own first set-up.
        g_config.chip_series = c.series;
        g_config.frame_count = c.frames;
        g_sensor.rows = c.rows;
        g_sensor.cols = c.cols;
        fp_ta_standin::clearLog();
        EXPECT_EQ(pv_bad_point_test_init(recordingChipOps()), c.status) << c.series << " " << c.rows;
        EXPECT_EQ(g_bad_point_test_info, nullptr);
        const std::string name = pv_strerror(c.status);
        EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_init], FAIL, err=" + name +
                           ", errno=" + std::to_string(c.status)));
    }
}

// Covers the layer below the front: the two functions that hand out an algorithm's entry, then the
// entries themselves with null or unusable parameters.
TEST_F(BadPointFrontTest, ApiInitAndConsistencyEntries) {
    EXPECT_EQ(pv_kavro_bad_point_test_api_init(nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test_common][pv_kavro_bad_point_test_api_init] bad parameter"));
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test_common][pv_kavro_bad_point_test_api_init] exit. err=PV_ERROR_BAD_PARAMS, errno=1003"));
    EXPECT_EQ(pv_qarnel_m_bad_point_test_api_init(nullptr), PV_ERROR_BAD_PARAMS);
    pv_get_consistency_fn fn = nullptr;
    EXPECT_EQ(pv_kavro_bad_point_test_api_init(&fn), PV_SUCCESS);
    EXPECT_EQ(fn, &pv_kavro_get_consisitency);
    // Reuses fn, which still holds the kavro entry, so the comparison that follows also proves
    // that the pointer is overwritten.
    EXPECT_EQ(pv_qarnel_m_bad_point_test_api_init(&fn), PV_SUCCESS);
    EXPECT_EQ(fn, &pv_qarnel_m_get_consisitency);
    pv_bad_point_result result{};
    EXPECT_EQ(pv_kavro_get_consisitency(nullptr, &result), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_qarnel_m_get_consisitency(nullptr, &result), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test_common][pv_qarnel_m_get_consisitency] bad parameter"));

    // A kavro chip code out of range is refused by the algorithm and logged.
    pv_bad_point_params params{};
    std::vector<uint8_t> map(64 * 80 * 2);
    // A real map is supplied so that a missing one can't be the cause of the refusals below.
    result.bad_map = map.data();
    params.kavro = {64, 80, 10, nullptr, nullptr, 0, 0};
    fp_ta_standin::clearLog();
    EXPECT_EQ(pv_kavro_get_consisitency(&params, &result), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test_common][pv_kavro_get_consisitency] get consistency fail, err=1003"));
    params.qarnel = {nullptr, nullptr, 1, 5, 0};
    EXPECT_EQ(pv_qarnel_m_get_consisitency(&params, &result), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test_common][pv_qarnel_m_get_consisitency] function call return error "));
}

// First counts the allocations of a run in which nothing fails, then repeats the run once for each
// of them with just that allocation failing. Types 14 and 8 take the kavro path without and with
// the double check, and type 0 takes the qarnel path.
TEST_F(BadPointFrontTest, EveryFailedAllocationGives1001WithEverythingFreed) {
    for (int chip_type : {14, 8, 0}) {
        const auto g = configureChip(chip_type);
        const fpgen::Frame base = flat(g, 3000), test = flat(g, 2000);
        uint64_t setup_allocations = 0, total = 0;
        {
            fp_testing::TestHeap heap;
            ASSERT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_SUCCESS);
            // Set-up is counted on its own first. The set-up inside runTest then reuses that
            // state, so total holds what the rest of the run allocates.
            setup_allocations = heap.allocations();
            TestRun run = runTest(base, std::vector<fpgen::Frame>(5, test));
            total = heap.allocations() - setup_allocations;
            EXPECT_EQ(heap.liveBlocks(), 0u);
        }
        // Set-up: each of its allocations in turn.
        for (uint64_t nth = 1; nth <= setup_allocations; ++nth) {
            // A new heap for each pass restarts the numbering at 1. The failed set-up also leaves
            // no state behind, so the next pass allocates everything from the start again.
            fp_testing::TestHeap heap;
            heap.failNth(nth);
            fp_ta_standin::clearLog();
            EXPECT_EQ(pv_bad_point_test_init(recordingChipOps()), PV_ERROR_OUT_OF_MEMORY) << chip_type << " " << nth;
            EXPECT_EQ(g_bad_point_test_info, nullptr);
            EXPECT_EQ(heap.liveBlocks(), 0u);
            EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_init], FAIL, err=PV_SUCCESS, errno=0"));
            EXPECT_TRUE(logged("[PV_TA][E][pv_bad_point_test][pv_bad_point_test_init], FAIL, err=PV_ERROR_OUT_OF_MEMORY, errno=1001"));
        }
        // The algorithm on the last frame: the test still ends, with the
        // result copied, unless the failure was inside the smoothing (which
        // then leaves its copy unsmoothed).
        for (uint64_t nth = setup_allocations + 1; nth <= setup_allocations + total; ++nth) {
            fp_testing::TestHeap heap;
            heap.failNth(nth);
            const TestRun run = runTest(base, std::vector<fpgen::Frame>(5, test));
            ASSERT_EQ(run.frame_status.size(), 5u);
            // Both statuses are accepted, since a failure inside the smoothing isn't reported. The
            // checks after it hold in either case: done flag set, state gone and no block left on
            // the heap.
            EXPECT_TRUE(run.frame_status[4] == PV_ERROR_OUT_OF_MEMORY || run.frame_status[4] == PV_SUCCESS) << nth;
            EXPECT_EQ(run.done(), 1);
            EXPECT_FALSE(run.state_left);
            EXPECT_EQ(heap.liveBlocks(), 0u);
        }
    }
}

}  // namespace
}  // namespace bad_point_test
