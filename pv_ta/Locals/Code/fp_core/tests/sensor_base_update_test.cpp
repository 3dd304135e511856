// Base update check: the 40 % rule, saturated pixels, the border repair of
// the caller's frame, generated base and finger frames, and every failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fp_core/base_update.h"
#include "fp_core/status.h"
#include "fpgen/sensor.h"
#include "test_heap.h"

namespace {

constexpr uint32_t kCalibrationBytes = 156808;

uint32_t config(uint32_t rows, uint32_t cols, bool saturation = false) {
    return (cols << 23) | (rows << 14) | (saturation ? 2u : 0u);
}

std::vector<uint8_t> calibrationWithBase(const std::vector<uint16_t>& b) {
    std::vector<uint8_t> block(kCalibrationBytes, 0);
    std::memcpy(block.data() + CALIB_B_OFFSET, b.data(), b.size() * sizeof(uint16_t));
    return block;
}

// A 10 x 10 frame over a base of 1000 whose first `stable_rows` rows stay
// and whose other rows take `moved_value` (rows only, so the border repair
// changes nothing).
std::vector<uint16_t> rowFrame(int stable_rows, uint16_t moved_value) {
    std::vector<uint16_t> f(100, 1000);
    for (int r = stable_rows; r < 10; ++r)
        for (int c = 0; c < 10; ++c) f[static_cast<size_t>(r) * 10 + c] = moved_value;
    return f;
}

uint32_t check(std::vector<uint16_t> frame, const std::vector<uint8_t>& calib, uint32_t cfg) {
    uint32_t flag = 77;
    EXPECT_EQ(updateBase(&flag, frame.data(), calib.data(), cfg), FP_OK);
    return flag;
}

TEST(BaseUpdateTest, FortyPercentRuleAndSaturatedPixels) {
    const auto calib = calibrationWithBase(std::vector<uint16_t>(100, 1000));
    struct Case {
        const char* what;
        int stable_rows;
        uint16_t moved;
        bool saturation;
        uint32_t want;
    };
    const Case cases[] = {
        {"unchanged", 10, 0, false, 1},
        // 60 pixels moved by 200: T = 40; the 40 others are stable, exactly 40 %.
        {"exactly 40 %", 4, 1200, false, 1},
        {"30 % stable", 3, 1200, false, 0},
        {"all moved", 0, 1200, false, 0},
        // Moves of 50 or less do not count as moves at all.
        {"small moves", 0, 1050, false, 1},
        {"saturated, flag set", 3, 4095, true, 1},
        {"saturated, flag clear", 3, 4095, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(rowFrame(c.stable_rows, c.moved), calib, config(10, 10, c.saturation)), c.want) << c.what;
    // No stored base: any frame is accepted.
    EXPECT_EQ(check(rowFrame(0, 3000), calibrationWithBase(std::vector<uint16_t>(100, 0)), config(10, 10)), 1u);
}

// The move threshold (a move is more than 50) and the stability bound T, a
// fifth of the mean move, each decide a case on both sides of their value.
TEST(BaseUpdateTest, MoveThresholdAndStabilityBoundArePinned) {
    const auto calib = calibrationWithBase(std::vector<uint16_t>(100, 1000));
    // Rows 0-4 move by `small`, rows 5-9 by 100 (the only counted moves when
    // `small` is 50 or less): T = 100 / 5 = 20, and the small rows are 50 %.
    auto frame = [](uint16_t small) {
        std::vector<uint16_t> f(100, 1100);
        for (size_t i = 0; i < 50; ++i) f[i] = static_cast<uint16_t>(1000 + small);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<uint16_t> f;
        uint32_t want;
    };
    const Case cases[] = {
        {"every pixel 50 away: no move", std::vector<uint16_t>(100, 1050), 1},
        {"every pixel 51 away: all moved, none stable", std::vector<uint16_t>(100, 1051), 0},
        {"half 19 away: below T = 20", frame(19), 1},
        {"half 20 away: not below T", frame(20), 0},
        {"half 22 away: below a quarter of the mean, not a fifth", frame(22), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.f, calib, config(10, 10)), c.want) << c.what;
}

TEST(BaseUpdateTest, RepairsTheFrameBorderInPlace) {
    const auto calib = calibrationWithBase(std::vector<uint16_t>(6 * 7, 500));
    std::vector<uint16_t> f(6 * 7);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint16_t>(100 + i * 13);
    const std::vector<uint16_t> before = f;
    uint32_t flag = 0;
    ASSERT_EQ(updateBase(&flag, f.data(), calib.data(), config(6, 7)), FP_OK);
    auto at = [&](const std::vector<uint16_t>& v, int r, int c) { return v[static_cast<size_t>(r) * 7 + c]; };
    for (int c = 1; c < 6; ++c) {
        EXPECT_EQ(at(f, 0, c), at(before, 1, c));
        EXPECT_EQ(at(f, 5, c), at(before, 4, c));
    }
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(at(f, r, 0), at(f, r, 1));
        EXPECT_EQ(at(f, r, 6), at(f, r, 5));
    }
    for (int r = 1; r < 5; ++r)
        for (int c = 1; c < 6; ++c) EXPECT_EQ(at(f, r, c), at(before, r, c));
}

TEST(BaseUpdateTest, GeneratedBaseFramesPassAndFingerFramesDoNot) {
    const auto g = *fpgen::chip_geometry(11);
    const fpgen::SensorModel s(g, 3);
    const uint32_t cfg = config(static_cast<uint32_t>(g.rows), static_cast<uint32_t>(g.cols), true);
    // The stored base went through the same border repair as every frame.
    auto base = s.base_frame({1}).pixels;
    uint32_t flag = 0;
    ASSERT_EQ(updateBase(&flag, base.data(), calibrationWithBase(std::vector<uint16_t>(base.size(), 0)).data(), cfg), FP_OK);
    const auto calib = calibrationWithBase(base);
    EXPECT_EQ(check(s.base_frame({2}).pixels, calib, cfg), 1u);
    EXPECT_EQ(check(s.base_frame({3, 20}).pixels, calib, cfg), 1u);
    // A drift beyond the move threshold moves every pixel alike: refused.
    EXPECT_EQ(check(s.base_frame({5, 80}).pixels, calib, cfg), 0u);
    const auto master = fpgen::make_master(4);
    const auto imp = fpgen::render_impression(master, g.rows, g.cols, {});
    EXPECT_EQ(check(s.finger_frame(imp, {4}).pixels, calib, cfg), 0u);
}

TEST(BaseUpdateTest, BadInputAndAllocationFailures) {
    const auto calib = calibrationWithBase(std::vector<uint16_t>(100, 1000));
    std::vector<uint16_t> f(100, 1000);
    uint32_t flag = 77;
    EXPECT_EQ(updateBase(nullptr, f.data(), calib.data(), config(10, 10)), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(updateBase(&flag, nullptr, calib.data(), config(10, 10)), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(updateBase(&flag, f.data(), nullptr, config(10, 10)), FP_ERR_MISSING_ARGUMENT);
    // More pixels than the calibration arrays hold.
    EXPECT_EQ(updateBase(&flag, f.data(), calib.data(), config(141, 140)), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(flag, 77u);
    // No pixels, or a single row or column: accepted, nothing read outside.
    EXPECT_EQ(updateBase(&flag, f.data(), calib.data(), config(0, 10)), FP_OK);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(updateBase(&flag, f.data(), calib.data(), config(1, 10)), FP_OK);
    EXPECT_EQ(updateBase(&flag, f.data(), calib.data(), config(10, 1)), FP_OK);

    for (uint64_t nth : {1u, 2u}) {
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        flag = 77;
        EXPECT_EQ(updateBase(&flag, f.data(), calib.data(), config(10, 10)), FP_ERR_NO_MEMORY) << nth;
        EXPECT_EQ(flag, 77u);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
