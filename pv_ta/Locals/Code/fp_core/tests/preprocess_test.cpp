// The preprocessing pipeline's rules: argument checks, the calibration
// phase, border repair, the pass decision, the contrast stage and the
// masked correlation, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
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

// Packs the chip word: flags from bit 0, kind from bit 3, rows from bit 14, columns from bit 23.
// Nothing is masked, so a value too wide for its field spills into the next. Flags 5, kind 2, 40
// rows and 30 columns give 5 + 16 + 655360 + 251658240 = 252313621.
uint32_t chipWord(uint32_t flags, uint32_t kind, uint32_t rows, uint32_t cols) {
    return flags | (kind << 3) | (rows << 14) | (cols << 23);
}

// The arguments of one sensor's calls, for frames written by hand. It starts uncalibrated, with
// outputs of -1 so that a test can tell written from unwritten, and frees the image that a call
// left in the slot.
struct Call {
    Mat* image = nullptr;
    CalibBlock block;
    uint32_t state = 0;
    int32_t quality = -1, area = -1;
    ~Call() { matFree(&image); }
    // The frame goes in by reference, so the test sees what preProcess changes in it. A byte count
    // of 0 stands for the full length and therefore cannot itself be passed on.
    uint32_t run(std::vector<uint16_t>& raw, uint32_t word, int32_t w, uint32_t bytes = 0) {
        return preProcess(&image, raw.data(), bytes ? bytes : static_cast<uint32_t>(raw.size() * 2), block.data(), word,
                          &state, w, &quality, &area);
    }
};

