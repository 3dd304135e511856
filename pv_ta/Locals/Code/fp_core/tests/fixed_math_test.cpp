// Fixed-point maths against libm and exact integer references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fp_core/fixed_math.h"
#include "../math/fixed_math_tables.h"

namespace {

// Reference root for the tests below. The floating-point root may be off by one near a square, so
// the loops correct it with exact integers. The products need 128 bits: for the largest n, r + 1
// is 2^32 and its square does not fit in 64 bits.
uint32_t floorSqrt(uint64_t n) {
    auto r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(n)));
    while (static_cast<unsigned __int128>(r) * r > n) --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= n) ++r;
    return static_cast<uint32_t>(r);
}

TEST(IntegerRoot, Isqrt32EdgesAndEverySquareBoundary) {
    EXPECT_EQ(isqrt32(0), 0u);
    EXPECT_EQ(isqrt32(1), 1u);
    EXPECT_EQ(isqrt32(15), 3u);
    EXPECT_EQ(isqrt32(16), 4u);
    EXPECT_EQ(isqrt32(0xFFFFFFFFu), 65535u);
    // Every root value changes exactly at a square: check both sides of all of them.
    for (uint64_t r = 1; r <= 65535; ++r) {
        const uint64_t sq = r * r;
        ASSERT_EQ(isqrt32(static_cast<uint32_t>(sq)), r) << sq;
        ASSERT_EQ(isqrt32(static_cast<uint32_t>(sq - 1)), r - 1) << sq - 1;
        const uint64_t below_next = (r + 1) * (r + 1) - 1;
        if (below_next <= 0xFFFFFFFFu) {
            ASSERT_EQ(isqrt32(static_cast<uint32_t>(below_next)), r) << below_next;
        }
    }
}

TEST(IntegerRoot, Isqrt32RandomAgainstLongDouble) {
    std::mt19937 rng(11);
    for (int i = 0; i < 2000000; ++i) {
        const uint32_t n = rng();
        ASSERT_EQ(isqrt32(n), floorSqrt(n)) << n;
    }
}

