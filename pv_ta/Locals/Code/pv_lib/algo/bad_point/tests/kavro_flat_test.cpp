// Kavro consistency on hand-built frames: the verdict limits, the score
// rules of single pixels and pairs, the centre circle, the region of each
// chip code, line defects, bad input and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bad_point/kavro_flat.h"
#include "fp_core/badpoint_blur.h"
#include "fp_core/fp_ta_services.h"
#include "test_heap.h"

namespace {

constexpr int kRows = 64, kCols = 80;

struct Defect {
    int row, col;
    uint16_t diff;  // the pixel's difference from the base
};

struct Outcome {
    uint32_t status = 0;
    uint8_t rec[48] = {};
    std::vector<uint8_t> map;
    uint16_t field(uint32_t off) const { return bp_get_u16(rec, off); }
    uint32_t energy() const { return bp_get_u32(rec, BP_KAVRO_GRADIENT_ENERGY); }
    bool bad(int r, int c) const { return map[static_cast<size_t>(r) * kCols + c] != 0; }
};

// Base frame 0 and five test frames whose difference is `level` except at the defects.
Outcome run(int chip_code, const std::vector<Defect>& defects, uint16_t level = 1000, int rows = kRows, int cols = kCols) {
    std::vector<uint16_t> base(static_cast<size_t>(rows) * cols, 0), test(base.size(), level);
    for (const Defect& d : defects) test[static_cast<size_t>(d.row) * cols + d.col] = d.diff;
    std::vector<uint16_t*> tests(5, test.data());
    uint16_t* base_ptr = base.data();
    pv_kavro_consistency_params p{rows, cols, chip_code, &base_ptr, tests.data(), 1, 5};
    Outcome o;
    o.map.assign(static_cast<size_t>(rows) * cols * 2, 0xAA);
    pv_bad_point_result result{};
    result.bad_map = o.map.data();
    o.status = Pixel_GetConsistency(&p, &result);
    std::memcpy(o.rec, result.record, 48);
    return o;
}

// Isolated pixels on a 6-pixel grid inside the region and away from the centre circle.
std::vector<Defect> spread(int count, uint16_t diff) {
    std::vector<Defect> out;
    for (int r = 10; r < kRows - 9 && static_cast<int>(out.size()) < count; r += 6)
        for (int c = 10; c < kCols - 9 && static_cast<int>(out.size()) < count; c += 6) {
            const int dr = 2 * r - kRows, dc = 2 * c - kCols;
            if (dr * dr + dc * dc < 40 * 40) continue;
            out.push_back({r, c, diff});
        }
    return out;
}

const int kAllCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const int kNoDoubleCheck[] = {1, 3, 4, 5, 7, 8, 9};

TEST(KavroFlatTest, FramesEqualToTheBaseGiveZeroAndPass) {
    for (int code : kAllCodes) {
        const Outcome o = run(code, {}, 0);
        EXPECT_EQ(o.status, PV_SUCCESS) << code;
        EXPECT_EQ(std::vector<uint8_t>(o.rec, o.rec + 48), std::vector<uint8_t>(48, 0)) << code;
        EXPECT_EQ(std::vector<uint8_t>(o.map.begin(), o.map.begin() + kRows * kCols), std::vector<uint8_t>(kRows * kCols, 0));
    }
}

TEST(KavroFlatTest, VerdictLimits) {
    // 15 or 16 weak pixels (a 15 % step: bad, not strong) in one 5 x 5 block:
    // rows 0, 2 and 4 of the block, plus one pixel of row 1.
    std::vector<Defect> fifteen;
    for (int i : {0, 2, 4})
        for (int j = 0; j < 5; ++j) fifteen.push_back({10 + i, 10 + j, 850});
    std::vector<Defect> sixteen = fifteen;
    sixteen.push_back({11, 10, 850});
    // 8 or 9 dead pixels (strong) spread over one 5 x 5 block.
    std::vector<Defect> eight;
    for (auto [i, j] : {std::pair{0, 0}, {0, 2}, {0, 4}, {2, 0}, {2, 2}, {2, 4}, {4, 0}, {4, 2}}) eight.push_back({10 + i, 10 + j, 0});
    std::vector<Defect> nine = eight;
    nine.push_back({14, 14, 0});
    struct Case {
        const char* name;
        std::vector<Defect> defects;
        uint16_t bad, cluster, strong;
        uint32_t status;
    };
    const Case cases[] = {
        {"45 isolated", spread(45, 0), 45, 1, 1, PV_SUCCESS},
        {"46 isolated", spread(46, 0), 46, 1, 1, PV_ERROR_GENERIC},
        {"cluster 15", fifteen, 15, 15, 0, PV_SUCCESS},
        {"cluster 16", sixteen, 16, 16, 0, PV_ERROR_GENERIC},
        {"strong 8", eight, 8, 8, 8, PV_SUCCESS},
        {"strong 9", nine, 9, 9, 9, PV_ERROR_GENERIC},
    };
    for (int code : kNoDoubleCheck)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " code " << code);
            const Outcome o = run(code, c.defects);
            EXPECT_EQ(o.field(BP_KAVRO_BAD_COUNT), c.bad);
            EXPECT_EQ(o.field(BP_KAVRO_MAX_CLUSTER), c.cluster);
            EXPECT_EQ(o.field(BP_KAVRO_MAX_STRONG_CLUSTER), c.strong);
            EXPECT_EQ(o.field(BP_KAVRO_LINE_FLAG), 0);
            EXPECT_EQ(o.status, c.status);
            for (const Defect& d : c.defects) EXPECT_TRUE(o.bad(d.row, d.col)) << d.row << "," << d.col;
        }
}

