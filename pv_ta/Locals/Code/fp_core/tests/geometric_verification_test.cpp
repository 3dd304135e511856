// Geometric verification: plausibility tests, both consensus routines, the
// direction filter, the consistent-pair count and the helpers nothing calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "fp_core/geometric_verification.h"
#include "fp_core/mat.h"

namespace {

// Builds point pairs from known transforms and checks which pairs and which transform the
// verification routines keep. Coordinates and matrix coefficients count in 1/256, and a Transform
// is written in the order a, b, tx, c, d, ty. PairSet hands plain arrays to the consensus routine,
// while Sets wraps points as sub-templates for the routines that reach them through index lists,
// where -1 marks an unused entry. Outputs are often preset to odd values such as 7, 9 or 77, so
// that an untouched one can be told from a written one.
constexpr int32_t kPx = 256;
// A full turn in direction units, 2 * pi * 4096 rounded. Thirty degrees is 2145 of them.
constexpr int32_t kTurnQ12 = 25736;

// Rounds each coefficient to 1/256, so the matrix is only close to a true rotation: 30 degrees
// gives 222, -128, 128, 222. The translation is left at 0 for the caller to add.
Transform rotation(double degrees, double scale = 1.0) {
    const double r = degrees * std::numbers::pi / 180;
    const auto q8 = [](double v) { return static_cast<int32_t>(std::lround(v * 256)); };
    return {q8(scale * std::cos(r)), q8(-scale * std::sin(r)), 0, q8(scale * std::sin(r)), q8(scale * std::cos(r)), 0};
}

TEST(TransformPlausibility, ShapeAndScaleTable) {
    struct Case {
        const char* what;
        Transform t;
        int32_t shape, scale;
    };
    // For a pure scaling the scale test comes down to the squared coefficient: 202 * 202 = 40804
    // lies below 163 * 256 = 41728, 205 * 205 = 42025 above it, and 307 * 307 = 94249 is still
    // under 401 * 256 = 102656. The reflection passes the scale test because squaring loses the
    // sign, so only the shape test can refuse it.
    const Case cases[] = {
        {"scaling by 1.2 fails the shape test (a > 299)", {307, 0, 0, 0, 307, 0}, 0, 1},
        {"scaling by 0.79 passes the shape test, fails the scale test (u > 0)", {202, 0, 0, 0, 202, 0}, 1, 0},
        {"scaling by 0.8 passes both", {205, 0, 0, 0, 205, 0}, 1, 1},
        {"rotation by 30 degrees passes both (D = 0)", {222, -128, 0, 128, 222, 0}, 1, 1},
        {"identity", FP_IDENTITY_TRANSFORM, 1, 1},
        {"reflection fails the shape test", {256, 0, 0, 0, -256, 0}, 0, 1},
        {"shear 50 fails the shape test", {256, 50, 0, 0, 256, 0}, 0, 1},
        {"shear 49 passes", {256, 49, 0, 0, 256, 0}, 1, 1},
        {"degenerate fit", {0x1FFFFFFF, 0x1FFFFFFF, 0, 0x1FFFFFFF, 0x1FFFFFFF, 0}, 0, 0},
        {"huge coefficients wrap: refused", {INT32_MAX, INT32_MAX, 0, INT32_MIN, INT32_MAX, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTransformShapePlausible(&c.t), c.shape) << c.what;
        EXPECT_EQ(isTransformScaleInRange(&c.t, FP_SCALE_UPPER, FP_SCALE_LOWER), c.scale) << c.what;
    }
}

// The scale test equals "both eigenvalues of (M/256)^T (M/256) strictly inside
// (163/256, 401/256)", computed in double.
TEST(TransformPlausibility, ScaleTestMatchesEigenvalues) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> coeff(-420, 420);
    int inside = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const Transform t{coeff(rng), coeff(rng), 0, coeff(rng), coeff(rng), 0};
        const double a = t.a / 256.0, b = t.b / 256.0, c = t.c / 256.0, d = t.d / 256.0;
        // M^T M = [[a²+c², ab+cd], [ab+cd, b²+d²]]
        const double p = a * a + c * c, q = a * b + c * d, r = b * b + d * d;
        // Closed form for the eigenvalues of a symmetric 2 x 2 matrix. They are the squares of the
        // largest and smallest stretch, which is why a scaling by 0.8 is compared as 0.64.
        const double mid = (p + r) / 2, half = std::sqrt((p - r) * (p - r) / 4 + q * q);
        const double lo = mid - half, hi = mid + half;
        // Skip values within rounding of a bound.
        if (std::fabs(lo - 163 / 256.0) < 1e-9 || std::fabs(hi - 401 / 256.0) < 1e-9) continue;
        const int32_t expected = lo > 163 / 256.0 && hi < 401 / 256.0 ? 1 : 0;
        inside += expected;
        ASSERT_EQ(isTransformScaleInRange(&t, FP_SCALE_UPPER, FP_SCALE_LOWER), expected)
            << t.a << " " << t.b << " " << t.c << " " << t.d;
    }
    // Without this the loop could pass on matrices that are nearly all out of range, and a routine
    // that always answered 0 would go unnoticed.
    EXPECT_GT(inside, 200);  // both outcomes were exercised
}

