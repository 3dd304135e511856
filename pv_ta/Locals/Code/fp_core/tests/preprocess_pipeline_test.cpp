// The frame-to-image path end to end on generated sensors: base capture,
// calibration, contrast passes and grading, for every kavro chip type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fp_core/calibration.h"
#include "fp_core/chip_info.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/img_quality.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"
#include "test_heap.h"

namespace {

using fp_test::CalibBlock;
using fp_test::chipConfig;

// Keeps what preProcess carries from one call to the next: the calibration block, the state word
// and the image slot. The members are built in declaration order, so geo has to stay above sensor,
// which is constructed from it. The image belongs to this struct and is released with it.
struct Pipeline {
    const fp_test::ChipConfig& cfg;
    fpgen::ChipGeometry geo;
    fpgen::SensorModel sensor;
    CalibBlock block;
    uint32_t state = 0;
    Mat* image = nullptr;

    // The result of chip_geometry is dereferenced unchecked, so chipType must be one that fpgen
    // knows. The default seed and parameters give the same simulated sensor on each run.
    explicit Pipeline(int chipType, uint64_t seed = 1, const fpgen::SensorParams& params = {})
        : cfg(chipConfig(chipType)), geo(*fpgen::chip_geometry(chipType)), sensor(geo, seed, params) {}
    ~Pipeline() { matFree(&image); }