TEST(KavroFlatTest, LonePixelScoresItsStepInPercentOfTheMean) {
    // On a level of 1000 a pixel d lower takes 100 x d / 1000 (rounded) and
    // its neighbours nothing: gradient_energy is its score alone when above 7.
    struct Case {
        uint16_t d;
        uint32_t energy;
        uint16_t bad, strong;
    };
    for (const Case& c : {Case{70, 0, 0, 0}, Case{80, 8, 0, 0}, Case{100, 10, 0, 0}, Case{110, 11, 1, 0}, Case{200, 20, 1, 0},
                          Case{210, 21, 1, 1}, Case{1000, 100, 1, 1}}) {
        const Outcome o = run(1, {{20, 30, static_cast<uint16_t>(1000 - c.d)}});
        EXPECT_EQ(o.energy(), c.energy) << c.d;
        EXPECT_EQ(o.field(BP_KAVRO_BAD_COUNT), c.bad) << c.d;
        EXPECT_EQ(o.field(BP_KAVRO_MAX_STRONG_CLUSTER), c.strong) << c.d;
        EXPECT_EQ(o.status, PV_SUCCESS);
    }
}

TEST(KavroFlatTest, TiesGoToTheRightOrLowerPixel) {
    // 1100 and 900 side by side are equally far from the mean 1000: the
    // second end takes the 20 % step, the first keeps the 10 % of its other pairs.
    struct Case {
        int r2, c2;
    };
    for (const Case& c : {Case{20, 21}, Case{21, 20}}) {
        const Outcome o = run(1, {{20, 20, 1100}, {c.r2, c.c2, 900}});
        EXPECT_EQ(o.energy(), 30u);
        EXPECT_EQ(o.field(BP_KAVRO_BAD_COUNT), 1);
        EXPECT_TRUE(o.bad(c.r2, c.c2));
        EXPECT_FALSE(o.bad(20, 20));
    }
}

TEST(KavroFlatTest, CentreCircle) {
    // (32, 29) is the circle's leftmost pixel on its middle row; its left and
    // upper neighbours lie outside, so it is scored as their pair's second end.
    for (int code : kAllCodes) {
        const Outcome edge = run(code, {{32, 29, 700}});
        EXPECT_EQ(edge.energy(), 30u) << code;
        EXPECT_EQ(edge.field(BP_KAVRO_BAD_COUNT), 0) << code;
        EXPECT_EQ(edge.status, PV_SUCCESS) << code;
        // Dead pixels deep inside are never seen.
        const Outcome centre = run(code, {{32, 40, 0}, {30, 38, 0}, {33, 42, 0}});
        EXPECT_EQ(centre.energy(), 0u) << code;
        EXPECT_EQ(centre.field(BP_KAVRO_BAD_COUNT), 0) << code;
        EXPECT_EQ(centre.status, PV_SUCCESS) << code;
    }
}

TEST(KavroFlatTest, LineDefects) {
    // Weak pixels (15 %) down column 10 or along row 12: a line once 3 x count
    // exceeds the rows (64) or the columns (80).
    auto column = [](int n) {
        std::vector<Defect> d;
        for (int r = 10; r < 10 + n; ++r) d.push_back({r, 10, 850});
        return d;
    };
    auto row = [](int n) {
        std::vector<Defect> d;
        for (int c = 10; c < 10 + n; ++c) d.push_back({12, c, 850});
        return d;
    };
    struct Case {
        std::vector<Defect> defects;
        uint16_t line;
    };
    const Case cases[] = {{column(21), 0}, {column(22), 1}, {row(26), 0}, {row(27), 1}};
    for (const Case& c : cases) {
        const Outcome o = run(1, c.defects);
        EXPECT_EQ(o.field(BP_KAVRO_LINE_FLAG), c.line) << c.defects.size();
        EXPECT_EQ(o.field(BP_KAVRO_BAD_COUNT), c.defects.size());
        EXPECT_EQ(o.status, c.line ? PV_ERROR_GENERIC : PV_SUCCESS);
    }
}

