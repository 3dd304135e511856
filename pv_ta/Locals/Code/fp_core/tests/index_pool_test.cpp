// Index pools: spans against a per-pixel brute force, areas, mask clearing, allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fp_core/index_pool.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Tests the per-row column spans that describe where one image overlaps another after a transform.
// Pools are created, filled by fillOverlapSpans, then measured or used to clear mask bits, and the
// random test recomputes the same spans pixel by pixel. Spans include both ends, and an overlap
// without any pixel has firstRow equal to the row count and lastRow 0. The owner type releases its
// pool on scope exit, which the leak counts rely on.
struct Pool {
    IndexPool p{};
    Pool(int32_t n, int32_t start) { EXPECT_EQ(createIndexPool(&p, n, start), FP_OK); }
    ~Pool() { freeIndexPool(&p); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

// Coordinates carry 8 fraction bits, so 256 is one pixel: column 5 with tx 2560 lands at 1280 +
// 2560 = 3840, pixel 15. Both borders count as inside, and the 64-bit products cannot overflow.
bool inside(const Transform& t, int32_t k, int32_t col, int32_t w2, int32_t h2) {
    const int64_t x = int64_t(t.a) * col + int64_t(t.b) * k + t.tx;
    const int64_t y = int64_t(t.c) * col + int64_t(t.d) * k + t.ty;
    return x >= 0 && x <= (w2 - 1) * 256LL && y >= 0 && y <= (h2 - 1) * 256LL;
}

TEST(IndexPool, CreateAndInit) {
    fp_testing::TestHeap heap;
    {
        Pool pool(5, 40);
        EXPECT_EQ(pool.p.firstRow, 0);
        EXPECT_EQ(pool.p.lastRow, 4);
        for (int i = 0; i < 5; ++i) {
            // Start 40 lies after end 0, which marks a row without pixels.
            EXPECT_EQ(pool.p.spanStart[i], 40);
            EXPECT_EQ(pool.p.spanEnd[i], 0);
        }
        StitchState ext{};
        ext.lastAddedIndex = 7;
        ASSERT_EQ(initIndexPool(&ext, 3, 9), FP_OK);
        EXPECT_EQ(ext.stitchImage, nullptr);
        EXPECT_EQ(ext.lastAddedIndex, -1);
        EXPECT_EQ(ext.secondIndex, -1);
        EXPECT_EQ(ext.thirdIndex, -1);
        EXPECT_EQ(ext.stitchCount, 0);
        EXPECT_EQ(ext.coverage.lastRow, 2);
        // The state has no owner here, so its pool must be freed by hand for the live block count
        // below to reach 0.
        freeIndexPool(&ext.coverage);
    }
    // The count starts at this call. The first array succeeds and the second fails, so the first
    // has to be released again.
    heap.failNth(2);
    IndexPool p{};
    EXPECT_EQ(createIndexPool(&p, 8, 1), FP_ERR_NO_MEMORY);
    EXPECT_EQ(p.spanStart, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
    EXPECT_EQ(createIndexPool(nullptr, 8, 1), FP_ERR_MISSING_ARGUMENT);
}

TEST(IndexPool, KnownPlacements) {
    const int32_t W = 30, H = 20;
    struct Case {
        Transform t;
        uint32_t area;
        int32_t firstRow, lastRow, end0;
    };
    // The second case shifts by 2560 / 256 = 10 pixels, leaving columns 0 to 19 and an area of 20
    // * 20 = 400. The third puts column 0 at pixel 30, just past the last column 29, so nothing
    // overlaps.
    const Case cases[] = {
        {{256, 0, 0, 0, 256, 0}, W * H, 0, H - 1, W - 1},
        {{256, 0, 2560, 0, 256, 0}, (W - 10) * H, 0, H - 1, W - 11},
        {{256, 0, W * 256, 0, 256, 0}, 0, H, 0, 0},
    };
    for (const Case& c : cases) {
        Pool pool(H, W);
        fillOverlapSpans(H, W, H, W, &c.t, &pool.p);
        EXPECT_EQ(indexPoolArea(&pool.p), c.area);
        EXPECT_EQ(pool.p.firstRow, c.firstRow);
        EXPECT_EQ(pool.p.lastRow, c.lastRow);
        EXPECT_EQ(pool.p.spanEnd[0], c.end0);
    }
    Pool pool(H, W);
    // With no rows in image 1 the empty result, firstRow equal to the row count, becomes 0.
    fillOverlapSpans(0, W, H, W, &cases[0].t, &pool.p);
    EXPECT_EQ(pool.p.firstRow, 0);
    EXPECT_EQ(pool.p.lastRow, 0);
    // A pool with fewer rows than image 1 is left empty rather than overrun.
    Pool shortPool(5, W);
    fillOverlapSpans(H, W, H, W, &cases[0].t, &shortPool.p);
    EXPECT_EQ(indexPoolArea(&shortPool.p), 0u);
}

TEST(IndexPool, RandomPlacementsAgainstBruteForce) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t h1 = 10 + rng() % 40, w1 = 10 + rng() % 40, h2 = 10 + rng() % 40, w2 = 10 + rng() % 40;
        const double angle = std::uniform_real_distribution<double>(-M_PI, M_PI)(rng);
        const double scale = std::uniform_real_distribution<double>(0.7, 1.3)(rng);
        // Rotation and scale with 8 fraction bits; the offsets run from -20 to just under 40
        // pixels, so some trials overlap little or not at all.
        const Transform t{static_cast<int32_t>(std::lround(256 * scale * std::cos(angle))),
                          static_cast<int32_t>(std::lround(-256 * scale * std::sin(angle))),
                          static_cast<int32_t>(rng() % (60 * 256)) - 20 * 256,
                          static_cast<int32_t>(std::lround(256 * scale * std::sin(angle))),
                          static_cast<int32_t>(std::lround(256 * scale * std::cos(angle))),
                          static_cast<int32_t>(rng() % (60 * 256)) - 20 * 256};
        Pool pool(h1, w1);
        fillOverlapSpans(h1, w1, h2, w2, &t, &pool.p);
        uint32_t area = 0;
        // These start values are the empty result, so a trial without overlap needs no special
        // case.
        int32_t first = h1, last = 0;
        for (int32_t k = 0; k < h1; ++k) {
            int32_t lo = -1, hi = -1;
            for (int32_t col = 0; col < w1; ++col) {
                if (inside(t, k, col, w2, h2)) {
                    if (lo < 0) lo = col;
                    hi = col;
                    // Pixels are counted singly, so the area check would also catch a row whose
                    // span covers pixels outside the overlap.
                    ++area;
                }
            }
            if (lo >= 0) {
                ASSERT_EQ(pool.p.spanStart[k], lo) << trial << " row " << k;
                ASSERT_EQ(pool.p.spanEnd[k], hi) << trial << " row " << k;
                first = std::min(first, k);
                last = std::max(last, k);
            }
        }
        ASSERT_EQ(pool.p.firstRow, first);
        ASSERT_EQ(pool.p.lastRow, last);
        ASSERT_EQ(indexPoolArea(&pool.p), area) << trial;
    }
}

TEST(IndexPool, ClearSpansInMask) {
    struct Case {
        int32_t s, e;
        std::vector<uint8_t> want;  // three bytes of a row, all 0xFF before
    };
    // The lowest bit of a byte is the leftmost column. Span 3..12 keeps columns 0 to 2 of the
    // first byte (0x07) and clears columns 8 to 12 of the second (0xE0).
    const Case cases[] = {
        {3, 12, {0x07, 0xE0, 0xFF}},
        {10, 15, {0xFF, 0x03, 0xFF}},
        {2, 4, {0xE3, 0xFF, 0xFF}},
        {0, 23, {0x00, 0x00, 0x00}},
        {8, 15, {0xFF, 0x00, 0xFF}},
    };
    for (const Case& c : cases) {
        Mat* mask = MatCreatNew(3, 2, MAT_ELEM_U8);  // width = row stride in bytes
        for (uint32_t i = 0; i < mask->size; ++i) mask->data[i] = 0xFF;
        Pool pool(2, 24);
        pool.p.firstRow = 1;
        pool.p.lastRow = 1;
        pool.p.spanStart[1] = c.s;
        pool.p.spanEnd[1] = c.e;
        clearSpansInMask(mask, &pool.p);
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(mask->data[b], 0xFF);
            EXPECT_EQ(mask->data[3 + b], c.want[b]) << c.s << ".." << c.e << " byte " << b;
        }
        // A span past the row is refused rather than written outside it.
        pool.p.spanEnd[1] = 40;
        // Earlier cases may have cleared this byte, the last of the mask, so it is set again
        // before the refusal is checked.
        mask->data[5] = 0xFF;
        clearSpansInMask(mask, &pool.p);
        EXPECT_EQ(mask->data[5], 0xFF);
        matFree(&mask);
    }
}

}  // namespace
