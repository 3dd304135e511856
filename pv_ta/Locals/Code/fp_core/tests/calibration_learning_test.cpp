// Calibration learns a generated sensor: learning frames are counted by the
// coverage and motion rules, the flat gain appears after Z frames, and the
// learned divisor follows the sensor's true per-pixel gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fp_core/calibration.h"
#include "fp_core/chip_info.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kLearningFrames = 60;  // the sanitizers run a shorter sequence
#else
constexpr uint32_t kLearningFrames = 400;
#endif

struct Measure {
    double rawVariation;
    double calibratedVariation;
    double gainCorrelation;
};

class Learning : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        cfg = &fp_test::chipConfig(GetParam());
        info = decodeChipInfo(cfg->chipInfo);
        geo = *fpgen::chip_geometry(GetParam());
        // A ridge-valley contrast below the calibration's single-pixel outlier
        // gate of 600: with a larger one, ridge pixels between valleys are
        // repaired as outliers and much of their own gain is not learnt.
        fpgen::SensorParams params;
        params.valley_drop = 300;
        params.ridge_drop = 800;
        sensor = std::make_unique<fpgen::SensorModel>(geo, 11, params);
        base = sensor->base_frame({.noise_seed = 5}).pixels;
        std::vector<uint16_t> frame = base;
        ASSERT_EQ(run(frame), FP_OK);
        ASSERT_EQ(state, 1u);
    }
    void TearDown() override { matFree(&image); }

    uint32_t run(std::vector<uint16_t>& frame) {
        int32_t q = 0, a = 0;
        return preProcess(&image, frame.data(), static_cast<uint32_t>(frame.size() * 2), block.data(), cfg->chipInfo,
                          &state, cfg->threshold, &q, &a);
    }

    // A flat full-contact press, calibrated aside (nothing learnt from it).
    Measure measure() {
        const int rows = geo.rows, cols = geo.cols, n = rows * cols;
        std::vector<uint16_t> press = sensor->finger_frame(fp_test::flatPress(rows, cols), {.noise_seed = 77}).pixels;
        repairFrameBorder(press.data(), rows, cols);
        const CalibFrameDesc desc{cols, rows, n, static_cast<int32_t>(info.invertedSignal),
                                  static_cast<int32_t>(info.centredBase), static_cast<int32_t>(info.lowTarget),
                                  static_cast<int32_t>(info.kind)};
        CalibrationRun* r = prepareCalibration(press.data(), block.data(), 0, &desc);
        EXPECT_NE(r, nullptr);
        const uint16_t* q = calibratedImage(r);
        // The divisor of this press: its row and column profile under the learnt flat and fine gains.
        const bool tripled = isTripledKind(info.kind);
        std::vector<uint16_t> signal(n), profile(n);
        const uint16_t* b = calibBase(block.data());
        for (int i = 0; i < n; ++i) {
            signal[i] = tripled ? static_cast<uint16_t>(std::abs(int{static_cast<int16_t>(3 * b[i] + 100 - 3 * press[i])}))
                                : static_cast<uint16_t>(std::max(0, int{b[i]} - press[i]));
        }
        if (tripled) {
            std::vector<uint16_t> centred(n);
            subtractLocalMean(signal.data(), centred.data(), rows, cols);
            signal = centred;
        }
        computeGainProfiles(signal.data(), profile.data(), rows, cols, static_cast<int32_t>(info.kind));
        std::vector<bool> defect(n, false);
        for (const auto& bad : sensor->bad_pixels()) defect[bad.row * cols + bad.col] = true;
        std::vector<double> rawSignal, calibrated, divisor, truth;
        for (int r0 = 2; r0 < rows - 2; ++r0) {
            for (int c = 2; c < cols - 2; ++c) {
                const int i = r0 * cols + c;
                if (defect[i]) continue;
                rawSignal.push_back(static_cast<double>(base[i]) - press[i]);
                calibrated.push_back(q[i]);
                divisor.push_back(static_cast<double>(g_usFineGainArr[i]) * g_usFlatGainArr[i] * profile[i]);
                truth.push_back(sensor->gain().at(c, r0));
            }
        }
        dropCalibration(r);
        return {fp_test::variation(rawSignal), fp_test::variation(calibrated), fp_test::correlation(divisor, truth)};
    }

    const fp_test::ChipConfig* cfg = nullptr;
    ChipInfo info{};
    fpgen::ChipGeometry geo;
    std::unique_ptr<fpgen::SensorModel> sensor;
    std::vector<uint16_t> base;
    fp_test::CalibBlock block;
    uint32_t state = 0;
    Mat* image = nullptr;
};

