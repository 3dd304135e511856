// The adapter's configuration, finger list, enrolment start and refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_support.h"
#include "fp_core/cpl.h"
#include "fp_ta_standins.h"
#include "pipeline_support.h"
#include "pv_algo.h"
#include "test_heap.h"

using namespace adapter_test;

namespace {

constexpr int kChip = 11;
constexpr uint32_t kGroup = 4;

// Each test begins with a calibrated adapter, group 4 active and a cleared log. One two-sample
// stream is built in advance and shared by the fingers added here, so they differ only in id and
// weight.
class List : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        config_ = configFor(kChip);
        initAndCalibrate(config_, sensor_, kGroup);
        stream_ = randomTemplateStream(config_.chip_info, 9, 2);
    }
    void TearDown() override { resetAll(); }

    void addFinger(uint32_t id, uint32_t weight = 1) {
        const std::vector<uint8_t> r = frameFingerRecord(id, weight, kGroup, stream_);
        uint32_t got = 0;
        ASSERT_EQ(pv_algo_add(r.data(), static_cast<uint32_t>(r.size()), kGroup, &got), 0u) << logText();
    }
    // The 44 bytes pv_algo_update_config takes.
    std::vector<uint8_t> tail(const pv_algo_config_t& c) {
        const std::vector<uint8_t> whole = pack(c);
        return std::vector<uint8_t>(whole.begin() + PV_ALGO_CONFIG_UPDATE_OFFSET, whole.end());
    }

    pv_algo_config_t config_;
    fpgen::SensorModel sensor_ = sensorFor(kChip);
    std::vector<uint8_t> stream_;
};

TEST_F(List, InitRefusesGeometriesTheRecordsCannotHold) {
    // Columns start at bit 23, rows at bit 14 and the remaining bits sit below: 112 x 132 with
    // 0x15 gives 0x42000000 | 0x1C0000 | 0x15 = 0x421C0015.
    auto word = [](uint32_t rows, uint32_t cols, uint32_t low) { return (cols << 23) | (rows << 14) | low; };
    // The cases straddle each limit. A side of 12 passes and 11 does not, 256 columns pass and 257
    // do not, and on area 57 x 256 = 14592 and 112 x 132 = 14784 fit while 58 x 256 = 14848 is
    // refused.
    struct Case {
        uint32_t chip_info;
        uint32_t want;
    } cases[] = {
        {word(112, 132, 0x15), 0},  {word(12, 256, 0x15), 0},   {word(57, 256, 0x15), 0},
        {word(0, 132, 0x15), 1003}, {word(112, 0, 0x15), 1003}, {word(11, 100, 0x15), 1003},
        {word(100, 11, 0x15), 1003}, {word(112, 257, 0x15), 1003}, {word(128, 128, 0x15), 1003},
        {word(58, 256, 0x15), 1003},
    };
    for (const Case& c : cases) {
        pv_algo_config_t config = config_;
        config.chip_info = c.chip_info;
        EXPECT_EQ(pv_algo_init(pack(config).data()), c.want) << std::hex << c.chip_info;
        EXPECT_EQ(g_algo_config.chip_info, c.want == 0 ? c.chip_info : g_algo_config.chip_info);
    }
    EXPECT_EQ(pv_algo_init(nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_init] bad parameter"));
}

TEST_F(List, OtpDescriptorDependsOnTheChipKind) {
    // Three consecutive bytes are expected, lowest first. For chip 11, 0x5A is 0x40 + 26, so they
    // are otp bytes 26 to 28; for chip 10, 0x4E is 0x40 + 14, so they are bytes 14 to 16.
    struct Case {
        int chip;
        uint32_t want;  // otp bytes i are 0x40 + i, configuration byte 56 + i
    } cases[] = {{11, 0x5C5B5A}, {10, 0x514F4E}};
    for (const Case& c : cases) {
        ASSERT_EQ(pv_algo_init(pack(configFor(c.chip)).data()), 0u);
        EXPECT_EQ(g_algo_otp_descriptor, c.want) << c.chip;
    }
}

TEST_F(List, UpdateConfigNeverLowersTheLimitBelowTheList) {
    for (uint32_t id = 1; id <= 3; ++id) addFinger(id);
    struct Case {
        uint32_t max_fingers_per_user;
        uint32_t want;
    } cases[] = {{0, 1003}, {2, 1003}, {3, 0}, {7, 0}};
    for (const Case& c : cases) {
        pv_algo_config_t config = g_algo_config;
        config.max_fingers_per_user = c.max_fingers_per_user;
        // The changed template_order shows whether an update was applied as a whole: a refused one
        // must leave this field alone as well. The refused cases come first, while the value is
        // still the fixture's, because an accepted update leaves 9 behind for the next round.
        config.template_order = 9;
        const uint32_t before = g_algo_config.max_fingers_per_user;
        EXPECT_EQ(pv_algo_update_config(tail(config).data()), c.want) << c.max_fingers_per_user;
        EXPECT_EQ(g_algo_config.max_fingers_per_user, c.want == 0 ? c.max_fingers_per_user : before);
        EXPECT_EQ(g_algo_config.template_order, c.want == 0 ? 9u : config_.template_order);
    }
    EXPECT_EQ(g_algo_config.chip_info, config_.chip_info) << "bytes 0-87 stay";
}

TEST_F(List, FullListRefusesAnEnrolment) {
    for (uint32_t id = 1; id <= 5; ++id) addFinger(id);
    EXPECT_EQ(pv_algo_pre_enroll(kGroup), PV_ERROR_REACH_FINGERS_UPLIMIT);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_pre_enroll] fingers is reach to the up limit"));
    EXPECT_EQ(pv_algo_fingers_limit_check(), PV_ERROR_REACH_FINGERS_UPLIMIT);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_fingers_limit_check] up to the limit used_count:5, max_count:5"));
    EXPECT_EQ(pv_algo_has_enrolled_fingerprints(), 1u);
    // Activating a group clears the list even when it is the group already active, which makes
    // room to enrol again.
    pv_algo_set_active_group(kGroup);
    EXPECT_EQ(pv_algo_has_enrolled_fingerprints(), 0u);
    EXPECT_EQ(pv_algo_pre_enroll(kGroup), 0u);
}

