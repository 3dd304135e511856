// Registration of generated impressions of one finger under known poses: the
// relations found, their transforms and those through the stitch anchor
// against the pose truth, and the progress bytes against the window overlaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "fp_core/affine.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"

namespace {

constexpr int kChipType = 11;  // 132 x 112, half-resolution bit masks
constexpr int kImpressions = 15;

struct Enrolment {
    fp_test::FeatureSensor sensor{kChipType};
    FingerTemplate* t = nullptr;
    std::vector<fpgen::Pose> poses;
    std::vector<uint32_t> progress;
    std::vector<std::vector<int>> stitchedBefore;  // slots stitched before each registration
    ~Enrolment() { deleteTemp(&t); }
};

int32_t q8(double v) { return static_cast<int32_t>(std::lround(v * 256)); }

// Positions of the window of pose a carried into the window of pose b, as a Q8 map.
Transform truth(const fpgen::ChipGeometry& g, const fpgen::Pose& a, const fpgen::Pose& b) {
    auto at = [&](double x, double y) {
        const auto [row, col] = fpgen::map_between(a, b, g.rows, g.cols, y, x);
        return std::pair{col, row};
    };
    const auto [x0, y0] = at(0, 0);
    const auto [x1, y1] = at(100, 0);
    const auto [x2, y2] = at(0, 100);
    return Transform{q8((x1 - x0) / 100), q8((x2 - x0) / 100), q8(x0), q8((y1 - y0) / 100), q8((y2 - y0) / 100), q8(y0)};
}

// Mean distance (pixels) between the two maps' images of the pixels that the
// true map keeps inside the window (the part the two images share); angle
// difference (degrees).
std::pair<double, double> disagreement(const Transform& m, const Transform& want, int rows, int cols) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < rows; y += 4) {
        for (int x = 0; x < cols; x += 4) {
            const double wx = (want.a * x + want.b * y + want.tx) / 256.0, wy = (want.c * x + want.d * y + want.ty) / 256.0;
            if (wx < 0 || wy < 0 || wx > cols - 1 || wy > rows - 1) continue;
            const double mx = (m.a * x + m.b * y + m.tx) / 256.0, my = (m.c * x + m.d * y + m.ty) / 256.0;
            sum += std::hypot(mx - wx, my - wy);
            ++n;
        }
    }
    const double worst = n > 0 ? sum / n : 0;
    double turn = std::atan2(m.c, m.a) - std::atan2(want.c, want.a);
    while (turn > std::numbers::pi) turn -= 2 * std::numbers::pi;
    while (turn < -std::numbers::pi) turn += 2 * std::numbers::pi;
    return {worst, std::fabs(turn) * 180 / std::numbers::pi};
}

// b after a, exactly (no rounding, nothing made rigid), back in Q8.
Transform composeExact(const Transform& b, const Transform& a) {
    const double aa = a.a / 256.0, ab = a.b / 256.0, ac = a.c / 256.0, ad = a.d / 256.0, atx = a.tx / 256.0,
                 aty = a.ty / 256.0;
    const double ba = b.a / 256.0, bb = b.b / 256.0, bc = b.c / 256.0, bd = b.d / 256.0, btx = b.tx / 256.0,
                 bty = b.ty / 256.0;
    return Transform{q8(ba * aa + bb * ac), q8(ba * ab + bb * ad), q8(ba * atx + bb * aty + btx),
                     q8(bc * aa + bd * ac), q8(bc * ab + bd * ad), q8(bc * atx + bd * aty + bty)};
}

// The inverse of t, exactly.
Transform invertExact(const Transform& t) {
    const double a = t.a / 256.0, b = t.b / 256.0, c = t.c / 256.0, d = t.d / 256.0, tx = t.tx / 256.0, ty = t.ty / 256.0;
    const double det = a * d - b * c;
    return Transform{q8(d / det), q8(-b / det), q8((b * ty - d * tx) / det),
                     q8(-c / det), q8(a / det), q8((c * tx - a * ty) / det)};
}

const PairTransform& record(const FingerTemplate* t, int i, int k) { return t->pairs[t->slots[k]->pairRowStart + i]; }

Transform toAnchor(const FingerTemplate* t, int i) {
    const int a = t->stitch.lastAddedIndex;
    if (i == a) return FP_IDENTITY_TRANSFORM;
    if (i > a) return record(t, a, i).transform;
    Transform inv{};
    invertTransform(&record(t, i, a).transform, &inv);
    return inv;
}

