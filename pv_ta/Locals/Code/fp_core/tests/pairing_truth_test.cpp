// Pairing and consensus against known truth: 150-point sets with random codes,
// the query a known similarity of the sub-template with jitter, flipped bits
// and outliers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "fp_core/geometric_verification.h"
#include "fp_core/pair_search.h"

namespace {

constexpr int kPoints = 150;
// Kept as a double because half of it is the centre of rotation in forward() and backward(); it is
// cast to an integer for the sets' width and height.
constexpr double kSide = 120;  // frame side in pixels

// S and Q point into the vectors sub and query of the same object, so they are valid only while it
// lives, and a copy would still point at the original's points.
struct Truth {
    std::vector<FeaturePoint> sub, query;
    std::vector<int> partnerOf;  // query index of each sub-template point's image, -1 for none
    SubTemplate S{}, Q{};
    double angle, scale, tx, ty;  // query = similarity(sub)
    Transform queryToSub{};

    // Query pixel position of a sub-template pixel position.
    std::pair<double, double> forward(double x, double y) const {
        // Rotates and scales about the frame's centre, then shifts, so tx and ty are the
        // displacement of the centre itself.
        const double c = scale * std::cos(angle), s = scale * std::sin(angle);
        const double cx = kSide / 2, cy = kSide / 2;
        return {c * (x - cx) - s * (y - cy) + cx + tx, s * (x - cx) + c * (y - cy) + cy + ty};
    }
    // Sub-template pixel position of a query pixel position.
    std::pair<double, double> backward(double x, double y) const {
        // Undoes forward() in reverse order: the shift and centre are removed first, then the
        // rotation is reversed and the scale divided out.
        const double c = std::cos(-angle) / scale, s = std::sin(-angle) / scale;
        const double cx = kSide / 2, cy = kSide / 2;
        x -= cx + tx;
        y -= cy + ty;
        return {c * x - s * y + cx, s * x + c * y + cy};
    }

    // All randomness comes from one generator, so the seed fixes the set. Adding, removing or
    // reordering a draw changes everything drawn after it, and with it the figures the tests
    // check.
    explicit Truth(uint32_t seed, double degrees = 14, double scaling = 1.0) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> pos(15, kSide - 15), jitter(-1, 1), unit(0, 1);
        // Directions are radians in Q12: pi * 4096 = 12867.96, rounded to 12868.
        std::uniform_int_distribution<int> byte(0, 255), turnQ12(-12868, 12868);
        angle = degrees * std::numbers::pi / 180;
        scale = scaling;
        tx = 4.5;
        ty = -3.25;
        const auto q8 = [](double v) { return static_cast<int32_t>(std::lround(v * 256)); };
        // Reads the affine map off three probe points, the origin and 100 px along each axis. With
        // no rotation and unit scale the origin maps to (-4.5, 3.25), giving tx = -1152 and ty =
        // 832.
        const auto [x0, y0] = backward(0, 0);
        const auto [x1, y1] = backward(100, 0);
        const auto [x2, y2] = backward(0, 100);
        queryToSub = {q8((x1 - x0) / 100), q8((x2 - x0) / 100), q8(x0), q8((y1 - y0) / 100), q8((y2 - y0) / 100), q8(y0)};

