// Feature point orientation and descriptor on analytic gradient fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "fp_core/fixed_math.h"
#include "fp_core/point_descriptor.h"
#include "fp_core/sign_bits.h"

namespace {

// The tests place their points at or near (32, 32), so the sampling window is centred well inside
// the images.
constexpr int kW = 64, kH = 64;

// Gradient magnitude (32-bit) and angle (Q12, 16-bit) images of one size.
struct Field {
    Mat* magnitude = MatCreatNew(kW, kH, MAT_ELEM_U32);
    Mat* angle = MatCreatNew(kW, kH, MAT_ELEM_U16);
    Field() = default;
    ~Field() {
        matFree(&magnitude);
        matFree(&angle);
    }
    // Both images are raw pointers freed by the destructor, so a copied Field would free them
    // twice.
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    uint32_t* mag() const { return reinterpret_cast<uint32_t*>(magnitude->data); }
    // The element type is unsigned, but the angles are signed Q12 radians, so the same 16 bits are
    // read as int16_t.
    int16_t* ang() const { return reinterpret_cast<int16_t*>(angle->data); }
    // A ramp image a x + b y: its gradient (2a, 2b) everywhere, y pointing down.
    void ramp(double radians, uint32_t length) {
        // The direction is a vector of length 4096, so 90 degrees gives dy = 4096 and dx = 0.
        // Taking the angle from cordicAtan2 gives the field the library's own rounding; the
        // magnitude is set separately through length.
        int32_t dy = static_cast<int32_t>(std::lround(4096 * std::sin(radians)));
        int32_t dx = static_cast<int32_t>(std::lround(4096 * std::cos(radians)));
        const int16_t a = cordicAtan2(&dy, &dx);
        for (int i = 0; i < kW * kH; ++i) {
            mag()[i] = length;
            ang()[i] = a;
        }
    }
};

double q12(int32_t v) { return v / 4096.0; }
// Brings an angle into (-pi, pi], so that differences across the seam stay small: 3.5 becomes
// about -2.78.
double wrapPi(double r) {
    while (r > std::numbers::pi) r -= 2 * std::numbers::pi;
    while (r <= -std::numbers::pi) r += 2 * std::numbers::pi;
    return r;
}

TEST(Weights, FollowTheExponentialWhereTheSeriesHolds) {
    // u is x in Q16. The end of the range is 454262 / 65536 = 6.93, where 512 * e^-x has fallen to
    // about one half; the step of 97 samples the range without visiting each value.
    for (uint32_t u = 0; u < 454262; u += 97) {
        const double x = u / 65536.0;
        // The Part's weight is 0.5 + 512 / (fifth-order series of e^x), rounded down.
        const double series = 1 + x + x * x / 2 + x * x * x / 6 + x * x * x * x / 24 + x * x * x * x * x / 120;
        for (uint32_t w : {histogramWeightQ9(u), descriptorWeightQ9(u)}) {
            ASSERT_NEAR(w, 0.5 + 512 / series, 2.0) << u;  // integer steps: within 2
            // Past x = 1.86 the truncated series falls behind e^x by more than 1 %.
            if (x <= 1.85) {
                // One per cent plus one unit for rounding: at x = 1 the exact weight is 188.4 and
                // the tolerance about 2.9.
                ASSERT_LE(std::fabs(w - 512 * std::exp(-x)), 0.01 * 512 * std::exp(-x) + 1) << u;
            }
        }
    }
    EXPECT_EQ(histogramWeightQ9(0), 512u);
    // The loop stops just below this argument, so the cutoff itself is checked here, and the
    // largest 32-bit input after it.
    EXPECT_EQ(histogramWeightQ9(454262), 0u);
    EXPECT_EQ(descriptorWeightQ9(0xFFFFFFFFu), 0u);
}

// Both signs describe the same direction, so they must not be split between the two ends of the
// circular histogram.
TEST(Histogram, PlusAndMinusPiFallInBinZero) {
    for (int16_t a : {int16_t{FP_Q12_PI}, int16_t{-FP_Q12_PI}}) {
        Field f;
        for (int i = 0; i < kW * kH; ++i) {
            f.mag()[i] = 1000;
            f.ang()[i] = a;
        }
        uint32_t h[36];
        const uint32_t m = orientationHistogram(32, 32, 2 << 16, f.ang(), f.magnitude, h);
        EXPECT_GT(m, 0u);
        EXPECT_EQ(h[0], m) << a;
        // With all pixels voting for one direction, whatever reaches the two circular neighbours
        // of bin 0 must be equal, and the opposite bin 18 must stay empty.
        EXPECT_EQ(h[1], h[35]);
        EXPECT_EQ(h[18], 0u);
    }
}

TEST(Orientation, NoMagnitudeGivesNoRecord) {
    Field f;
    f.ramp(0.3, 0);
    uint8_t map[kW * kH] = {};
    FeatureCandidate cand{32, 32, 1, -500, 32 * 256, 32 * 256, 3 << 16};
    FeaturePoint points[4];
    FeatureRank ranks[4];
    FeaturePosition positions[4];
    int32_t count = 0;
    // The map is passed as a pointer to the candidate's own pixel, row * kW + column, and not to
    // the start of the image.
    assignOrientations(map + 32 * kW + 32, &cand, points, ranks, positions, &count, f.magnitude, f.angle, 4, 2);
    EXPECT_EQ(count, 0);
}

TEST(Orientation, OneRecordAlongTheGradientOfARamp) {
    // Steps of 7 degrees run from -175 to 175, so the directions fall at varying places within the
    // 10-degree histogram bins.
    for (int deg = -175; deg <= 180; deg += 7) {
        Field f;
        const double r = deg * std::numbers::pi / 180;
        f.ramp(r, 900);
        uint8_t map[kW * kH] = {};
        FeatureCandidate cand{30, 33, 1, -700, 30 * 256 + 17, 33 * 256 + 3, 2 << 16};
        FeaturePoint points[4] = {};
        FeatureRank ranks[4];
        FeaturePosition positions[4];
        int32_t count = 1;  // records are appended after those already there
        assignOrientations(map + 33 * kW + 30, &cand, points, ranks, positions, &count, f.magnitude, f.angle, 4, 2);
        // One record was counted beforehand, so 2 means exactly one was added; a spurious second
        // peak would give 3.
        ASSERT_EQ(count, 2) << deg;
        // The orientation is the gradient direction counted with the y axis up.
        EXPECT_LE(std::fabs(wrapPi(q12(points[1].direction) + r)), 2 * std::numbers::pi / 36) << deg;
        EXPECT_EQ(points[1].lead, 0);
        // The fixed-point position is carried over with its fraction, 17 / 256 px, and not rounded
        // to the candidate's whole pixel.
        EXPECT_EQ(points[1].x, 30 * 256 + 17);
        EXPECT_EQ(points[1].work, -700);
        // The candidate's value of -700 serves as the rank key, and index refers to the record's
        // place in points, which is 1 after the existing entry.
        EXPECT_EQ(ranks[1].key, -700);
        EXPECT_EQ(ranks[1].index, 1);
        // A uniform field has a single peak, so the record's peak is also the histogram's maximum.
        EXPECT_EQ(positions[1].peak, positions[1].histogramMax);
    }
}

TEST(Orientation, KindsNineAndTenKeepASecondStrongPeak) {
    Field f;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // The candidate sits on the border between the halves, so its window sees both
            // directions. The right half is 10 % weaker, which leaves a clear order between two
            // strong peaks.
            const bool left = x < 32;
            f.mag()[y * kW + x] = left ? 1000 : 900;
            f.ang()[y * kW + x] = static_cast<int16_t>(left ? 0 : 6434);  // 0 and 90 degrees
        }
    for (int kind : {9, 2}) {
        uint8_t map[kW * kH] = {};
        FeatureCandidate cand{32, 32, 1, 300, 0, 0, 3 << 16};
        FeaturePoint points[4] = {};
        FeatureRank ranks[4];
        FeaturePosition positions[4] = {};
        int32_t count = 0;
        assignOrientations(map + 32 * kW + 32, &cand, points, ranks, positions, &count, f.magnitude, f.angle, 4, kind);
        if (kind == 9) {
            ASSERT_EQ(count, 2);
            EXPECT_EQ(positions[0].secondaryPeak + positions[1].secondaryPeak, 1);
        } else {
            EXPECT_EQ(count, 1);  // only the highest peak without the cross-sum rule
        }
    }
}

