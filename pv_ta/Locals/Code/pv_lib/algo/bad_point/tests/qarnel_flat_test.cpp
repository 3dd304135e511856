// Qarnel measurement on hand-built frames: identical frames, the step bands
// of the three maps, noise, the cluster search's seeds and its one bound,
// bad input and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "bad_point/qarnel_flat.h"
#include "fp_core/fp_ta_services.h"
#include "test_heap.h"

namespace {

struct Qarnel {
    int rows, cols;
    std::vector<uint16_t> base;
    std::vector<std::vector<uint16_t>> tests;
    uint32_t status = 0;
    uint8_t rec[48] = {};

    Qarnel(int square, uint16_t base_level, uint16_t test_level, int frames = 5)
        : rows(QARNEL_ROWS[square]), cols(QARNEL_COLS[square]),
          base(static_cast<size_t>(rows) * cols, base_level),
          tests(frames, std::vector<uint16_t>(base.size(), test_level)) {}
    void set(int r, int c, uint16_t v) {
        for (auto& t : tests) t[static_cast<size_t>(r) * cols + c] = v;
    }
    Qarnel& run() {
        uint16_t* b = base.data();
        std::vector<uint16_t*> t;
        for (auto& f : tests) t.push_back(f.data());
        pv_qarnel_consistency_params p{&b, t.data(), 1, static_cast<uint32_t>(t.size()), rows == 96 ? 1u : 0u};
        pv_bad_point_result result{};
        status = PixelTest(&p, &result);
        std::memcpy(rec, result.record, 48);
        return *this;
    }
    uint32_t u32(uint32_t off) const { return bp_get_u32(rec, off); }
};

TEST(QarnelFlatTest, IdenticalFramesMeasureNothing) {
    for (int square : {0, 1}) {
        Qarnel q(square, 1234, 1234);
        EXPECT_EQ(q.run().status, PV_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(q.rec, q.rec + 48), std::vector<uint8_t>(48, 0)) << square;
    }
    EXPECT_STREQ(getFlatVersion(), "Qarnel_Flat_1.01.00");
}

TEST(QarnelFlatTest, StepBandsOfTheThreeMaps) {
    // One pixel below a difference of 1000 on the 96 x 96 sensor.
    struct Case {
        uint16_t level;
        uint32_t bad, weak, strong;
    };
    for (const Case& c : {Case{750, 1, 1, 1}, Case{790, 1, 1, 1}, Case{850, 1, 1, 0}, Case{890, 1, 1, 0}, Case{905, 0, 0, 0}}) {
        Qarnel q(1, 0, 1000);
        q.set(30, 40, c.level);
        q.run();
        EXPECT_EQ(q.status, PV_SUCCESS);
        EXPECT_EQ(q.u32(BP_QARNEL_BAD_COUNT), c.bad) << c.level;
        EXPECT_EQ(q.u32(BP_QARNEL_WEAK_CLUSTER), c.weak) << c.level;
        EXPECT_EQ(q.u32(BP_QARNEL_STRONG_CLUSTER), c.strong) << c.level;
        EXPECT_EQ(q.rec[BP_QARNEL_LINE_FLAG], 0);
        EXPECT_EQ(bp_get_u16(q.rec, BP_QARNEL_MEAN_DIFF), 999);  // (1000 N - step) / N, integer
    }
}

TEST(QarnelFlatTest, MeanDifferenceAndNoise) {
    // Differences 10 and 20 in turn: mean 15, standard deviation 5.
    Qarnel q(0, 1000, 1010, 4);
    for (size_t f = 1; f < q.tests.size(); f += 2) std::fill(q.tests[f].begin(), q.tests[f].end(), 1020);
    q.run();
    EXPECT_EQ(bp_get_u16(q.rec, BP_QARNEL_MEAN_DIFF), 15);
    EXPECT_DOUBLE_EQ(bp_get_f64(q.rec, BP_QARNEL_MEAN_NOISE), 30.0);
    EXPECT_EQ(q.u32(BP_QARNEL_BAD_COUNT), 0u);
}

TEST(QarnelFlatTest, LineDefects) {
    // A column of 23 low pixels on 68 rows: a line once the count passes 68 / 3.
    for (int n : {22, 23}) {
        Qarnel q(0, 0, 1000);
        for (int r = 5; r < 5 + n; ++r) q.set(r, 30, 500);
        EXPECT_EQ(q.run().rec[BP_QARNEL_LINE_FLAG], n > 22 ? 1 : 0) << n;
    }
    // Rows: 40 of 118 columns.
    for (int n : {39, 40}) {
        Qarnel q(0, 0, 1000);
        for (int c = 5; c < 5 + n; ++c) q.set(10, c, 500);
        EXPECT_EQ(q.run().rec[BP_QARNEL_LINE_FLAG], n > 39 ? 1 : 0) << n;
    }
}

uint32_t setBytes(const std::vector<uint8_t>& map) { return static_cast<uint32_t>(std::accumulate(map.begin(), map.end(), 0u)); }

TEST(QarnelFlatTest, BoundOfTheClusterWindow) {
    // One bound for rows and columns: on 68 x 118 nothing counts from column 68 on.
    std::vector<uint8_t> ones(68 * 118, 1);
    EXPECT_EQ(BolckBadPixelFind(10, 66, 68, 118, ones.data()), 20u);
    EXPECT_EQ(BolckBadPixelFind(10, 70, 68, 118, ones.data()), 0u);
    EXPECT_EQ(BolckBadPixelFind(0, 0, 68, 118, ones.data()), 9u);
    // So a patch there never seeds the cluster search.
    for (int col : {30, 80}) {
        std::vector<uint16_t> image(68 * 118, 1000);
        for (int r = 20; r < 23; ++r)
            for (int c = col; c < col + 3; ++c) image[static_cast<size_t>(r) * 118 + c] = 700;
        std::vector<uint8_t> map(image.size(), 0);
        GetBadBlockList(image.data(), map.data(), 68, 118, 0.1);
        EXPECT_EQ(setBytes(map), col == 30 ? 9u : 0u) << col;
    }
}

TEST(QarnelFlatTest, TheClusterSearchGrowsOnlyFromFive) {
    // A ramp (1000 + 10 per column) has no Sobel outliers. Its mean is about
    // 1475, so only columns up to 32 and from 63 on lie 10 % or more from it.
    // Seeds at column 6 grow only when five of them share a 5 x 5 window;
    // growth then spreads (the scan sees its own additions) but never into
    // the middle columns.
    for (int seeds : {4, 5}) {
        std::vector<uint16_t> image(96 * 96);
        for (int r = 0; r < 96; ++r)
            for (int c = 0; c < 96; ++c) image[static_cast<size_t>(r) * 96 + c] = static_cast<uint16_t>(1000 + 10 * c);
        std::vector<uint8_t> map(image.size(), 0);
        for (int i = 0; i < seeds; ++i) map[static_cast<size_t>(20 + i) * 96 + 6] = 1;
        GetBadBlockList(image.data(), map.data(), 96, 96, 0.1);
        if (seeds == 4) {
            EXPECT_EQ(setBytes(map), 4u);
            continue;
        }
        for (int r = 20; r < 25; ++r)
            for (int c = 4; c < 9; ++c) EXPECT_EQ(map[static_cast<size_t>(r) * 96 + c], 1) << r << "," << c;
        uint32_t middle = 0;
        for (int r = 0; r < 96; ++r)
            for (int c = 33; c < 63; ++c) middle += map[static_cast<size_t>(r) * 96 + c];
        EXPECT_EQ(middle, 0u);
        EXPECT_GT(setBytes(map), 25u);
    }
}

TEST(QarnelFlatTest, BadInput) {
    std::vector<uint16_t> frame(96 * 96, 100);
    uint16_t* f = frame.data();
    pv_bad_point_result result{};
    struct Case {
        uint16_t** base;
        uint16_t** tests;
        uint32_t nb, nt, square;
    };
    for (const Case& c : {Case{nullptr, &f, 1, 1, 0}, Case{&f, nullptr, 1, 1, 0}, Case{&f, &f, 1, 1, 2}, Case{&f, &f, 0, 1, 1},
                          Case{&f, &f, 1, 0, 1}}) {
        pv_qarnel_consistency_params p{c.base, c.tests, c.nb, c.nt, c.square};
        EXPECT_EQ(PixelTest(&p, &result), PV_ERROR_BAD_PARAMS);
    }
    EXPECT_EQ(PixelTest(nullptr, &result), PV_ERROR_BAD_PARAMS);
    pv_qarnel_consistency_params p{&f, &f, 1, 1, 1};
    EXPECT_EQ(PixelTest(&p, nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(std::vector<uint8_t>(result.record, result.record + 48), std::vector<uint8_t>(48, 0));
}

TEST(QarnelFlatTest, AllocationFailures) {
    uint64_t allocations = 0;
    {
        fp_testing::TestHeap heap;
        Qarnel q(1, 0, 1000);
        q.set(30, 40, 750);
        EXPECT_EQ(q.run().status, PV_SUCCESS);
        allocations = heap.allocations();
    }
    const uint64_t own = 11;  // PixelTest's working arrays; the cluster search and the tilt skip quietly
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        Qarnel q(1, 0, 1000);
        q.set(30, 40, 750);
        EXPECT_EQ(q.run().status, nth <= own ? PV_ERROR_OUT_OF_MEMORY : PV_SUCCESS) << nth;
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
