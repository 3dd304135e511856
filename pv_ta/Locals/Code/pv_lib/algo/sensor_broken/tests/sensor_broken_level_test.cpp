// The sensor-broken level on generated crack patterns, against a brute
// force count of the enclosed pixels.
#include "sensor_broken_level.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fp_core/fp_ta_services.h"

namespace {

// 112 x 132 = 14784 pixels, within the working arrays. The two sizes differ, so a mix-up of rows
// and columns would show in the counts.
constexpr uint32_t kRows = 112;
constexpr uint32_t kCols = 132;

// Packs the fields at the positions SensorBrokenLevelCalc reads them from; the bits it does not
// read stay 0.
uint32_t chipWord(uint32_t kind, bool inverted, bool low_target) {
    return (kCols << 23) | (kRows << 14) | (kind << 3) | (low_target ? 4u : 0u) | (inverted ? 1u : 0u);
}

// Pixels enclosed by at least 3 marked pixels on both sides in their row or
// their column, counted by scanning the lines (area r0..r1 x c0..c1).
uint32_t bruteForce(const std::vector<uint8_t>& marked, uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
    // Each side is summed afresh for each pixel instead of by running counts, so an error in the
    // running counts cannot repeat itself here. Marks outside the given area are not seen, as with
    // the inner mask.
    uint32_t level = 0;
    for (uint32_t r = r0; r < r1; ++r) {
        for (uint32_t c = c0; c < c1; ++c) {
            if (marked[r * kCols + c]) continue;
            uint32_t left = 0, right = 0, up = 0, down = 0;
            for (uint32_t x = c0; x < c; ++x) left += marked[r * kCols + x];
            for (uint32_t x = c + 1; x < c1; ++x) right += marked[r * kCols + x];
            for (uint32_t y = r0; y < r; ++y) up += marked[y * kCols + c];
            for (uint32_t y = r + 1; y < r1; ++y) down += marked[y * kCols + c];
            if ((left >= 3 && right >= 3) || (up >= 3 && down >= 3)) ++level;
        }
    }
    return level;
}

// A frame at `base` with the marked pixels moved by `delta` (in the
// finger's direction: below the base when the signal is inverted).
std::vector<int16_t> crackFrame(const std::vector<uint16_t>& base, const std::vector<uint8_t>& marked, int delta,
                                bool inverted) {
    std::vector<int16_t> frame(base.size());
    for (size_t i = 0; i < base.size(); ++i) {
        const int d = marked[i] ? (inverted ? -delta : delta) : 0;
        frame[i] = static_cast<int16_t>(base[i] + d);
    }
    return frame;
}

// Random horizontal and vertical crack segments.
std::vector<uint8_t> cracks(uint32_t seed) {
    // The generator's sequence is fixed by the C++ standard and is used without a distribution, so
    // a seed gives the same cracks with any library.
    std::mt19937 rng(seed);
    std::vector<uint8_t> marked(kRows * kCols, 0);
    for (int s = 0; s < 12; ++s) {
        const bool horizontal = rng() % 2 == 0;
        const uint32_t length = 4 + rng() % 20;
        uint32_t r = 1 + rng() % (kRows - 2), c = 1 + rng() % (kCols - 2);
        // Starts and steps stay off the outermost rows and columns, so the whole-frame and the
        // inner kinds see the same marks. Each step moves by 1 or, one time in four on average, by
        // 3, leaving two normal pixels between marks.
        for (uint32_t k = 0; k < length && r < kRows - 1 && c < kCols - 1; ++k) {
            marked[r * kCols + c] = 1;
            (horizontal ? c : r) += 1 + (rng() % 4 == 0 ? 2 : 0);  // gaps of normal pixels
        }
    }
    return marked;
}

TEST(SensorBrokenLevel, AFrameEqualToItsBaseGivesZero) {
    const std::vector<uint16_t> base(kRows * kCols, 2000);
    const std::vector<int16_t> frame(base.begin(), base.end());
    // With no difference above the floor, the threshold is the floor itself (700, 300, or 5 for
    // the inner kind), and differences of 0 stay below each of them.
    for (uint32_t word : {chipWord(62, true, false), chipWord(62, true, true), chipWord(63, false, false),
                          chipWord(2, true, true)}) {
        std::vector<uint8_t> map(kRows * kCols, 0);
        // A preset other than 0, so the check proves that the level was written.
        uint32_t level = 99;
        EXPECT_EQ(SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, word, 0), 0u);
        EXPECT_EQ(level, 0u) << std::hex << word;
    }
}

