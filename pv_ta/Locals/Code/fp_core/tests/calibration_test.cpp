// Calibration: base capture, gain profiles, local mean and stripe
// corrections, the learning rules and the per-frame correction, with the
// edge cases of each, allocation failures and degenerate stored blocks.
// Each test case runs in a process of its own (the calibration statics are
// process-wide).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../calibration/calibration_internal.h"
#include "fp_core/calibration.h"
#include "fp_core/gaussian_blur.h"
#include "pipeline_support.h"
#include "test_heap.h"

namespace {

using fp_test::CalibBlock;

// Most tests use a 30 x 20 frame, 600 pixels. Tests that depend on the row count, such as the
// 60-row coverage threshold, set their own size.
constexpr int kRows = 30;
constexpr int kCols = 20;
constexpr int kN = kRows * kCols;

std::vector<uint16_t> constant(int n, uint16_t v) { return std::vector<uint16_t>(n, v); }

// Takes rows before columns, as the calibration calls do, while the struct begins with columns.
// Both are plain integers, so a swapped pair would still compile.
CalibFrameDesc desc(int rows, int cols, int inverted, int centred, int lowTarget, int kind) {
    return CalibFrameDesc{cols, rows, rows * cols, inverted, centred, lowTarget, kind};
}

// ---- base capture -------------------------------------------------------

struct BaseCase {
    const char* name;
    int kind;
    int inverted;
    int centred;
    uint16_t value;
    // The stored base expected at each pixel. One value is enough because the input frame is
    // constant.
    uint16_t expectedBase;
};

TEST(BaseCapture, ConstantFramesStoreTheBaseOfTheirMode) {
    const BaseCase cases[] = {
        {"tripled kind adds 4096", 8, 1, 0, 1000, 5096},
        {"plain kind stores the frame", 2, 1, 0, 1000, 1000},
        {"centred, inverted: 4095 at the mean", 2, 1, 1, 1000, 4095},
        {"centred, not inverted: 0 at the mean", 2, 0, 1, 1000, 0},
    };
    // A fresh block for each case keeps a base stored by an earlier mode from satisfying the
    // check.
    for (const BaseCase& c : cases) {
        CalibBlock block;
        uint32_t mean = 0;
        std::vector<uint16_t> frame = constant(kN, c.value);
        EXPECT_EQ(captureCalibrationBase(frame.data(), block.data(), c.inverted, c.centred, &mean, kRows, kCols, c.kind), 1)
            << c.name;
        // The mean is that of the raw frame: it stays 1000 even where the tripled kind stores 5096
        // or the centred modes store 4095 or 0.
        EXPECT_EQ(mean, 1000u) << c.name;
        const uint16_t* b = calibBase(block.data());
        EXPECT_TRUE(std::all_of(b, b + kN, [&](uint16_t v) { return v == c.expectedBase; })) << c.name;
    }
}

TEST(BaseCapture, PlainFrameIsStoredAsIsAndCentredBaseWrapsBelowTheMean) {
    std::mt19937 rng(3);
    std::vector<uint16_t> frame(kN);
    // Values from 2900 to 3099 put some pixels below the mean, which the centred base needs in
    // order to wrap.
    for (auto& v : frame) v = static_cast<uint16_t>(2900 + rng() % 200);
    CalibBlock plain, centred;
    uint32_t mean = 0;
    ASSERT_EQ(captureCalibrationBase(frame.data(), plain.data(), 1, 0, &mean, kRows, kCols, 2), 1);
    EXPECT_EQ(std::memcmp(calibBase(plain.data()), frame.data(), kN * 2), 0);
    ASSERT_EQ(captureCalibrationBase(frame.data(), centred.data(), 0, 1, &mean, kRows, kCols, 2), 1);
    uint64_t sum = 0;
    for (uint16_t v : frame) sum += v;
    // Adding half the pixel count before dividing rounds the mean to nearest; plain truncation
    // would be one too low for about half of all frames.
    EXPECT_EQ(mean, static_cast<uint32_t>((sum + kN / 2) / kN));
    // The subtraction is taken modulo 65536. With a mean of 3000, a pixel of 2950 is stored as
    // 65486, not clamped to 0.
    for (int i = 0; i < kN; ++i) EXPECT_EQ(calibBase(centred.data())[i], static_cast<uint16_t>(frame[i] - mean));
}

// Rows with values mean +- d alternate have a deviation of exactly d.
std::vector<uint16_t> noisyRows(int rows, int deviation) {
    // The remaining rows stay at a constant 2000 and have no deviation. The column count is even,
    // so the plus and minus pixels cancel and the frame mean is exactly 2000 for any deviation.
    std::vector<uint16_t> f = constant(kN, 2000);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < kCols; ++c) f[r * kCols + c] = static_cast<uint16_t>(c % 2 ? 2000 + deviation : 2000 - deviation);
    return f;
}