// Pairs of a query point set and its image under a transform.
struct PairSet {
    std::vector<PointI32> q, s;
    std::vector<int32_t> qDir, sDir;
    // Stores the sub-template direction as the query direction plus turn, so sub minus query is
    // exactly turn for this pair. The four vectors grow together and share one index.
    void add(PointI32 query, PointI32 sub, int32_t turn = 0) {
        q.push_back(query);
        s.push_back(sub);
        qDir.push_back(1000);
        sDir.push_back(1000 + turn);
    }
    int32_t n() const { return static_cast<int32_t>(q.size()); }
};

PointI32 apply(const Transform& t, PointI32 p) {
    // The products carry 16 fraction bits, so half a unit is added and 8 bits are dropped before
    // the translation, which is already in coordinate units. With a = 222, b = -128 and the point
    // (10240, 7680), x becomes 1290368 >> 8 = 5040, about 19.7 pixels.
    return {static_cast<int32_t>(((int64_t{t.a} * p.x + int64_t{t.b} * p.y + 128) >> 8) + t.tx),
            static_cast<int32_t>(((int64_t{t.c} * p.x + int64_t{t.d} * p.y + 128) >> 8) + t.ty)};
}

struct Consensus {
    Transform t{};
    uint8_t flags[22];
    int32_t mean = 0;
};
// The preset of 7 is neither of the flag values 0 and 1, so a caller can see whether the routine
// wrote the flags at all.
Consensus consensus(const PairSet& ps, int32_t minimum = 2, uint8_t preset = 7) {
    Consensus c;
    std::fill(std::begin(c.flags), std::end(c.flags), preset);
    estimateTransformConsensus(ps.q.data(), ps.s.data(), ps.qDir.data(), ps.sDir.data(), ps.n(), &c.t, c.flags,
                               &c.mean, minimum);
    return c;
}