void registerAll(Enrolment& run) {
    const fpgen::ChipGeometry& g = run.sensor.geo;
    ASSERT_EQ(newTemp(&run.t, 30, run.sensor.cfg.chipInfo), FP_OK);
    const fpgen::MasterPrint master = fpgen::make_master(4242);
    fpgen::Rng rng(77);
    for (int k = 0; k < kImpressions; ++k) {
        fpgen::ImpressionParams p = fpgen::random_impression(master, g.rows, g.cols, rng, {}, 0.3);
        // Rigid, fully touching impressions: the poses are the whole truth.
        p.contact_scale = 0;
        p.distortion = 0;
        p.dryness = 0;
        p.pose.rotation_deg *= 0.5;
        SubTemplate* set = run.sensor.features(fpgen::render_impression(master, g.rows, g.cols, p));
        ASSERT_NE(set, nullptr) << k;
        std::vector<int> stitched;
        for (int i = 0; i < run.t->subTemplateCount; ++i)
            if (run.t->slots[i]->stitchedFlag) stitched.push_back(i);
        run.stitchedBefore.push_back(stitched);
        uint32_t progress = 0;
        ASSERT_EQ(fingerFeatureRegister(&progress, set, run.t, nullptr), FP_OK) << k;
        run.poses.push_back(p.pose);
        run.progress.push_back(progress);
        freeFeature(&set);
    }
}

TEST(RegistrationWithKnownPoses, RelationsTransformsAndProgressFollowThePoses) {
    Enrolment run;
    registerAll(run);
    if (HasFatalFailure()) return;
    const fpgen::ChipGeometry& g = run.sensor.geo;
    const FingerTemplate* t = run.t;
    int wide = 0, wideRelated = 0, narrowRelated = 0, direct = 0, directTurnOk = 0, linked = 0;
    double worstPx = 0, worstDeg = 0, worstLinkedPx = 0, worstLinkedDeg = 0;
    for (int k = 1; k < kImpressions; ++k) {
        for (int j = 0; j < k; ++j) {
            const double overlap = fpgen::window_overlap(run.poses[k], run.poses[j], g.rows, g.cols);
            const PairTransform& r = record(t, j, k);
            if (overlap >= 0.6) {
                ++wide;
                wideRelated += r.relation >= 0;
            }
            if (overlap < 0.1 && r.relation > 0) ++narrowRelated;
            if (r.relation < 0) continue;
            // A stored relation maps k's positions onto j's.
            const auto [px, deg] = disagreement(r.transform, truth(g, run.poses[k], run.poses[j]), g.rows, g.cols);
            if (r.relation > 0) {
                // Found by the consensus of the two images' own pairs.
                ++direct;
                directTurnOk += deg <= 2.0;
                worstPx = std::max(worstPx, px);
                worstDeg = std::max(worstDeg, deg);
                EXPECT_LE(px, 2.0) << j << " -> " << k << " relation " << r.relation;
            } else {
                // Composed through the stitch from two or more relations.
                ++linked;
                worstLinkedPx = std::max(worstLinkedPx, px);
                worstLinkedDeg = std::max(worstLinkedDeg, deg);
                EXPECT_LE(px, 2.0) << j << " -> " << k;
                EXPECT_LE(deg, 2.0) << j << " -> " << k;
            }
        }
    }
    // Every widely overlapping window is related, none barely overlapping, and
    // every direct relation turns within 2 degrees of the truth.
    EXPECT_EQ(wideRelated, wide);
    EXPECT_EQ(narrowRelated, 0);
    EXPECT_EQ(directTurnOk, direct);
    // Through the anchor: i -> anchor -> j for every two stitched slots.
    int stitched = 0, chains = 0;
    double worstChainPx = 0, worstChainDeg = 0, worstExactPx = 0, worstExactDeg = 0;
    for (int i = 0; i < kImpressions; ++i) {
        if (!t->slots[i]->stitchedFlag) continue;
        ++stitched;
        for (int j = 0; j < kImpressions; ++j) {
            if (j == i || !t->slots[j]->stitchedFlag) continue;
            Transform aj{}, ij{};
            const Transform ja = toAnchor(t, j), ia = toAnchor(t, i);
            invertTransform(&ja, &aj);
            composeTransform(&aj, &ia, &ij);
            const auto [px, deg] = disagreement(ij, truth(g, run.poses[i], run.poses[j]), g.rows, g.cols);
            ++chains;
            const auto [exactPx, exactDeg] =
                disagreement(composeExact(invertExact(ja), ia), truth(g, run.poses[i], run.poses[j]), g.rows, g.cols);
            worstExactPx = std::max(worstExactPx, exactPx);
            worstExactDeg = std::max(worstExactDeg, exactDeg);
            worstChainPx = std::max(worstChainPx, px);
            worstChainDeg = std::max(worstChainDeg, deg);
            // The stored relations composed exactly agree with the poses within
            // 2 px and 2 degrees. composeTransform also makes the result rigid
            // keeping its translation, so a relation that took up a few percent
            // of a touch's stretch moves the window's far side by a pixel more.
            EXPECT_LE(exactPx, 2.0) << i << " -> anchor -> " << j;
            EXPECT_LE(exactDeg, 2.0) << i << " -> anchor -> " << j;
            EXPECT_LE(px, 4.0) << i << " -> anchor -> " << j;
            EXPECT_LE(deg, 2.0) << i << " -> anchor -> " << j;
        }
    }
    EXPECT_GE(stitched, kImpressions / 2);
    // Progress: byte 3 is the share of the image outside the previous one when
    // measured; byte 0 the share outside the stitched (or the related) windows.
    int measured = 0, worstOverlay = 0, worstRate = 0;
    for (int k = 1; k < kImpressions; ++k) {
        const uint32_t w = run.progress[k];
        const int byte0 = static_cast<int>(w & 0xFF), byte1 = static_cast<int>((w >> 8) & 0xFF);
        const int byte3 = static_cast<int>(w >> 24);
        if (byte3 != 100) {
            ++measured;
            const double outside = 100 * (1 - fpgen::window_overlap(run.poses[k], run.poses[k - 1], g.rows, g.cols));
            worstOverlay = std::max(worstOverlay, static_cast<int>(std::lround(std::fabs(byte3 - outside))));
            EXPECT_NEAR(byte3, outside, 5) << k;
        }
        if (byte1 == 0) continue;
        // New area against the windows the registration measured it with.
        std::vector<int> against = run.stitchedBefore[k];
        // Stitched by starting the stitch, or not stitched: against the slot of byte 1.
        if (!t->slots[k]->stitchedFlag || against.empty()) against = {byte1 - 1};
        long inside = 0;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) {
                bool covered = false;
                for (int j : against) {
                    const auto [rb, cb] = fpgen::map_between(run.poses[k], run.poses[j], g.rows, g.cols, r, c);
                    covered = covered || (rb >= -0.5 && rb < g.rows - 0.5 && cb >= -0.5 && cb < g.cols - 0.5);
                }
                inside += covered;
            }
        const double fresh = 100.0 * (1 - static_cast<double>(inside) / (g.rows * g.cols));
        worstRate = std::max(worstRate, static_cast<int>(std::lround(std::fabs(byte0 - fresh))));
        EXPECT_NEAR(byte0, fresh, 5) << k << " byte 1 " << byte1;
    }
    std::printf("relations: %d of %d windows overlapping >= 60 %%, %d below 10 %%; direct %d (worst %.2f px, %.2f deg, "
                "%d within 2 deg); through the stitch %d (worst %.2f px, %.2f deg); stitched %d, chains %d (worst "
                "%.2f px, %.2f deg; composed exactly %.2f px, %.2f deg); overlay measured %d (worst %d points); "
                "increase rate worst %d points\n",
                wideRelated, wide, narrowRelated, direct, worstPx, worstDeg, directTurnOk, linked, worstLinkedPx,
                worstLinkedDeg, stitched, chains, worstChainPx, worstChainDeg, worstExactPx, worstExactDeg, measured,
                worstOverlay, worstRate);
}