TEST(Descriptor, AUniformFieldFillsOneOrientationBinPair) {
    for (int deg : {0, 40, 100, -120}) {
        Field f;
        f.ramp(deg * std::numbers::pi / 180, 1000);
        const int32_t orientation = 2000;
        uint32_t d[128] = {};
        computeDescriptor(32, 32, 2 << 16, orientation, reinterpret_cast<int16_t* const*>(&f.angle->data), f.magnitude, d);
        // Rebuilds the expected angle relative to the point's orientation, with the y axis turned
        // up. The double remainder is needed because % keeps the sign of a negative operand.
        int32_t a = FP_Q12_PI - f.ang()[0] - orientation;
        a = ((a % FP_Q12_TWO_PI) + FP_Q12_TWO_PI) % FP_Q12_TWO_PI;
        // Multiplying by 83443 and shifting by 28 divides the turn of 25736 into 8 bins without a
        // division: a quarter turn, 6434, gives bin 2. For a gradient angle of 0, a is 12868 -
        // 2000 = 10868, which falls in bin 3.
        const uint32_t bin = (static_cast<uint32_t>(a) * 83443u) >> 28;
        uint64_t inBins = 0, elsewhere = 0;
        // The 128 values are groups of 8 orientation bins. A single direction may be shared
        // between its bin and the next, where bin 7 is followed by bin 0; any other bin must stay
        // empty.
        for (int i = 0; i < 128; ++i) (static_cast<uint32_t>(i % 8) == bin || static_cast<uint32_t>(i % 8) == (bin + 1) % 8 ? inBins : elsewhere) += d[i];
        EXPECT_GT(inBins, 0u) << deg;
        EXPECT_EQ(elsewhere, 0u) << deg;
    }
    Field zero;
    zero.ramp(0.5, 0);
    uint32_t d[128];
    // The array is filled with a non-zero value first, so zeros afterwards show that the function
    // clears its output even when there is no gradient.
    std::fill(d, d + 128, 7u);
    computeDescriptor(32, 32, 2 << 16, 0, reinterpret_cast<int16_t* const*>(&zero.angle->data), zero.magnitude, d);
    EXPECT_TRUE(std::all_of(d, d + 128, [](uint32_t v) { return v == 0; }));
}