TEST(BaseCapture, NoisyRowSensorsRejectMoreThanFourRowsAboveFifty) {
    // The cases step across one limit at a time: four rows at 51 pass and five fail for kind 62,
    // kind 63 fails alike, six rows at exactly 50 pass because the limit is strict, and kind 2
    // accepts even eight rows at 200.
    struct Case {
        int kind, rows, deviation, result;
    } cases[] = {{62, 4, 51, 1}, {62, 5, 51, 0}, {63, 5, 51, 0}, {62, 6, 50, 1}, {2, 8, 200, 1}};
    for (const Case& c : cases) {
        CalibBlock block;
        // A marker in the stored base shows whether a rejected frame wrote to it; 777 must survive
        // a result of 0.
        calibBase(block.data())[0] = 777;
        uint32_t mean = 0;
        std::vector<uint16_t> f = noisyRows(c.rows, c.deviation);
        EXPECT_EQ(captureCalibrationBase(f.data(), block.data(), 1, 0, &mean, kRows, kCols, c.kind), c.result)
            << c.kind << " " << c.rows << " " << c.deviation;
        EXPECT_EQ(mean, 2000u);  // the mean is stored also for a rejected frame
        if (c.result == 0) {
            EXPECT_EQ(calibBase(block.data())[0], 777);
        }
    }
}

// ---- gain profiles ------------------------------------------------------

TEST(GainProfiles, ConstantAndZeroSignalsByKind) {
    // A constant signal gives unity, 8192, for most kinds listed and twice that for kinds 1 and 8.
    // A zero signal has no profile to normalise: the map becomes 0, except for kinds 11 and 40,
    // which fall back to unity.
    struct Case {
        int kind;
        uint16_t constantMap;
        uint16_t zeroMap;
    } cases[] = {{0, 8192, 0}, {2, 8192, 0}, {6, 8192, 0}, {62, 8192, 0}, {63, 8192, 0}, {1, 16384, 0},
                 {8, 16384, 0}, {9, 8192, 0},  {10, 8192, 0}, {11, 8192, 8192}, {40, 8192, 8192}};
    for (const Case& c : cases) {
        // The map starts at 1, a value no case expects, so pixels left unwritten fail the check.
        std::vector<uint16_t> map(kN, 1);
        std::vector<uint16_t> s = constant(kN, 700);
        computeGainProfiles(s.data(), map.data(), kRows, kCols, c.kind);
        EXPECT_TRUE(std::all_of(map.begin(), map.end(), [&](uint16_t v) { return v == c.constantMap; })) << c.kind;
        // The zero signal reuses the map of the constant run, so stale gains would show wherever
        // the two expected values differ.
        s.assign(kN, 0);
        computeGainProfiles(s.data(), map.data(), kRows, kCols, c.kind);
        EXPECT_TRUE(std::all_of(map.begin(), map.end(), [&](uint16_t v) { return v == c.zeroMap; })) << c.kind;
    }
}

TEST(GainProfiles, BandedSmoothingKeepsTheDriveLineBands) {
    constexpr int rows = 60, cols = 40;
    uint32_t rp[256], cp[256], rs[256], cs[256];
    for (int i = 0; i < 256; ++i) {
        // Neighbouring row entries differ by 111 or 192 and column entries by 72 or 106, so the
        // profiles are far from flat and smoothing has something to change.
        rp[i] = 8000 + static_cast<uint32_t>((i * 37) % 101) * 3;
        cp[i] = 8100 + static_cast<uint32_t>((i * 53) % 89) * 2;
    }
    smoothProfilesBanded(rp, cp, rs, cs, rows, cols);
    for (int i = 0; i < rows; ++i) {
        // Rows 0 to 3, 25 to 35 and 52 to 59 must come through unchanged. The smoothed rows in
        // between are sampled below, at a band edge and in a band's interior.
        const bool kept = i < 4 || i >= 52 || (i >= 25 && i <= 35);
        if (kept) {
            EXPECT_EQ(rs[i], rp[i]) << i;
        }
    }
    // Row 24 takes its own value in place of rows 25 and 26.
    EXPECT_EQ(rs[24], (rp[22] + rp[23] + 3 * rp[24] + 2) / 5);
    // Away from the band edges the filter is a plain five-row mean; the added 2 rounds it to
    // nearest.
    EXPECT_EQ(rs[10], (rp[8] + rp[9] + rp[10] + rp[11] + rp[12] + 2) / 5);
    // Row 5 replaces row 3 by itself; column 4 replaces columns 2 and 3.
    EXPECT_EQ(rs[5], (2 * rp[5] + rp[4] + rp[6] + rp[7] + 2) / 5);
    // A neighbour outside the band is replaced by the centre value instead of being dropped, so
    // the divisor stays 5 and the centre counts three times here.
    EXPECT_EQ(cs[4], (3 * cp[4] + cp[5] + cp[6] + 2) / 5);
    // Columns 3 and 36 lie just outside the smoothed range and are copied as they are.
    EXPECT_EQ(cs[3], cp[3]);
    EXPECT_EQ(cs[36], cp[36]);
}

