// Alignment refinement: pair lookup, the least-squares similarity against a
// double-precision fit, and the refinement of a displaced alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fp_core/alignment_refinement.h"
#include "fp_core/ridge_images.h"
#include "test_heap.h"

namespace {

// A feature set of w x h whose points are given in pixels; first `first` form group one.
struct Points {
    SubTemplate s{};
    std::vector<FeaturePoint> list;
    Points(int w, int h, const std::vector<std::pair<double, double>>& px, int first) : list(px.size()) {
        for (size_t i = 0; i < px.size(); ++i) {
            list[i].x = static_cast<uint16_t>(std::lround(px[i].first * 256));
            list[i].y = static_cast<uint16_t>(std::lround(px[i].second * 256));
        }
        s.width = w;
        s.height = h;
        s.points = list.data();
        s.pointCount = static_cast<int32_t>(px.size());
        s.splitIndex = first;
    }
};

Mat* indexMapOf(const Points& a, int w, int h, int r, bool secondGroup) {
    Mat* m = MatCreatNew(w, h, MAT_ELEM_U16);
    auto* px = reinterpret_cast<int16_t*>(m->data);
    std::fill(px, px + w * h, int16_t{-1});
    const int from = secondGroup ? a.s.splitIndex : 0, to = secondGroup ? a.s.pointCount : a.s.splitIndex;
    for (int i = from; i < to; ++i) {
        const int x = (a.list[i].x + 128) >> 8, y = (a.list[i].y + 128) >> 8;
        for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
            for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) px[yy * w + xx] = static_cast<int16_t>(i - from);
    }
    return m;
}

struct Similarity {
    double a, b, tx, ty;  // Q8
};

// The least-squares similarity of P onto Q in double (centred closed form).
Similarity referenceFit(const std::vector<std::pair<double, double>>& P, const std::vector<std::pair<double, double>>& Q) {
    const double n = static_cast<double>(P.size());
    double mpx = 0, mpy = 0, mqx = 0, mqy = 0;
    for (size_t i = 0; i < P.size(); ++i) mpx += P[i].first, mpy += P[i].second, mqx += Q[i].first, mqy += Q[i].second;
    mpx /= n, mpy /= n, mqx /= n, mqy /= n;
    double num1 = 0, num2 = 0, den = 0;
    for (size_t i = 0; i < P.size(); ++i) {
        const double px = P[i].first - mpx, py = P[i].second - mpy, qx = Q[i].first - mqx, qy = Q[i].second - mqy;
        num1 += px * qx + py * qy;
        num2 += px * qy - py * qx;
        den += px * px + py * py;
    }
    const double a = num1 / den, b = num2 / den;
    return {a * 256, b * 256, (mqx - (a * mpx - b * mpy)) * 256, (mqy - (b * mpx + a * mpy)) * 256};
}

// Points on a grid (far apart for the index squares) in group one and two, and their images.
struct PairSet {
    std::vector<std::pair<double, double>> a, b;
};
// On whole pixels, as the fit's sums are kept in pixel units: B is A through t, rounded.
PairSet makePairs(std::mt19937& rng, int count, const Similarity& t) {
    PairSet p;
    for (int i = 0; i < count; ++i) {
        const double x = 30 + (i % 8) * 11 + static_cast<int>(rng() % 4), y = 30 + (i / 8) * 11 + static_cast<int>(rng() % 4);
        p.a.push_back({x, y});
        const double a = t.a / 256, b = t.b / 256;
        p.b.push_back({std::round(a * x - b * y + t.tx / 256), std::round(b * x + a * y + t.ty / 256)});
    }
    return p;
}

Transform q8(const Similarity& s) {
    return Transform{static_cast<int32_t>(std::lround(s.a)), static_cast<int32_t>(std::lround(-s.b)), static_cast<int32_t>(std::lround(s.tx)),
                     static_cast<int32_t>(std::lround(s.b)), static_cast<int32_t>(std::lround(s.a)), static_cast<int32_t>(std::lround(s.ty))};
}