TEST_F(List, FingerIdsComeFromTheRandomSource) {
    // This id is what the bytes 1, 2, 3, 4 give when read little-endian, so queueing them produces
    // a collision.
    addFinger(0x04030201);
    struct Case {
        const char* what;
        std::vector<uint8_t> queued;
        bool zero_after;
        uint32_t fail_draws;
        uint32_t max_fingers;
        uint32_t want;
        uint32_t want_id;
        uint64_t draws;
    };
    // The number of draws is bounded by max_fingers + 1, so 32 allows 33 and 2 allows 3, and a
    // draw that is zero or already listed uses up one of them. A failing source ends the search at
    // its first draw. These endings share the result 1052.
    const std::vector<Case> cases = {
        {"little-endian", {0x78, 0x56, 0x34, 0x12}, false, 0, 32, 0, 0x12345678, 1},
        {"a zero draw counts and is drawn again", {0, 0, 0, 0, 9, 0, 0, 0}, false, 0, 32, 0, 9, 2},
        {"a listed id is drawn again", {1, 2, 3, 4, 7, 0, 0, 0}, false, 0, 32, 0, 7, 2},
        {"zero draws end after max_fingers + 1", {}, true, 0, 32, 1052, 0, 33},
        {"collisions end after max_fingers + 1", {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, false, 0, 2, 1052, 0, 3},
        {"a failing source", {}, false, 1, 32, 1052, 0, 1},
    };
    for (const Case& c : cases) {
        pv_algo_config_t config = g_algo_config;
        config.max_fingers = c.max_fingers;
        ASSERT_EQ(pv_algo_update_config(tail(config).data()), 0u);
        // The reset follows the configuration change and precedes the queueing, so the draw count
        // starts at zero and no bytes or log lines are left from the case before.
        fp_ta_standin::resetAll();
        fp_ta_standin::queueRandom(c.queued);
        fp_ta_standin::setZeroRandom(c.zero_after);
        fp_ta_standin::failRandom(c.fail_draws);
        EXPECT_EQ(pv_algo_pre_enroll(kGroup), c.want) << c.what;
        EXPECT_EQ(fp_ta_standin::randomDraws(), c.draws) << c.what;
        // In this table a queue whose first byte is 0 begins with an all-zero draw, so looking at
        // that byte is enough.
        const bool zero_drawn = c.zero_after || (!c.queued.empty() && c.queued[0] == 0);
        EXPECT_EQ(logged("[PV_TA][E][pv_algo][pv_algo_generate_finger_id] generate id is zero"), zero_drawn) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(pv_algo_get_result(PV_ALGO_OP_ENROLL)->finger_id, c.want_id) << c.what;
        } else {
            EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_pre_enroll] tee random function error!")) << c.what;
        }
    }
}