        // The rotation in the unit of FeaturePoint directions; 14 degrees is 0.2443 rad, or 1001.
        const int32_t turn = static_cast<int32_t>(std::lround(angle * 4096));
        sub.resize(kPoints);
        for (FeaturePoint& p : sub) {
            p.x = static_cast<uint16_t>(std::lround(pos(rng) * 256));
            p.y = static_cast<uint16_t>(std::lround(pos(rng) * 256));
            p.direction = static_cast<int16_t>(turnQ12(rng));
            for (uint8_t& b : p.descriptor) b = static_cast<uint8_t>(byte(rng));
        }
        // 70 % of the query are images of sub-template points, 30 % outliers.
        std::vector<FeaturePoint> q;
        std::vector<int> from;
        for (int i = 0; i < kPoints; ++i) {
            // Each point is dropped independently, so the share of true images varies around 70 %
            // from seed to seed; about 105 of the 150 remain on average.
            if (unit(rng) < 0.3) continue;
            FeaturePoint p = sub[i];
            const auto [x, y] = forward(p.x / 256.0, p.y / 256.0);
            p.x = static_cast<uint16_t>(std::lround((x + jitter(rng)) * 256));
            p.y = static_cast<uint16_t>(std::lround((y + jitter(rng)) * 256));
            // The direction noise stays below 60 / 4096 rad, which is under one degree.
            int32_t d = p.direction + turn + static_cast<int32_t>(jitter(rng) * 60);
            // Brings the sum back into one turn, 25736 = 2 * 12868. A direction of 12500 turned by
            // 1001 gives 13501, which wraps to -12235.
            if (d > 12868) d -= 25736;
            if (d < -12868) d += 25736;
            p.direction = static_cast<int16_t>(d);
            // 192 bits are 24 descriptor bytes; flipping each with probability 0.15 changes about
            // 29 of them, so true partners are similar but hardly ever identical.
            for (int bit = 0; bit < 192; ++bit)
                if (unit(rng) < 0.15) p.descriptor[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            q.push_back(p);
            from.push_back(i);
        }
        // Outliers top the list up to the same size as the sub-template, and -1 in from keeps them
        // out of partnerOf.
        while (static_cast<int>(q.size()) < kPoints) {
            FeaturePoint p{};
            p.x = static_cast<uint16_t>(std::lround(pos(rng) * 256));
            p.y = static_cast<uint16_t>(std::lround(pos(rng) * 256));
            p.direction = static_cast<int16_t>(turnQ12(rng));
            for (uint8_t& b : p.descriptor) b = static_cast<uint8_t>(byte(rng));
            q.push_back(p);
            from.push_back(-1);
        }
        // Shuffled, so list order says nothing.
        std::vector<int> order(kPoints);
        for (int k = 0; k < kPoints; ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        partnerOf.assign(kPoints, -1);
        // Inverts the shuffle: if order[k] is 7 and from[7] is 12, then sub-template point 12 has
        // its image at query index k.
        for (int k = 0; k < kPoints; ++k) {
            query.push_back(q[order[k]]);
            if (from[order[k]] >= 0) partnerOf[from[order[k]]] = k;
        }
        for (SubTemplate* set : {&S, &Q}) {
            set->width = set->height = static_cast<int32_t>(kSide);
            set->pointCount = kPoints;
            set->splitIndex = kPoints;
        }
        // The pointers are taken last, once both vectors have their final size; a later push_back
        // could reallocate and leave S or Q dangling.
        S.points = sub.data();
        Q.points = query.data();
    }

    // Lists pair a sub-template index in a with a query index in b. A negative entry marks an
    // empty slot and must be tested before a[k] is used as an index.
    int correct(const int32_t* a, const int32_t* b, int n) const {
        int good = 0;
        for (int k = 0; k < n; ++k) good += a[k] >= 0 && b[k] >= 0 && partnerOf[a[k]] == b[k];
        return good;
    }
    int used(const int32_t* a, int n) const {
        int u = 0;
        for (int k = 0; k < n; ++k) u += a[k] >= 0;
        return u;
    }
};

// The largest displacement between two maps over the points given (the
// frame's centre when none), in pixels, and the difference of their rotations
// (the rotation nearest to each linear part) in degrees.
std::pair<double, double> disagreement(const Transform& t, const Transform& u,
                                       const std::vector<std::pair<double, double>>& where = {{kSide / 2, kSide / 2}}) {
    // An empty point list leaves the displacement at 0, so a check with collected points also
    // needs to know that some were collected.
    double worst = 0;
    for (const auto& [x, y] : where) {
        const double X = x * 256, Y = y * 256;
        const double dx = ((t.a - u.a) * X + (t.b - u.b) * Y) / 256 + (t.tx - u.tx);
        const double dy = ((t.c - u.c) * X + (t.d - u.d) * Y) / 256 + (t.ty - u.ty);
        worst = std::max(worst, std::hypot(dx, dy) / 256);
    }
    // A common scale multiplies both arguments of atan2 and cancels, so sets scaled by 1.05 are
    // judged by their rotation alone.
    const auto turn = [](const Transform& m) { return std::atan2(double(m.c - m.b), double(m.a + m.d)); };
    const double angle = std::remainder(turn(t) - turn(u), 2 * std::numbers::pi);
    return {worst, std::fabs(angle) * 180 / std::numbers::pi};
}

TEST(PairingTruth, PairsConsensusAndGuidedPairing) {
    // Starts above the list's 22 slots, so the first seed replaces it.
    int worstCorrect = 99;
    double worstShift = 0, worstTurn = 0, worstSpread = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Odd seeds turn by 14 degrees and even ones by -25, and multiples of 3 are enlarged by 5
        // %; seed 6 combines -25 degrees with 1.05.
        const Truth t(seed, seed % 2 ? 14 : -25, seed % 3 ? 1.0 : 1.05);
        PairList22 forward[2];
        PairList21 reverse;
        findCandidatePairs(&t.S, &t.Q, &reverse, forward, &FP_DESCRIPTOR_DEFAULTS);
        const int correct = t.correct(forward[0].a, forward[0].b, FP_PAIR_LIST_SIZE);
        EXPECT_GE(correct, 12) << "seed " << seed;
        // A full list is required along with at least 12 true pairs, so up to 10 false ones may
        // remain for the consensus step to reject.
        EXPECT_EQ(t.used(forward[0].a, FP_PAIR_LIST_SIZE), FP_PAIR_LIST_SIZE) << "seed " << seed;
        EXPECT_GE(t.correct(reverse.a, reverse.b, FP_REVERSE_PAIR_LIST_SIZE), 12) << "seed " << seed;
        worstCorrect = std::min(worstCorrect, correct);

        auto tmpl = std::make_unique<FingerTemplate>();
        // The slots hold non-const pointers, hence the cast. The set still belongs to t, which
        // outlives the template.
        tmpl->slots[0] = const_cast<SubTemplate*>(&t.S);
        // countConsistentPairs edits the list it is given: pairs it rejects end up with negative
        // entries, which the checks and the centroid below rely on.
        PairList22 list = forward[0];
        Transform x = FP_IDENTITY_TRANSFORM;
        const int consistent = countConsistentPairs(tmpl.get(), &t.Q, 0, &list, &x);
        // Every pair kept is a true one.
        EXPECT_EQ(t.correct(list.a, list.b, FP_PAIR_LIST_SIZE), consistent) << "seed " << seed;
        EXPECT_GE(consistent, 10) << "seed " << seed;
        // At the centroid of the kept pairs' query points, where the consensus has
        // its evidence; the worst over those points is printed.
        std::vector<std::pair<double, double>> where;
        double cx = 0, cy = 0;
        for (int k = 0; k < FP_PAIR_LIST_SIZE; ++k)
            if (list.b[k] >= 0) {
                where.emplace_back(t.query[list.b[k]].x / 256.0, t.query[list.b[k]].y / 256.0);
                cx += where.back().first / consistent;
                cy += where.back().second / consistent;
            }
        // A small error in rotation or scale grows with distance from the evidence, so the limit
        // applies at the centroid, and the spread over the individual points is reported without a
        // limit.
        const auto [shift, turn] = disagreement(x, t.queryToSub, {{cx, cy}});
        const auto [spread, unused] = disagreement(x, t.queryToSub, where);
        worstSpread = std::max(worstSpread, spread);
        EXPECT_LE(shift, 1.0) << "seed " << seed;
        EXPECT_LE(turn, 1.0) << "seed " << seed;
        worstShift = std::max(worstShift, shift);
        worstTurn = std::max(worstTurn, turn);

        PairList22 guided;
        // The true map is passed rather than the estimated x, so a failure here points to the
        // guided search and not to the consensus before it.
        findGuidedPairs(&t.S, &t.Q, &guided, &t.queryToSub, &FP_DESCRIPTOR_DEFAULTS);
        EXPECT_GE(t.correct(guided.a, guided.b, FP_PAIR_LIST_SIZE), correct) << "seed " << seed;
    }
    std::printf("known truth: at least %d of 22 pairs correct; consensus within %.2f px at the pairs' centroid "
                "(%.2f px at the farthest pair) and %.2f degrees\n",
                worstCorrect, worstShift, worstSpread, worstTurn);
}

// Registration's exhaustive pairing and triplet consensus on the same sets.
TEST(PairingTruth, ExhaustivePairingAndTriplets) {
    for (uint32_t seed = 20; seed <= 23; ++seed) {
        const Truth t(seed, 9);
        PairList22 list;
        matchPointSetsExhaustive(&t.S, &t.Q, &list);
        const int correct = t.correct(list.a, list.b, FP_PAIR_LIST_SIZE);
        EXPECT_GE(correct, 12) << "seed " << seed;
        // Query positions onto sub-template positions, as registration passes them.
        PointI32 q[22], s[22];
        int n = 0;
        for (int k = 0; k < FP_PAIR_LIST_SIZE; ++k) {
            // Empty slots are skipped and the rest closed up, so q[i] and s[i] stay partners and
            // the first n entries are all filled.
            if (list.a[k] < 0) continue;
            s[n] = {t.sub[list.a[k]].x, t.sub[list.a[k]].y};
            q[n] = {t.query[list.b[k]].x, t.query[list.b[k]].y};
            ++n;
        }
        Transform x{};
        uint8_t flags[22];
        int32_t mean = 0;
        // Passing the query points first makes x map query to sub-template, the same direction as
        // queryToSub, which it is compared with.
        estimateTransformTriplets(q, s, n, &x, flags, &mean);
        int flagged = 0;
        for (int k = 0; k < n; ++k) flagged += flags[k];
        // Up to two true pairs may go unflagged because of the jitter: with 14 correct pairs at
        // least 12 flags are needed.
        EXPECT_GE(flagged, correct - 2) << "seed " << seed;
        const auto [shift, turn] = disagreement(x, t.queryToSub);
        EXPECT_LE(shift, 1.0) << "seed " << seed;
        EXPECT_LE(turn, 1.0) << "seed " << seed;
    }
}

}  // namespace
