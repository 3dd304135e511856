// Ridge-map verification: the score rules, the span and morphology helpers
// and the block-map overlap against plain versions, and whole checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fp_core/ridge_images.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Fixed counts with their expected scores, under both modes. Empty counts must give 128 instead of
// a division by zero.
TEST(Score, ThePartsNumericCases) {
    VerifyContext ctx{};
    ctx.cachedShare = -1;
    struct Case {
        RidgeCounts c;
        int32_t area, mode, matcherCount, score;
    } cases[] = {
        {{700, 100, 100, 100}, 1000, 0, 0, 217},
        {{700, 140, 140, 20}, 1000, 0, 0, 128},
        {{700, 130, 130, 40}, 1000, 1, 9, 128},
        {{700, 115, 115, 70}, 1000, 1, 9, 217},
        {{300, 20, 20, 60}, 1000, 0, 0, 226},
        {{0, 0, 0, 0}, 1000, 0, 0, 128},
    };
    for (const Case& c : cases) {
        ctx.matcherCount = c.matcherCount;
        // Reset before each case, because the context is shared and a share stored for one set of
        // counts must not influence the next.
        ctx.cachedShare = -1;
        EXPECT_EQ(scoreRidgeCounts(c.c, c.area, &ctx, c.mode), c.score) << c.c.c11 << " mode " << c.mode;
    }
    // (100 + 700 * 256) / 901 = 199, where 100 is half of the 200 disagreeing pixels and 901 is
    // 700 + 200 + 1. The added 1 keeps the divisor above zero.
    EXPECT_EQ(ridgeAgreement({700, 100, 100, 100}), 199);
    // a1 below 15 lowers the agreement by 3 + (15 - a1) / 2.
    EXPECT_EQ(ridgeAgreement({900, 40, 50, 10}), (45 + 900 * 256) / 991 - 3 - ((15 - (500 + 2560) / 1001) >> 1));
}

TEST(Spans, ThePartsExamplesAndPlainCounting) {
    int32_t first = 0, last = 0;
    // The span holds the steps k with 0 <= 1000 + 256 * k <= 99 * 256, so k runs from -3 to 95. It
    // is not cut at 0, which leaves clipping to the caller.
    affineStepSpan(1000, 256, 100, 200, &first, &last);
    EXPECT_EQ(first, -3);
    EXPECT_EQ(last, 95);
    // Step 0 never moves, so a start outside the line gives an empty span: first is far above
    // last, and clipping to 0 .. n - 1 cannot make it valid.
    affineStepSpan(-1, 0, 100, 10, &first, &last);
    EXPECT_EQ(first, 0x0FFFFFFF);
    EXPECT_EQ(last, -268435455);
    // A start inside the line with step 0 stays inside for each of the 10 steps, hence 0 to 9.
    affineStepSpan(500, 0, 100, 10, &first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 9);
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        const int32_t length = 1 + static_cast<int32_t>(rng() % 120);
        const int32_t n = 1 + static_cast<int32_t>(rng() % 150);
        // Starts lie on both sides of the line, and the longest one ends at 119 * 256 = 30464, so
        // spans that are empty, partial and complete all can occur.
        const int32_t start = static_cast<int32_t>(rng() % 80000) - 40000;
        int32_t step = static_cast<int32_t>(rng() % 1200) - 600;
        if (step == 0) step = 1;
        affineStepSpan(start, step, length, n, &first, &last);
        // Clipped as a caller has to do it, since the raw span may begin before step 0 or end
        // after the last step.
        const int32_t lo = std::max(first, 0), hi = std::min(last, n - 1);
        for (int32_t k = 0; k < n; ++k) {
            // Positions are in 256ths of a pixel. The check covers each k both ways: a step inside
            // the line must be in the span, and one outside must not.
            const int64_t p = int64_t{start} + int64_t{k} * step;
            const bool inside = p >= 0 && p <= int64_t{length - 1} * 256;
            ASSERT_EQ(inside, k >= lo && k <= hi) << start << " " << step << " " << length << " " << n << " k " << k;
        }
    }
}

