// The bad-point test end to end on generated sensors of 1 % gain spread:
// the base frame and five flat-stamp frames through the image interrupts,
// planted defects found and clean sensors passing, the result read back by
// the Python struct parser.
#include <gtest/gtest.h>

#include <cmath>

#include "bad_point_fixture.h"
#include "fp_ta_standins.h"

namespace bad_point_test {
namespace {

using Kind = fpgen::SensorModel::BadPixel::Kind;

// One chip type of each kavro chip code (types 15 and 16 share code 2).
const int kKavroTypes[] = {7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

bool doubleChecked(int chip_type) { return chip_type == 8 || chip_type == 15 || chip_type == 17; }

fpgen::SensorParams quietSensor() {
    fpgen::SensorParams p;
    p.gain_sigma = 0.01;
    p.bad_pixel_fraction = 0;
    return p;
}

bool inCircle(const fpgen::ChipGeometry& g, int r, int c) {
    const int dr = 2 * r - (g.rows & ~1), dc = 2 * c - (g.cols & ~1);
    return dr * dr + dc * dc < 485;
}

// Pixels 6 apart inside the region, clear of the centre circle's surroundings.
std::vector<std::pair<int, int>> isolatedPixels(const fpgen::ChipGeometry& g, int count) {
    std::vector<std::pair<int, int>> out;
    for (int r = 10; r < g.rows - 9 && static_cast<int>(out.size()) < count; r += 6)
        for (int c = 10; c < g.cols - 9 && static_cast<int>(out.size()) < count; c += 6) {
            const int dr = 2 * r - g.rows, dc = 2 * c - g.cols;
            if (dr * dr + dc * dc < 36 * 36) continue;
            out.push_back({r, c});
        }
    return out;
}

struct Result {
    TestRun run;
    std::map<std::string, double> fields;
};

// One test on a generated sensor; `parse` reads the result back through Python.
Result runOn(int chip_type, const fpgen::DefectPlan* plan, const fpgen::FrameConditions& test = {}, bool parse = false) {
    const uint64_t seed = 5;
    const auto g = configureChip(chip_type);
    const fpgen::SensorModel model =
        plan ? fpgen::SensorModel(g, seed, quietSensor(), *plan) : fpgen::SensorModel(g, seed, quietSensor());
    const StampFrames s = stampFrames(model, 5, test);
    Result r;
    r.run = runTest(s.base, s.frames);
    if (parse) r.fields = parseResult(g.series == 0 ? "qarnel" : "kavro", r.run.result());
    return r;
}

class BadPointSensorTest : public testing::Test {
protected:
    void SetUp() override { fp_ta_standin::resetAll(); }
    void TearDown() override { pv_bad_point_test_destroy(); }
};

uint16_t field(const Result& r, uint32_t off) { return bp_get_u16(r.run.result(), off); }

TEST_F(BadPointSensorTest, KavroCleanSensorsPass) {
    for (int type : kKavroTypes) {
        SCOPED_TRACE(type);
        const Result r = runOn(type, nullptr, {}, true);
        ASSERT_EQ(r.run.init_status, PV_SUCCESS);
        EXPECT_EQ(r.run.frame_status, std::vector<uint32_t>(5, PV_SUCCESS));
        EXPECT_EQ(r.run.resumes, (std::vector<uint32_t>{1, 2, 3, 4, 4}));
        EXPECT_EQ(r.run.done(), 1);
        EXPECT_FALSE(r.run.state_left);
        EXPECT_EQ(r.fields.at("bad_count"), 0);
        EXPECT_EQ(r.fields.at("max_cluster"), 0);
        EXPECT_EQ(r.fields.at("line_flag"), 0);
        EXPECT_EQ(r.fields.at("bad_map"), 0);
    }
}

TEST_F(BadPointSensorTest, KavroIsolatedDefectsAreCountedUpTo45) {
    for (int type : kKavroTypes) {
        SCOPED_TRACE(type);
        const auto g = *fpgen::chip_geometry(type);
        const auto where = isolatedPixels(g, 46);
        ASSERT_EQ(where.size(), 46u);
        for (size_t k : {45u, 46u}) {
            // Dead and hot pixels alternately; on the chips with the double
            // check, weak pixels of a 25 % step (a dead pixel grows there, below).
            fpgen::DefectPlan plan;
            for (size_t i = 0; i < k; ++i) {
                const auto [r, c] = where[i];
                if (doubleChecked(type)) {
                    plan.weak(r, c, 0.75);
                } else {
                    plan.pixel(r, c, i % 2 ? Kind::StuckHigh : Kind::Dead);
                }
            }
            const Result res = runOn(type, &plan, {}, k == 46);
            EXPECT_EQ(field(res, BP_KAVRO_BAD_COUNT), k);
            EXPECT_EQ(field(res, BP_KAVRO_MAX_CLUSTER), 1);
            EXPECT_EQ(field(res, BP_KAVRO_LINE_FLAG), 0);
            EXPECT_EQ(res.run.frame_status.back(), k == 45 ? PV_SUCCESS : PV_ERROR_GENERIC);
            EXPECT_EQ(res.run.done(), 1);
            if (k == 46) {
                EXPECT_EQ(res.fields.at("bad_count"), 46);
            }
        }
    }
}

TEST_F(BadPointSensorTest, KavroWholeLevellingAbsorbsAColumnDeadOverItsLength) {
    for (int type : {15, 17}) {
        fpgen::DefectPlan column;
        column.column(20, Kind::Dead);
        const Result l = runOn(type, &column);
        EXPECT_EQ(field(l, BP_KAVRO_LINE_FLAG), 0) << type;
        EXPECT_EQ(l.run.frame_status.back(), PV_SUCCESS) << type;
    }
}

TEST_F(BadPointSensorTest, KavroDoubleCheckGrowsADeadPixelByItsEdgeNeighbours) {
    for (int type : {8, 15, 17}) {
        const auto g = *fpgen::chip_geometry(type);
        fpgen::DefectPlan plan;
        for (auto [r, c] : isolatedPixels(g, 3)) plan.pixel(r, c, Kind::Dead);
        const Result res = runOn(type, &plan);
        EXPECT_EQ(field(res, BP_KAVRO_BAD_COUNT), 15) << type;
    }
}

TEST_F(BadPointSensorTest, KavroClustersLinesAndTheCentreCircle) {
    for (int type : kKavroTypes) {
        SCOPED_TRACE(type);
        const auto g = *fpgen::chip_geometry(type);
        fpgen::DefectPlan cluster;
        cluster.cluster(12, 14, Kind::Dead);
        const Result c = runOn(type, &cluster);
        EXPECT_GT(field(c, BP_KAVRO_MAX_CLUSTER), 15);
        EXPECT_EQ(c.run.frame_status.back(), PV_ERROR_GENERIC);

        // Whole-image levelling (chip codes 2 and 6, types 15-17) takes a
        // column dead over its whole length for a column offset and levels
        // it away; one dead over two thirds of its rows stands out.
        fpgen::DefectPlan column;
        if (doubleChecked(type) && type != 8) {
            for (int r = 0; r < g.rows * 2 / 3; ++r) column.pixel(r, 20, Kind::Dead);
        } else {
            column.column(20, Kind::Dead);
        }
        const Result l = runOn(type, &column);
        EXPECT_EQ(field(l, BP_KAVRO_LINE_FLAG), 1);
        EXPECT_EQ(l.run.frame_status.back(), PV_ERROR_GENERIC);

        fpgen::DefectPlan centre;
        centre.pixel(g.rows / 2, g.cols / 2, Kind::Dead).pixel(g.rows / 2 - 3, g.cols / 2 + 2, Kind::StuckHigh);
        ASSERT_TRUE(inCircle(g, g.rows / 2 - 3, g.cols / 2 + 2));
        const Result m = runOn(type, &centre);
        EXPECT_EQ(field(m, BP_KAVRO_BAD_COUNT), 0);
        EXPECT_EQ(m.run.frame_status.back(), PV_SUCCESS);
    }
}

// Qarnel: the 68 x 118 (chip type 0) and 96 x 96 (type 1) sensors.
const int kQarnelTypes[] = {0, 1};

uint32_t qfield(const Result& r, uint32_t off) { return bp_get_u32(r.run.result(), off); }

TEST_F(BadPointSensorTest, QarnelCleanSensorsMeasureNoDefectsAndTheirNoise) {
    for (int type : kQarnelTypes) {
        SCOPED_TRACE(type);
        const Result r = runOn(type, nullptr, {}, true);
        EXPECT_EQ(r.run.frame_status, std::vector<uint32_t>(5, PV_SUCCESS));
        EXPECT_EQ(r.run.resumes, (std::vector<uint32_t>{1, 2, 3, 4, 4}));
        EXPECT_FALSE(r.run.state_left);
        EXPECT_EQ(r.fields.at("qarnel_bad_count"), 0);
        EXPECT_EQ(r.fields.at("weak_cluster"), 0);
        EXPECT_EQ(r.fields.at("strong_cluster"), 0);
        EXPECT_EQ(r.fields.at("line_flag"), 0);
        EXPECT_NEAR(r.fields.at("mean_diff"), 735, 735 * 0.03);  // the stamp's drop at ridge level 0.5
        // Six standard deviations of each pixel's differences over the test
        // frames: with 20 frames the spread of 20 samples is within a few
        // percent of the model's temporal noise.
        const auto g = configureChip(type, 20);
        const fpgen::SensorModel model(g, 5, quietSensor());
        const StampFrames s = stampFrames(model, 20);
        const TestRun noise = runTest(s.base, s.frames);
        EXPECT_NEAR(bp_get_f64(noise.result(), BP_QARNEL_MEAN_NOISE), 6 * quietSensor().noise_sigma,
                    0.15 * 6 * quietSensor().noise_sigma);
    }
}

TEST_F(BadPointSensorTest, QarnelStepsLandInTheirMaps) {
    for (int type : kQarnelTypes) {
        const auto g = *fpgen::chip_geometry(type);
        const auto where = isolatedPixels(g, 12);
        ASSERT_EQ(where.size(), 12u);
        // A 30 % step: bad, weak and strong maps; a 15 % step: bad and weak only.
        for (double gain : {0.7, 0.85}) {
            SCOPED_TRACE(testing::Message() << type << " gain " << gain);
            fpgen::DefectPlan plan;
            for (auto [r, c] : where) plan.weak(r, c, gain);
            const Result res = runOn(type, &plan, {}, gain == 0.7);
            EXPECT_EQ(qfield(res, BP_QARNEL_BAD_COUNT), 12u);
            EXPECT_EQ(qfield(res, BP_QARNEL_WEAK_CLUSTER), 1u);
            EXPECT_EQ(qfield(res, BP_QARNEL_STRONG_CLUSTER), gain == 0.7 ? 1u : 0u);
            EXPECT_EQ(res.run.result()[BP_QARNEL_LINE_FLAG], 0);
            if (gain == 0.7) {
                EXPECT_EQ(res.fields.at("qarnel_bad_count"), 12);
            }
        }
        fpgen::DefectPlan column;
        column.column(20, Kind::Dead);
        EXPECT_EQ(runOn(type, &column).run.result()[BP_QARNEL_LINE_FLAG], 1) << type;
    }
}

TEST_F(BadPointSensorTest, QarnelTiltOfATiltedFlat) {
    // Test frames falling 8 counts per column and 4 per row: the difference
    // rises by as much; normalised to its mean mu the plane's slopes are 8 /
    // mu per column and 4 / mu per row.
    for (int type : kQarnelTypes) {
        const auto g = configureChip(type);
        const fpgen::SensorModel model(g, 5, quietSensor());
        fpgen::FrameConditions tilted;
        tilted.drift_slope = -8;
        tilted.drift_slope_rows = -4;
        const StampFrames s = stampFrames(model, 5, tilted);
        const TestRun run = runTest(s.base, s.frames);
        double drop = 0;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) drop += model.gain().at(c, r);
        const fpgen::SensorParams p = quietSensor();
        drop *= (p.valley_drop + p.ridge_drop) / 2 / g.pixels();
        const double mu = drop + 8 * (g.cols - 1) / 2.0 + 4 * (g.rows - 1) / 2.0;
        const double b = 4 / mu, c = 8 / mu;
        const double want = std::acos(1 / std::sqrt(1 + b * b + c * c)) * 180 / 3.14159265;
        const auto fields = parseResult("qarnel", run.result());
        EXPECT_NEAR(fields.at("tilt"), want, 0.1) << type;
        EXPECT_GT(want, 0.35);
    }
}

}  // namespace
}  // namespace bad_point_test