TEST(Arguments, RefusedBeforeTheFrameOrTheBlockIsTouched) {
    // The limits are tested one at a time. 141 x 140 is 19740 pixels, just over the maximum with
    // both sides in range, while 12 x 257 is just 3084 pixels, so there the column limit alone
    // refuses.
    struct Case {
        const char* name;
        uint32_t word;
        int32_t pixels;  // frame length in pixels
        // Added to the correct byte length: 1200 pixels make 2400 bytes, and -1200 turns that into
        // the pixel count, as if a caller had mixed up the two.
        int32_t byteDelta;
        uint32_t status;
    } cases[] = {
        {"byte length one short", chipWord(5, 2, 40, 30), 1200, -1, FP_ERR_UNSUPPORTED},
        {"byte length one long", chipWord(5, 2, 40, 30), 1200, 1, FP_ERR_UNSUPPORTED},
        {"byte length of N", chipWord(5, 2, 40, 30), 1200, -1200, FP_ERR_UNSUPPORTED},
        {"more than 19600 pixels", chipWord(5, 2, 141, 140), 141 * 140, 0, FP_ERR_UNSUPPORTED},
        {"11 rows", chipWord(5, 2, 11, 30), 330, 0, FP_ERR_UNSUPPORTED},
        {"11 columns", chipWord(5, 2, 30, 11), 330, 0, FP_ERR_UNSUPPORTED},
        {"257 columns", chipWord(5, 2, 12, 257), 12 * 257, 0, FP_ERR_UNSUPPORTED},
        {"12 x 12 is fine", chipWord(5, 2, 12, 12), 144, 0, FP_OK},
    };
    for (const Case& c : cases) {
        // State 0 takes the calibration path and state 1 the finger path; the checks must come
        // before either.
        for (uint32_t state : {0u, 1u}) {
            Call call;
            call.state = state;
            std::vector<uint16_t> raw(c.pixels);
            // A varied pattern, 1000 to 1096, so that a repaired border would show up in the
            // comparison.
            for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint16_t>(1000 + i % 97);
            const std::vector<uint16_t> before = raw;
            const std::vector<uint8_t> block = call.block.bytes();
            const uint32_t status = call.run(raw, c.word, 800, static_cast<uint32_t>(c.pixels * 2 + c.byteDelta));
            EXPECT_EQ(status, c.status) << c.name;
            if (c.status != FP_OK) {
                EXPECT_EQ(raw, before) << c.name;
                EXPECT_TRUE(call.block.bytes() == block) << c.name;
                EXPECT_EQ(call.state, state) << c.name;
                EXPECT_EQ(call.image, nullptr) << c.name;
            }
        }
    }
    Call call;
    std::vector<uint16_t> raw(1200, 1000);
    int32_t q = 0, a = 0;
    const uint32_t word = chipWord(5, 2, 40, 30);
    // One pointer is null in each call and the rest are valid, so the status can come from that
    // argument alone.
    EXPECT_EQ(preProcess(nullptr, raw.data(), 2400, call.block.data(), word, &call.state, 800, &q, &a), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(preProcess(&call.image, nullptr, 2400, call.block.data(), word, &call.state, 800, &q, &a), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(preProcess(&call.image, raw.data(), 2400, nullptr, word, &call.state, 800, &q, &a), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(preProcess(&call.image, raw.data(), 2400, call.block.data(), word, nullptr, 800, &q, &a), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(preProcess(&call.image, raw.data(), 2400, call.block.data(), word, &call.state, 800, nullptr, &a), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(preProcess(&call.image, raw.data(), 2400, call.block.data(), word, &call.state, 800, &q, nullptr), FP_ERR_MISSING_ARGUMENT);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint16_t v) { return v == 1000; }));
    // An output image of another size in the slot.
    call.state = 1;
    // Width 30 and height 41, one row more than the chip word says. State 1 is needed here because
    // a base frame makes no image; the destructor frees this one.
    call.image = MatCreatNew(30, 41, MAT_ELEM_U8);
    EXPECT_EQ(call.run(raw, word, 800), FP_ERR_UNSUPPORTED);
}

TEST(CalibrationPhase, BaseFrameSetsTheStateAndMakesNoImage) {
    Call call;
    std::vector<uint16_t> raw(40 * 30, 3000);
    ASSERT_EQ(call.run(raw, chipWord(5, 2, 40, 30), 800), FP_OK);
    EXPECT_EQ(call.state, 1u);
    EXPECT_EQ(call.quality, 0);
    EXPECT_EQ(call.area, 0);
    EXPECT_EQ(call.image, nullptr);
    // The base is stored in the block as the frame was: border repair leaves a constant frame at
    // 3000.
    EXPECT_EQ(calibBase(call.block.data())[0], 3000);
    // A noisy-row sensor whose frame is refused stays uncalibrated.
    Call noisy;
    std::vector<uint16_t> rows(40 * 30, 3000);
    for (int r = 5; r < 15; ++r)
        for (int c = 0; c < 30; ++c) rows[r * 30 + c] = static_cast<uint16_t>(c % 2 ? 3200 : 2800);
    // Refusing a base is not an error: the status is FP_OK, and the state still at 0 is what tells
    // the caller to send another frame.
    ASSERT_EQ(noisy.run(rows, chipWord(1, 62, 40, 30), 800), FP_OK);
    EXPECT_EQ(noisy.state, 0u);
}

TEST(BorderRepair, OnePixelForNoisyRowKindsTheOuterRingOtherwise) {
    for (uint32_t kind : {62u, 63u, 2u, 8u}) {
        Call call;
        std::vector<uint16_t> raw(40 * 30);
        // Neighbouring pixels differ, so that a replaced value can be seen.
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint16_t>(2000 + (i * 37) % 500);
        const std::vector<uint16_t> before = raw;
        // The state is still 0, so this also shows that the repair is applied to the base frame,
        // not just to finger frames.
        ASSERT_EQ(call.run(raw, chipWord(1, kind, 40, 30), 800), FP_OK);
        int changed = 0, interior = 0;
        for (int r = 0; r < 40; ++r)
            for (int c = 0; c < 30; ++c) {
                const bool diff = raw[r * 30 + c] != before[r * 30 + c];
                changed += diff;
                interior += diff && r > 0 && c > 0 && r < 39 && c < 29;
            }
        if (kind >= 62) {
            // For 40 x 30 this is (1200 - 30) / 2 - 1 = 584, that is row 19, column 14.
            const int p = (1200 - 30) / 2 - 1;
            EXPECT_EQ(changed, 1) << kind;
            // The mean of the four direct neighbours, rounded down. They can be read from the old
            // frame because no other pixel changed.
            EXPECT_EQ(raw[p], (before[p - 1] + before[p + 1] + before[p - 30] + before[p + 30]) >> 2);
        } else {
            // The ring has 2 x 40 + 2 x 30 - 4 = 136 pixels. The bound is lower because a pixel
            // may be given the value it already had.
            EXPECT_GT(changed, 100) << kind;
            EXPECT_EQ(interior, 0) << kind;
            EXPECT_EQ(raw[0], before[31]);  // corners take their diagonal neighbour
            // The last corner is row 39, column 29; 31 pixels back lies row 38, column 28.
            EXPECT_EQ(raw[1199], before[1199 - 31]);
        }
    }
}

// ---- masked correlation ---------------------------------------------------

TEST(MaskedCorrelation, Pearson256IdentityAndEmptyMask) {
    std::mt19937 rng(4);
    for (int round = 0; round < 40; ++round) {
        const int rows = 12 + round % 7, cols = 20 + round % 5, n = rows * cols;
        std::vector<uint8_t> a(n), b(n), mask(n);
        for (int i = 0; i < n; ++i) {
            a[i] = static_cast<uint8_t>(rng());
            // Even rounds build b to rise with a, odd rounds to fall, with noise on top, so the
            // relation is tested in both directions.
            b[i] = static_cast<uint8_t>(round % 2 ? 255 - a[i] / 2 + rng() % 60 : a[i] / 2 + rng() % 120);
            mask[i] = rng() % 4 ? 255 : 0;
        }
        // Reference in double on the same working copies (unmasked pixels 122).
        std::vector<double> x(n), y(n);
        for (int i = 0; i < n; ++i) {
            // Unmasked pixels are not skipped: they take the same constant in both images and
            // still count in the means and variances over all n pixels. Leaving them out would
            // give another result.
            x[i] = mask[i] ? (a[i] & mask[i]) : 122;
            y[i] = mask[i] ? (b[i] & mask[i]) : 122;
        }
        const double expected = 256 * fp_test::correlation(x, y);
        // The result is a whole number scaled by 256, so it may differ from the double reference
        // by rounding.
        EXPECT_NEAR(maskedCorrelation(a.data(), b.data(), mask.data(), rows, cols), expected, 1.0) << round;
        EXPECT_EQ(maskedCorrelation(a.data(), a.data(), mask.data(), rows, cols), 256) << round;
        std::vector<uint8_t> none(n, 0);
        // With an empty mask both copies are constant and have no variance; the answer is 0
        // instead of a division by zero.
        EXPECT_EQ(maskedCorrelation(a.data(), b.data(), none.data(), rows, cols), 0);
    }
}

// ---- contrast stage ---------------------------------------------------------

// Cross-window envelopes by brute force: lo and hi of the Part.
void referenceEnvelopes(const std::vector<uint16_t>& s, int rows, int cols, std::vector<int>* lo, std::vector<int>* hi) {
    // First step: the minimum and maximum over a cross of up to five pixels each way along the row
    // and the column, cut off at the image edge.
    std::vector<int> cmin(rows * cols), cmax(rows * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            int mn = 65535, mx = 0;
            for (int k = -5; k <= 5; ++k) {
                if (c + k >= 0 && c + k < cols) mn = std::min<int>(mn, s[r * cols + c + k]), mx = std::max<int>(mx, s[r * cols + c + k]);
                if (r + k >= 0 && r + k < rows) mn = std::min<int>(mn, s[(r + k) * cols + c]), mx = std::max<int>(mx, s[(r + k) * cols + c]);
            }
            cmin[r * cols + c] = mn;
            cmax[r * cols + c] = mx;
        }
    lo->assign(rows * cols, 0);
    hi->assign(rows * cols, 0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Second step: the range is narrowed by the diagonal neighbours, taking the highest
            // minimum and the lowest maximum. Any two of these crosses share a pixel, so lo cannot
            // exceed hi, but the pixel's own value may now lie outside the range.
            int l = cmin[r * cols + c], h = cmax[r * cols + c];
            for (int dr : {-1, 1})
                for (int dc : {-1, 1})
                    if (r + dr >= 0 && r + dr < rows && c + dc >= 0 && c + dc < cols) {
                        l = std::max(l, cmin[(r + dr) * cols + c + dc]);
                        h = std::min(h, cmax[(r + dr) * cols + c + dc]);
                    }
            (*lo)[r * cols + c] = l;
            (*hi)[r * cols + c] = h;
        }
}

TEST(Contrast, StretchBetweenTheBruteForceEnvelopes) {
    constexpr int rows = 26, cols = 31, n = rows * cols;
    std::mt19937 rng(6);
    std::vector<uint16_t> source(n), raw(n, 2000), base(n, 3000);
    // A wave with noise, so that the envelopes change from pixel to pixel. Raw and base stay 1000
    // apart, which is signal enough to have the stretch decide the output.
    for (int i = 0; i < n; ++i) source[i] = static_cast<uint16_t>(4000 + 300 * std::sin(i * 0.7) + rng() % 200);
    raw[77] = 4095;  // saturated: white whatever its signal
    base[77] = 9000;
    std::vector<uint8_t> out(n);
    ASSERT_EQ(normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 0, 2), 0);
    std::vector<int> lo, hi;
    referenceEnvelopes(source, rows, cols, &lo, &hi);
    for (int i = 0; i < n; ++i) {
        // With lo 3700, hi 4300 and source 4000, v is 300 x 255 / 600 = 127 and the output 255 -
        // 127 = 128. Equal envelopes count as full scale, hence black. The clamp is needed because
        // the narrowed envelopes may exclude the pixel itself.
        const int v = hi[i] != lo[i] ? (source[i] - lo[i]) * 255 / (hi[i] - lo[i]) : 255;
        ASSERT_EQ(out[i], i == 77 ? 255 : 255 - std::clamp(v, 0, 255)) << i;
    }
    // A constant source: every pixel with signal is black; a raw 0 without the polarity is white.
    std::vector<uint16_t> flat(n, 5000);
    ASSERT_EQ(normalizeContrast(raw.data(), base.data(), flat.data(), out.data(), rows, cols, 1, 0, 2), 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], i == 77 ? 255 : 0);
    // Without the polarity the signal is raw minus base, here 4000 - 1000, so the base has to be
    // the lower one.
    std::vector<uint16_t> rising(n, 4000), low(n, 1000);
    rising[5] = 0;
    ASSERT_EQ(normalizeContrast(rising.data(), low.data(), flat.data(), out.data(), rows, cols, 0, 0, 2), 0);
    EXPECT_EQ(out[5], 255);
    EXPECT_EQ(out[6], 0);
}