std::vector<uint8_t> plainMorphology(const std::vector<uint8_t>& src, int k, int n, int h, int w, bool erode) {
    std::vector<uint8_t> cur = src;
    for (int rep = 0; rep < n; ++rep) {
        std::vector<uint8_t> next(cur.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool zero = false, set = false;
                // The window reaches from -k/2 to k/2 - 1, so it leans up and left. For k = 2 it
                // covers offsets -1 and 0, and k = 3 gives the same window because of the integer
                // division.
                for (int yy = y - k / 2; yy < y + k / 2; ++yy)
                    for (int xx = x - k / 2; xx < x + k / 2; ++xx) {
                        // Pixels outside the image count as 0. Erosion therefore eats into the top
                        // and left border, while dilation gains nothing from outside.
                        const uint8_t v = (yy >= 0 && xx >= 0 && yy < h && xx < w) ? cur[yy * w + xx] : 0;
                        zero = zero || v == 0;
                        set = set || v == 255;
                    }
                next[y * w + x] = erode ? (cur[y * w + x] == 255 && !zero ? 255 : 0) : (set ? 255 : 0);
            }
        // The next pass reads the finished result of this one. Writing into cur during a pass
        // would let changed pixels affect their neighbours.
        cur = next;
    }
    return cur;
}

TEST(Morphology, ErosionAndDilationEqualThePlainWindows) {
    std::mt19937 rng(4);
    for (int k : {2, 3, 4}) {
        for (int n : {1, 2}) {
            // The height changes with k and differs from the width, so a mix-up of the two or a
            // stale size would show.
            const int h = 17 + k, w = 23;
            std::vector<uint8_t> src(h * w), out(h * w);
            for (auto& v : src) v = rng() % 3 ? 255 : 0;
            erodeBinary(src.data(), out.data(), k, n, h, w);
            EXPECT_EQ(out, plainMorphology(src, k, n, h, w, true)) << k << " " << n;
            dilateBinary(src.data(), out.data(), k, n, h, w);
            EXPECT_EQ(out, plainMorphology(src, k, n, h, w, false)) << k << " " << n;
        }
    }
    // Too large for the buffers: nothing written.
    std::vector<uint8_t> big(140 * 140, 255), out(140 * 140, 7);
    // The buffers need a margin of k: 142 * 142 = 20164 bytes is more than 19600, although the
    // image itself would just fit.
    erodeBinary(big.data(), out.data(), 2, 1, 140, 140);
    EXPECT_EQ(out[0], 7);
}

// A feature set of w x h with ridge-like binary images and a block map of the given mask.
struct Set {
    SubTemplate s{};
    // One scratch image serves three purposes in turn: the ridge pattern, its inverse and the
    // mask. Each result is taken before the next overwrites the pixels, so the order must be kept.
    // The mask must have w * h entries.
    Set(int w, int h, uint32_t seed, bool second, const std::vector<uint8_t>& mask) {
        s.width = w;
        s.height = h;
        Mat* img = MatCreatNew(w, h, MAT_ELEM_U8);
        std::mt19937 rng(seed);
        const double angle = 0.5 + 0.1 * (rng() % 4);  // ridges across both axes
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img->data[y * w + x] = std::sin((x * std::cos(angle) + y * std::sin(angle)) * 0.8) > 0 ? 255 : 0;
        binarizePacked(img, nullptr, &s.firstMask, 0);
        if (second) {
            // The second image is the exact inverse of the first, so ridges and valleys swap
            // places.
            for (int i = 0; i < w * h; ++i) img->data[i] = static_cast<uint8_t>(255 - img->data[i]);
            binarizePacked(img, nullptr, &s.secondMask, 0);
        }
        std::copy(mask.begin(), mask.end(), img->data);
        buildBlockMap(img, s.blockBitmap);
        matFree(&img);
    }
    ~Set() {
        matFree(&s.firstMask);
        matFree(&s.secondMask);
    }
};

