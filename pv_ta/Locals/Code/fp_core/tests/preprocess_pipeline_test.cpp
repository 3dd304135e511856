// The frame-to-image path end to end on generated sensors: base capture,
// calibration, contrast passes and grading, for every kavro chip type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fp_core/calibration.h"
#include "fp_core/chip_info.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/img_quality.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"

namespace {

using fp_test::CalibBlock;
using fp_test::chipConfig;

struct Pipeline {
    const fp_test::ChipConfig& cfg;
    fpgen::ChipGeometry geo;
    fpgen::SensorModel sensor;
    CalibBlock block;
    uint32_t state = 0;
    Mat* image = nullptr;

    explicit Pipeline(int chipType, uint64_t seed = 1)
        : cfg(chipConfig(chipType)), geo(*fpgen::chip_geometry(chipType)), sensor(geo, seed) {}
    ~Pipeline() { matFree(&image); }

    uint32_t run(std::vector<uint16_t> frame, int32_t* quality, int32_t* area, int32_t w = -1) {
        return preProcess(&image, frame.data(), static_cast<uint32_t>(frame.size() * 2), block.data(), cfg.chipInfo,
                          &state, w < 0 ? cfg.threshold : w, quality, area);
    }
    void calibrate() {
        int32_t q = -1, a = -1;
        ASSERT_EQ(run(sensor.base_frame({.noise_seed = 99}).pixels, &q, &a), FP_OK);
        ASSERT_EQ(state, 1u);
        EXPECT_EQ(q, 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(image, nullptr);
    }
};

class PipelineByChip : public testing::TestWithParam<int> {};

TEST_P(PipelineByChip, DarkRidgesOnWhiteFollowTheImpression) {
    Pipeline p(GetParam());
    p.calibrate();
    const int rows = p.geo.rows, cols = p.geo.cols;
    fpgen::MasterPrint master = fpgen::make_master(7 + GetParam());
    fpgen::Rng rng(GetParam());
    for (int frame = 0; frame < 6; ++frame) {
        fpgen::Impression imp = fp_test::fullContactImpression(master, rows, cols, rng);
        std::vector<uint16_t> raw = p.sensor.finger_frame(imp, {.noise_seed = static_cast<uint64_t>(frame)}).pixels;
        const std::vector<uint16_t> original = raw;
        int32_t q = -1, a = -1;
        ASSERT_EQ(p.run(raw, &q, &a), FP_OK);
        ASSERT_NE(p.image, nullptr);
        ASSERT_EQ(p.image->width, static_cast<uint32_t>(cols));
        ASSERT_EQ(p.image->height, static_cast<uint32_t>(rows));
        std::vector<double> out, ridge;
        std::vector<bool> use;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                out.push_back(p.image->data[r * cols + c]);
                ridge.push_back(1.0 - imp.ridge.at(c, r));
                use.push_back(imp.contact.at(c, r) > 0.5f && r > 0 && c > 0 && r < rows - 1 && c < cols - 1);
            }
        }
        const double corr = fp_test::correlation(out, ridge, use);
        EXPECT_GE(corr, 0.5) << "frame " << frame;
        const uint8_t* kept = *calibSelector(p.block.data()) ? calibWork2(p.block.data()) : calibWork1(p.block.data());
        EXPECT_EQ(std::memcmp(kept, p.image->data, static_cast<size_t>(rows) * cols), 0);
        if (frame == 5) {
            std::printf("chip %d: correlation %.3f quality %d area %d frame_num %u\n", GetParam(), corr, q, a,
                        p.block.frameNum());
            std::vector<uint16_t> work = original;
            Mat* mask = MatCreatNew(cols, rows, MAT_ELEM_U8);
            Mat r1{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                   static_cast<uint32_t>(rows * cols), MAT_ELEM_U8, calibWork1(p.block.data())};
            foregroundMask(&r1, mask, 1, 100, 255);
            fp_test::writeStrip("preprocess_chip" + std::to_string(GetParam()) + ".png",
                                {fp_test::stretch16(original.data(), cols, rows),
                                 fp_test::stretch16(calibImage(p.block.data()), cols, rows),
                                 fp_test::copy8(calibWork1(p.block.data()), cols, rows),
                                 fp_test::copy8(calibWork2(p.block.data()), cols, rows),
                                 fp_test::copy8(mask->data, cols, rows)},
                                3);
            matFree(&mask);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kavro, PipelineByChip, testing::ValuesIn(fp_test::kKavroTypes));

}  // namespace