TEST(Contrast, SignalThresholdsOfTheNoisyRowKinds) {
    // Strong pixels d = 800: T = 23 x 800 / 50 = 368 outside unfiltered mode, 800 / 5 = 160 inside.
    constexpr int rows = 20, cols = 20, n = rows * cols;
    // The threshold column is the smallest difference between base and raw that still counts as
    // signal.
    struct Case {
        uint32_t kind;
        int unfiltered;
        int threshold;
    } cases[] = {{62, 0, 368}, {63, 0, 368}, {62, 1, 160}, {63, 1, 160}};
    for (const Case& c : cases) {
        // The flat source makes a pixel with signal black and one without it white, so the output
        // shows the threshold directly.
        std::vector<uint16_t> raw(n, 2200), base(n, 3000), source(n, 5000);
        // Base minus raw is one below the threshold here and exactly on it in the next pixel: 2633
        // and 2632 for 368. The limit itself counts as signal.
        raw[10] = static_cast<uint16_t>(3000 - (c.threshold - 1));
        raw[11] = static_cast<uint16_t>(3000 - c.threshold);
        std::vector<uint8_t> out(n);
        normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, c.unfiltered, static_cast<int32_t>(c.kind));
        EXPECT_EQ(out[10], 255) << c.kind << " " << c.unfiltered;
        EXPECT_EQ(out[11], 0) << c.kind << " " << c.unfiltered;
    }
    // Few strong pixels (at most 10 x cols): T is at least T0 = 50.
    std::vector<uint16_t> raw(n, 2990), base(n, 3000), source(n, 5000);
    // Five strong pixels are far below 10 x 20 = 200, so the lower bound applies. The remaining
    // pixels differ from the base by just 10.
    for (int i = 0; i < 5; ++i) raw[i] = 2800;  // d = 200: T = max(40, 50) = 50
    raw[100] = 2951;                           // d = 49: white
    std::vector<uint8_t> out(n);
    normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 0, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[100], 255);
}

