// Pairing and consensus follow the finger: feature sets extracted from two
// generated impressions of one master under known poses; the consensus
// transform is compared with the map the poses give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/geometric_verification.h"
#include "fp_core/pair_search.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"

namespace {

// A calibrated sensor of one chip type that turns impressions into feature sets.
class Sensor {
public:
    // Primes the pipeline before the first finger frame: a base frame, rendered without an
    // impression, goes through preProcess so that _block and _state carry on into features(). The
    // result code and the scores are ignored here. _geo has to be declared before _model, because
    // members are built in declaration order and the model is built from it.
    explicit Sensor(int chipType)
        : _cfg(fp_test::chipConfig(chipType)), _geo(*fpgen::chip_geometry(chipType)), _model(_geo, 5) {
        std::vector<uint16_t> base = _model.base_frame({.noise_seed = 1}).pixels;
        Mat* none = nullptr;
        int32_t q = 0, a = 0;
        preProcess(&none, base.data(), static_cast<uint32_t>(base.size() * 2), _block.data(), _cfg.chipInfo, &_state,
                   _cfg.threshold, &q, &a);
        newTemp(&_t, 10, _cfg.chipInfo);
    }
    ~Sensor() { deleteTemp(&_t); }
    // Copying is barred because _t is a raw pointer that the destructor deletes; two copies would
    // delete the same template twice.
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // Returns null when preprocessing fails, so callers must test the result; a set that is
    // returned belongs to the caller, who releases it with freeFeature. Successive calls share
    // _block and _state, so the order of impressions is part of the test's input.
    SubTemplate* features(const fpgen::Impression& imp) {
        // A fresh noise seed for each frame keeps two impressions from sharing identical noise,
        // which would make them easier to pair. preProcess takes the length in bytes, hence size()
        // * 2 for 16-bit pixels.
        std::vector<uint16_t> raw = _model.finger_frame(imp, {.noise_seed = _noise++}).pixels;
        Mat* image = nullptr;
        int32_t q = 0, a = 0;
        SubTemplate* set = nullptr;
        if (preProcess(&image, raw.data(), static_cast<uint32_t>(raw.size() * 2), _block.data(), _cfg.chipInfo,
                       &_state, _cfg.threshold, &q, &a) == FP_OK)
            getFeature(&set, image, q, a, 1, _t);
        matFree(&image);
        return set;
    }

