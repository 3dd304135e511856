// Q16 exponential (greater-or-equal steps) and square roots of the bad-point filters.
#include "fp_core/exp_sqrt_fixed.h"

#include "fp_core/fixed_math.h"

namespace {

// Computes Q16 exponentials and roots with integer arithmetic. exp_base splits its argument into
// tabled logarithms and applies the matching factor for each one removed; negative exponents take
// the reciprocal of the positive result. Cordic_Sqrt_Fixed scales its input by powers of 4, runs a
// hyperbolic CORDIC and undoes the scaling by powers of 2.
struct ExpStep {
    uint32_t threshold;
    uint32_t shift;     // multiply by 2^shift (coarse) or add y >> shift (fine)
    bool coarse;
};

// Steps 2-19; step 1 (ln 256) and step 20 (any remainder) are handled apart.
constexpr ExpStep kSteps[] = {
    {181704, 4, true}, {90852, 2, true}, {45426, 1, true}, {26573, 1, false}, {14624, 2, false},
    {7719, 3, false},  {3973, 4, false}, {2017, 5, false}, {1016, 6, false},  {510, 7, false},
    {256, 8, false},   {128, 9, false},  {64, 10, false},  {32, 11, false},   {16, 12, false},
    {8, 13, false},    {4, 14, false},   {2, 15, false},
};

// About 16 ln 2 in Q16, where e^-x has shrunk to one Q16 unit.
constexpr uint32_t kExpLimit = 726817;

uint32_t absU32(int32_t x) { return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }

uint32_t reciprocal(uint32_t y) { return y == 0 ? 0 : static_cast<uint32_t>((1ull << 32) / y); }

}  // namespace

uint32_t exp_base(uint32_t x) {
    uint32_t y = 65536;
    if (x >= 363408) {
        x -= 363408;
        y = 16777216;
    }
    // Each step is used at most once, largest first. For 45426 (ln 2) only the third step fires,
    // giving 131072, which is 2.0.
    for (const ExpStep& step : kSteps) {
        if (x >= step.threshold) {
            x -= step.threshold;
            y = step.coarse ? y << step.shift : y + (y >> step.shift);
        }
    }
    if (x > 0) {
        y += y >> 16;
    }
    return y;
}

// The sign is dropped: x and -x both give e^-|x|.
uint32_t exp_minus(int32_t x) {
    const uint32_t a = absU32(x);
    if (a >= kExpLimit) {
        return 0;
    }
    return reciprocal(exp_base(a));
}

uint32_t exp_fixed(int32_t x) {
    if (x > 0) {
        return exp_base(static_cast<uint32_t>(x));
    }
    return reciprocal(exp_base(absU32(x)));
}

// Both digit-by-digit roots are the same function as the core's integer roots.
uint32_t bitwise_verification(uint32_t x) { return isqrt32(x); }

uint32_t bitwise_verification_long(uint32_t low, uint32_t high) {
    return isqrt64((static_cast<uint64_t>(high) << 32) | low);
}

int64_t Cordic_Sqrt_Fixed(uint32_t low, uint32_t high) {
    int64_t x = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    if (x <= 0) {
        return 0;  // negative inputs are outside the domain (normalising would never end)
    }
    int k = 0;
    // Each factor of 4 here is a factor of 2 in the root, counted in k.
    while (x < 32768 || x > 786432) {
        if (x < 32768) {
            x *= 4;
            ++k;
        } else {
            x >>= 2;
            --k;
        }
    }
    // X^2 - Y^2 = 4 * 65536 * x, so the result is a Q16 root of a Q16 input: x = 16 gives about
    // 1024.
    int64_t X = x + 65536;
    int64_t Y = x - 65536;
    // The scale 39567 belongs to this exact schedule, including the repeated 4 and 13.
    constexpr int kShifts[] = {1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};
    constexpr int kCount = sizeof(kShifts) / sizeof(kShifts[0]);
    for (int n = 0; n < kCount; ++n) {
        const int i = kShifts[n];
        const bool last = n == kCount - 1;
        int64_t nx;
        int64_t ny;
        if (Y < 0) {
            nx = X + (Y >> i);
            ny = Y + (X >> i);
        } else {
            nx = X - (Y >> i);
            ny = Y - (X >> i);
        }
        X = nx;
        if (!last) {
            Y = ny;
        }
    }
    const int64_t R = (X * 39567) / 65536;
    return k > 0 ? R >> k : R << -k;
}