    // The frame is taken by value because preProcess repairs the border in place; the caller's
    // copy keeps the sensor's values. The length goes over in bytes, two per pixel. A negative w
    // stands for the chip's own threshold.
    uint32_t run(std::vector<uint16_t> frame, int32_t* quality, int32_t* area, int32_t w = -1) {
        return preProcess(&image, frame.data(), static_cast<uint32_t>(frame.size() * 2), block.data(), cfg.chipInfo,
                          &state, w < 0 ? cfg.threshold : w, quality, area);
    }
    // Call this once before any finger frame: with state 0 the frame is taken as the base, which
    // yields no image and zero grades. A failed ASSERT leaves just this helper, not the calling
    // test.
    void calibrate() {
        int32_t q = -1, a = -1;
        ASSERT_EQ(run(sensor.base_frame({.noise_seed = 99}).pixels, &q, &a), FP_OK);
        ASSERT_EQ(state, 1u);
        EXPECT_EQ(q, 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(image, nullptr);
    }
};

class PipelineByChip : public testing::TestWithParam<int> {};

TEST_P(PipelineByChip, DarkRidgesOnWhiteFollowTheImpression) {
    Pipeline p(GetParam());
    p.calibrate();
    const int rows = p.geo.rows, cols = p.geo.cols;
    // Seeding from the chip type gives each type its own finger and presses, yet repeats them
    // exactly on the next run.
    fpgen::MasterPrint master = fpgen::make_master(7 + GetParam());
    fpgen::Rng rng(GetParam());
    for (int frame = 0; frame < 6; ++frame) {
        fpgen::Impression imp = fp_test::fullContactImpression(master, rows, cols, rng);
        std::vector<uint16_t> raw = p.sensor.finger_frame(imp, {.noise_seed = static_cast<uint64_t>(frame)}).pixels;
        const std::vector<uint16_t> original = raw;
        int32_t q = -1, a = -1;
        // The last frame goes through both passes (w = 1), for the picture.
        ASSERT_EQ(p.run(raw, &q, &a, frame == 5 ? 1 : -1), FP_OK);
        ASSERT_NE(p.image, nullptr);
        ASSERT_EQ(p.image->width, static_cast<uint32_t>(cols));
        ASSERT_EQ(p.image->height, static_cast<uint32_t>(rows));
        std::vector<double> out, ridge;
        std::vector<bool> use;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                out.push_back(p.image->data[r * cols + c]);
                // Ridges come out dark, so the ridge height is inverted to make a good image
                // correlate positively.
                ridge.push_back(1.0 - imp.ridge.at(c, r));
                // Border pixels are left out because the repair step may have overwritten them
                // with neighbour values, and pixels without contact carry no ridge to compare
                // with.
                use.push_back(imp.contact.at(c, r) > 0.5f && r > 0 && c > 0 && r < rows - 1 && c < cols - 1);
            }
        }
        const double corr = fp_test::correlation(out, ridge, use);
        EXPECT_GE(corr, 0.5) << "frame " << frame;
        // A selector of 0 means the first pass was kept, anything else the second. The output must
        // be a byte-for-byte copy of that work buffer.
        const uint8_t* kept = *calibSelector(p.block.data()) ? calibWork2(p.block.data()) : calibWork1(p.block.data());
        EXPECT_EQ(std::memcmp(kept, p.image->data, static_cast<size_t>(rows) * cols), 0);
        if (frame == 5) {
            std::printf("chip %d: correlation %.3f quality %d area %d frame_num %u\n", GetParam(), corr, q, a,
                        p.block.frameNum());
            std::vector<uint16_t> work = original;
            Mat* mask = MatCreatNew(cols, rows, MAT_ELEM_U8);
            // A header over the block's own first-pass buffer, with no copy made. It must not go
            // to matFree; the mask, created above, must.
            Mat r1{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                   static_cast<uint32_t>(rows * cols), MAT_ELEM_U8, calibWork1(p.block.data())};
            foregroundMask(&r1, mask, 1, 100, 255);
            fp_test::writeStrip("preprocess_chip" + std::to_string(GetParam()) + ".png",
                                {fp_test::stretch16(original.data(), cols, rows),
                                 fp_test::stretch16(calibImage(p.block.data()), cols, rows),
                                 fp_test::copy8(calibWork1(p.block.data()), cols, rows),
                                 fp_test::copy8(calibWork2(p.block.data()), cols, rows),
                                 fp_test::copy8(mask->data, cols, rows)},
                                3);
            matFree(&mask);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kavro, PipelineByChip, testing::ValuesIn(fp_test::kKavroTypes));

// ---- the pass decision ------------------------------------------------------

struct KindRule {
    // Both bounds are first-pass banding scores. Together with their sum they cut the range of q1
    // into the four branches of the decision below.
    int32_t lo, hi;
    bool byColumns;
};

// The decision written out with 64-bit products.
bool secondPassExpected(int64_t q1, int64_t q2, int64_t c, int64_t w, const KindRule& k) {
    // Little banding: the second pass must differ enough from the first (256 means identical) and
    // also score low. With w = 400 the limit for q2 is 82000 >> 8 = 320.
    if (q1 < k.lo) return c <= 234 && q2 < (205 * w) >> 8;
    // The limit rises linearly with q1. For lo 2000, hi 4000, w 400 and q1 3000 it is (35800 +
    // 82000) >> 8 = 460. Towards hi it nears 600, since 179 + 205 = 384, so it joins the next
    // branch without a jump.
    if (q1 < k.hi) return q2 < ((q1 - k.lo) * 179 * w / (k.hi - k.lo) + 205 * w) >> 8;
    // A steeper slope starting from 384 / 256 of w. With the same numbers, q1 5000 gives 400 + 600
    // = 1000.
    if (q1 < k.lo + k.hi) return q2 < (q1 - k.hi) * 2 * w / (k.hi - k.lo) + ((384 * w) >> 8);
    // From lo + hi upwards the first pass is so banded that the second wins whatever its score.
    return true;
}

// A finger frame with alternating bands of +-amp every two lines (rows or columns).
std::vector<uint16_t> bandedFrame(Pipeline& p, const fpgen::MasterPrint& master, fpgen::Rng& rng, int amp, bool byColumns,
                                  uint64_t seed) {
    const int rows = p.geo.rows, cols = p.geo.cols;
    std::vector<uint16_t> raw =
        p.sensor.finger_frame(fp_test::fullContactImpression(master, rows, cols, rng), {.noise_seed = seed}).pixels;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int k = byColumns ? c : r;
            // Dark pixels stop at 0 instead of wrapping round to a bright value. The upper end has
            // no such limit, so pixel plus amp has to fit 16 bits.
            raw[r * cols + c] = static_cast<uint16_t>(std::max(0, raw[r * cols + c] + ((k / 2) % 2 ? amp : -amp)));
        }
    return raw;
}

struct Outcome {
    int32_t q1;
    bool second;
};

// Runs the frame and checks the pipeline's choice against the passes it left in the block.
Outcome runAndCheck(Pipeline& p, std::vector<uint16_t> raw, int32_t w, const KindRule& rule) {
    const int rows = p.geo.rows, cols = p.geo.cols, n = rows * cols;
    int32_t q = 0, a = 0;
    EXPECT_EQ(p.run(raw, &q, &a, w), FP_OK);
    uint8_t* r1 = calibWork1(p.block.data());
    uint8_t* r2 = calibWork2(p.block.data());
    Mat r1View{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
               static_cast<uint32_t>(n), MAT_ELEM_U8, r1};
    // The mask is rebuilt from the first pass, and both passes are scored through it, so that q1,
    // q2 and the correlation refer to the same pixels.
    Mat* mask = MatCreatNew(cols, rows, MAT_ELEM_U8);
    foregroundMask(&r1View, mask, 1, 100, 255);
    auto score = [&](const uint8_t* img) {
        return rule.byColumns ? getColumnBanding(img, cols, rows, mask->data) : getRowBanding(img, cols, rows, mask->data);
    };
    const int32_t q1 = score(r1);
    bool expected = false;
    // w is also the gate for running the second pass at all, so r2 is scored just when q1 reaches
    // it.
    if (q1 >= w) {
        expected = secondPassExpected(q1, score(r2), maskedCorrelation(r1, r2, mask->data, rows, cols), w, rule);
    } else {
        // The block outlives the frame, and an earlier frame may have left a second pass here.
        // Zeros therefore also show that the old result was cleared.
        EXPECT_TRUE(std::all_of(r2, r2 + n, [](uint8_t v) { return v == 0; })) << "no second pass below w";
    }
    matFree(&mask);
    const uint32_t selector = *calibSelector(p.block.data());
    EXPECT_EQ(selector, expected ? 1u : 0u) << "q1 " << q1 << " w " << w;
    EXPECT_EQ(std::memcmp(p.image->data, expected ? r2 : r1, n), 0);
    return {q1, selector == 1};
}

TEST(PassDecision, EveryBranchIsReached) {
    Pipeline p(8);  // kind 0: lo 2000, hi 4000, row banding
    p.calibrate();
    const KindRule rule{2000, 4000, false};
    fpgen::MasterPrint master = fpgen::make_master(3);
    fpgen::Rng rng(4);
    bool reached[4] = {};
    // Growing amplitudes push q1 up through the branches. The amplitude doubles as the noise seed.
    for (int amp : {30, 40, 100, 120, 300, 350, 800, 1000}) {
        const Outcome o = runAndCheck(p, bandedFrame(p, master, rng, amp, false, amp), 400, rule);
        ASSERT_GE(o.q1, 400) << amp;
        // The limits are lo, hi and lo + hi of the rule above: a q1 of 3500 marks branch 1 and
        // 6000 marks branch 3.
        reached[o.q1 < 2000 ? 0 : o.q1 < 4000 ? 1 : o.q1 < 6000 ? 2 : 3] = true;
        EXPECT_TRUE(o.q1 < 6000 || o.second);
    }
    for (int b = 0; b < 4; ++b) EXPECT_TRUE(reached[b]) << "branch " << b;
    // Below w no second pass runs.
    const Outcome o = runAndCheck(p, bandedFrame(p, master, rng, 800, false, 9), 0x7FFFFFFF, rule);
    EXPECT_FALSE(o.second);
}

TEST(PassDecision, LargeThresholdsDecideWithoutOverflow) {
    Pipeline p(7);  // kind 6: lo 3100, hi 6200, column banding
    p.calibrate();
    const KindRule rule{3100, 6200, true};
    fpgen::MasterPrint master = fpgen::make_master(5);
    fpgen::Rng rng(6);
    // Chosen so that reaching w is enough to overflow: at q1 = 5400, (5400 - 3100) x 179 x 5400 =
    // 2,223,180,000, above the 32-bit limit of 2,147,483,647.
    constexpr int32_t w = 5400;
    bool overflowCase = false;
    // Searches in small steps for a q1 between w and hi, and stops at the first. The choice is
    // checked for each frame tried on the way.
    for (int amp = 100; amp <= 200 && !overflowCase; amp += 5) {
        const Outcome o = runAndCheck(p, bandedFrame(p, master, rng, amp, true, amp), w, rule);
        // There (q1 - lo) x 179 x w no longer fits 32 bits.
        overflowCase = o.q1 >= w && o.q1 < rule.hi && int64_t{o.q1 - rule.lo} * 179 * w > INT32_MAX;
    }
    EXPECT_TRUE(overflowCase);
}

// ---- low contrast, and running out of memory ---------------------------------

TEST(LowContrast, WeakFirstPassQualityIsForcedDown) {
    // An even sensor (little gain spread, no defects), unfiltered mode.
    fpgen::SensorParams even;
    even.gain_sigma = 0.004;
    even.bad_pixel_fraction = 0;
    Pipeline p(8, 1, even);
    p.calibrate();
    const int rows = p.geo.rows, cols = p.geo.cols, n = rows * cols;
    fpgen::MasterPrint master = fpgen::make_master(8);
    fpgen::Rng rng(8);
    // Counted so that the test fails if the chosen depths stop producing both outcomes.
    int forced = 0, kept = 0;
    // Presses whose ridges barely stand out (a smudged finger): flat envelopes everywhere.
    for (double depth : {0.0, 0.0, 0.01, 0.015, 0.02, 0.6}) {
        fpgen::Impression imp = fp_test::fullContactImpression(master, rows, cols, rng);
        // Full contact over the whole sensor, so a missing finger area cannot be the cause of the
        // low contrast.
        imp.contact = fpgen::Plane<float>(cols, rows, 1.0f);
        // Squeezes the ridges around 0.5: at depth 0.02 they span 0.49 to 0.51, at depth 0 they
        // vanish.
        for (float& v : imp.ridge.values()) v = static_cast<float>(0.5 + depth * (v - 0.5));
        std::vector<uint16_t> raw = p.sensor.finger_frame(imp, {.noise_seed = static_cast<uint64_t>(depth * 1000)}).pixels;
        // The pipeline repairs a private copy inside run, so the same repair is done here to give
        // the repeated first pass identical input.
        std::vector<uint16_t> repaired = raw;
        repairFrameBorder(repaired.data(), rows, cols);
        int32_t q = 0, a = 0;
        ASSERT_EQ(p.run(raw, &q, &a), FP_OK);
        // The first pass again, by itself, from the calibrated frame it used.
        std::vector<uint8_t> first(n);
        const ChipInfo ci = decodeChipInfo(p.cfg.chipInfo);
        const int32_t low = normalizeContrast(repaired.data(), calibBase(p.block.data()), calibImage(p.block.data()),
                                              first.data(), rows, cols, 1, 1, static_cast<int32_t>(ci.kind));
        ASSERT_EQ(std::memcmp(first.data(), calibWork1(p.block.data()), n), 0) << depth;
        // The forced grade applies to frames flagged as low contrast; the others are covered by
        // the pass decision tests.
        if (low == 0) continue;
        Mat view{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                 static_cast<uint32_t>(n), MAT_ELEM_U8, first.data()};
        int32_t graded = 0, area = 0;
        ASSERT_EQ(img_quality(&view, &graded, &area), FP_OK);
        EXPECT_EQ(*calibSelector(p.block.data()), 0u);
        // A grade of 34 becomes 1, while 35 stays 35. The area is passed on unchanged in both
        // cases.
        EXPECT_EQ(q, graded <= 34 ? 1 : graded) << depth;
        EXPECT_EQ(a, area);
        (graded <= 34 ? forced : kept) += 1;
    }
    std::printf("low-contrast first passes: %d forced to quality 1, %d kept\n", forced, kept);
    EXPECT_GT(forced, 0);
    EXPECT_GT(kept, 0);
}

class PipelineFailures : public testing::TestWithParam<int> {};

TEST_P(PipelineFailures, EveryFailedAllocationChangesNothing) {
    Pipeline p(GetParam());
    p.calibrate();
    const int rows = p.geo.rows, cols = p.geo.cols;
    fpgen::MasterPrint master = fpgen::make_master(9);
    fpgen::Rng rng(9);
    // Each call draws from the shared rng, so the presses differ even for equal seeds.
    auto frame = [&](uint64_t seed) {
        return p.sensor.finger_frame(fp_test::fullContactImpression(master, rows, cols, rng), {.noise_seed = seed}).pixels;
    };
    int32_t q = 0, a = 0;
    for (uint64_t s = 0; s < 3; ++s) ASSERT_EQ(p.run(frame(s), &q, &a, 1), FP_OK);  // w = 1: both passes
    // One fixed frame serves the counting run and the failing runs, so that the k-th allocation is
    // the same one each time.
    const std::vector<uint16_t> next = frame(7);
    // With an empty slot the call must also create the output image, which adds a place to fail.
    for (bool emptySlot : {false, true}) {
        if (emptySlot) matFree(&p.image);
        uint64_t needed = 0;
        {
            // The counting run below succeeds and so changes the block, the statics and the image.
            // They are saved and put back so that the failing runs start from the state that was
            // counted.
            const std::vector<uint8_t> keep = p.block.bytes();
            const fp_test::CalibrationStatics statics = fp_test::CalibrationStatics::take();
            std::vector<uint8_t> image = p.image ? std::vector<uint8_t>(p.image->data, p.image->data + p.image->size)
                                                 : std::vector<uint8_t>{};
            fp_testing::TestHeap heap;
            ASSERT_EQ(p.run(next, &q, &a, 1), FP_OK);
            needed = heap.allocations();
            // This image was allocated during the counting run, so it is freed while that heap
            // still exists, and the slot is empty again.
            if (emptySlot) {
                matFree(&p.image);
            } else {
                std::copy(image.begin(), image.end(), p.image->data);
            }
            std::memcpy(p.block.data(), keep.data(), keep.size());
            statics.restore();
        }
        // Guards against a loop that passes because it hardly ran.
        ASSERT_GT(needed, 10u);
        for (uint64_t k = 1; k <= needed; ++k) {
            const std::vector<uint8_t> before = p.block.bytes();
            const fp_test::CalibrationStatics statics = fp_test::CalibrationStatics::take();
            Mat* slot = p.image;
            std::vector<uint8_t> image = slot ? std::vector<uint8_t>(slot->data, slot->data + slot->size) : std::vector<uint8_t>{};
            fp_testing::TestHeap heap;
            heap.failNth(k);
            // Values no grading would give, to show that the failed call left the outputs
            // unwritten.
            int32_t qq = -5, aa = -5;
            EXPECT_EQ(p.run(next, &qq, &aa, 1), FP_ERR_NO_MEMORY) << "allocation " << k;
            // Whatever the call had allocated before the failure must be freed again.
            EXPECT_EQ(heap.liveBlocks(), 0u) << "allocation " << k;
            EXPECT_TRUE(p.block.bytes() == before) << "allocation " << k;
            EXPECT_TRUE(fp_test::CalibrationStatics::take() == statics) << "allocation " << k;
            // The same pointer means the caller's image was neither replaced nor released, and an
            // empty slot is still empty.
            EXPECT_EQ(p.image, slot) << "allocation " << k;
            EXPECT_TRUE(slot == nullptr || std::equal(image.begin(), image.end(), slot->data)) << "allocation " << k;
            EXPECT_EQ(qq, -5);
        }
    }
}

// 8: unfiltered, plain; 17: a tripled kind with both pre-blurs.
INSTANTIATE_TEST_SUITE_P(Chips, PipelineFailures, testing::Values(8, 17));

}  // namespace