// A weak, nearly flat signal: spans below 50 everywhere.
struct WeakSignal {
    static constexpr int kRows = 40, kCols = 40;
    std::vector<uint16_t> raw, base, source;
    WeakSignal() : raw(kRows * kCols), base(kRows * kCols, 3000), source(kRows * kCols) {
        std::mt19937 rng(7);
        for (int i = 0; i < kRows * kCols; ++i) {
            // A difference of 100 to 119 from the base: present, but weak.
            raw[i] = static_cast<uint16_t>(2900 - rng() % 20);
            // Stripes three columns wide and 12 apart, plus noise of 0 to 2, keep the source
            // between 100 and 114. A span can therefore not exceed 14.
            source[i] = static_cast<uint16_t>(100 + ((i % kCols) / 3 % 2) * 12 + rng() % 3);
        }
    }
};

TEST(Contrast, LowContrastOnlyInUnfilteredModeAndNeverForTripledKinds) {
    constexpr int rows = WeakSignal::kRows, cols = WeakSignal::kCols, n = rows * cols;
    WeakSignal weak;
    std::vector<uint16_t>& raw = weak.raw;
    std::vector<uint16_t>& base = weak.base;
    std::vector<uint16_t>& source = weak.source;
    std::vector<uint8_t> out(n);
    // The same data is flagged in unfiltered mode with kind 2; changing the mode or the kind, one
    // at a time, clears the flag.
    EXPECT_EQ(normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 1, 2), 1);
    EXPECT_EQ(normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 0, 2), 0);
    EXPECT_EQ(normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 1, 8), 0);
}