// Three pairs of a 30-degree rotation; one direction difference moved away from
// the mean by the amount given.
TEST(EstimateTransformConsensus, RotationAndDirectionSpreadTable) {
    const Transform rot = rotation(30);
    const int32_t turn = static_cast<int32_t>(std::lround(30.0 / 360 * kTurnQ12));  // 2145
    struct Case {
        const char* what;
        int32_t extra;  // added to pair 0's difference: its distance to the mean is extra - extra / 3
        bool found;
    };
    // The spread is measured against the integer mean of three differences around 2145. Adding
    // 3073 gives 5218 against a mean of 3169, which is 2049 away. Downwards it takes -3074: -929
    // against 1120 is again 2049, whereas -3073 would give only 2048, because the division drops
    // the fraction.
    const Case cases[] = {
        {"all differences equal", 0, true},
        {"2048 off the mean", 3072, true},
        {"2049 off the mean", 3073, false},
        {"2049 off the mean the other way", -3074, false},
    };
    for (const Case& c : cases) {
        PairSet ps;
        const PointI32 pts[3] = {{40 * kPx, 30 * kPx}, {90 * kPx, 35 * kPx}, {60 * kPx, 80 * kPx}};
        for (int k = 0; k < 3; ++k) {
            PointI32 s = apply(rot, pts[k]);
            // The shift is added after the rotation, so it should come back directly as tx. The
            // half pixel allowed below covers the rounding of the points and of the fitted
            // coefficients.
            s.x += 20 * kPx;
            ps.add(pts[k], s, turn + (k == 0 ? c.extra : 0));
        }
        const Consensus got = consensus(ps);
        if (c.found) {
            EXPECT_NEAR(got.t.a, 222, 1) << c.what;
            EXPECT_NEAR(got.t.b, -128, 1) << c.what;
            EXPECT_NEAR(got.t.c, 128, 1) << c.what;
            EXPECT_NEAR(got.t.d, 222, 1) << c.what;
            EXPECT_NEAR(got.t.tx, 20 * kPx, 128) << c.what;
            // Only three pairs were given. The fourth flag must be 0 and not the preset 7, so a
            // successful call also clears entries past the last pair.
            EXPECT_EQ((std::vector<int>(got.flags, got.flags + 4)), (std::vector<int>{1, 1, 1, 0})) << c.what;
            EXPECT_LT(got.mean, 2 * 256) << c.what;
        } else {
            EXPECT_EQ(std::vector<int>({got.t.a, got.t.b, got.t.tx, got.t.c, got.t.d, got.t.ty}),
                      std::vector<int>(6, 0))
                << c.what;
            EXPECT_EQ(got.flags[0], 7) << c.what << ": flags left as given";
            EXPECT_EQ(got.mean, FP_NO_INLIER_MEAN_ERROR) << c.what;
        }
    }
}

// Other refusals: a reflection (shape), lengths out of ratio, too few inliers.
TEST(EstimateTransformConsensus, RefusalsTable) {
    const PointI32 pts[4] = {{40 * kPx, 30 * kPx}, {90 * kPx, 35 * kPx}, {60 * kPx, 80 * kPx}, {20 * kPx, 70 * kPx}};
    struct Case {
        const char* what;
        Transform t;
        int32_t minimum;
        bool found;
    };
    // The two scalings bracket the length limit: 279 / 256 squared is about 1.188 and passes, 282
    // / 256 squared is about 1.213 and is refused. The minimum is inclusive: four inliers satisfy
    // 4, but the same four pairs cannot satisfy 5.
    const Case cases[] = {
        {"translation", {256, 0, 9 * kPx, 0, 256, -4 * kPx}, 4, true},
        {"reflection", {256, 0, 0, 0, -256, 100 * kPx}, 2, false},
        {"scaling 1.1: squared lengths 1.21 apart", {282, 0, 0, 0, 282, 0}, 2, false},
        {"scaling 1.09 passes", {279, 0, 0, 0, 279, 0}, 2, true},
        {"fewer inliers than asked", {256, 0, 0, 0, 256, 0}, 5, false},
    };
    for (const Case& c : cases) {
        PairSet ps;
        for (const PointI32& p : pts) ps.add(p, apply(c.t, p));
        const Consensus got = consensus(ps, c.minimum);
        // A refused result has all coefficients 0, and the accepted cases have a of at least 256,
        // so a alone tells them apart.
        EXPECT_EQ(got.t.a != 0, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ((std::vector<int>(got.flags, got.flags + 5)), (std::vector<int>{1, 1, 1, 1, 0})) << c.what;
        }
    }
}