TEST(SensorBrokenLevel, CrackPatternsGiveTheEnclosedCount) {
    const std::vector<uint16_t> base(kRows * kCols, 2000);  // below 2500: no open pixels
    struct Case {
        uint32_t kind;
        bool inverted;
        bool low_target;
        int delta;
    } cases[] = {{62, true, false, 1500}, {62, false, true, 900}, {63, true, true, 900}, {2, true, true, 400},
                 {10, false, false, 400}};
    // At most 12 x 23 = 276 pixels are marked, fewer than 10 rows' worth (1320), so the floors
    // apply: 1500 gives 690, raised to 700; 900 gives 180, raised to 300. The inner kinds get 40
    // from 400. Each threshold lies below the case's delta, so exactly the planted pixels are
    // marked.
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            const std::vector<uint8_t> marked = cracks(seed);
            const std::vector<int16_t> frame = crackFrame(base, marked, c.delta, c.inverted);
            // A fresh map for each frame: one already used would hold pixels set to 1, which are
            // no longer counted, while the brute force knows no history.
            std::vector<uint8_t> map(kRows * kCols, 0);
            uint32_t level = 0;
            ASSERT_EQ(SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level,
                                            chipWord(c.kind, c.inverted, c.low_target), 0),
                      0u);
            const bool whole = c.kind == 62 || c.kind == 63;
            // The area must match the kind, because for the inner kinds neither marks nor enclosed
            // pixels on the border count.
            const uint32_t want =
                whole ? bruteForce(marked, 0, kRows, 0, kCols) : bruteForce(marked, 1, kRows - 1, 1, kCols - 1);
            EXPECT_EQ(level, want) << "kind " << c.kind << " seed " << seed;
            // Guards against a seed without enclosed pixels, for which a level stuck at 0 would
            // pass.
            EXPECT_GT(want, 0u);
        }
    }
}

TEST(SensorBrokenLevel, ThresholdFloorsHold) {
    // Three marked pixels either side of one normal pixel, at a difference
    // exactly at the floor (abnormal) or one below it (normal).
    struct Case {
        uint32_t kind;
        bool low_target;
        int floor;
    } cases[] = {{62, false, 700}, {62, true, 300}, {2, false, 5}};
    const std::vector<uint16_t> base(kRows * kCols, 2000);
    std::vector<uint8_t> marked(kRows * kCols, 0);
    // Column 13 is the one normal pixel with three marks on each side. No column holds more than
    // one mark, so only the row can enclose it.
    for (uint32_t c : {10u, 11u, 12u, 14u, 15u, 16u}) marked[40 * kCols + c] = 1;
    for (const Case& c : cases) {
        // At the floor no difference is strictly above it, so the threshold is the floor and the
        // six pixels just reach it. One below, nothing is marked and the level is 0. The inner
        // kind's 5 works the same way, since 5 is not above 50.
        for (int delta : {c.floor, c.floor - 1}) {
            const std::vector<int16_t> frame = crackFrame(base, marked, delta, false);
            std::vector<uint8_t> map(kRows * kCols, 0);
            uint32_t level = 0;
            SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, chipWord(c.kind, false, c.low_target), 0);
            EXPECT_EQ(level, delta == c.floor ? 1u : 0u) << "kind " << c.kind << " delta " << delta;
        }
    }
}

TEST(SensorBrokenLevel, TwoOnOneSideDoesNotEnclose) {
    const std::vector<uint16_t> base(kRows * kCols, 2000);
    // Column 23 has three marks on its left and two or three on its right, so only the right side
    // decides.
    for (uint32_t right : {2u, 3u}) {
        std::vector<uint8_t> marked(kRows * kCols, 0);
        for (uint32_t c : {20u, 21u, 22u}) marked[50 * kCols + c] = 1;
        for (uint32_t k = 0; k < right; ++k) marked[50 * kCols + 24 + k] = 1;
        const std::vector<int16_t> frame = crackFrame(base, marked, 1500, true);
        std::vector<uint8_t> map(kRows * kCols, 0);
        uint32_t level = 0;
        SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, chipWord(62, true, false), 0);
        EXPECT_EQ(level, right == 3 ? 1u : 0u);
        EXPECT_EQ(map[50 * kCols + 23], right == 3 ? 0 : 1) << "an enclosed pixel is 0 in the map";
        EXPECT_EQ(map[50 * kCols + 20], 1) << "an abnormal pixel is set, never counted";
    }
}

