// Exponential and square roots of the bad-point filters against libm and exact roots.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fp_core/exp_sqrt_fixed.h"
#include "fp_core/fixed_math.h"

namespace {

// Checks the Q16 exponentials and the integer and CORDIC square roots, where 65536 stands for 1.0.
// Fixed inputs pin exact results, including their rounding error, and sweeps compare against libm
// or against the defining inequality of an integer root. The 64-bit roots take their operand as a
// low word followed by a high word. Random inputs come from constant seeds, so a failure repeats.
TEST(ExpBase, KnownValues) {
    EXPECT_EQ(exp_base(0), 65536u);
    EXPECT_EQ(exp_base(65536), 178140u);
    // ln 65536 in Q16 is about 726817.5, so the true result here is just above one unit; from the
    // next input on the function returns 0.
    EXPECT_EQ(exp_minus(726816), 1u);
    EXPECT_EQ(exp_minus(726817), 0u);
    EXPECT_EQ(exp_fixed(0), 65536u);
    // exp_minus ignores the sign of its argument, while exp_fixed uses it to choose between the
    // decaying and the growing exponential.
    for (int32_t x : {0, 1, 4242, 65536, 400000, 726816}) {
        EXPECT_EQ(exp_minus(-x), exp_minus(x)) << x;
        EXPECT_EQ(exp_fixed(-x), exp_minus(x)) << x;
    }
    EXPECT_EQ(exp_fixed(65536), exp_base(65536));
}

TEST(ExpBase, SweepsAgainstLibm) {
    for (uint32_t x = 0; x < 726817; x += 3) {
        const double want = 65536.0 * std::exp(x / 65536.0);
        // The relative part of the tolerance covers large results. The extra unit is needed where
        // exp_minus nears 1 and the relative part is almost nothing.
        ASSERT_LE(std::fabs(exp_base(x) - want), want * 1.5e-4 + 1.0) << x;
        const double wantNeg = 65536.0 * std::exp(-(x / 65536.0));
        ASSERT_LE(std::fabs(exp_minus(static_cast<int32_t>(x)) - wantNeg), wantNeg * 1.5e-4 + 1.0) << x;
    }
}

// The bad-point exponential uses >= steps, the core's uses strict ones: they differ
// exactly where the remainder lands on a threshold.
TEST(ExpBase, DiffersFromTheStrictCoreExponentialOnThresholds) {
    // 45426 / 65536 is 0.69315, which is ln 2 to five places.
    EXPECT_NE(exp_minus(45426), fixExpNeg(45426));
}

TEST(IntegerRoots, BitwiseVerification) {
    EXPECT_EQ(bitwise_verification(0xFFFFFFFFu), 65535u);
    EXPECT_EQ(bitwise_verification(1), 1u);
    EXPECT_EQ(bitwise_verification(3), 1u);
    EXPECT_EQ(bitwise_verification(4), 2u);
    EXPECT_EQ(bitwise_verification_long(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(bitwise_verification_long(1, 0), 1u);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; ++i) {
        // The random shift spreads the operands over all bit lengths; unshifted draws would nearly
        // all be close to 64 bits long.
        const uint64_t n = rng() >> (rng() % 64);
        const uint64_t r = bitwise_verification_long(static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32));
        // The floor root satisfies r * r <= n < (r + 1) * (r + 1). The products need 128 bits
        // because r = 0xFFFFFFFF makes the right side 2^64.
        ASSERT_LE(static_cast<unsigned __int128>(r) * r, n);
        ASSERT_GT(static_cast<unsigned __int128>(r + 1) * (r + 1), n);
    }
}

TEST(CordicSqrtFixed, ScaleIsTheReciprocalOfTwiceTheHyperbolicGain) {
    double gain = 1;
    // Steps 4 and 13 appear twice because hyperbolic CORDIC converges only if those iterations are
    // repeated, and each repeat also changes the gain.
    for (int i : {1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13}) gain *= std::sqrt(1 - std::ldexp(1.0, -2 * i));
    EXPECT_EQ(39567, std::lround(65536 / (2 * gain)));
}

TEST(CordicSqrtFixed, KnownValuesAndSweep) {
    // The exact roots would be 65536, 131072 and 256; the expected values keep the routine's small
    // shortfall.
    EXPECT_EQ(Cordic_Sqrt_Fixed(65536, 0), 65534);
    EXPECT_EQ(Cordic_Sqrt_Fixed(262144, 0), 131069);
    EXPECT_EQ(Cordic_Sqrt_Fixed(1, 0), 255);
    EXPECT_EQ(Cordic_Sqrt_Fixed(0, 0), 0);
    EXPECT_EQ(Cordic_Sqrt_Fixed(0xFFFFFFFFu, 0xFFFFFFFFu), 0);  // negative: outside the domain
    // The hyperbolic iterations converge for normalised values up to about 9.36;
    // inputs that normalise into (3, 9] or [0.5, 2) are within 0.01 %.
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; ++i) {
        const bool large = (i % 2) == 0;
        const double m = large ? std::uniform_real_distribution<double>(3.05, 9.0)(rng)
                               : std::uniform_real_distribution<double>(0.5, 2.0)(rng);
        const int j = static_cast<int>(rng() % 12);
        // Scaling by a power of four moves the value without changing its normalised part, and the
        // root scales by 2^j. With j up to 11 the large inputs also reach into the high word.
        const double value = large ? m * std::pow(4.0, j) : m / std::pow(4.0, j);
        const auto x = static_cast<int64_t>(value * 65536.0);
        // Small values can truncate to zero: m below 2 divided by 4^9 is less than half a Q16
        // unit.
        if (x <= 0) continue;
        // The reference root is taken from the truncated x, so the truncation does not count as an
        // error of the routine.
        const double want = std::sqrt(static_cast<double>(x) / 65536.0) * 65536.0;
        const int64_t got = Cordic_Sqrt_Fixed(static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32));
        ASSERT_LE(std::fabs(static_cast<double>(got) - want), want * 1e-4 + 2) << x;
    }
    // At the top of the interval the iterations no longer converge (12.0: +0.8 %).
    EXPECT_EQ(Cordic_Sqrt_Fixed(786432, 0), 228784);
}

}  // namespace