TEST(GainProfiles, OneSidedSmoothingLooksTowardsTheMiddle) {
    // An impulse reaches the four lines before it in the first half (which
    // looks towards higher indices) and the four after it in the second.
    constexpr int rows = 40, cols = 12;
    // With 40 rows the halves meet at row 20, so the impulses at 10 and 30 test one direction
    // each.
    for (int at : {10, 30}) {
        uint32_t rp[256], cp[256];
        for (int i = 0; i < 256; ++i) {
            rp[i] = i == at ? 9000 : 8000;
            cp[i] = 8000;
        }
        std::vector<uint16_t> map(rows * cols);
        // Kind 9 selects the one-sided smoothing. The column profile is constant, so only the row
        // impulse can move the map.
        buildGainMap(map.data(), rp, cp, rows, cols, 9);
        for (int r = 0; r < rows; ++r) {
            const int reach = r < rows / 2 ? at - r : r - at;
            static constexpr uint32_t kWeights[5] = {132, 106, 54, 17, 3};
            // The weights sum to 312, and 156 is half of that for rounding. At the impulse itself
            // the result is (312 * 8000 + 132000 + 156) / 312 = 8423, and two lines away it is
            // 8173. The test on reach also keeps the weight index within 0 to 4.
            const uint32_t smoothed = reach >= 0 && reach <= 4 ? (312 * 8000 + 1000 * kWeights[reach] + 156) / 312 : 8000;
            // The map is the halved sum of the row and column profiles, truncated: (8423 + 8000)
            // >> 1 = 8211 on the impulse row.
            EXPECT_EQ(map[r * cols], (smoothed + 8000) >> 1) << at << " " << r;
        }
    }
}

// ---- local mean and stripes ---------------------------------------------

TEST(LocalMean, EqualsTheClippedElevenByElevenMean) {
    std::mt19937 rng(5);
    // 23 x 17 has windows that fit whole as well as clipped ones. With 6 rows every window spans
    // the full height, and in the 1 x 1 frame the window is the pixel itself.
    for (auto [rows, cols] : {std::pair{23, 17}, std::pair{6, 40}, std::pair{1, 1}}) {
        std::vector<uint16_t> src(rows * cols), dst(rows * cols);
        for (auto& v : src) v = static_cast<uint16_t>(rng() % 16000);
        subtractLocalMean(src.data(), dst.data(), rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // The reference sums each window directly. The divisor is the number of pixels
                // inside the frame, 36 in a corner and 121 in the interior, so borders are not
                // darkened by missing neighbours.
                int64_t sum = 0, count = 0;
                for (int y = r - 5; y <= r + 5; ++y)
                    for (int x = c - 5; x <= c + 5; ++x)
                        if (y >= 0 && x >= 0 && y < rows && x < cols) sum += src[y * cols + x], ++count;
                const auto mean = static_cast<int32_t>((sum + count / 2) / count);
                // The difference is centred on 8192, so a pixel below its local mean remains
                // representable as an unsigned value.
                ASSERT_EQ(dst[r * cols + c], static_cast<uint16_t>(src[r * cols + c] + 8192 - mean)) << r << "," << c;
            }
        }
    }
    std::vector<uint16_t> flat = constant(kN, 3210), out(kN);
    subtractLocalMean(flat.data(), out.data(), kRows, kCols);
    // A flat frame must give exactly 8192 up to the borders, where a wrong divisor would show
    // first.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 8192; }));
}

TEST(LocalMean, WritesNothingWithoutItsWorkingMemory) {
    fp_testing::TestHeap heap;
    // The first allocation fails. The function returns no status, so the untouched 77s in the
    // destination are the visible sign of the failure.
    heap.failNth(1);
    std::vector<uint16_t> src = constant(kN, 5), dst = constant(kN, 77);
    subtractLocalMean(src.data(), dst.data(), kRows, kCols);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint16_t v) { return v == 77; }));
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

struct StripeCase {
    const char* name;
    int line;         // row offset from rows/2 - 2 (0..2) or column from cols/2 - 3 (0..4)
    int16_t offset;   // frame - base on that line
    int inverted;
    uint16_t level;   // frame level elsewhere
};

// The stripe corrections write into this process-wide working base, and their changes accumulate.
// It has to be refilled before each independent check.
void fillBase(uint16_t v) { std::fill(g_usWorkBaseArr, g_usWorkBaseArr + kN, v); }