TEST_F(List, GroupArgumentsMustNameTheActiveGroup) {
    addFinger(21);
    uint32_t status = 0;
    std::vector<uint8_t> buffer(4096);
    // The first number is the active group and the "required" one is the group passed by the
    // caller.
    const std::string line = "[PV_TA][E][pv_algo][%s] bad parameter, group_id=4, required group id=5";
    // The calls run in table order while the array is being built, before any check. As each is
    // refused, the removal at the top leaves finger 21 in place for the others.
    struct Case {
        const char* name;
        uint32_t result;
    } cases[] = {{"pv_algo_remove", pv_algo_remove(5, 21)},
                 {"pv_algo_update_stitch", pv_algo_update_stitch(5, 21)},
                 {"pv_algo_get_finger_pdu", pv_algo_get_finger_pdu(5, 21, buffer.data(), 4096)},
                 {"pv_algo_set_finger_status", pv_algo_set_finger_status(5, 21, 1)},
                 {"pv_algo_get_finger_status", pv_algo_get_finger_status(5, 21, &status)}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, PV_ERROR_BAD_PARAMS) << c.name;
        std::string want = line;
        want.replace(want.find("%s"), 2, c.name);
        EXPECT_TRUE(logged(want)) << c.name;
    }
    EXPECT_EQ(pv_algo_has_enrolled_fingerprints(), 1u);
    EXPECT_EQ(pv_algo_set_finger_status(kGroup, 21, 3), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_set_finger_status] bad parameter, status=3"));
    EXPECT_EQ(pv_algo_set_finger_status(kGroup, 22, 0), PV_ERROR_FINGER_NOT_EXIST);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_set_finger_status] finger can not find, finger_id=22"));
    EXPECT_EQ(pv_algo_update_stitch(kGroup, 21), 0u);
    EXPECT_EQ(pv_algo_remove(kGroup, 21), 0u);
    EXPECT_EQ(pv_algo_has_enrolled_fingerprints(), 0u);
}

TEST_F(List, RemovingAnAbsentFingerLogsBothExitLines) {
    EXPECT_EQ(pv_algo_remove(kGroup, 77), PV_ERROR_FINGER_NOT_EXIST);
    // Each message is followed by a separate entry for its line break. The inner function logs its
    // own exit before pv_algo_remove logs the same error. Comparing the whole log works because
    // set-up clears it.
    const std::vector<std::string> want = {
        "[PV_TA][E][pv_algo][pv_algo_remove_finger_node] finger id not exist, finger_id=77", "\n",
        "[PV_TA][E][pv_algo][pv_algo_remove_finger_node] exit. err=PV_ERROR_FINGER_NOT_EXIST, errno=1046", "\n",
        "[PV_TA][E][pv_algo][pv_algo_remove] exit. err=PV_ERROR_FINGER_NOT_EXIST, errno=1046", "\n"};
    EXPECT_EQ(fp_ta_standin::logLines(), want);
}

TEST_F(List, OperationsWithoutTheirStateAreRefused) {
    uint32_t group = 0, id = 0, dup = 0;
    uint16_t remaining = 0;
    uint8_t save = 0, stitch = 0;
    int32_t q = 0, a = 0, score = 0;
    fpgen::Frame frame = sensor_.base_frame();
    // These calls also run while the table is built, on a calibrated adapter with no enrolment
    // begun and no frame filed. The 14784 passed with the frame is 112 x 132, so the refusals come
    // from the absent state and not from the length.
    struct Case {
        uint32_t result;
        uint32_t want;
        const char* line;
    } cases[] = {
        {pv_algo_enroll(&group, &id, &remaining, &dup), 1003,
         "[PV_TA][E][pv_algo][pv_algo_enroll] invalid parameters:g_enrolling_result.mat is NULL"},
        {pv_algo_authenticate(1, &group, &id, &save, &stitch, &q, &a, &score), 1003,
         "[PV_TA][E][pv_algo][pv_algo_authenticate] invalid parameter, mat"},
        {pv_algo_get_acquired_info(frame.pixels.data(), 14784, PV_ALGO_OP_ENROLL, &q, &a), 1003,
         "[PV_TA][E][pv_algo][pv_algo_get_acquired_info] invalid parameters, g_enrolling_finger is NULL."},
        {pv_algo_get_acquired_info(frame.pixels.data(), 14784, PV_ALGO_OP_TEST_ENROLL, &q, &a), 1003,
         "[PV_TA][E][pv_algo][pv_algo_get_acquired_info] invalid parameters, g_test_enrolling_finger is NULL."},
        {pv_algo_get_last_identify_id(&id, 5000000), 1006, "[PV_TA][E][pv_algo][pv_algo_get_last_identify_id] exit. "
                                                           "err=PV_ERROR_NOT_MATCH, errno=1006"},
        {pv_algo_set_safe_class(5), 1003, "[PV_TA][E][pv_algo][pv_algo_set_safe_class] invalid safe class=5"},
        {pv_algo_test_enroll(&group, &id, &remaining, &dup), 1003,
         "[PV_TA][E][pv_algo][pv_algo_test_enroll] invalid parameters"},
        {pv_algo_enumerate(nullptr, &id, &group), 1003, "[PV_TA][E][pv_algo][pv_algo_enumerate] invalid parameters"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.want) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line << "\n" << logText();
    }
    EXPECT_EQ(pv_algo_get_safe_class(), PV_ALGO_SAFE_CLASS_DEFAULT);
    // Dropping the calibration only after the table keeps it available to the calls above;
    // preprocessing then has to stop on calibration type 0.
    pv_algo_reset_calibration_state();
    fp_ta_standin::clearLog();
    Mat* image = nullptr;
    EXPECT_EQ(pv_algo_preprocess(frame.pixels.data(), 14784, &image, &q, &a), PV_ERROR_PREPROCESS_FAILED);
    EXPECT_TRUE(logged("[PV_TA][E][pv_algo][pv_algo_preprocess] invalid g_calibration_type=0"));
}