bool allUnity(const uint16_t* gains, int n) {
    return std::all_of(gains, gains + n, [](uint16_t g) { return g == 8192; });
}

TEST_P(Learning, CountsLearningFramesAndFollowsTheSensorGain) {
    const int rows = geo.rows, cols = geo.cols, n = rows * cols;
    const uint32_t z = info.lowTarget != 0 ? 30 : 10;
    std::vector<fpgen::MasterPrint> masters;
    for (uint64_t s = 0; s < 6; ++s) masters.push_back(fpgen::make_master(100 + s));
    fpgen::Rng rng(GetParam());

    // Expected learning frames by the rules: a frame teaches when the finger
    // covers more than 80 % of the pixels (signal above 100, or above 4200 on
    // 60 rows with the tripled signal's offset of 4096 + 100), and then only
    // while it has not rested for more than ten frames on the same spot.
    const bool tripled = isTripledKind(info.kind);
    const int threshold = rows == 60 ? 4200 : 100;
    const std::vector<uint16_t>& b = base;
    auto coversFully = [&](const std::vector<uint16_t>& f) {
        int covered = 0;
        for (int i = 0; i < n; ++i) {
            const int signal = tripled ? std::abs(b[i] + 4096 + 100 - f[i]) : b[i] - f[i];
            covered += signal > threshold;
        }
        return covered > (n * 205) / 256;
    };
    uint32_t expected = 0;
    uint64_t noise = 1000;
    int restingFrames = 0;
    std::vector<Measure> taken;
    static constexpr uint32_t kCheckpoints[3] = {50, 200, 400};
    fpgen::Impression last;
    int repeatsLeft = 0;
    for (uint32_t step = 0; expected < kLearningFrames; ++step) {
        const bool repeat = repeatsLeft > 0;
        if (repeat) {
            --repeatsLeft;
        } else {
            last = fp_test::fullContactImpression(masters[step % masters.size()], rows, cols, rng);
            last.contact = fpgen::Plane<float>(cols, rows, 1.0f);  // the finger covers the whole sensor
        }
        std::vector<uint16_t> frame = sensor->finger_frame(last, {.noise_seed = noise++}).pixels;
        std::vector<uint16_t> repaired = frame;
        repairFrameBorder(repaired.data(), rows, cols);
        if (coversFully(repaired)) {
            restingFrames = repeat ? restingFrames + 1 : 0;
            if (restingFrames <= 10) ++expected;
            // One finger rests for 14 more frames after the 20th learning frame.
            if (!repeat && expected == 20) repeatsLeft = 14;
        }
        ASSERT_EQ(run(frame), FP_OK);
        ASSERT_EQ(block.frameNum(), expected) << "step " << step;
        if (expected <= z) {
            ASSERT_TRUE(allUnity(g_usFlatGainArr, n)) << "flat gain before frame " << z + 1;
        } else if (expected == z + 1) {
            EXPECT_FALSE(allUnity(g_usFlatGainArr, n)) << "flat gain at frame " << z + 1;
        }
        if (taken.size() < 3 && expected == kCheckpoints[taken.size()]) {
            const Measure m = measure();
            taken.push_back(m);
            std::printf("chip %d after %u learning frames: raw variation %.4f calibrated %.4f gain correlation %.3f\n",
                        GetParam(), expected, m.rawVariation, m.calibratedVariation, m.gainCorrelation);
        }
    }
    if (kLearningFrames >= 400) {
        ASSERT_EQ(taken.size(), 3u);
        EXPECT_LT(taken[2].calibratedVariation, taken[2].rawVariation);
        EXPECT_GE(taken[2].gainCorrelation, 0.7);
        EXPECT_LT(taken[2].calibratedVariation, taken[0].calibratedVariation);
        EXPECT_GT(taken[2].gainCorrelation, taken[0].gainCorrelation);
        // Learning goes on at the cap without wrapping.
        std::vector<uint16_t> frame = sensor->finger_frame(fp_test::fullContactImpression(masters[0], rows, cols, rng),
                                                           {.noise_seed = noise++}).pixels;
        ASSERT_EQ(run(frame), FP_OK);
        EXPECT_EQ(block.frameNum(), 400u);
    }
}

// 11 and 7 are plain kinds; 15 is a tripled kind on 60 rows.
INSTANTIATE_TEST_SUITE_P(Sensors, Learning, testing::Values(11, 7, 15));

}  // namespace