// Two triples explaining three pairs each with error 0: the earlier one is kept.
TEST(EstimateTransformConsensus, TiesKeepTheEarlierTriple) {
    PairSet ps;
    const PointI32 first[3] = {{20 * kPx, 20 * kPx}, {60 * kPx, 22 * kPx}, {35 * kPx, 70 * kPx}};
    const PointI32 second[3] = {{110 * kPx, 25 * kPx}, {150 * kPx, 30 * kPx}, {125 * kPx, 75 * kPx}};
    for (const PointI32& p : first) ps.add(p, {p.x + 10 * kPx, p.y});
    for (const PointI32& p : second) ps.add(p, {p.x - 20 * kPx, p.y + 5 * kPx});
    // Both groups reach three inliers, so either minimum lets both through and only the order of
    // the triples decides. The shifts are whole pixels, which makes the fits exact and the errors
    // equal at 0.
    for (int32_t minimum : {2, 3}) {
        const Consensus got = consensus(ps, minimum, 0);
        EXPECT_EQ(std::vector<int>({got.t.a, got.t.b, got.t.tx, got.t.c, got.t.d, got.t.ty}),
                  std::vector<int>({256, 0, 10 * kPx, 0, 256, 0}));
        EXPECT_EQ((std::vector<int>(got.flags, got.flags + 6)), (std::vector<int>{1, 1, 1, 0, 0, 0}));
        EXPECT_EQ(got.mean, 0);
    }
}

// Registration's consensus: no direction or shape tests, no minimum, unrounded
// mapping; flags cleared and zeros when nothing qualifies.
TEST(EstimateTransformTriplets, KnownTransformAndNone) {
    // A scaling by 1.1 is refused by estimateTransformConsensus in the table above for its length
    // ratio, so a fit here shows that this routine has no such limit.
    const Transform truth = rotation(-50, 1.1);
    std::vector<PointI32> a, b;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> coord(10 * kPx, 110 * kPx);
    for (int k = 0; k < 12; ++k) {
        const PointI32 p{coord(rng), coord(rng)};
        a.push_back(p);
        PointI32 m = apply(truth, p);
        m.x += 7 * kPx;
        if (k % 4 == 3) m.y += 30 * kPx;  // three outliers
        b.push_back(m);
    }
    Transform t{};
    uint8_t flags[22];
    std::fill(std::begin(flags), std::end(flags), 9);
    int32_t mean = 0;
    estimateTransformTriplets(a.data(), b.data(), 12, &t, flags, &mean);
    EXPECT_NEAR(t.a, truth.a, 2);
    EXPECT_NEAR(t.b, truth.b, 2);
    EXPECT_NEAR(t.c, truth.c, 2);
    EXPECT_NEAR(t.d, truth.d, 2);
    // The two pixels allow for the matrix error: 2 / 256 in both a and b, at a distance of 110
    // pixels, already moves a point by about 1.7.
    EXPECT_NEAR(t.tx, 7 * kPx, 2 * kPx);
    // The ten entries past the last pair have to be 0 as well, although they were preset to 9.
    for (int k = 0; k < 22; ++k) EXPECT_EQ(flags[k], k < 12 && k % 4 != 3 ? 1 : 0) << k;
    EXPECT_LT(mean, 256 * 256);
    // Two pairs make no triple.
    std::fill(std::begin(flags), std::end(flags), 9);
    // t still holds the fit from the twelve pairs, so the zeros checked next must have been
    // written by this call.
    estimateTransformTriplets(a.data(), b.data(), 2, &t, flags, &mean);
    EXPECT_EQ(std::vector<int>({t.a, t.b, t.tx, t.c, t.d, t.ty}), std::vector<int>(6, 0));
    EXPECT_EQ(std::count(std::begin(flags), std::end(flags), 0), 22);
    EXPECT_EQ(mean, FP_NO_INLIER_MEAN_ERROR);
}