TEST(Code, SquareRootsUnderTheClipAndTheTransformByKind) {
    uint32_t d[128];
    // The values run from 900 to 1030 and their norm is near 10900, so the clip lies around 2180
    // and the plain roots can serve as the expected input.
    for (int i = 0; i < 128; ++i) d[i] = 900 + 13 * (i % 11);  // every value below 0.2 of the norm
    uint16_t roots[128];
    for (int i = 0; i < 128; ++i) roots[i] = static_cast<uint16_t>(isqrt32(d[i]));
    int32_t params[8] = {0, 0, 64, 2, 0, 0, 0, 9};
    uint32_t code[9] = {}, expected[9] = {};
    descriptorToCode(code, nullptr, d, params);
    // For kind 9, the last parameter, the code combines both kinds of sign bits, so the expected
    // code is built by running both helpers on the same roots.
    hadamardSignBits(expected, roots, 96);
    medianSignBits(expected, roots, params);
    EXPECT_EQ(std::memcmp(code, expected, sizeof code), 0);
    // Other kinds without projection patterns: median bits only.
    params[7] = 2;
    uint32_t plain[9] = {};
    // Words 3 to 6 start as all ones, so finding zeros there shows that they were written and not
    // merely left alone.
    std::fill(plain + 3, plain + 7, 0xFFFFFFFFu);
    uint32_t median[9] = {};
    medianSignBits(median, roots, params);
    descriptorToCode(plain, nullptr, d, params);
    for (int w = 3; w <= 6; ++w) EXPECT_EQ(plain[w], 0u) << w;
    EXPECT_EQ(plain[7], median[7]);
    EXPECT_EQ(plain[8], median[8]);
    // A dominant value is clipped to 0.2 of the norm before its root.
    d[5] = 1000000;
    descriptorToCode(code, nullptr, d, params);
    uint64_t sq = 0;
    for (uint32_t v : d) sq += uint64_t{v} * v;
    // 13107 / 65536 is 0.2 in Q16. The product is formed in 64 bits, since a norm of a million
    // times 13107 exceeds 32 bits.
    const auto clip = static_cast<uint32_t>((uint64_t{isqrt64(sq)} * 13107) >> 16);
    roots[5] = static_cast<uint16_t>(isqrt32(clip));
    uint32_t clipped[9] = {};
    medianSignBits(clipped, roots, params);
    EXPECT_EQ(code[7], clipped[7]);
    EXPECT_EQ(code[8], clipped[8]);
}

TEST(Version, PreprocessVersionText) { EXPECT_STREQ(getPreprocessVersion(), "Preprocess_v_1.01.01"); }

}  // namespace