TEST(Fit, MatchesTheDoubleLeastSquaresOnRandomSets) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-0.1, 0.1), scale(0.95, 1.05), shift(-4, 4);
    int worstAB = 0, worstT = 0;
    for (int round = 0; round < 1000; ++round) {
        const double th = angle(rng), sc = scale(rng);
        const Similarity truth{256 * sc * std::cos(th), 256 * sc * std::sin(th), 256 * shift(rng), 256 * shift(rng)};
        const int count = 3 + static_cast<int>(rng() % 40), first = static_cast<int>(rng() % (count + 1));
        PairSet p = makePairs(rng, count, truth);
        Points A(140, 140, p.a, first), B(140, 140, p.b, first);
        Mat* one = indexMapOf(A, 140, 140, 2, false);
        Mat* two = indexMapOf(A, 140, 140, 2, true);
        // The current map is the truth rounded, so every B point finds its A partner.
        const Transform current = q8(truth);
        Transform out{};
        fitSimilarityQ8(&B.s, A.list.data(), first, &current, &out, one, two);
        // The reference on the Q8 positions the fit sees.
        std::vector<std::pair<double, double>> pa, pb;
        for (int i = 0; i < count; ++i) {
            pa.push_back({A.list[i].x / 256.0, A.list[i].y / 256.0});
            pb.push_back({B.list[i].x / 256.0, B.list[i].y / 256.0});
        }
        const Similarity ref = referenceFit(pa, pb);
        worstAB = std::max({worstAB, static_cast<int>(std::fabs(out.a - ref.a)), static_cast<int>(std::fabs(out.c - ref.b))});
        worstT = std::max({worstT, static_cast<int>(std::fabs(out.tx - ref.tx)), static_cast<int>(std::fabs(out.ty - ref.ty))});
        ASSERT_LE(std::fabs(out.a - ref.a), 1.0 + 1e-9) << round;
        ASSERT_LE(std::fabs(out.c - ref.b), 1.0 + 1e-9) << round;
        ASSERT_EQ(out.b, -out.c);
        ASSERT_EQ(out.d, out.a);
        ASSERT_LE(std::fabs(out.tx - ref.tx), 2.0 + 1e-9) << round;
        ASSERT_LE(std::fabs(out.ty - ref.ty), 2.0 + 1e-9) << round;
        matFree(&one);
        matFree(&two);
    }
    std::printf("largest deviation from the double fit: %d (a, b), %d (translation) in Q8\n", worstAB, worstT);
}

TEST(Fit, ThePartsCases) {
    std::vector<std::pair<double, double>> base = {{10.5, 20.25}, {40, 12}, {25, 50.75}, {60, 44}};
    auto fit = [&](const std::vector<std::pair<double, double>>& a, const std::vector<std::pair<double, double>>& b,
                   const Transform& current) {
        Points A(100, 100, a, static_cast<int>(a.size())), B(100, 100, b, static_cast<int>(b.size()));
        Mat* one = indexMapOf(A, 100, 100, 2, false);
        Mat* two = indexMapOf(A, 100, 100, 2, true);
        Transform out{};
        fitSimilarityQ8(&B.s, A.list.data(), A.s.splitIndex, &current, &out, one, two);
        matFree(&one);
        matFree(&two);
        return out;
    };
    const std::vector<std::pair<double, double>> three(base.begin(), base.begin() + 3);
    Transform out = fit(three, three, FP_IDENTITY_TRANSFORM);
    EXPECT_NEAR(out.a, 256, 1);
    EXPECT_NEAR(out.c, 0, 1);
    EXPECT_NEAR(out.tx, 0, 1);
    EXPECT_NEAR(out.ty, 0, 1);
    std::vector<std::pair<double, double>> moved;
    for (auto [x, y] : base) moved.push_back({x + 5, y - 3});
    out = fit(base, moved, Transform{256, 0, 1280, 0, 256, -768});
    EXPECT_NEAR(out.a, 256, 1);
    EXPECT_NEAR(out.c, 0, 1);
    // The sums are kept in whole pixels, so sub-pixel positions cost a few Q8 units.
    EXPECT_NEAR(out.tx, 1280, 32);
    EXPECT_NEAR(out.ty, -768, 32);
    // Two pairs, or every A point in one place: the map stays.
    const Transform start{250, -3, 17, 3, 250, -9};
    out = fit({base[0], base[1]}, {base[0], base[1]}, start);
    EXPECT_EQ(std::memcmp(&out, &start, sizeof out), 0);
    out = fit({{30, 30}, {30, 30}, {30, 30}}, {{30, 30}, {30.5, 30}, {30, 29.5}}, FP_IDENTITY_TRANSFORM);
    EXPECT_EQ(std::memcmp(&out, &FP_IDENTITY_TRANSFORM, sizeof out), 0);
}