TEST(RejectDirectionOutliers, Table) {
    struct Case {
        const char* what;
        std::vector<int32_t> directions;
        std::vector<bool> removed;
    };
    // Each difference is compared with the mean of the others, and the directions are circular:
    // 24711 is 25736 - 1025, so it counts as 1025 and goes, while 24712 counts as 1024 and stays.
    // In that last case each -12700 lies about 6179 from the mean of its own others and still
    // stays, so the expected result rests on only the largest deviation of a round being tested.
    const Case cases[] = {
        {"all equal: nothing", {500, 500, 500, 500}, {0, 0, 0, 0}},
        {"one far outlier", {0, 10, -10, 3000, 5}, {0, 0, 0, 1, 0}},
        {"1024 from the rest stays", {0, 0, 0, 0, 1024}, {0, 0, 0, 0, 0}},
        {"1025 from the rest goes", {0, 0, 0, 0, 1025}, {0, 0, 0, 0, 1}},
        {"two outliers in two rounds, the first of equal deviations first", {0, 0, 0, 0, 3000, -3000},
         {0, 0, 0, 0, 1, 1}},
        // The rest's mean is (-50800 + 2) / 4 = -12699 (division toward zero).
        {"24711 from the rest goes", {-12700, -12700, -12700, -12700, 12012}, {0, 0, 0, 0, 1}},
        {"24712 from the rest stays", {-12700, -12700, -12700, -12700, 12013}, {0, 0, 0, 0, 0}},
        {"a single difference", {4000}, {0}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.directions.size());
        std::vector<int32_t> s(n), q(n);
        // The two lists hold different numbers, so a swap between them or a shifted entry would
        // show, not just a wrong -1.
        for (int k = 0; k < n; ++k) s[k] = k, q[k] = 100 + k;
        rejectDirectionOutliers(s.data(), q.data(), c.directions.data(), n);
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(s[k], c.removed[k] ? -1 : k) << c.what << " " << k;
            EXPECT_EQ(q[k], c.removed[k] ? -1 : 100 + k) << c.what << " " << k;
        }
    }
}

// Feature sets for the filter and the count.
struct Sets {
    std::vector<FeaturePoint> sub, query;
    SubTemplate S{}, Q{};
    // Call this after the last push_back: S and Q keep raw pointers into the vectors, and a vector
    // that grows moves its elements and leaves them dangling.
    void bind() {
        S.points = sub.data();
        S.pointCount = static_cast<int32_t>(sub.size());
        Q.points = query.data();
        Q.pointCount = static_cast<int32_t>(query.size());
    }
};
FeaturePoint at(PointI32 p, int32_t direction) {
    FeaturePoint f{};
    // Coordinates are stored in 16 unsigned bits, so a point must lie between 0 and just under 256
    // pixels; a negative value would wrap. The direction is signed and holds the half turn of
    // 12868 either way.
    f.x = static_cast<uint16_t>(p.x);
    f.y = static_cast<uint16_t>(p.y);
    f.direction = static_cast<int16_t>(direction);
    return f;
}

// The filter wraps differences into the half-open turn and only looks at valid pairs.
TEST(FilterPairsByDirection, WrapsAndSkipsUnusedPairs) {
    Sets s;
    // Pairs 0 and 1 differ by 25600 = -136 after the wrap, as pairs 2 and 3 do;
    // pair 4 by -5136.
    const int32_t subDir[5] = {12800, 12800, 0, 0, 0};
    const int32_t queryDir[5] = {-12800, -12800, 136, 136, 5136};
    for (int k = 0; k < 5; ++k) {
        s.sub.push_back(at({k * kPx, 0}, subDir[k]));
        s.query.push_back(at({k * kPx, 0}, queryDir[k]));
    }
    s.bind();
    int32_t si[22], qi[22];
    std::fill(std::begin(si), std::end(si), -1);
    std::fill(std::begin(qi), std::end(qi), -1);
    for (int k = 0; k < 5; ++k) si[2 * k] = qi[2 * k] = k;  // every other entry unused
    filterPairsByDirection(&s.S, &s.Q, si, qi);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(si[2 * k], k);
    EXPECT_EQ(si[8], -1);
    EXPECT_EQ(qi[8], -1);
    // The same five pairs, packed without gaps into arrays of 21 entries, must lose the same pair.
    // The call passes no length.
    int32_t si21[21], qi21[21];
    std::fill(std::begin(si21), std::end(si21), -1);
    std::fill(std::begin(qi21), std::end(qi21), -1);
    for (int k = 0; k < 5; ++k) si21[k] = qi21[k] = k;
    filterPairsByDirection(&s.S, &s.Q, si21, qi21);
    EXPECT_EQ(std::vector<int>(si21, si21 + 5), (std::vector<int>{0, 1, 2, 3, -1}));
}

