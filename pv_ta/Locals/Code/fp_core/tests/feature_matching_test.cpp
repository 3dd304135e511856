// Feature points and ridge-map checks follow the finger: pairs of generated
// impressions of one master under known poses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numbers>
#include <vector>

#include "fp_core/alignment_refinement.h"
#include "fp_core/chip_info.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"

namespace {

using Sensor = fp_test::FeatureSensor;

struct PosePair {
    fpgen::Impression a, b;
};

// Two touches of one master: rigid ones differ only by the pose; realistic ones
// also by pressure, dryness and distortion.
PosePair touchPair(const fpgen::MasterPrint& master, const fpgen::ChipGeometry& g, fpgen::Rng& rng, bool rigid) {
    fpgen::ImpressionParams p = fpgen::random_impression(master, g.rows, g.cols, rng, {}, 0.2);
    p.contact_scale = 0;
    fpgen::ImpressionParams q = p;
    if (rigid) {
        // Neither distortion nor dry breaks: the two touches differ only by the
        // pose and the sensor's own noise.
        p.distortion = q.distortion = 0;
        p.dryness = q.dryness = 0;
    } else {
        q = fpgen::random_impression(master, g.rows, g.cols, rng, p.pose, 0.0);
        q.contact_scale = 0;
    }
    q.pose = p.pose;
    q.pose.dx += rng.uniform(-12, 12);
    q.pose.dy += rng.uniform(-10, 10);
    q.pose.rotation_deg += rng.uniform(-12, 12);
    return {fpgen::render_impression(master, g.rows, g.cols, p), fpgen::render_impression(master, g.rows, g.cols, q)};
}

// A's pixel (x, y) in B's window.
std::pair<double, double> toB(const PosePair& p, const fpgen::ChipGeometry& g, double x, double y) {
    const auto [row, col] = fpgen::map_between(p.a.pose, p.b.pose, g.rows, g.cols, y, x);
    return {col, row};
}

// The Q8 map of A's pixels into B's, from the poses.
Transform truthMap(const PosePair& p, const fpgen::ChipGeometry& g) {
    const auto [x0, y0] = toB(p, g, 0, 0);
    const auto [x1, y1] = toB(p, g, 100, 0);
    const auto [x2, y2] = toB(p, g, 0, 100);
    auto q8 = [](double v) { return static_cast<int32_t>(std::lround(v * 256)); };
    return Transform{q8((x1 - x0) / 100), q8((x2 - x0) / 100), q8(x0), q8((y1 - y0) / 100), q8((y2 - y0) / 100), q8(y0)};
}

double orientationOf(int16_t q12) { return q12 / 4096.0; }
double circular(double d) {
    while (d > std::numbers::pi) d -= 2 * std::numbers::pi;
    while (d <= -std::numbers::pi) d += 2 * std::numbers::pi;
    return std::fabs(d);
}
int hamming(const FeaturePoint& a, const FeaturePoint& b) {
    int bits = 0;
    for (int i = 0; i < FP_DESCRIPTOR_BYTES; ++i) bits += std::popcount(static_cast<unsigned>(a.descriptor[i] ^ b.descriptor[i]));
    return bits;
}
double median(std::vector<int> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    int mappedPoints = 0, partnered = 0, pairsChecked = 0, verified = 0, beatsShift = 0, beatsTurn = 0, refined = 0;
    // Mapped points without a partner that have a point within 2 px pointing the
    // opposite way; and the nearest point's error across and along the ridge.
    int opposite = 0, near = 0, replaced = 0, turnedReplaced = 0, turnedRefined = 0;
    double acrossSq = 0, alongSq = 0;
    std::vector<int> partnerBits, strangerBits;
    // How often each code bit is set over every point of the first impressions.
    std::vector<int> bitOnes = std::vector<int>(FP_DESCRIPTOR_BYTES * 8, 0);
    int codedPoints = 0;
    // The median distance that codes of independent points would have, given
    // how often each bit is set: the sum of 2 p (1 - p). A bit the code's layout
    // leaves fixed (kinds with 32 median samples never set the last 32) adds
    // nothing, so this is the ceiling of the unrelated figure.
    double independentBits() const {
        double sum = 0;
        for (int ones : bitOnes) {
            const double p = codedPoints > 0 ? static_cast<double>(ones) / codedPoints : 0;
            sum += 2 * p * (1 - p);
        }
        return sum;
    }
    int fixedBits() const {
        return static_cast<int>(std::count_if(bitOnes.begin(), bitOnes.end(),
                                              [&](int ones) { return ones == 0 || ones == codedPoints; }));
    }
};

// The map t turned by `turn` radians about (cx, cy) in B's frame.
Transform turnedAbout(const Transform& t, double turn, double cx, double cy) {
    const double c = std::cos(turn), sn = std::sin(turn);
    Transform r = t;
    r.a = static_cast<int32_t>(std::lround(c * t.a - sn * t.c));
    r.b = static_cast<int32_t>(std::lround(c * t.b - sn * t.d));
    r.c = static_cast<int32_t>(std::lround(sn * t.a + c * t.c));
    r.d = static_cast<int32_t>(std::lround(sn * t.b + c * t.d));
    const double tx = t.tx / 256.0 - cx, ty = t.ty / 256.0 - cy;
    r.tx = static_cast<int32_t>(std::lround((c * tx - sn * ty + cx) * 256));
    r.ty = static_cast<int32_t>(std::lround((sn * tx + c * ty + cy) * 256));
    return r;
}

// Where the map sends A's pixel (x, y), in B's pixels.
std::pair<double, double> whereMaps(const Transform& t, double x, double y) {
    return {(t.a * x + t.b * y + t.tx) / 256.0, (t.c * x + t.d * y + t.ty) / 256.0};
}

Figures measure(Sensor& s, int chip, bool rigid) {
    const fpgen::ChipGeometry& g = s.geo;
    fpgen::Rng rng(chip * 7 + (rigid ? 0 : 1));
    // The starts' turns have their own draws, so the pairs' poses do not depend on them.
    fpgen::Rng startRng(chip * 7 + (rigid ? 0 : 1) + 1000);
    Figures f;
    int& mappedPoints = f.mappedPoints;
    int& partnered = f.partnered;
    int& pairsChecked = f.pairsChecked;
    int& verified = f.verified;
    int& beatsShift = f.beatsShift;
    int& beatsTurn = f.beatsTurn;
    int& refined = f.refined;
    std::vector<int>& partnerBits = f.partnerBits;
    std::vector<int>& strangerBits = f.strangerBits;
    const int32_t half = s.t->halfResolution;
    for (int pair = 0; pair < 10; ++pair) {
        static std::map<uint64_t, fpgen::MasterPrint> masters;  // the rigid and realistic pairs share them
        const uint64_t seed = 300 + pair + 20 * chip;
        if (masters.count(seed) == 0) masters.emplace(seed, fpgen::make_master(seed));
        const fpgen::MasterPrint& master = masters.at(seed);
        const PosePair pp = touchPair(master, g, rng, rigid);
        SubTemplate* A = s.features(pp.a);
        SubTemplate* B = s.features(pp.b);
        if (A == nullptr || B == nullptr) {
            ADD_FAILURE() << "no feature set";
            freeFeature(&A);
            freeFeature(&B);
            continue;
        }
        for (int i = 0; i < A->pointCount; ++i, ++f.codedPoints)
            for (int bit = 0; bit < FP_DESCRIPTOR_BYTES * 8; ++bit)
                f.bitOnes[bit] += (A->points[i].descriptor[bit / 8] >> (bit % 8)) & 1;
        // The 50 strongest points of A that land well inside B.
        std::vector<int> order(A->pointCount);
        for (int i = 0; i < A->pointCount; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](int l, int r) { return A->points[l].work < A->points[r].work; });
        int used = 0;
        for (int i : order) {
            if (used == 50) break;
            const FeaturePoint& p = A->points[i];
            const double x = p.x / 256.0, y = p.y / 256.0;
            const auto [bx, by] = toB(pp, g, x, y);
            if (bx < 8 || by < 8 || bx > g.cols - 9 || by > g.rows - 9) continue;
            ++used;
            ++mappedPoints;
            // The orientation's direction vector (y axis up) carried through the map.
            const double o = orientationOf(p.direction);
            const auto [ex, ey] = toB(pp, g, x + 5 * std::cos(o), y - 5 * std::sin(o));
            const double mapped = std::atan2(-(ey - by), ex - bx);
            int best = -1, nearest = -1;
            double bestDistance = 1e9, nearestDistance = 1e9;
            bool turnedRound = false;
            for (int j = 0; j < B->pointCount; ++j) {
                const double d = std::hypot(B->points[j].x / 256.0 - bx, B->points[j].y / 256.0 - by);
                if (d > 2.0) continue;
                const double turn = circular(orientationOf(B->points[j].direction) - mapped);
                if (turn <= 0.25 && d < bestDistance) {
                    best = j;
                    bestDistance = d;
                }
                turnedRound = turnedRound || turn >= std::numbers::pi - 0.25;
                if (d < nearestDistance) nearest = j, nearestDistance = d;
            }
            if (best >= 0) {
                ++partnered;
                partnerBits.push_back(hamming(p, B->points[best]));
            } else if (turnedRound) {
                ++f.opposite;
            }
            if (nearest >= 0) {
                // Across the ridge is along the mapped gradient direction (y down in pixels).
                const double ex = B->points[nearest].x / 256.0 - bx, ey = B->points[nearest].y / 256.0 - by;
                const double gx = std::cos(mapped), gy = -std::sin(mapped);
                ++f.near;
                f.acrossSq += (ex * gx + ey * gy) * (ex * gx + ey * gy);
                f.alongSq += (ey * gx - ex * gy) * (ey * gx - ex * gy);
            }
            // An unrelated point: B's point farthest from the mapped position.
            int far = 0;
            double farDistance = -1;
            for (int j = 0; j < B->pointCount; ++j) {
                const double d = std::hypot(B->points[j].x / 256.0 - bx, B->points[j].y / 256.0 - by);
                if (d > farDistance) far = j, farDistance = d;
            }
            if (B->pointCount > 0) strangerBits.push_back(hamming(p, B->points[far]));
        }
        // The ridge maps under the true map, a shifted and a turned one.
        if (fpgen::window_overlap(pp.a.pose, pp.b.pose, g.rows, g.cols) >= 0.6) {
            ++pairsChecked;
            const Transform truth = truthMap(pp, g);
            const VerifyParams params{half, 0, 0};
            const int32_t score = verifyAlignment(A, B, &truth, &params, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            verified += score > 207;
            Transform shifted = truth;
            shifted.tx += 6 * 256;
            beatsShift += score > verifyAlignment(A, B, &shifted, &params, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            const auto cx = g.cols / 2.0, cy = g.rows / 2.0;
            // Turned about the window centre in B.
            const Transform turned = turnedAbout(truth, 10 * std::numbers::pi / 180, cx, cy);
            beatsTurn += score > verifyAlignment(A, B, &turned, &params, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            // Refinement from a displaced start comes back to the truth: displaced by up
            // to 3 px, then also turned by up to 5 degrees about the window centre.
            const double dx = rng.uniform(-3, 3), dy = rng.uniform(-3, 3);
            for (const bool turn : {false, true}) {
                Transform start = turn ? turnedAbout(truth, startRng.uniform(-5, 5) * std::numbers::pi / 180, cx, cy) : truth;
                start.tx += static_cast<int32_t>(dx * 256);
                start.ty += static_cast<int32_t>(dy * 256);
                RefineState state{A, start, params, 0, 3, nullptr, nullptr};
                RefineBest best{128, {0, 0}, 0, 0};
                Transform out = start;
                refineAndVerify(B, &state, &out, &best);
                matFree(&state.indexFirst);
                matFree(&state.indexSecond);
                const double dAngle =
                    std::fabs(std::atan2(out.c, out.a) - std::atan2(truth.c, truth.a)) * 180 / std::numbers::pi;
                EXPECT_TRUE(turn || !rigid || best.score != 128) << "pair " << pair;
                // A map's translation depends on where it is read: at A's origin (a window
                // corner) a rotation error adds to it in proportion to the distance. The
                // maps are compared where the window's centre goes, and by their angle.
                const auto [ox, oy] = whereMaps(out, cx, cy);
                const auto [wx, wy] = whereMaps(truth, cx, cy);
                const bool back = std::hypot(ox - wx, oy - wy) <= 1 && dAngle <= 1;
                (turn ? f.turnedReplaced : f.replaced) += best.score != 128;
                (turn ? f.turnedRefined : refined) += back;
            }
        }
        freeFeature(&A);
        freeFeature(&B);
    }
    std::printf("chip %d, %s pairs: %d of %d mapped points partnered; code bits median %.0f partners, %.0f unrelated; "
                "%d of %d pairs verified above 207, true map beats 6 px shift %d and 10 degree turn %d times; "
                "refinement from shifted starts replaced the best record %d times and came back within 1 px and 1 degree "
                "%d times, from shifted and turned starts %d and %d times\n",
                chip, rigid ? "rigid" : "realistic", partnered, mappedPoints, median(partnerBits), median(strangerBits),
                verified, pairsChecked, beatsShift, beatsTurn, f.replaced, refined, f.turnedReplaced, f.turnedRefined);
    std::printf("  codes of independent points would differ in %.1f bits on median, from how often each bit is set "
                "over %d points (%d bits never or always set)\n",
                f.independentBits(), f.codedPoints, f.fixedBits());
    std::printf("  of the unpartnered, %d have a point within 2 px pointing the opposite way; nearest point's error "
                "across the ridge %.2f px rms, along it %.2f px rms (%d points)\n",
                f.opposite, std::sqrt(f.acrossSq / std::max(f.near, 1)), std::sqrt(f.alongSq / std::max(f.near, 1)), f.near);
    return f;
}

class FollowTheFinger : public testing::TestWithParam<int> {};

TEST_P(FollowTheFinger, PointsAndRidgeMapsFollowTheRigidPose) {
    Sensor s(GetParam());
    const Figures f = measure(s, GetParam(), true);
    // Regression floors at the measured level (see the closing figures printed above).
    EXPECT_GE(f.partnered * 100, f.mappedPoints * 55);
    EXPECT_LE(median(f.partnerBits), 48);
    EXPECT_GE(median(f.strangerBits), 70);
    // Unrelated points' codes are as far apart as their bits' frequencies allow.
    EXPECT_GE(median(f.strangerBits), f.independentBits() - 3);
    EXPECT_GE(median(f.strangerBits) - median(f.partnerBits), 40);
    EXPECT_GE(f.verified * 10, f.pairsChecked * 9);
    EXPECT_EQ(f.beatsShift, f.pairsChecked);
    EXPECT_EQ(f.beatsTurn, f.pairsChecked);
    EXPECT_GE(f.refined * 10, f.pairsChecked * 3);
    // The same figures for touches that also differ in pressure, dryness and distortion.
    Sensor other(GetParam());
    measure(other, GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Chips, FollowTheFinger, testing::Values(11, 10));

}  // namespace
