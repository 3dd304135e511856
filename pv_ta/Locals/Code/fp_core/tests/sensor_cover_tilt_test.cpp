// Cover tilt and peak-to-valley: closed-form tilts of tilted planes (exact
// and sensor-generated), the outlier repair, the matrix routines against
// independent formulas, the PV blocks, bad input and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fp_core/cover_tilt.h"
#include "fp_core/cpl.h"
#include "fpgen/sensor.h"
#include "test_heap.h"

namespace {

constexpr double kSentinel = -12345.0;

cover_tilt_data record(const std::vector<uint16_t>& px, int rows, int cols) {
    cover_tilt_data d{};
    d.rows = rows;
    d.cols = cols;
    d.pixels = px.data();
    d.tilt = d.peak_residual = d.max_block_tilt = kSentinel;
    return d;
}

// Tilt of the plane z = a + b i + c j after division by its mean value mu.
double closedFormTilt(double b, double c, double mu) {
    const double bn = b / mu, cn = c / mu;
    return std::acos(1.0 / std::sqrt(1.0 + bn * bn + cn * cn)) * 180.0 / 3.14159265;
}

std::vector<uint16_t> plane(int rows, int cols, int a, int b, int c) {
    std::vector<uint16_t> px(static_cast<size_t>(rows) * cols);
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) px[static_cast<size_t>(i - 1) * cols + (j - 1)] = static_cast<uint16_t>(a + b * i + c * j);
    return px;
}

TEST(CoverTiltTest, TiltedPlanesGiveTheClosedFormTilt) {
    struct Case {
        int rows, cols, a, b, c;
    };
    for (const Case& k : {Case{88, 108, 3000, 2, 1}, Case{64, 80, 1000, 0, 5}, Case{112, 132, 2000, -3, 4},
                          Case{54, 176, 4000, 1, -1}, Case{9, 12, 500, 7, 3}}) {
        const auto px = plane(k.rows, k.cols, k.a, k.b, k.c);
        cover_tilt_data d = record(px, k.rows, k.cols);
        GetDataTilt(&d);
        const double mu = k.a + k.b * (k.rows + 1) / 2.0 + k.c * (k.cols + 1) / 2.0;
        const double want = closedFormTilt(k.b, k.c, mu);
        EXPECT_NEAR(d.tilt, want, 1e-5 + 1e-5 * want) << k.rows << "x" << k.cols;
        // Every ninth lies on the same plane.
        EXPECT_NEAR(d.max_block_tilt, want, 1e-5 + 1e-5 * want) << k.rows << "x" << k.cols;
        EXPECT_LT(d.peak_residual, 1e-5);
    }
}

TEST(CoverTiltTest, GeneratedSensorPlanes) {
    fpgen::SensorParams sp;
    sp.pattern_sigma = sp.band_sigma = sp.gain_sigma = sp.stripe = sp.vignetting = 0;
    sp.bad_pixel_fraction = 0;
    for (int type : {8, 11, 13}) {
        const auto g = *fpgen::chip_geometry(type);
        const fpgen::SensorModel s(g, 2, sp);
        fpgen::FrameConditions cond;
        cond.noise_sigma = 0;
        cond.drift_slope = 3.0;
        cond.drift_slope_rows = -2.0;
        const auto f = s.base_frame(cond);
        cover_tilt_data d = record(f.pixels, g.rows, g.cols);
        GetDataTilt(&d);
        // The frame is level + 3 (j - 1) - 2 (i - 1) in 1-based row i, column j.
        const double mu = sp.level + 3.0 * (g.cols - 1) / 2.0 - 2.0 * (g.rows - 1) / 2.0;
        const double want = closedFormTilt(-2.0, 3.0, mu);
        EXPECT_NEAR(d.tilt, want, 1e-4 * want) << type;
        EXPECT_NEAR(d.max_block_tilt, want, 1e-3 * want) << type;
    }
}

TEST(CoverTiltTest, ConstantFrameAndOutlierRepair) {
    std::vector<uint16_t> px(30 * 40, 100);
    cover_tilt_data d = record(px, 30, 40);
    GetDataTilt(&d);
    EXPECT_NEAR(d.tilt, 0.0, 1e-9);
    EXPECT_NEAR(d.max_block_tilt, 0.0, 1e-9);
    EXPECT_NEAR(d.peak_residual, 0.0, 1e-9);
    // One pixel of 200 among 100s is repaired to 100: the frame stays flat.
    px[static_cast<size_t>(15) * 40 + 20] = 200;
    d = record(px, 30, 40);
    GetDataTilt(&d);
    EXPECT_NEAR(d.tilt, 0.0, 1e-9);
    EXPECT_NEAR(d.peak_residual, 0.0, 1e-9);
    // A change of less than 10 % is real and stays.
    px[static_cast<size_t>(15) * 40 + 20] = 108;
    d = record(px, 30, 40);
    GetDataTilt(&d);
    EXPECT_GT(d.peak_residual, 0.07);
    // The share is a tenth of the window mean m = 100 + v / 121: 111 lies
    // 10.9 off (more than 10.009) and is repaired, 110 lies 9.92 off (less
    // than 10.008) and stays.
    const struct {
        uint16_t v;
        bool repaired;
    } edges[] = {{111, true}, {110, false}};
    for (const auto& e : edges) {
        px[static_cast<size_t>(15) * 40 + 20] = e.v;
        d = record(px, 30, 40);
        GetDataTilt(&d);
        if (e.repaired) {
            EXPECT_NEAR(d.peak_residual, 0.0, 1e-9) << e.v;
        } else {
            EXPECT_GT(d.peak_residual, 0.07) << e.v;
        }
    }
}