TEST(Verify, SelfComparisonAgreesEverywhereAndAShiftScoresLower) {
    constexpr int w = 48, h = 40;
    const std::vector<uint8_t> full(w * h, 1);
    Set a(w, h, 1, true, full);
    const VerifyParams params{0, 0, 0};
    int32_t s1 = -1, s2 = -1, agree = -1, overlap = -1, dis = -1;
    const int32_t score = verifyAlignment(&a.s, &a.s, &FP_IDENTITY_TRANSFORM, &params, &s1, &s2, &agree, &overlap, &dis, 0);
    EXPECT_EQ(dis, 0);
    // The second score replaces the first only when it is higher and the agreement exceeds 195.
    EXPECT_EQ(score, s2 > s1 && agree > 195 ? s2 : s1);
    // Not exactly 256, because of the 1 in the divisor: 500 agreeing pixels give 500 * 256 / 501 =
    // 255.
    EXPECT_GE(agree, 254);  // c01 = c10 = 0
    EXPECT_EQ(overlap, 256);
    // Translations are in 256ths of a pixel, so this moves A three columns to the right. The
    // pattern repeats about every 8 pixels, so ridges then meet valleys in many places.
    const Transform shifted{256, 0, 3 * 256, 0, 256, 0};
    int32_t t1 = 0, t2 = 0, g = 0, o = 0, d = 0;
    EXPECT_LT(verifyAlignment(&a.s, &a.s, &shifted, &params, &t1, &t2, &g, &o, &d, 0), score);
    EXPECT_GT(d, 0);
    // Without second images: the first score, and 0 as the second.
    Set single(w, h, 1, false, full);
    // Preset to -1, so that the 0 expected below must have been written by the call. The two null
    // pointers show that the overlap and disagreement outputs are optional.
    s2 = -1;
    EXPECT_EQ(verifyAlignment(&single.s, &single.s, &FP_IDENTITY_TRANSFORM, &params, &s1, &s2, &agree, nullptr, nullptr, 0), s1);
    EXPECT_EQ(s2, 0);
    // A map that throws A outside B: no overlap, score 0.
    const Transform away{256, 0, 500 * 256, 0, 256, 0};
    EXPECT_EQ(verifyAlignment(&a.s, &a.s, &away, &params, &s1, &s2, &agree, nullptr, nullptr, 0), 0);
}

TEST(Verify, FailedAllocationsScoreZeroAndLeakNothing) {
    constexpr int w = 48, h = 40;
    const std::vector<uint8_t> full(w * h, 1);
    Set a(w, h, 2, true, full);
    const VerifyParams params{0, 0, 1};
    uint64_t needed = 0;
    {
        fp_testing::TestHeap heap;
        int32_t agree = 0, dis = 0;
        // The run must succeed with a positive score. Otherwise it could have stopped early, and
        // the count would miss later allocations that the loop has to fail.
        ASSERT_GT(verifyAlignment(&a.s, &a.s, &FP_IDENTITY_TRANSFORM, &params, nullptr, nullptr, &agree, nullptr, &dis, 9), 0);
        needed = heap.allocations();
    }
    for (uint64_t k = 1; k <= needed; ++k) {
        fp_testing::TestHeap heap;
        heap.failNth(k);
        int32_t agree = 0, dis = 0;
        verifyAlignment(&a.s, &a.s, &FP_IDENTITY_TRANSFORM, &params, nullptr, nullptr, &agree, nullptr, &dis, 9);
        // The set was built before the heap, so any live block here was left behind by
        // verifyAlignment.
        EXPECT_EQ(heap.liveBlocks(), 0u) << k;
    }
}

TEST(BlockOverlap, EqualsPlainCountingAtBothResolutions) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        const int w = 40 + static_cast<int>(rng() % 30), h = 32 + static_cast<int>(rng() % 30);
        std::vector<uint8_t> ma(w * h), mb(w * h);
        for (int i = 0; i < w * h; ++i) {
            // One mask has regular patches and the other is random, so the mapped blocks meet set
            // and clear ones in varied combinations.
            ma[i] = ((i % w) / 6 + (i / w) / 5) % 3 != 0;
            mb[i] = rng() % 5 != 0;
        }
        Set a(w, h, 3, false, ma), b(w, h, 4, false, mb);
        const int half = round % 2;
        const double t = (static_cast<int>(rng() % 21) - 10) * 3.14159 / 180;
        // A rotation by up to 10 degrees either way in 256ths, with a translation of up to about 6
        // pixels. Some pixels thus leave the frame and must not be counted.
        const Transform map{static_cast<int32_t>(std::lround(256 * std::cos(t))), static_cast<int32_t>(std::lround(-256 * std::sin(t))),
                            static_cast<int32_t>(rng() % 3000) - 1500, static_cast<int32_t>(std::lround(256 * std::sin(t))),
                            static_cast<int32_t>(std::lround(256 * std::cos(t))), static_cast<int32_t>(rng() % 3000) - 1500};
        const VerifyParams params{half, 0, 0};
        int32_t share = -1, count = -1;
        blockMapOverlap(&a.s, &b.s, &map, &params, &share, &count);
        // Plain: the block of every (scaled) pixel, mapped with the halved translation.
        const int scale = half ? 2 : 4, mw = half ? w / 2 : w, mh = half ? h / 2 : h, bw = (w + 3) / 4;
        auto block = [&](const uint8_t* bits, int x, int y) {
            const int k = (y / scale) * bw + x / scale;
            return (bits[k / 8] >> (k % 8)) & 1;
        };
        // The translation is halved with its own rounding, which has to match exactly: 5 becomes 3
        // and -5 becomes -2, as the division truncates towards zero.
        const int64_t tx = half ? (map.tx + 1) / 2 : map.tx, ty = half ? (map.ty + 1) / 2 : map.ty;
        int hits = 0;
        for (int y = 0; y < mh; ++y)
            for (int x = 0; x < mw; ++x) {
                if (!block(a.s.blockBitmap, x, y)) continue;
                // Adding 128 before the shift rounds to the nearest pixel. A slightly negative
                // position such as -200 becomes -1 and is rejected, where truncation would place
                // it in column 0.
                const int64_t qx = (int64_t{map.a} * x + int64_t{map.b} * y + tx + 128) >> 8;
                const int64_t qy = (int64_t{map.c} * x + int64_t{map.d} * y + ty + 128) >> 8;
                if (qx >= 0 && qy >= 0 && qx < mw && qy < mh && block(b.s.blockBitmap, static_cast<int>(qx), static_cast<int>(qy))) ++hits;
            }
        // Each half-resolution pixel stands for four full ones, so the count is scaled up.
        EXPECT_EQ(count, half ? hits * 4 : hits) << round;
        // The share is a ratio and needs no such scaling. It is rounded in 256ths: 600 hits of
        // 2000 pixels give (1000 + 153600) / 2000 = 77.
        EXPECT_EQ(share, (mw * mh / 2 + hits * 256) / (mw * mh)) << round;
    }
}