// Row 14 stands 520 above its base and its neighbours 500, so the step is 20 and the base becomes
// 1020. Counted in the mean, the spike of 2900 over the base would add 119 to it.
TEST(Stripes, CentreRowIsRaisedByItsStepOverTheNeighbours) {
    fillBase(1000);
    std::vector<uint16_t> frame = constant(kN, 1500);
    const int centre = kRows / 2 - 1;
    for (int c = 0; c < kCols; ++c) frame[centre * kCols + c] = 1520;
    frame[centre * kCols + 9] = 3900;  // a spike the median test leaves out
    correctCentreRow(frame.data(), 1, kRows, kCols);
    for (int c = 0; c < kCols; ++c) EXPECT_EQ(g_usWorkBaseArr[centre * kCols + c], 1020) << c;
    // The neighbours serve as the reference and are not changed themselves.
    EXPECT_EQ(g_usWorkBaseArr[(centre + 1) * kCols], 1000);
    // After the correction the row shows no stripe against the base.
    correctCentreRow(frame.data(), 1, kRows, kCols);
    EXPECT_EQ(g_usWorkBaseArr[centre * kCols], 1020);
}

TEST(Stripes, ASaturatedLineStopsTheWholeCorrection) {
    fillBase(1000);
    std::vector<uint16_t> frame = constant(kN, 1500);
    // Row 14 carries a step of 30 that would be corrected on its own. Only the saturated
    // neighbour, row 15, prevents it.
    for (int c = 0; c < kCols; ++c) frame[(kRows / 2 - 1) * kCols + c] = 1530;
    for (int c = 0; c < kCols; ++c) frame[(kRows / 2) * kCols + c] = 10;  // not above 10: saturated
    correctCentreRow(frame.data(), 0, kRows, kCols);
    EXPECT_TRUE(std::all_of(g_usWorkBaseArr, g_usWorkBaseArr + kN, [](uint16_t v) { return v == 1000; }));
    std::vector<uint16_t> high = constant(kN, 4085);  // not below 4085 with the inverted signal
    correctCentreColumns(high.data(), 1, kRows, kCols);
    EXPECT_TRUE(std::all_of(g_usWorkBaseArr, g_usWorkBaseArr + kN, [](uint16_t v) { return v == 1000; }));
}

TEST(Stripes, RowsHalveByShiftColumnsByDivision) {
    // Line means round as (sum + g/2) / g: a line of d = -2 on 20 pixels has mean -1.
    // Row means m0 = -1, m1 = 0, m2 = -2: m1 - ((m0 + m2) >> 1) = 0 - (-2) = 2.
    fillBase(1000);
    std::vector<uint16_t> frame = constant(kN, 1000);
    for (int c = 0; c < kCols; ++c) {
        frame[(kRows / 2 - 2) * kCols + c] = 998;
        frame[(kRows / 2) * kCols + c] = 997;
    }
    correctCentreRow(frame.data(), 1, kRows, kCols);
    // The shift rounds -3 / 2 down to -2, which gives 1002. A division would truncate to -1 and
    // give 1001.
    EXPECT_EQ(g_usWorkBaseArr[(kRows / 2 - 1) * kCols], 1002);
    // Column means (30 pixels) m0 = -1, m1 = 3, m2 = 0, m3 = 4, m4 = -2: +4, 0 - (-3 / 2) = +1, +6.
    fillBase(1000);
    // The five offsets fall on columns 7 to 11. Over 30 pixels, -2 gives (-60 + 15) / 30 = -1 and
    // -3 gives (-90 + 15) / 30 = -2, because the division truncates towards zero.
    const int16_t lines[5] = {-2, 3, 0, 4, -3};
    frame.assign(kN, 1000);
    for (int r = 0; r < kRows; ++r)
        for (int k = 0; k < 5; ++k) frame[r * kCols + kCols / 2 - 3 + k] = static_cast<uint16_t>(1000 + lines[k]);
    correctCentreColumns(frame.data(), 1, kRows, kCols);
    // Columns 8 and 10 are measured against the outer column beside them: 3 - (-1) = 4 here and 4
    // - (-2) = 6 for column 10. The middle column uses half the sum of both outer means.
    EXPECT_EQ(g_usWorkBaseArr[kCols / 2 - 2], 1004);
    EXPECT_EQ(g_usWorkBaseArr[kCols / 2 - 1], 1001);
    EXPECT_EQ(g_usWorkBaseArr[kCols / 2], 1006);
    EXPECT_EQ(g_usWorkBaseArr[kCols / 2 - 3], 1000);
}

// ---- learning rules ------------------------------------------------------