TEST_F(List, QualityAndAreaThresholdsAcceptEquality) {
    fpgen::Rng rng(3);
    const fpgen::MasterPrint master = fpgen::make_master(21);
    const fpgen::Frame frame = sensor_.finger_frame(fp_test::fullContactImpression(master, 112, 132, rng));
    std::vector<uint16_t> pixels = frame.pixels;
    // The calibration keeps learning from frames: restore it before each.
    const fp_test::CalibrationStatics statics = fp_test::CalibrationStatics::take();
    uint8_t* saved = nullptr;
    uint32_t saved_length = 0;
    ASSERT_EQ(pv_algo_save_calibration(&saved, &saved_length), 0u);
    auto file = [&](int32_t quality_threshold, int32_t area_threshold, int32_t* q, int32_t* a) {
        // The statics go back before the saved calibration is loaded, and the pixels are copied,
        // so that each run measures the same quality and area and only the thresholds differ.
        statics.restore();
        EXPECT_EQ(pv_algo_load_calibration(saved, saved_length), 0u);
        pv_algo_config_t config = g_algo_config;
        config.valid_image_quality_threshold = quality_threshold;
        config.valid_image_area_threshold = area_threshold;
        pv_algo_update_config(tail(config).data());
        std::vector<uint16_t> copy = pixels;
        return pv_algo_get_acquired_info(copy.data(), 14784, PV_ALGO_OP_ENROLL, q, a);
    };
    ASSERT_EQ(pv_algo_pre_enroll(kGroup), 0u);
    int32_t q = 0, a = 0;
    // Thresholds of 0 let the image through and yield its own quality and area, which then serve
    // as the exact limits in the next calls.
    ASSERT_EQ(file(0, 0, &q, &a), 0u);
    ASSERT_GT(q, 0);
    ASSERT_GT(a, 0);
    EXPECT_NE(pv_algo_get_result(PV_ALGO_OP_ENROLL)->mat, nullptr);
    int32_t q2 = 0, a2 = 0;
    EXPECT_EQ(file(q, a, &q2, &a2), 0u);
    EXPECT_EQ(q2, q);
    EXPECT_EQ(file(q + 1, a, &q2, &a2), PV_ERROR_ACQUIRED_IMAGER_DIRTY);
    // The accepted calls before this one had filed an image, so a null here means that the refusal
    // also dropped the old one.
    EXPECT_EQ(pv_algo_get_result(PV_ALGO_OP_ENROLL)->mat, nullptr) << "a refused image is not filed";
    EXPECT_EQ(file(q, a + 1, &q2, &a2), PV_ERROR_ACQUIRED_PARTIAL);
    const std::string line = "[PV_TA][E][pv_algo][pv_algo_get_acquired_info] valid_area=" + std::to_string(a) +
                             ", need large than valid_image_area_threshold=" + std::to_string(a + 1);
    EXPECT_TRUE(logged(line)) << logText();
    pv_algo_cancel_enroll();
    cpl_free(saved);
}

TEST_F(List, EveryFailedAllocationOfInitAndPreEnrollGives1001) {
    // Tearing down the fixture's adapter first makes init start from nothing under the failing
    // heap.
    pv_algo_destroy();
    // Each round fails one allocation later than the last. The loop ends with the first round in
    // which nothing failed, because nth is then past the number of allocations made, and that
    // round checks the plain success path.
    for (uint64_t nth = 1;; ++nth) {
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        const uint32_t init = pv_algo_init(pack(config_).data());
        const uint32_t pre = init == 0 ? pv_algo_pre_enroll(kGroup) : 0;
        const bool failed = heap.failures() != 0;
        if (failed) {
            EXPECT_EQ(init == 0 ? pre : init, PV_ERROR_OUT_OF_MEMORY) << "allocation " << nth;
        } else {
            EXPECT_EQ(init, 0u);
            EXPECT_EQ(pre, 0u);
        }
        // Cleaning up runs after failures too: a call that stopped half way must leave nothing
        // that these two cannot free.
        pv_algo_cancel_enroll();
        pv_algo_destroy();
        EXPECT_EQ(heap.liveBlocks(), 0u) << "allocation " << nth;
        if (!failed) break;
    }
}

}  // namespace