struct Template {
    FingerTemplate t{};
    // Fills slot 0 only and leaves the others null, which the missing-slot case relies on. The
    // sub-template is borrowed, so it must outlive this object.
    explicit Template(SubTemplate* slot0) { t.slots[0] = slot0; }
};

TEST(CountConsistentPairs, TwoValidPairsGiveZero) {
    Sets s;
    for (int k = 0; k < 3; ++k) {
        // The points (0, 5), (20, 12) and (40, 33) do not lie on one line, so the three pairs
        // together can fix a transform.
        s.sub.push_back(at({k * 20 * kPx, (5 + 7 * k * k) * kPx}, 0));
        s.query.push_back(at({k * 20 * kPx, (5 + 7 * k * k) * kPx}, 0));
    }
    s.bind();
    Template t(&s.S);
    PairList22 list;
    std::fill(std::begin(list.a), std::end(list.a), -1);
    std::fill(std::begin(list.b), std::end(list.b), -1);
    list.a[3] = list.b[3] = 0;
    list.a[9] = list.b[9] = 2;
    Transform x = FP_IDENTITY_TRANSFORM;
    x.tx = 77;
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, 0, &list, &x), 0);
    EXPECT_EQ(x.tx, 77);  // no consensus ran
    EXPECT_EQ(list.a[3], 0);
    // Missing slot or slot number out of range.
    list.a[5] = list.b[5] = 1;
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, 1, &list, &x), 0);
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, 50, &list, &x), 0);
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, -1, &list, &x), 0);
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, 0, &list, &x), 3);
}

// Six pairs of one translation, one false partner far off, one pair in place
// but turned the wrong way: five are consistent, the list keeps them in place.
TEST(CountConsistentPairs, GeometryThenDirection) {
    Sets s;
    const PointI32 pts[8] = {{20, 20}, {60, 22}, {35, 70}, {90, 40}, {100, 90}, {15, 100}, {70, 60}, {50, 50}};
    for (int k = 0; k < 8; ++k) {
        const PointI32 q{pts[k].x * kPx, pts[k].y * kPx};
        PointI32 p{q.x + 6 * kPx, q.y - 3 * kPx};
        if (k == 5) p.x += 40 * kPx;  // false partner
        s.query.push_back(at(q, 300));
        // Pair 6 fits the translation exactly, so geometry alone would keep it. Its direction is
        // 6000 away from the others, which is what has to remove it. Point 7 exists in both sets
        // but is in no list entry.
        s.sub.push_back(at(p, k == 6 ? 300 + 6000 : 300));  // pair 6: direction outlier
    }
    s.bind();
    Template t(&s.S);
    PairList22 list;
    std::fill(std::begin(list.a), std::end(list.a), -1);
    std::fill(std::begin(list.b), std::end(list.b), -1);
    for (int k = 0; k < 7; ++k) list.a[k + 1] = list.b[k + 1] = k;  // entry 0 unused
    Transform x{};
    EXPECT_EQ(countConsistentPairs(&t.t, &s.Q, 0, &list, &x), 5);
    EXPECT_EQ(std::vector<int>({x.a, x.b, x.tx, x.c, x.d, x.ty}), std::vector<int>({256, 0, 6 * kPx, 0, 256, -3 * kPx}));
    // Removed pairs become -1 where they stood, without closing the gap: entries 6 and 7 held
    // pairs 5 and 6.
    EXPECT_EQ(std::vector<int>(list.a, list.a + 9), (std::vector<int>{-1, 0, 1, 2, 3, 4, -1, -1, -1}));
    EXPECT_EQ(std::vector<int>(list.b, list.b + 9), (std::vector<int>{-1, 0, 1, 2, 3, 4, -1, -1, -1}));
}