TEST(LearningRules, FineRatioBandAndKrTolerance) {
    // The band is 4 % either side of unity: 8192 * 0.96 = 7864.3 and 8192 * 1.04 = 8519.7, so 7865
    // and 8519 are the last accepted values.
    struct {
        uint32_t r;
        bool accepted;
    } ratios[] = {{7864, false}, {7865, true}, {8192, true}, {8519, true}, {8520, false}};
    for (auto c : ratios) EXPECT_EQ(calib_detail::fineRatioAccepted(c.r), c.accepted) << c.r;
    // A sample must differ from the target 2000 by less than 1600, with both ends excluded. The
    // largest 32-bit value checks that the difference does not wrap into the accepted range.
    struct {
        uint32_t w;
        bool accepted;
    } samples[] = {{400, false}, {401, true}, {3599, true}, {3600, false}, {0xFFFFFFFFu, false}};
    for (auto c : samples) EXPECT_EQ(calib_detail::krSampleAccepted(c.w, 2000, 1600), c.accepted) << c.w;
}

// A plain inverted-signal sensor of kRows x kCols with base 3000.
struct Plain {
    // The block carries the frame count and kr from one call to the next, while the gains and the
    // still-frame count are process-wide. A second instance in the same test therefore needs the
    // ready flag cleared first.
    CalibBlock block;
    CalibFrameDesc d = desc(kRows, kCols, 1, 0, 1, 2);
    Plain() { std::fill(calibBase(block.data()), calibBase(block.data()) + kN, 3000); }
    // The signal is inverted, so a press lowers the pixel: signal 500 means a frame of 2500. A
    // signal above 3000 would wrap.
    int32_t frame(uint16_t signal) {
        std::vector<uint16_t> f = constant(kN, static_cast<uint16_t>(3000 - signal));
        return applyCalibration(f.data(), block.data(), 0, &d);
    }
    int32_t frame(const std::vector<uint16_t>& f) { return applyCalibration(f.data(), block.data(), 0, &d); }
};

TEST(LearningRules, CoverageThresholdsAndTheEightyPercentRule) {
    // Both thresholds are strict: 101 teaches on 30 rows and 100 does not, while 60 rows need
    // 4201. For the covered area, (600 * 205) >> 8 = 480 pixels are not enough and 481 are.
    struct Case {
        int rows;
        uint16_t signal;
        int coveredPixels;  // -1: all
        uint32_t frameNum;
    } cases[] = {{30, 101, -1, 1}, {30, 100, -1, 0}, {60, 101, -1, 0}, {60, 4201, -1, 1},
                 {30, 500, (kN * 205) >> 8, 0}, {30, 500, ((kN * 205) >> 8) + 1, 1}};
    for (const Case& c : cases) {
        // Clearing the ready flag makes the next call set up the process-wide state again, so
        // cases do not inherit gains or still counts.
        g_nCalibStateReady = 0;
        CalibBlock block;
        const int n = c.rows * kCols;
        std::fill(calibBase(block.data()), calibBase(block.data()) + n, 4500);
        std::vector<uint16_t> f = constant(n, 4500);
        const int covered = c.coveredPixels < 0 ? n : c.coveredPixels;
        for (int i = 0; i < covered; ++i) f[i] = static_cast<uint16_t>(4500 + c.signal);
        const CalibFrameDesc d = desc(c.rows, kCols, 0, 0, 1, 2);
        // The return value reports that the frame was corrected. It is 1 also for frames that
        // teach nothing, so learning is read from the frame count.
        ASSERT_EQ(applyCalibration(f.data(), block.data(), 0, &d), 1);
        EXPECT_EQ(block.frameNum(), c.frameNum) << c.rows << " " << c.signal << " " << covered;
    }
}

TEST(LearningRules, TheEleventhStillFrameDoesNotLearnAndAMoveResumes) {
    Plain p;
    // The first frame is not a still one, so eleven equal frames contain ten still ones and all of
    // them still teach.
    for (uint32_t i = 1; i <= 11; ++i) {
        ASSERT_EQ(p.frame(500), 1);
        ASSERT_EQ(p.block.frameNum(), i);
    }
    const std::vector<uint8_t> before = p.block.bytes();
    std::vector<uint16_t> fine(g_usFineGainArr, g_usFineGainArr + kN);
    ASSERT_EQ(p.frame(500), 1);
    EXPECT_EQ(p.block.frameNum(), 11u);
    // Only kr is compared, since the frame is still corrected and its output is stored in the same
    // block.
    EXPECT_EQ(std::memcmp(before.data() + CALIB_KR_OFFSET, p.block.bytes().data() + CALIB_KR_OFFSET, kN * 2), 0);
    EXPECT_TRUE(std::equal(fine.begin(), fine.end(), g_usFineGainArr));
    EXPECT_EQ(g_nStillFrameCount, 11u);
    ASSERT_EQ(p.frame(514), 1);  // a mean difference of 14 is no move
    EXPECT_EQ(p.block.frameNum(), 11u);
    // 515 counts as a move because it is compared with the earlier mean of 500. Compared with the
    // preceding frame of 514 the difference would be 1, so a still frame must not shift the
    // reference.
    ASSERT_EQ(p.frame(515), 1);  // 15 is
    EXPECT_EQ(p.block.frameNum(), 12u);
    EXPECT_EQ(g_nStillFrameCount, 0u);
}