TEST(Contrast, LowContrastHistogramDecisions) {
    struct Case {
        const char* name;
        // The counts of each case add up to 100, the total passed to the function, so they read as
        // percentages. In "wide spans" bin 199 holds 50, well above N / 4, but the lowest filled
        // bin is 120, so the result stays 0.
        std::vector<std::pair<int, uint32_t>> bins;  // bin, count
        int result;
    } cases[] = {
        {"first bin above 30 %", {{0, 31}, {150, 69}}, 1},
        {"bin 199 above N / 4, bottom below 60", {{30, 40}, {199, 60}}, 1},
        {"wide spans", {{120, 50}, {199, 50}}, 0},
        {"bottom 19 with 3p >= t", {{19, 40}, {40, 60}}, 1},
        {"bottom 25 with 3p >= t", {{25, 40}, {60, 60}}, 0},
        {"bottom 39 with 3p < t", {{39, 40}, {190, 60}}, 1},
        {"bottom 41 with 3p < t", {{41, 40}, {190, 60}}, 0},
    };
    for (const Case& c : cases) {
        // Starts from zero for each case; bins that a case does not list stay empty.
        uint32_t h[200] = {};
        for (auto [bin, count] : c.bins) h[bin] += count;
        EXPECT_EQ(isLowContrastHistogram(h, 200, 100), c.result) << c.name;
    }
}

TEST(Contrast, FailedAllocationsReportNoMemoryAndLeakNothing) {
    constexpr int rows = WeakSignal::kRows, cols = WeakSignal::kCols, n = rows * cols;
    WeakSignal weak;
    std::vector<uint16_t>& raw = weak.raw;
    std::vector<uint16_t>& base = weak.base;
    std::vector<uint16_t>& source = weak.source;
    std::vector<uint8_t> out(n);
    uint64_t needed = 0;
    {
        fp_testing::TestHeap heap;
        // Unfiltered mode with kind 2 on this signal ends in the low-contrast result, so the count
        // includes the allocations of that path.
        normalizeContrast(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 1, 2);
        needed = heap.allocations();
    }
    ASSERT_GT(needed, 2u);
    for (uint64_t k = 1; k <= needed; ++k) {
        // A fresh heap for each k, so that counting starts again at one and leftover blocks belong
        // to this call.
        fp_testing::TestHeap heap;
        heap.failNth(k);
        int32_t low = -1;
        // This variant returns the status and hands the flag out through a pointer, so running out
        // of memory cannot be mistaken for a contrast result.
        EXPECT_EQ(normalizeContrastStatus(raw.data(), base.data(), source.data(), out.data(), rows, cols, 1, 1, 2, &low),
                  FP_ERR_NO_MEMORY) << k;
        // After a failure the flag keeps the caller's value.
        EXPECT_EQ(low, -1);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