TEST(Warp, OriginAndMissingTheFrame) {
    Mat* src = MatCreatNew(10, 8, MAT_ELEM_U8);
    for (uint32_t i = 0; i < 80; ++i) src->data[i] = static_cast<uint8_t>(i);
    const Transform shift{256, 0, 5 * 256, 0, 256, 3 * 256};
    const WarpGeometry g{12, 9, 0, 0};
    Mat* out = nullptr;
    PointI32 origin{};
    Transform adjusted{};
    // The shifted source would cover columns 5 to 14 and rows 3 to 10, but the 12 x 9 frame cuts
    // it to columns 5 to 11 and rows 3 to 8.
    ASSERT_EQ(warpIntoFrame(src, nullptr, &shift, &out, nullptr, &g, &origin, &adjusted), 1);
    EXPECT_EQ(origin.x, 5);
    EXPECT_EQ(origin.y, 3);
    EXPECT_EQ(out->width, 7u);  // columns 5..11 of the target
    EXPECT_EQ(out->height, 6u);
    // The adjusted map refers to the cropped output, so the origin is taken out of its
    // translation: 5 * 256 - 5 * 256 = 0.
    EXPECT_EQ(adjusted.tx, 0);
    EXPECT_EQ(out->data[0], src->data[0]);
    EXPECT_EQ(out->data[7 + 1], src->data[10 + 1]);
    matFree(&out);
    const Transform away{256, 0, 40 * 256, 0, 256, 0};
    // 40 columns to the right of a 12-column frame nothing remains. The result is 0 and no image
    // is handed out, so there is nothing to free.
    EXPECT_EQ(warpIntoFrame(src, nullptr, &away, &out, nullptr, &g, &origin, nullptr), 0);
    EXPECT_EQ(out, nullptr);
    matFree(&src);
}

TEST(Verify, RectanglesBeyondTheMorphologyBuffersAreNotCompared) {
    // 140 x 140: (140 + 2) x (140 + 2) exceeds the 19600-byte buffers, so the
    // second comparison (which counts disagreements) gives no result.
    constexpr int w = 140, h = 140;
    const std::vector<uint8_t> full(w * h, 1);
    Set a(w, h, 3, true, full);
    const VerifyParams params{0, 0, 0};
    int32_t s1 = -1, s2 = -1, agree = 0, dis = -1;
    const int32_t score = verifyAlignment(&a.s, &a.s, &FP_IDENTITY_TRANSFORM, &params, &s1, &s2, &agree, nullptr, &dis, 0);
    // The first comparison does not need those buffers and still gives a real score, which then
    // becomes the overall one.
    EXPECT_GT(s1, 128);
    EXPECT_EQ(score, s1);
    // The preset -1 survives because the second comparison never delivers. This differs from a set
    // without second images, where the second score is written as 0.
    EXPECT_EQ(s2, -1);
    EXPECT_EQ(dis, -1);
}

}  // namespace