// A zero signal is below the coverage threshold, and it also passes through the correction before
// any kr has been learnt.
TEST(LearningRules, AFrameEqualToTheBaseTeachesNothingAndCalibratesToZero) {
    Plain p;
    ASSERT_EQ(p.frame(0), 1);
    EXPECT_EQ(p.block.frameNum(), 0u);
    const uint16_t* q = calibImage(p.block.data());
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == 0; }));
}

// Preset kr (a pattern around the target) and frame_num, then one uniform covering frame.
struct FlatCase {
    uint32_t before;
    uint32_t after;
    bool smoothed;
};

TEST(LearningRules, FlatGainIsDerivedAfterZFramesAndSmoothedUpTo200) {
    // 30 is the last count before the flat gain appears, so frame 31 derives it. 201 is the first
    // count without smoothing, 400 stays at the cap, and a stored 1000 is brought down to it.
    for (const FlatCase& c : {FlatCase{30, 31, true}, FlatCase{200, 201, false}, FlatCase{400, 400, false},
                              FlatCase{1000, 400, false}}) {
        g_nCalibStateReady = 0;
        Plain p;
        uint16_t* kr = calibKr(p.block.data());
        // The pattern runs from 1800 to 2160, on both sides of the target 2000, so the derived
        // flat gain is not uniform.
        for (int i = 0; i < kN; ++i) kr[i] = static_cast<uint16_t>(1800 + (i * 7 % 13) * 30);
        *calibFrameNum(p.block.data()) = c.before;
        // The uniform frame's normalised response is the target 2000 everywhere.
        const uint32_t f = std::min(c.before, 400u);
        std::vector<uint16_t> expectedKr(kN);
        uint32_t sum = 0;
        // kr is a rounded running mean in which the old value weighs f frames and the new response
        // one. With f = 30 and kr = 1800 this is (54000 + 2000 + 15) / 31 = 1806.
        for (int i = 0; i < kN; ++i) sum += expectedKr[i] = static_cast<uint16_t>((f * kr[i] + 2000 + (f + 1) / 2) / (f + 1));
        const auto u = static_cast<int32_t>((sum + kN / 2) / kN);
        Mat* flat = MatCreatNew(kCols, kRows, MAT_ELEM_U16);
        Mat* blurred = MatCreatNew(kCols, kRows, MAT_ELEM_U16);
        auto* fp = reinterpret_cast<uint16_t*>(flat->data);
        // The flat gain is each pixel's kr relative to the frame's mean, in units where 8192 is
        // unity; a pixel above the mean gets more than 8192.
        for (int i = 0; i < kN; ++i) fp[i] = static_cast<uint16_t>((expectedKr[i] * 8192 + u / 2) / u);
        // Sigma falls as the count grows, so smoothing weakens with more learning; at 31 frames it
        // is 105703.
        const auto sigma = static_cast<int32_t>(3276800u / c.after);
        GaussianBlur(flat, blurred, 5, 5, -1, sigma, sigma);
        const uint16_t* expectedFlat = reinterpret_cast<uint16_t*>((c.smoothed ? blurred : flat)->data);

        ASSERT_EQ(p.frame(600), 1);
        EXPECT_EQ(p.block.frameNum(), c.after) << c.before;
        // The pointer looks into the block, so after the call it shows the updated kr.
        EXPECT_TRUE(std::equal(expectedKr.begin(), expectedKr.end(), kr)) << c.before;
        EXPECT_TRUE(std::equal(expectedFlat, expectedFlat + kN, g_usFlatGainArr)) << c.before;
        matFree(&flat);
        matFree(&blurred);
    }
}

// ---- per-frame correction ---------------------------------------------------

TEST(Correction, FirstFrameAfterResetClearsKrAndPassesTheSignal) {
    Plain p;
    std::fill(calibKr(p.block.data()), calibKr(p.block.data()) + kN, 8192);
    ASSERT_EQ(p.frame(60), 1);  // not covering: nothing learnt
    const uint16_t* kr = calibKr(p.block.data());
    EXPECT_TRUE(std::all_of(kr, kr + kN, [](uint16_t v) { return v == 0; }));
    const uint16_t* q = calibImage(p.block.data());
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == 60; }));
}