TEST(Lookup, InsideCountsAndTheImageEdge) {
    Points A(20, 20, {{5, 5}, {12, 9}}, 2);
    Mat* index = indexMapOf(A, 20, 20, 1, false);
    // B's points lie one pixel right of A's; the map says so, and one B point maps to x' = -1.
    Points B(20, 20, {{6, 5}, {13, 9}, {0, 4}}, 3);
    const Transform map{256, 0, 256, 0, 256, 0};
    MinutiaPair pairs[4];
    int32_t inside = 0, found = 0;
    lookupMinutiaPairs(B.list.data(), &map, 3, index, pairs, 4, &inside, &found);
    EXPECT_EQ(inside, 2);
    ASSERT_EQ(found, 2);
    EXPECT_EQ(pairs[0].b, 0);
    EXPECT_EQ(pairs[0].a, 0);
    EXPECT_EQ(pairs[1].a, 1);
    // The list's capacity is respected.
    found = 1;
    lookupMinutiaPairs(B.list.data(), &map, 3, index, pairs, 2, &inside, &found);
    EXPECT_EQ(found, 2);
    matFree(&index);
}

// A ridge-like feature set of 64 x 56 with points on a grid and full valid blocks.
struct Print {
    Points p;
    Print(const std::vector<std::pair<double, double>>& pts, double shiftX, double shiftY)
        : p(64, 56, pts, static_cast<int>(pts.size()) / 2) {
        Mat* img = MatCreatNew(64, 56, MAT_ELEM_U8);
        for (int y = 0; y < 56; ++y)
            for (int x = 0; x < 64; ++x) {
                const double u = x - shiftX, v = y - shiftY;
                img->data[y * 64 + x] = std::sin(u * 0.55 + v * 0.3) + 0.4 * std::sin(v * 0.9 - u * 0.2) > 0 ? 255 : 0;
            }
        binarizePacked(img, nullptr, &p.s.firstMask, 0);
        std::fill(img->data, img->data + img->size, 1);
        buildBlockMap(img, p.s.blockBitmap);
        matFree(&img);
    }
    ~Print() { matFree(&p.s.firstMask); }
};

TEST(Refine, ADisplacedCandidateIsPulledBackAndReplacesTheBest) {
    std::vector<std::pair<double, double>> pa, pb;
    for (int i = 0; i < 20; ++i) {
        const double x = 6 + (i % 5) * 12.0, y = 6 + (i / 5) * 12.0;
        pa.push_back({x, y});
        pb.push_back({x + 3, y + 2});  // B is A moved by (+3, +2)
    }
    Print A(pa, 0, 0), B(pb, 3, 2);
    RefineState state{&A.p.s, Transform{256, 0, 5 * 256, 0, 256, 1 * 256}, {0, 0, 0}, 0, 3, nullptr, nullptr};
    RefineBest best{128, {0, 0}, 0, 0};
    Transform out = FP_IDENTITY_TRANSFORM;
    refineAndVerify(&B.p.s, &state, &out, &best);
    ASSERT_NE(state.indexFirst, nullptr);
    EXPECT_NE(best.score, 128);
    EXPECT_NEAR(out.tx, 3 * 256, 256);
    EXPECT_NEAR(out.ty, 2 * 256, 256);
    EXPECT_NEAR(out.a, 256, 3);
    // A minutia at (0.5, 0.5) px fills rows and columns 0..3 with r = 2.
    Points corner(10, 10, {{0.5, 0.5}}, 1);
    RefineState cs{&corner.s, FP_IDENTITY_TRANSFORM, {0, 0, 0}, 0, 2, nullptr, nullptr};
    RefineBest cb{128, {0, 0}, 0, 0};
    refineAndVerify(&corner.s, &cs, &out, &cb);
    ASSERT_NE(cs.indexFirst, nullptr);
    const auto* idx = reinterpret_cast<const int16_t*>(cs.indexFirst->data);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(idx[y * 10 + x], x <= 3 && y <= 3 ? 0 : -1) << x << "," << y;
    for (RefineState* s : {&state, &cs}) {
        matFree(&s->indexFirst);
        matFree(&s->indexSecond);
    }
    // Without memory for the index maps nothing changes and nothing leaks.
    fp_testing::TestHeap heap;
    RefineState fresh{&A.p.s, state.alignment, {0, 0, 0}, 0, 3, nullptr, nullptr};
    RefineBest kept{128, {0, 0}, 0, 0};
    Transform unchanged = FP_IDENTITY_TRANSFORM;
    for (uint64_t k = 1; k <= 2; ++k) {
        heap.failNth(k);
        refineAndVerify(&B.p.s, &fresh, &unchanged, &kept);
        EXPECT_EQ(fresh.indexFirst, nullptr);
        EXPECT_EQ(kept.score, 128);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