TEST(RegistrationWithKnownPoses, SecondImageStartsTheStitchAndAnotherFingerRelatesToNothing) {
    fp_test::FeatureSensor sensor(kChipType);
    const fpgen::ChipGeometry& g = sensor.geo;
    FingerTemplate* t = nullptr;
    ASSERT_EQ(newTemp(&t, 30, sensor.cfg.chipInfo), FP_OK);
    const fpgen::MasterPrint master = fpgen::make_master(9001), stranger = fpgen::make_master(9002);
    fpgen::ImpressionParams p;
    p.distortion = 0;
    p.dryness = 0;
    fpgen::ImpressionParams q = p;
    q.pose.dx = 14;
    q.pose.dy = -9;
    q.pose.rotation_deg = 6;
    uint32_t progress = 0;
    for (const auto* imp : {&p, &q}) {
        SubTemplate* set = sensor.features(fpgen::render_impression(master, g.rows, g.cols, *imp));
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(fingerFeatureRegister(&progress, set, t, nullptr), FP_OK);
        freeFeature(&set);
    }
    // Related to slot 0, which becomes the anchor: byte 1 = 1 and byte 3 = byte 0 = the non-overlap.
    EXPECT_EQ(t->stitch.stitchCount, 1);
    EXPECT_EQ(t->stitch.lastAddedIndex, 0);
    EXPECT_EQ(t->slots[0]->stitchedFlag, 1);
    EXPECT_EQ(t->slots[1]->stitchedFlag, 1);
    EXPECT_GE(t->pairs[1].relation, 6);
    EXPECT_EQ((progress >> 8) & 0xFF, 1u);
    EXPECT_EQ(progress >> 24, progress & 0xFF);
    const double outside = 100 * (1 - fpgen::window_overlap(q.pose, p.pose, g.rows, g.cols));
    EXPECT_NEAR(static_cast<double>(progress & 0xFF), outside, 5);
    // Another finger's impression.
    SubTemplate* other = sensor.features(fpgen::render_impression(stranger, g.rows, g.cols, p));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(fingerFeatureRegister(&progress, other, t, nullptr), FP_OK);
    EXPECT_EQ(progress, FP_PROGRESS_UNRELATED);
    EXPECT_EQ(t->pairs[2].relation, -1);
    EXPECT_EQ(t->pairs[3].relation, -1);
    freeFeature(&other);
    deleteTemp(&t);
}

}  // namespace