TEST(Correction, UnityGainKeepsTheSignalAndZeroGainShiftsIt) {
    Plain p;
    // Without this first call, the later one would run the setup and could overwrite the gains
    // this test places by hand.
    ASSERT_EQ(p.frame(60), 1);  // sets up the statics
    std::fill(calibKr(p.block.data()), calibKr(p.block.data()) + kN, 2000);
    *calibFrameNum(p.block.data()) = 50;  // past Z: the gains are kept
    ASSERT_EQ(p.frame(60), 1);
    const uint16_t* q = calibImage(p.block.data());
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == 60; }));
    std::fill(g_usFineGainArr, g_usFineGainArr + kN, 0);
    ASSERT_EQ(p.frame(60), 1);
    // A gain of zero is not divided by: the signal scaled by 8192 is kept in 16 bits, so 60 * 8192
    // = 491520 becomes 32768.
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == static_cast<uint16_t>(60 * 8192); }));
}

TEST(Correction, CentredBaseFarFromEveryPixelShiftsByTheWholeMean) {
    CalibBlock block;
    std::fill(calibBase(block.data()), calibBase(block.data()) + kN, 4095);  // centred base, inverted signal
    // Every pixel is more than 399 from the base mean 3000, so the frame is moved by all of it.
    std::vector<uint16_t> f = constant(kN, 2500);
    const CalibFrameDesc d = desc(kRows, kCols, 1, 1, 1, 2);
    ASSERT_EQ(applyCalibration(f.data(), block.data(), 3000, &d), 1);
    // S = 2500 + 3000 = 5500 against the working base 4095: no signal, passed through.
    const uint16_t* q = calibImage(block.data());
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == 0; }));
    std::vector<uint16_t> g = constant(kN, 600);  // 600 + 3000 = 3600: signal 495
    // The output pointer still refers to the same block, so it shows this frame's result without
    // being fetched again.
    ASSERT_EQ(applyCalibration(g.data(), block.data(), 3000, &d), 1);
    EXPECT_TRUE(std::all_of(q, q + kN, [](uint16_t v) { return v == 495; }));
}

// ---- failures and stored blocks ---------------------------------------------

using Statics = fp_test::CalibrationStatics;

class FailingAllocations : public testing::TestWithParam<int> {};