// Every 32-bit input, on request (FP_CORE_EXHAUSTIVE=1): about a minute on 8 cores.
TEST(IntegerRoot, Isqrt32Exhaustive) {
    // Any value other than exactly "1" skips the test, so normal runs stay short.
    const char* flag = std::getenv("FP_CORE_EXHAUSTIVE");
    if (flag == nullptr || std::string(flag) != "1") {
        GTEST_SKIP() << "set FP_CORE_EXHAUSTIVE=1 to check all 2^32 inputs";
    }
    // hardware_concurrency may return 0 when the number is unknown, which would leave no worker
    // and a stride of 0.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        // w is captured by value because the loop changes it while the threads run. The other
        // locals may be shared by reference since the threads are joined before the function ends.
        threads.emplace_back([&, w] {
            uint64_t bad = 0;
            // Worker w takes w, w + workers, w + 2 * workers and so on, so the inputs are split
            // without overlap. n has 64 bits because a 32-bit counter would wrap and never pass
            // the limit.
            for (uint64_t n = w; n <= 0xFFFFFFFFull; n += workers) {
                // A double holds a 32-bit input exactly and has digits to spare for its root, so
                // no correction is needed here.
                const auto want = static_cast<uint32_t>(std::sqrt(static_cast<double>(n)));
                bad += isqrt32(static_cast<uint32_t>(n)) != want;
            }
            // Each thread adds its own count once at the end, which keeps the shared atomic out of
            // the inner loop.
            mismatches += bad;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

TEST(IntegerRoot, Isqrt64EdgesAndRandom) {
    EXPECT_EQ(isqrt64(0), 0u);
    EXPECT_EQ(isqrt64(1), 1u);
    EXPECT_EQ(isqrt64(~0ull), 0xFFFFFFFFu);
    EXPECT_EQ(isqrt64(0xFFFFFFFE00000001ull), 0xFFFFFFFFu);  // (2^32 - 1)^2
    EXPECT_EQ(isqrt64(0xFFFFFFFE00000000ull), 0xFFFFFFFEu);
    std::mt19937_64 rng(64);
    for (int i = 0; i < 300000; ++i) {
        // The random shift spreads the inputs over all bit lengths; unshifted draws would almost
        // all be close to 64 bits long.
        const uint64_t n = rng() >> (rng() % 64);
        ASSERT_EQ(isqrt64(n), floorSqrt(n)) << n;
        // A root below 2^32 keeps r * r inside 64 bits.
        const uint64_t r = rng() >> 32;
        ASSERT_EQ(isqrt64(r * r), r);
        // For r = 0 the subtraction would wrap to the largest 64-bit value.
        if (r > 0) {
            ASSERT_EQ(isqrt64(r * r - 1), r - 1);
        }
    }
}

TEST(Exponential, FixExpNegEdgeCases) {
    EXPECT_EQ(fixExpNeg(0), 65536u);
    // Arguments and results have 16 fraction bits. 726816 / 65536 is about 11.09, close to ln
    // 65536, so the result is down to a single unit there and is cut to 0 from the next argument
    // on.
    EXPECT_EQ(fixExpNeg(726816), 1u);
    EXPECT_EQ(fixExpNeg(726817), 0u);
    EXPECT_EQ(fixExpNeg(-726817), 0u);
    // INT32_MIN has no positive int32 counterpart, so the sign cannot simply be dropped by
    // negating it.
    EXPECT_EQ(fixExpNeg(INT32_MIN), 0u);
    for (int32_t x : {1, 1000, 65536, 300000, 726816}) {
        EXPECT_EQ(fixExpNeg(-x), fixExpNeg(x)) << x;
    }
}

TEST(Exponential, FixExpNegSweepAgainstLibm) {
    for (int32_t x = 0; x <= 726816; ++x) {
        const double want = 65536.0 * std::exp(-x / 65536.0);
        const double got = fixExpNeg(x);
        // The relative part rules for large results and the extra unit for small ones: at x = 0
        // about 10.8 units are allowed, near the end of the range about one.
        ASSERT_LE(std::fabs(got - want), want * 1.5e-4 + 1.0) << x;
    }
}

TEST(Exponential, FixExpSweepAgainstLibm) {
    EXPECT_EQ(fixExp(0), 65536u);
    // The range ends where the result, 65536 * e^11.09, comes just under 2^32 and still fits in 32
    // bits.
    for (uint32_t x = 0; x < 726816; x += 7) {
        const double want = 65536.0 * std::exp(x / 65536.0);
        ASSERT_LE(std::fabs(fixExp(x) - want), want * 1.5e-4 + 1.0) << x;
    }
}

TEST(Exponential, FixPow2EdgesAndSweep) {
    EXPECT_EQ(fixPow2(65536), 131072u);
    EXPECT_EQ(fixPow2(0), 65536u);
    EXPECT_EQ(fixPow2(-65536), 32768u);
    // A result that is too large comes back as 0, not as the largest value, so a caller must keep
    // the argument in range.
    EXPECT_EQ(fixPow2(INT32_MAX), 0u);  // far outside the 32-bit result
    // From -16, where the result is about one unit, to just below 15, where it is nearly 2^31. The
    // step of 97 shares no factor with 65536, so the fractions vary from one octave to the next.
    for (int32_t x = -16 * 65536; x < 15 * 65536; x += 97) {
        const double want = 65536.0 * std::exp2(x / 65536.0);
        ASSERT_LE(std::fabs(fixPow2(x) - want), want * 1.5e-4 + 1.0) << x;
    }
}

// Angles are radians times 4096, so 12868 is pi and 3217 is 45 degrees.
struct AtanCase {
    int32_t y, x, angle, length;
};

// The negative x axis gives +pi, not -pi, and the zero vector gives pi with length 0, so callers
// must not read its angle as 0.
TEST(Cordic, Atan2KnownCases) {
    const AtanCase cases[] = {
        {0, -5, 12868, 5}, {-7, 0, -6434, 7}, {1000, 1000, 3217, 1414}, {0, 0, 12868, 0},
        {0, 9, 0, 9},      {7, 0, 6434, 7},
    };
    for (const AtanCase& c : cases) {
        int32_t y = c.y;
        int32_t x = c.x;
        EXPECT_EQ(cordicAtan2(&y, &x), c.angle) << c.y << "," << c.x;
        EXPECT_EQ(x, c.length) << c.y << "," << c.x;
        // Both functions overwrite their arguments, with the length ending up in x, so the inputs
        // have to be loaded again before the second call.
        y = c.y;
        x = c.x;
        EXPECT_EQ(fastAtan2(&y, &x), c.angle) << c.y << "," << c.x;
        // Off the axes the fast version's length is too coarse for an exact match; the sweep below
        // allows it 3 %.
        if (c.y == 0 || c.x == 0) {
            EXPECT_EQ(x, c.length);
        }
    }
}

TEST(Cordic, Atan2OfTheLongestVectors) {
    // Vectors longer than 2^31 keep their angle; the length saturates in its slot.
    const AtanCase cases[] = {
        {INT32_MAX, INT32_MAX, 3217, INT32_MAX},
        {INT32_MIN, 0, -6434, INT32_MAX},
        {0, INT32_MIN, 12868, INT32_MAX},
        {-2147479552, 2147479552, -3217, INT32_MAX},
        {1 << 30, 1 << 30, 3217, 1518500250},
    };
    // In the last case 2^30 * sqrt(2) = 1518500250 still fits. INT32_MIN on an axis has length
    // 2^31, one more than the slot can hold.
    for (const AtanCase& c : cases) {
        int32_t y = c.y;
        int32_t x = c.x;
        EXPECT_EQ(cordicAtan2(&y, &x), c.angle) << c.y << "," << c.x;
        EXPECT_NEAR(x, c.length, 2.0 + c.length * 1e-4) << c.y << "," << c.x;
        y = c.y;
        x = c.x;
        EXPECT_EQ(fastAtan2(&y, &x), c.angle) << c.y << "," << c.x;
    }
}

// Angle difference in Q12 folded into (-pi, pi].
double angleError(double got, double want) {
    // Near the cut at pi two close angles look far apart: 12868 against -12867 differs by 25735,
    // and taking off a full turn of 25736 leaves an error of 1.
    double d = got - want;
    while (d > 12868) d -= 25736;
    while (d < -12868) d += 25736;
    return std::fabs(d);
}

TEST(Cordic, Atan2SweepAgainstLibm) {
    // Thirteen steps leave about two Q12 units of angle once the shifted terms keep
    // their precision (vectors of 4096 and longer, the callers' gradient scale).
    std::mt19937 rng(2);
    double worstFast = 0;
    for (int32_t magnitude : {4096, 30000, 1 << 20, 1 << 26}) {
        for (int i = 0; i < 50000; ++i) {
            const double theta = std::uniform_real_distribution<double>(-M_PI, M_PI)(rng);
            const auto yv = static_cast<int32_t>(std::lround(magnitude * std::sin(theta)));
            const auto xv = static_cast<int32_t>(std::lround(magnitude * std::cos(theta)));
            // The reference uses the rounded coordinates, not theta, so the rounding of the input
            // is not counted as an error of the functions.
            const double want = std::atan2(static_cast<double>(yv), static_cast<double>(xv)) * 4096.0;
            const double len = std::hypot(static_cast<double>(yv), static_cast<double>(xv));
            int32_t y = yv;
            int32_t x = xv;
            const int16_t a = cordicAtan2(&y, &x);
            // Four units are about 0.001 radian.
            ASSERT_LE(angleError(a, want), 4.0) << yv << "," << xv;
            ASSERT_LE(std::fabs(x - len), len * 1.5e-3 + 1) << yv << "," << xv;
            y = yv;
            x = xv;
            const int16_t f = fastAtan2(&y, &x);
            worstFast = std::max(worstFast, angleError(f, want));
            ASSERT_LE(std::fabs(x - len), len * 0.03 + 2) << yv << "," << xv;
        }
    }
    // Four fixed steps give eight angles per quadrant, about 1018 units apart:
    // the error is at most half that spacing.
    EXPECT_LT(worstFast, 512.0);
}

TEST(Cordic, SinCosKnownCasesAndFullTurnSweep) {
    int32_t s = 0;
    int32_t c = 0;
    // Outputs have 14 fraction bits, so 16384 stands for 1. The angle 2145 is 30 degrees, where an
    // exact sine would be 8192 and the steps end at 8191.
    const int32_t cases[][3] = {{12868, 0, -16384}, {-6434, -16384, 0}, {6434, 16384, 0},
                                {0, 0, 16384},      {2145, 8191, 14190}, {25736, 0, 16384}};
    for (const auto& k : cases) {
        cordicSinCos(k[0], &s, &c);
        EXPECT_EQ(s, k[1]) << k[0];
        EXPECT_EQ(c, k[2]) << k[0];
    }
    // The angle input is Q12, so one unit of residual angle is four Q14 output units:
    // allow three angle units, and require the typical error to stay small.
    double total = 0;
    int count = 0;
    // Three full turns either way also test how angles outside -pi to pi are brought back into
    // range.
    for (int32_t a = -3 * 25736; a <= 3 * 25736; ++a) {
        cordicSinCos(a, &s, &c);
        const double rad = a / 4096.0;
        const double es = std::fabs(s - 16384.0 * std::sin(rad));
        const double ec = std::fabs(c - 16384.0 * std::cos(rad));
        ASSERT_LE(es, 12.0) << a;
        ASSERT_LE(ec, 12.0) << a;
        total += es + ec;
        count += 2;
    }
    // Each angle adds two errors, so this is the mean per output. It catches a general loss of
    // precision that stays under the limit of 12.
    EXPECT_LT(total / count, 3.0);
}

TEST(Cordic, SqrtWithinItsConvergenceRange) {
    EXPECT_EQ(cordicSqrt(0), 0);
    // Values have 16 fraction bits: the root of 1.0 comes out as 65534 instead of 65536, so
    // callers must not expect exact squares. Negative input gives 0.
    EXPECT_EQ(cordicSqrt(65536), 65534);
    EXPECT_EQ(cordicSqrt(262144), 131069);
    EXPECT_EQ(cordicSqrt(1), 255);
    EXPECT_EQ(cordicSqrt(-5), 0);
    // Normalised values of 0.5 .. 8 stay well inside the convergence range.
    for (int64_t x = 32768; x <= 8 * 65536; x += 131) {
        const double want = std::sqrt(x / 65536.0) * 65536.0;
        ASSERT_LE(std::fabs(cordicSqrt(x) - want), want * 2e-3 + 2) << x;
    }
}

TEST(Saturation, DivSat64) {
    // Division by zero gives the 32-bit maximum, although other quotients may be larger, as the
    // 64-bit result below shows.
    EXPECT_EQ(divSat64(7, 0), 0x7FFFFFFF);
    EXPECT_EQ(divSat64(-7, 2), -3);
    // The true quotient is 2^63, one more than int64 can hold, so it saturates; a plain division
    // would overflow.
    EXPECT_EQ(divSat64(INT64_MIN, -1), INT64_MAX);
    EXPECT_EQ(divSat64(1ll << 40, 1ll << 20), 1ll << 20);
}

TEST(Constants, ShiftAndAddTablesAreTheRoundedValues) {
    using namespace fp_tables;
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(kAtanSteps[i], std::lround(std::atan(std::ldexp(1.0, -i)) * 4096)) << i;
        double k = 1;
        // The gain entry i is the product over steps 0 to i, so it depends on how many steps are
        // run. For one step it is 65536 / sqrt(2) = 46341.
        for (int j = 0; j <= i; ++j) k *= std::sqrt(1 + std::ldexp(1.0, -2 * j));
        EXPECT_EQ(kCordicGain[i], std::lround(65536 / k)) << i;
    }
    for (int k = 1; k <= 16; ++k) {
        // The tables start at k = 1, hence the index k - 1: the first entries are the logarithms
        // of 1.5. log1p keeps the digits that adding 1 to a tiny number would lose.
        EXPECT_EQ(kLnFine[k - 1], std::lround(std::log1p(std::ldexp(1.0, -k)) * 65536)) << k;
        EXPECT_EQ(kLog2Fine[k - 1], std::lround(std::log2(1 + std::ldexp(1.0, -k)) * 65536)) << k;
    }
    EXPECT_EQ(kLnCoarse[1], std::lround(std::log(16.0) * 65536));
    EXPECT_EQ(kLnCoarse[2], std::lround(std::log(4.0) * 65536));
    EXPECT_EQ(kLnCoarse[3], std::lround(std::log(2.0) * 65536));
    // ln 256 is kept at twice ln 16, one below its rounded value.
    EXPECT_EQ(kLnCoarse[0], 2 * kLnCoarse[1]);
    // ln 16 rounds from 181704.37 to 181704, and twice that is 363408, while ln 256 itself rounds
    // from 363408.75 to 363409. Rounding this entry afresh would break the equality above.
    EXPECT_EQ(kLnCoarse[0] + 1, std::lround(std::log(256.0) * 65536));
}

TEST(Constants, TablesMatchTheirDefinitions) {
    // The Q12 angle constants and the CORDIC gain are rounded from the real values.
    EXPECT_EQ(FP_Q12_PI, std::lround(M_PI * 4096));
    // The rounded constants remain exact multiples of each other, 4 * 3217 = 2 * 6434 = 12868 and
    // 2 * 12868 = 25736, so folding by half or full turns adds no error.
    EXPECT_EQ(FP_Q12_TWO_PI, std::lround(2 * M_PI * 4096));
    EXPECT_EQ(FP_Q12_HALF_PI, std::lround(M_PI / 2 * 4096));
    EXPECT_EQ(FP_Q12_QUARTER_PI, std::lround(M_PI / 4 * 4096));
    // A 45-degree vector's first CORDIC step is exactly atan(1) = 3217.
    int32_t y = 5;
    int32_t x = 5;
    EXPECT_EQ(cordicAtan2(&y, &x), std::lround(std::atan(1.0) * 4096));
}

}  // namespace