    const fpgen::ChipGeometry& geometry() const { return _geo; }

private:
    const fp_test::ChipConfig& _cfg;
    const fpgen::ChipGeometry _geo;
    fpgen::SensorModel _model;
    fp_test::CalibBlock _block;
    uint32_t _state = 0;
    FingerTemplate* _t = nullptr;
    // Starts above seed 1, which the base frame uses.
    uint64_t _noise = 10;
};

// The Q8 map of A's positions (1/256 pixel) into B's, from the poses.
Transform truthMap(const fpgen::Impression& a, const fpgen::Impression& b, const fpgen::ChipGeometry& g) {
    // map_between takes and returns (row, column), whereas Transform works in (x, y), so both the
    // arguments and the result are swapped here.
    auto toB = [&](double x, double y) {
        const auto [row, col] = fpgen::map_between(a.pose, b.pose, g.rows, g.cols, y, x);
        return std::pair{col, row};
    };
    // Three probes determine an affine map: the image of the origin is the translation, and the
    // images of points 100 px along each axis give the two columns of the linear part.
    const auto [x0, y0] = toB(0, 0);
    const auto [x1, y1] = toB(100, 0);
    const auto [x2, y2] = toB(0, 100);
    auto q8 = [](double v) { return static_cast<int32_t>(std::lround(v * 256)); };
    // Coefficients and translation both carry 8 fractional bits. An unrotated pose moved by 4.5 px
    // in x gives a = d = 256, b = c = 0 and tx = 1152.
    return Transform{q8((x1 - x0) / 100), q8((x2 - x0) / 100), q8(x0), q8((y1 - y0) / 100), q8((y2 - y0) / 100), q8(y0)};
}

// Displacement (pixels) between two maps at a point (pixels) and the difference
// of their rotations (degrees).
std::pair<double, double> disagreement(const Transform& t, const Transform& u, double x, double y) {
    // Positions and coefficients are both Q8, so their product is divided by 256 once to match tx
    // and ty, and the hypotenuse once more to reach pixels. Coefficients a differing by 2 at x =
    // 64 px give 2 * 16384 / 256 = 128, which is half a pixel.
    const double X = x * 256, Y = y * 256;
    const double dx = ((t.a - u.a) * X + (t.b - u.b) * Y) / 256 + (t.tx - u.tx);
    const double dy = ((t.c - u.c) * X + (t.d - u.d) * Y) / 256 + (t.ty - u.ty);
    const auto turn = [](const Transform& m) { return std::atan2(double(m.c - m.b), double(m.a + m.d)); };
    // The remainder takes the short way round: rotations of 179 and -179 degrees differ by 2
    // degrees, not 358.
    const double angle = std::remainder(turn(t) - turn(u), 2 * std::numbers::pi);
    return {std::hypot(dx, dy) / 256, std::fabs(angle) * 180 / std::numbers::pi};
}

// The counters are nested, agree <= near <= found <= pairs, so the test can compare neighbours
// directly. The worst values cover all found pairs, including those outside the limits.
struct Figures {
    int pairs = 0;      // impression pairs overlapping by 60 % or more
    int found = 0;      // consensus with 5 or more consistent pairs
    int near = 0;       // ... within 2 px of the pose at the pairs' centroid
    int agree = 0;      // ... and within 2 degrees
    double worstShift = 0, worstTurn = 0;
};

Figures measure(int chipType) {
    Sensor s(chipType);
    const fpgen::ChipGeometry& g = s.geometry();
    // Seeds depend on the chip type alone, so a run is repeatable. The masters do not overlap
    // between the chips tested: type 10 uses seeds 900 to 911 and type 11 uses 940 to 951.
    fpgen::Rng rng(900 + chipType);
    Figures f;
    for (int k = 0; k < 12; ++k) {
        const fpgen::MasterPrint master = fpgen::make_master(500 + k + 40 * chipType);
        fpgen::ImpressionParams p = fpgen::random_impression(master, g.rows, g.cols, rng, {}, 0.2);
        // Anything that would bend or mask the ridges is switched off before p is copied, so the
        // two parameter sets differ in pose alone and truthMap can describe the whole difference.
        p.contact_scale = 0;
        p.distortion = 0;
        p.dryness = 0;
        fpgen::ImpressionParams q = p;
        q.pose.dx += rng.uniform(-10, 10);
        q.pose.dy += rng.uniform(-8, 8);
        q.pose.rotation_deg += rng.uniform(-12, 12);
        const fpgen::Impression ia = fpgen::render_impression(master, g.rows, g.cols, p);
        const fpgen::Impression ib = fpgen::render_impression(master, g.rows, g.cols, q);
        // Leaving here is possible without cleanup because no feature set has been extracted yet.
        if (fpgen::window_overlap(ia.pose, ib.pose, g.rows, g.cols) < 0.6) continue;
        SubTemplate* query = s.features(ia);
        SubTemplate* sub = s.features(ib);
        if (query != nullptr && sub != nullptr) {
            ++f.pairs;
            // The sub-template is impression b, so the consensus maps a onto b.
            PairList22 forward[2];
            findCandidatePairs(sub, query, nullptr, forward, &FP_DESCRIPTOR_DEFAULTS);
            auto tmpl = std::make_unique<FingerTemplate>();
            // The slot borrows sub: tmpl goes out of scope before sub is freed below.
            tmpl->slots[0] = sub;
            Transform x{};
            const int32_t n = countConsistentPairs(tmpl.get(), query, 0, &forward[0], &x);
            if (n >= 5) {
                ++f.found;
                double cx = 0, cy = 0;
                // Dividing by n relies on countConsistentPairs leaving exactly n entries with a
                // non-negative b. The points come from the query because x maps query positions.
                for (int e = 0; e < FP_PAIR_LIST_SIZE; ++e)
                    if (forward[0].b[e] >= 0) {
                        cx += query->points[forward[0].b[e]].x / 256.0 / n;
                        cy += query->points[forward[0].b[e]].y / 256.0 / n;
                    }
                const auto [shift, turn] = disagreement(x, truthMap(ia, ib, g), cx, cy);
                f.near += shift <= 2;
                f.agree += shift <= 2 && turn <= 2;
                f.worstShift = std::max(f.worstShift, shift);
                f.worstTurn = std::max(f.worstTurn, turn);
            }
        }
        // Reached also when just one extraction succeeded, so that the other set is still
        // released.
        freeFeature(&query);
        freeFeature(&sub);
    }
    std::printf("chip %d: %d impression pairs, %d with 5 or more consistent pairs, %d of them within 2 px of the "
                "pose, %d within 2 px and 2 degrees (worst %.2f px, %.2f degrees)\n",
                chipType, f.pairs, f.found, f.near, f.agree, f.worstShift, f.worstTurn);
    return f;
}

class PairingImpressions : public testing::TestWithParam<int> {};

TEST_P(PairingImpressions, ConsensusFollowsThePose) {
    const Figures f = measure(GetParam());
    // Guards the ratio below against resting on a handful of pairs, since low overlap and failed
    // extraction both reduce the count.
    ASSERT_GE(f.pairs, 6);
    // At least 70 % in integer form: with 7 pairs, 5 must be found, as 50 >= 49 while 40 is not.
    EXPECT_GE(f.found * 10, f.pairs * 7);
    // Every consensus agrees with the pose within 2 px and 2 degrees.
    EXPECT_EQ(f.near, f.found);
    EXPECT_EQ(f.agree, f.found);
}

// The types must have a row in chipConfig, which throws for an unknown one.
INSTANTIATE_TEST_SUITE_P(Chips, PairingImpressions, testing::Values(11, 10));

}  // namespace