// A failed call must change nothing, so the caller can offer the same frame again. The test first
// counts the allocations of a successful call, then fails them one at a time.
TEST_P(FailingAllocations, EveryFailureLeavesTheBlockAndTheStaticsAsTheyWere) {
    const int kind = GetParam();
    const CalibFrameDesc d = desc(kRows, kCols, 1, 0, 0, kind);
    CalibBlock block;
    std::mt19937 rng(9);
    std::vector<uint16_t> base(kN);
    for (auto& v : base) v = static_cast<uint16_t>(2900 + rng() % 100);
    uint32_t mean = 0;
    ASSERT_EQ(captureCalibrationBase(base.data(), block.data(), 1, 0, &mean, kRows, kCols, kind), 1);
    auto frame = [&](int k) {
        std::vector<uint16_t> f(kN);
        // Signals lie between 400 and 699, above the coverage threshold at every pixel, and the
        // factor 7 + k gives each frame a different pattern.
        for (int i = 0; i < kN; ++i) f[i] = static_cast<uint16_t>(base[i] - 400 - (i * (7 + k)) % 300);
        return f;
    };
    // Learn up to Z = 10, so that the next frame also derives and smooths the flat gain.
    for (int k = 0; k < 10; ++k) ASSERT_EQ(applyCalibration(frame(k).data(), block.data(), mean, &d), 1);
    ASSERT_EQ(block.frameNum(), 10u);
    const std::vector<uint16_t> next = frame(10);

    uint64_t needed = 0;
    {
        const std::vector<uint8_t> keep = block.bytes();
        const Statics statics = Statics::take();
        fp_testing::TestHeap heap;
        // This run succeeds and therefore updates the block and the statics. Both are put back
        // afterwards, or the failing runs would take a different path with a different number of
        // allocations.
        ASSERT_EQ(applyCalibration(next.data(), block.data(), mean, &d), 1);
        needed = heap.allocations();
        ASSERT_EQ(block.frameNum(), 11u);
        // Back to the state before the frame, for the failing runs.
        std::memcpy(block.data(), keep.data(), keep.size());
        statics.restore();
        ASSERT_EQ(Statics::take(), statics);
    }
    // Guards the loop below: with a count of zero it would not run and the test would pass without
    // checking anything.
    ASSERT_GT(needed, 5u);
    for (uint64_t k = 1; k <= needed; ++k) {
        const std::vector<uint8_t> before = block.bytes();
        const Statics statics = Statics::take();
        fp_testing::TestHeap heap;
        heap.failNth(k);
        EXPECT_EQ(applyCalibration(next.data(), block.data(), mean, &d), 0) << "allocation " << k;
        EXPECT_EQ(heap.liveBlocks(), 0u) << "allocation " << k;
        // Nothing is restored between iterations, because each failure has to leave the state
        // ready for the next one.
        EXPECT_TRUE(block.bytes() == before) << "allocation " << k;
        EXPECT_TRUE(Statics::take() == statics) << "allocation " << k;
    }
    // The failing heap is out of scope here. The same frame now succeeds and counts as the
    // eleventh, so the failures left nothing behind that blocks learning.
    EXPECT_EQ(applyCalibration(next.data(), block.data(), mean, &d), 1);
    EXPECT_EQ(block.frameNum(), 11u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTripled, FailingAllocations, testing::Values(2, 1));

TEST(StoredBlock, ZeroKrGainsAndAFrameCountAbove400DivideByNothing) {
    for (int kind : {2, 8}) {
        g_nCalibStateReady = 0;
        CalibBlock block;
        std::fill(calibBase(block.data()), calibBase(block.data()) + kN, 3000);
        *calibFrameNum(block.data()) = 1000;  // kr all zero: the first frame restarts the calibration
        const CalibFrameDesc d = desc(kRows, kCols, 1, 0, 1, kind);
        // The signals run from none, through one below the coverage threshold and a repeated
        // covering press, to a frame of all zeros.
        for (uint16_t signal : {0, 50, 700, 700, 3000}) {
            std::vector<uint16_t> f = constant(kN, static_cast<uint16_t>(3000 - signal));
            ASSERT_EQ(applyCalibration(f.data(), block.data(), 0, &d), 1);
            EXPECT_LE(block.frameNum(), 400u);
        }
        // Stored gains of 0 and a frame count above 400 from a record.
        std::fill(g_usFineGainArr, g_usFineGainArr + kN, 0);
        std::fill(g_usFlatGainArr, g_usFlatGainArr + kN, 0);
        std::fill(calibKr(block.data()), calibKr(block.data()) + kN, 0);
        *calibFrameNum(block.data()) = 0xFFFFFFFFu;
        std::vector<uint16_t> f = constant(kN, 2000);
        ASSERT_EQ(applyCalibration(f.data(), block.data(), 0, &d), 1);
        // Adding one to the largest 32-bit count would wrap to 0 and restart the average, so the
        // count has to be limited before it is used.
        EXPECT_EQ(block.frameNum(), 400u);
    }
}

TEST(Arguments, MissingArgumentsAndOversizedGeometriesAreRefused) {
    CalibBlock block;
    // The buffer really holds 20000 pixels, so the refusal must come from the geometry check and
    // not from a short input.
    std::vector<uint16_t> f(200 * 100, 1000);
    uint32_t mean = 0;
    EXPECT_EQ(captureCalibrationBase(nullptr, block.data(), 1, 0, &mean, kRows, kCols, 2), 0);
    EXPECT_EQ(captureCalibrationBase(f.data(), block.data(), 1, 0, &mean, 200, 100, 2), 0);  // 20000 pixels
    const CalibFrameDesc big = desc(200, 100, 1, 0, 1, 2);
    EXPECT_EQ(applyCalibration(f.data(), block.data(), 0, &big), 0);
    EXPECT_EQ(applyCalibration(f.data(), block.data(), 0, nullptr), 0);
    // Refused calls return before the process-wide state is set up.
    EXPECT_EQ(g_nCalibStateReady, 0u);
}

}  // namespace

namespace {

TEST(Median, SeparableMedianEqualsTheMedianOfRowMedians) {
    std::mt19937 rng(12);
    // 3 x 3 has a single interior pixel and 2 x 7 has none, so the latter must come back as a
    // plain copy.
    for (auto [rows, cols] : {std::pair{9, 13}, std::pair{3, 3}, std::pair{2, 7}, std::pair{30, 20}}) {
        // The scratch buffer has room for three rows of values.
        std::vector<uint16_t> src(rows * cols), dst(rows * cols), lines(3 * cols);
        for (auto& v : src) v = static_cast<uint16_t>(rng() % 5000);
        calib_detail::median3x3(src.data(), dst.data(), lines.data(), rows, cols);
        auto med = [](uint16_t a, uint16_t b, uint16_t c) {
            uint16_t v[3] = {a, b, c};
            std::sort(v, v + 3);
            return v[1];
        };
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // Border pixels have no full neighbourhood and keep their source value.
                uint16_t expected = src[r * cols + c];
                if (r > 0 && c > 0 && r < rows - 1 && c < cols - 1) {
                    uint16_t h[3];
                    for (int k = -1; k <= 1; ++k) {
                        const uint16_t* line = &src[(r + k) * cols + c];
                        // Medians are taken along the rows first and then across the three
                        // results. This can differ from the median of all nine: rows 0 1 9, 0 1 9
                        // and 9 9 9 give 1, while the nine values together give 9.
                        h[k + 1] = med(line[-1], line[0], line[1]);
                    }
                    expected = med(h[0], h[1], h[2]);
                }
                ASSERT_EQ(dst[r * cols + c], expected) << rows << "x" << cols << " " << r << "," << c;
            }
    }
}

}  // namespace