TEST(CoverTiltMatrixTest, DeterminantInverseAndTranspose) {
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(surplus(id, 3, 3), 1.0);
    const double m2[4] = {3, 8, 4, 6};
    EXPECT_EQ(surplus(m2, 2, 2), 3 * 6 - 8 * 4);
    const double m[9] = {2, -3, 1, 2, 0, -1, 1, 4, 5};
    // Cofactor expansion along the first row.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    EXPECT_DOUBLE_EQ(surplus(m, 3, 3), det);
    double* inv = matrixreverse(m, 3, 3);
    ASSERT_NE(inv, nullptr);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += m[i * 3 + k] * inv[k * 3 + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
        }
    cpl_free(inv);
    const double diag[9] = {2, 0, 0, 0, 4, 0, 0, 0, -8};
    inv = matrixreverse(diag, 3, 3);
    ASSERT_NE(inv, nullptr);
    EXPECT_DOUBLE_EQ(inv[0], 0.5);
    EXPECT_DOUBLE_EQ(inv[4], 0.25);
    EXPECT_DOUBLE_EQ(inv[8], -0.125);
    cpl_free(inv);
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    EXPECT_EQ(matrixreverse(singular, 3, 3), nullptr);
    const double r23[6] = {1, 2, 3, 4, 5, 6};
    double* t = matrixinver(r23, 2, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::vector<double>(t, t + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    cpl_free(t);
}

TEST(CoverTiltMatrixTest, PlaneFitRecoversItsCoefficients) {
    std::vector<float> img(7 * 9);
    for (int i = 1; i <= 7; ++i)
        for (int j = 1; j <= 9; ++j) img[static_cast<size_t>(i - 1) * 9 + (j - 1)] = static_cast<float>(0.5 + 0.25 * i - 0.125 * j);
    double abc[3] = {};
    PlateFitByLSB(img.data(), 7, 9, abc);
    EXPECT_NEAR(abc[0], 0.5, 1e-9);
    EXPECT_NEAR(abc[1], 0.25, 1e-9);
    EXPECT_NEAR(abc[2], -0.125, 1e-9);
    // A single row admits no plane: the flat plane at the mean.
    PlateFitByLSB(img.data(), 1, 9, abc);
    EXPECT_NEAR(abc[0], 0.75 - 0.125 * 5, 1e-6);
    EXPECT_EQ(abc[1], 0.0);
    EXPECT_EQ(abc[2], 0.0);
}

TEST(CoverPvTest, BlockPeakToValleyAndMeans) {
    constexpr int rows = 40, cols = 49;
    std::vector<uint16_t> px(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) px[static_cast<size_t>(r) * cols + c] = static_cast<uint16_t>(c % 2 ? 1100 : 1000);
    cover_tilt_data d = record(px, rows, cols);
    GetDataPv(&d, 5);
    for (int b = 0; b < 9; ++b) {
        EXPECT_EQ(d.block_pv_mean[b], 100) << b;
        EXPECT_GE(d.block_raw_mean[b], 1000);
        EXPECT_LE(d.block_raw_mean[b], 1100);
        EXPECT_DOUBLE_EQ(d.block_pv_ratio[b], 100.0 / d.block_raw_mean[b]);
    }
    std::vector<uint16_t> flat(static_cast<size_t>(rows) * cols, 700);
    d = record(flat, rows, cols);
    GetDataPv(&d, 5);
    EXPECT_EQ(d.block_pv_mean[4], 0);
    EXPECT_EQ(d.block_raw_mean[4], 700);
    EXPECT_EQ(d.block_pv_ratio[4], 0.0);
    // An all-zero frame has no ratio to give.
    std::vector<uint16_t> zero(static_cast<size_t>(rows) * cols, 0);
    d = record(zero, rows, cols);
    GetDataPv(&d, 5);
    EXPECT_EQ(d.block_pv_ratio[0], 0.0);
}

TEST(CoverTiltTest, BadInputWritesNothing) {
    std::vector<uint16_t> px(5 * 40, 100);
    cover_tilt_data d = record(px, 5, 40);  // blocks of one row
    GetDataTilt(&d);
    EXPECT_EQ(d.tilt, kSentinel);
    d = record(px, 40, 5);
    GetDataTilt(&d);
    EXPECT_EQ(d.tilt, kSentinel);
    d = record(px, 0, 0);
    GetDataTilt(&d);
    EXPECT_EQ(d.tilt, kSentinel);
    d = record(px, 5, 40);
    d.pixels = nullptr;
    GetDataTilt(&d);
    EXPECT_EQ(d.tilt, kSentinel);
    GetDataTilt(nullptr);
    // PV windows larger than the frame, and a half window whose raw blocks
    // would reach past it.
    std::vector<uint16_t> small(12 * 12, 9);
    d = record(small, 12, 12);
    d.block_pv_mean[0] = 77;
    GetDataPv(&d, 5);
    EXPECT_EQ(d.block_pv_mean[0], 77);
    std::vector<uint16_t> mid(20 * 20, 9);
    d = record(mid, 20, 20);
    d.block_pv_mean[0] = 77;
    GetDataPv(&d, 1);
    EXPECT_EQ(d.block_pv_mean[0], 77);
    GetDataPv(nullptr, 5);
}

TEST(CoverTiltTest, AllocationFailuresLeakNothing) {
    const auto px = plane(30, 36, 3000, 2, 1);
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        cover_tilt_data d = record(px, 30, 36);
        GetDataTilt(&d);
        EXPECT_EQ(heap.liveBlocks(), 0u) << nth;
        if (nth <= 2) {
            EXPECT_EQ(d.tilt, kSentinel) << nth;  // no working image: nothing written
            EXPECT_EQ(d.max_block_tilt, kSentinel) << nth;
        }
        if (heap.failures() == 0) break;
    }
}

}  // namespace