TEST(SortWords, AgreesWithTheStandardSort) {
    std::mt19937 rng(11);
    const std::vector<int> sizes{0, 1, 2, 3, 17, 1000, 5000};
    for (int n : sizes)
        for (int kind = 0; kind < 5; ++kind) {
            std::vector<uint32_t> v(n);
            for (int k = 0; k < n; ++k) {
                switch (kind) {
                    // Words with the top bit set mix with small ones here, so a sort that compared
                    // them as signed numbers would fail.
                    case 0: v[k] = static_cast<uint32_t>(rng()); break;  // full range
                    case 1: v[k] = rng() % 4; break;                     // many equal words
                    case 2: v[k] = static_cast<uint32_t>(k); break;       // sorted
                    case 3: v[k] = static_cast<uint32_t>(n - k); break;   // reversed
                    default: v[k] = 0xFFFFFFFFu - (rng() % 3); break;     // top of the range
                }
            }
            std::vector<uint32_t> expected = v;
            std::sort(expected.begin(), expected.end());
            sortWords(v.data(), n);
            EXPECT_EQ(v, expected) << n << " " << kind;
        }
}

// Inliers count once each and clear the flags of other pairs within 8 pixels of
// their query point.
TEST(CountTransformInliers, Table) {
    Sets s;
    // Pair k: query point k, sub-template point k; the transform is a shift by 4 px.
    const Transform shift{256, 0, 4 * kPx, 0, 256, 0};
    const PointI32 q[5] = {{10, 10}, {15, 10}, {60, 60}, {100, 10}, {100, 16}};
    const PointI32 off[5] = {{0, 0}, {10, 0}, {0, 0}, {0, 0}, {0, 2}};  // pair 1 off by 10 px, pair 4 by 2 px
    for (int k = 0; k < 5; ++k) {
        s.query.push_back(at({q[k].x * kPx, q[k].y * kPx}, 0));
        s.sub.push_back(at({(q[k].x + 4 + off[k].x) * kPx, (q[k].y + off[k].y) * kPx}, 0));
    }
    s.bind();
    PairList22 list;
    std::fill(std::begin(list.a), std::end(list.a), -1);
    std::fill(std::begin(list.b), std::end(list.b), -1);
    for (int k = 0; k < 5; ++k) list.a[k] = list.b[k] = k;
    struct Case {
        const char* what;
        std::vector<uint8_t> flags;
        std::vector<uint8_t> after;
        // In the third case 6 equals the four inliers plus the two flags still set, those of pairs
        // 0 and 2. Pairs 3 and 4 are both inliers 6 pixels apart, so each clears the other's flag
        // and neither adds to the count.
        int32_t count;
    };
    // Inliers: 0, 2, 3, 4 (4 is 2 px off). Pair 1 lies 5 px from pair 0; pairs 3 and 4 6 px apart.
    const Case cases[] = {
        {"no flags", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 4},
        {"a flag near an inlier is cleared", {0, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, 4},
        {"an inlier's own flag stays, its neighbour's goes", {1, 0, 1, 1, 1}, {1, 0, 1, 0, 0}, 6},
    };
    for (const Case& c : cases) {
        uint8_t flags[22] = {};
        std::copy(c.flags.begin(), c.flags.end(), flags);
        int32_t count = -1;
        countTransformInliers(&s.S, &s.Q, 5, &list, &shift, flags, &count);
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(flags, flags + 5), c.after) << c.what;
    }
}

TEST(CountMaskBits, Table) {
    struct Case {
        int setBits;
        int32_t expected;
    };
    // Counts below 20 are reported as 0: 19 set bits give 0, while 20 give 20.
    for (const Case& c : {Case{0, 0}, Case{19, 0}, Case{20, 20}, Case{64 * 32, 64 * 32}}) {
        Mat* m = MatCreatNew(64, 32, MAT_ELEM_BIT);
        ASSERT_NE(m, nullptr);
        // Fills from the lowest bit of the first byte upwards, so bit 19 is bit 3 of byte 2. The
        // expected counts need a new Mat to start out zeroed. At 64 pixels a row is exactly 8
        // bytes.
        for (int k = 0; k < c.setBits; ++k) m->data[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        EXPECT_EQ(countMaskBits(m), c.expected) << c.setBits;
        matFree(&m);
    }
    EXPECT_EQ(countMaskBits(nullptr), 0);
}

}  // namespace