TEST(SensorBrokenLevel, OpenPixelsAndTheMapsBorder) {
    // Kind 62, low target clear: base values above 95 % of the row's top
    // values (at least 2500) are open and never counted.
    std::vector<uint16_t> base(kRows * kCols, 2000);
    std::vector<uint8_t> marked(kRows * kCols, 0);
    for (uint32_t c : {30u, 31u, 32u, 34u, 35u, 36u}) marked[60 * kCols + c] = 1;
    // The pixel between the marks is the only one above 2500. The row's twenty largest sum to
    // 41000, which gives 1947, so the lower bound of 2500 decides and 3000 is open.
    base[60 * kCols + 33] = 3000;
    // The frame is built from the changed base, so column 33 has no difference. It is normal and
    // enclosed, and only its open state keeps it from being counted.
    std::vector<int16_t> frame = crackFrame(base, marked, 1500, true);
    std::vector<uint8_t> map(kRows * kCols, 0);
    uint32_t level = 0;
    SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, chipWord(62, true, false), 0);
    EXPECT_EQ(level, 0u);
    // Other kinds leave the map's border as it was.
    std::vector<uint8_t> map2(kRows * kCols, 7);
    SensorBrokenLevelCalc(frame.data(), base.data(), map2.data(), &level, chipWord(2, true, true), 0);
    EXPECT_EQ(map2[0], 7);
    EXPECT_EQ(map2[kRows * kCols - 1], 7);
    // Column 0 of an inner row: a wrong stride or offset would reach the side columns before the
    // corners.
    EXPECT_EQ(map2[5 * kCols], 7);
}

TEST(SensorBrokenLevel, TheRowThresholdIsFromItsTwentyLargestBaseValues) {
    // Twenty bright base values at the row's start set its threshold to
    // 95 % of 4000 = 3800: a pixel at 3790 is not open and is counted, one
    // at 3810 is open.
    for (uint16_t value : {3790, 3810}) {
        std::vector<uint16_t> base(kRows * kCols, 2000);
        for (uint32_t c = 0; c < 20; ++c) base[70 * kCols + c] = 4000;
        // Column 63 is only the 21st largest value of its row, so it does not shift the threshold
        // it is tested against.
        base[70 * kCols + 63] = value;
        std::vector<uint8_t> marked(kRows * kCols, 0);
        for (uint32_t c : {60u, 61u, 62u, 64u, 65u, 66u}) marked[70 * kCols + c] = 1;
        const std::vector<int16_t> frame = crackFrame(base, marked, 1500, true);
        std::vector<uint8_t> map(kRows * kCols, 0);
        uint32_t level = 0;
        SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, chipWord(62, true, false), 0);
        // At 3790 the pixel is not open and has three marks on each side, so it counts. The twenty
        // bright pixels are open themselves and add nothing.
        EXPECT_EQ(level, value == 3790 ? 1u : 0u) << value;
    }
}

TEST(SensorBrokenLevel, ARowNarrowerThanTwentyUsesAllItsValues) {
    // With 16 columns the mean is taken over 16 values; starting 20 from the end would put the
    // unsigned index before the row.
    constexpr uint32_t rows = 30, cols = 16;
    const uint32_t word = (cols << 23) | (rows << 14) | (62u << 3);
    std::vector<uint16_t> base(rows * cols, 3000);
    base[5 * cols + 3] = 2800;  // below 95 % of the row's mean: not open
    const std::vector<int16_t> frame(base.begin(), base.end());
    std::vector<uint8_t> map(rows * cols, 0);
    uint32_t level = 0;
    // Row 5 sums to 47800, and 47800 x 19 / 320 = 2838, so its 2800 is not open. The other rows
    // have a threshold of 2850, which 3000 exceeds.
    EXPECT_EQ(SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, word, 0), 0u);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(map[0], 1) << "3000 is above 95 % of the row's mean";
    EXPECT_EQ(map[5 * cols + 3], 1) << "normal and not enclosed";
}

TEST(SensorBrokenLevel, RefusesMoreThanItsArraysHold) {
    // 100 rows x 200 columns. Each fits its nine-bit field, so only the product makes the word
    // unacceptable.
    const uint32_t word = (200u << 23) | (100u << 14) | (62u << 3);  // 20000 pixels
    std::vector<uint16_t> base(20000, 2000);
    std::vector<int16_t> frame(20000, 2000);
    std::vector<uint8_t> map(20000, 0);
    uint32_t level = 5;
    EXPECT_EQ(SensorBrokenLevelCalc(frame.data(), base.data(), map.data(), &level, word, 0), PV_ERROR_BAD_PARAMS);
    // The size is checked before anything is written, so the caller's level survives a refusal.
    EXPECT_EQ(level, 5u);
}

}  // namespace