TEST(KavroFlatTest, RegionOfTheChipCodesAndTheDoubleCheck) {
    // Outside the region (row 2) only the codes without the double check mark.
    for (int code : kAllCodes) {
        const bool marks = code != 0 && code != 2 && code != 6;
        const Outcome o = run(code, {{2, 20, 0}});
        EXPECT_EQ(o.field(BP_KAVRO_BAD_COUNT), marks ? 1 : 0) << code;
        EXPECT_EQ(o.bad(2, 20), marks) << code;
    }
    // Inside it the double check grows a dead pixel: its Sobel ring is a
    // cluster, and the smoothed level of its four edge neighbours (875 of
    // 1000) lies within 10 % of the suspect pixels' mean (889) and 10 % or
    // more from the good level.
    const Outcome grown = run(0, {{20, 20, 0}});
    EXPECT_EQ(grown.field(BP_KAVRO_BAD_COUNT), 5);
    for (auto [r, c] : {std::pair{20, 20}, {19, 20}, {21, 20}, {20, 19}, {20, 21}}) EXPECT_TRUE(grown.bad(r, c)) << r << "," << c;
    EXPECT_EQ(run(1, {{20, 20, 0}}).field(BP_KAVRO_BAD_COUNT), 1);
}

TEST(KavroFlatTest, BadInputTouchesNothing) {
    std::vector<uint16_t> frame(kRows * kCols, 500);
    uint16_t* base = frame.data();
    std::vector<uint16_t*> tests(5, frame.data());
    std::vector<uint8_t> map(kRows * kCols * 2, 0xAA);
    struct Case {
        int rows, cols, code;
        bool with_map;
    };
    for (const Case& c : {Case{kRows, kCols, 10, true}, Case{kRows, kCols, -1, true}, Case{kRows, kCols, 1, false},
                          Case{8, kCols, 1, true}, Case{300, 300, 1, true}}) {
        pv_kavro_consistency_params p{c.rows, c.cols, c.code, &base, tests.data(), 1, 5};
        pv_bad_point_result result{};
        std::memset(result.record, 0x55, 48);
        result.bad_map = c.with_map ? map.data() : nullptr;
        EXPECT_EQ(Pixel_GetConsistency(&p, &result), PV_ERROR_BAD_PARAMS) << c.code;
        EXPECT_EQ(std::vector<uint8_t>(result.record, result.record + 48), std::vector<uint8_t>(48, 0x55));
        EXPECT_EQ(map, std::vector<uint8_t>(kRows * kCols * 2, 0xAA));
    }
    pv_bad_point_result result{};
    result.bad_map = map.data();
    EXPECT_EQ(Pixel_GetConsistency(nullptr, &result), PV_ERROR_BAD_PARAMS);
    pv_kavro_consistency_params p{kRows, kCols, 1, &base, tests.data(), 1, 5};
    EXPECT_EQ(Pixel_GetConsistency(&p, nullptr), PV_ERROR_BAD_PARAMS);
}

TEST(KavroFlatTest, MissingFramesJudgeTheResultAsItStands) {
    std::vector<uint8_t> map(kRows * kCols * 2, 0);
    pv_kavro_consistency_params p{kRows, kCols, 1, nullptr, nullptr, 1, 5};
    pv_bad_point_result result{};
    result.bad_map = map.data();
    EXPECT_EQ(Pixel_GetConsistency(&p, &result), PV_SUCCESS);
    bp_put_u16(result.record, BP_KAVRO_BAD_COUNT, 46);
    EXPECT_EQ(Pixel_GetConsistency(&p, &result), PV_ERROR_GENERIC);
    bp_put_u16(result.record, BP_KAVRO_BAD_COUNT, 0);
    bp_put_u16(result.record, BP_KAVRO_SPOT_FLAG, 1);
    EXPECT_EQ(Pixel_GetConsistency(&p, &result), PV_ERROR_GENERIC);
}

TEST(KavroFlatTest, EveryFailedAllocationGives1001AndFreesEverything) {
    // The smoothing allocates its own scratch after the kavro buffers and the
    // two matrices; when it cannot, it leaves the copy unsmoothed and the
    // test goes on.
    uint64_t blur_allocations = 0;
    {
        Mat* a = hal_MatCreatNew(kCols, kRows, 2);
        Mat* b = hal_MatCreatNew(kCols, kRows, 2);
        fp_testing::TestHeap heap;
        GaussianBlur_badpoint(a, b, 3, 3, -1, 52428, 52428);
        blur_allocations = heap.allocations();
        pv_matFree(&a);
        pv_matFree(&b);
    }
    const uint64_t before_blur = 7 + 4;  // working buffers, then two matrices of two blocks
    for (int code : {0, 1}) {
        uint64_t allocations = 0;
        {
            fp_testing::TestHeap heap;
            EXPECT_EQ(run(code, spread(3, 0)).status, PV_SUCCESS);
            allocations = heap.allocations();
        }
        EXPECT_EQ(allocations, before_blur + blur_allocations + (code == 0 ? 3 : 0));
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            fp_testing::TestHeap heap;
            heap.failNth(nth);
            const bool in_blur = nth > before_blur && nth <= before_blur + blur_allocations;
            EXPECT_EQ(run(code, spread(3, 0)).status, in_blur ? PV_SUCCESS : PV_ERROR_OUT_OF_MEMORY) << code << " " << nth;
            EXPECT_EQ(heap.liveBlocks(), 0u);
        }
    }
}

}  // namespace
