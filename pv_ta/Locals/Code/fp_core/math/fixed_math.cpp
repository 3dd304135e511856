// Integer square roots, shift-and-add exponentials and CORDIC angle routines.
#include "fp_core/fixed_math.h"

#include "fp_core/exp_sqrt_fixed.h"
#include "fixed_math_tables.h"

namespace {

using namespace fp_tables;

constexpr uint32_t kExpNegLimit = 726816;

uint32_t absU32(int32_t x) { return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }

// Steps 2 and 3 of the exponential: y = e^a in Q16 for the remainder a (strict comparisons).
uint32_t expShiftAdd(uint32_t a) {
    uint32_t y = 65536;
    if (a > kLnCoarse[0]) {
        y = 16777216;
        a -= kLnCoarse[0];
    }
    for (int i = 1; i < 4; ++i) {
        if (a > kLnCoarse[i]) {
            y <<= kLnCoarseShift[i];
            a -= kLnCoarse[i];
        }
    }
    for (int k = 1; k <= 16; ++k) {
        if (a > kLnFine[k - 1]) {
            y += y >> k;
            a -= kLnFine[k - 1];
        }
    }
    return y;
}

uint32_t reciprocalQ16(uint64_t y) { return y == 0 ? 0 : static_cast<uint32_t>((1ull << 32) / y); }

// Quadrant correction shared by the two atan2 routines; z is the first-quadrant angle.
int32_t placeInQuadrant(int32_t z, int32_t y, int32_t x) {
    if (x <= 0) {
        return y <= 0 ? z - FP_Q12_PI : FP_Q12_PI - z;
    }
    return y < 0 ? -z : z;
}

// Lengths are written back into a signed 32-bit slot: the longest vectors saturate.
int32_t saturateLength(int64_t length) { return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length); }

// Axis cases of both atan2 routines, on the vector (y, x): its magnitudes go to
// *Y and *X. Returns true when the vector lies on an axis; its length is then
// written back to *length (the routines' x slot) and its angle to *angle.
bool atan2OnAxis(int32_t y, int32_t x, uint32_t* Y, uint32_t* X, int32_t* length, int16_t* angle) {
    *Y = absU32(y);
    *X = absU32(x);
    if (*Y == 0) {
        *length = saturateLength(*X);
        *angle = static_cast<int16_t>(x > 0 ? 0 : FP_Q12_PI);
        return true;
    }
    if (*X == 0) {
        *length = saturateLength(*Y);
        *angle = static_cast<int16_t>(y > 0 ? FP_Q12_HALF_PI : -FP_Q12_HALF_PI);
        return true;
    }
    return false;
}

}  // namespace

uint32_t isqrt32(uint32_t n) {
    if (n < 2) {
        return n;
    }
    uint32_t root = 0;
    uint32_t rem = n;
    for (int k = 15; k >= 0; --k) {
        const uint32_t bit = 1u << k;
        const uint64_t trial = (2ull * root + bit) << k;
        if (trial <= rem) {
            rem -= static_cast<uint32_t>(trial);
            root += bit;
        }
    }
    return root;
}

uint32_t isqrt64(uint64_t n) {
    if (n < 2) {
        return static_cast<uint32_t>(n);
    }
    uint64_t root = 0;
    uint64_t rem = n;
    for (int k = 31; k >= 0; --k) {
        const uint64_t bit = 1ull << k;
        // (2r + 2^k) * 2^k stays below 2^64: r only has bits above k.
        const uint64_t trial = (2 * root + bit) << k;
        if (trial <= rem) {
            rem -= trial;
            root += bit;
        }
    }
    return static_cast<uint32_t>(root);
}

uint32_t fixExpNeg(int32_t x) {
    const uint32_t a = absU32(x);
    if (a > kExpNegLimit) {
        return 0;
    }
    return reciprocalQ16(expShiftAdd(a));
}

uint32_t fixExp(uint32_t x) { return expShiftAdd(x); }

uint32_t fixPow2(int32_t x) {
    const uint32_t a = absU32(x);
    const uint32_t n = a >> 16;
    uint32_t f = a & 0xFFFF;
    if (n >= 48) {
        // 65536 << n no longer fits in 64 bits: the low 32 bits are 0 and so
        // is the reciprocal.
        return 0;
    }
    uint64_t y = n > 0 ? (65536ull << n) : 65536ull;
    for (int k = 1; k <= 16; ++k) {
        if (f >= kLog2Fine[k - 1]) {
            y += y >> k;
            f -= kLog2Fine[k - 1];
        }
    }
    if (x > 0) {
        return static_cast<uint32_t>(y);
    }
    return reciprocalQ16(y);
}

int16_t cordicAtan2(int32_t* y, int32_t* x) {
    const int32_t yv = *y;
    const int32_t xv = *x;
    uint32_t Y = 0;
    uint32_t X = 0;
    int16_t axis = 0;
    if (atan2OnAxis(yv, xv, &Y, &X, x, &axis)) {
        return axis;
    }
    // The iterations run in 64 bits: identical to 32-bit arithmetic wherever that
    // does not overflow, and still right for vectors longer than 2^31.
    int64_t u = Y;
    int64_t v = X;
    int32_t z = 0;
    int last = 12;
    for (int i = 0; i <= 12; ++i) {
        const int64_t nu = u > 0 ? u - (v >> i) : u + (v >> i);
        const int64_t nv = u > 0 ? v + (u >> i) : v - (u >> i);
        z += u > 0 ? kAtanSteps[i] : -kAtanSteps[i];
        u = nu;
        v = nv;
        if (u == 0) {
            last = i;
            break;
        }
    }
    z = placeInQuadrant(z, yv, xv);
    *x = saturateLength((v * kCordicGain[last] + 32768) >> 16);
    return static_cast<int16_t>(z);
}

int16_t fastAtan2(int32_t* y, int32_t* x) {
    const int32_t yv = *y;
    const int32_t xv = *x;
    uint32_t Y = 0;
    uint32_t X = 0;
    int16_t axis = 0;
    if (atan2OnAxis(yv, xv, &Y, &X, x, &axis)) {
        return axis;
    }
    // 64-bit sums for the same reason as in cordicAtan2.
    const int64_t s = int64_t{Y} + X;
    const int64_t d = int64_t{Y} - X;
    int32_t z;
    int64_t y1;
    int64_t x1;
    int64_t test;
    bool locked = false;
    if (d == 0) {
        z = 3217;
        y1 = -(s >> 1);
        x1 = s;
        locked = true;
        test = s >> 1;
    } else if (d < 0) {
        z = 1318;
        y1 = d + (s >> 1);
        x1 = s - (d >> 1);
        test = y1;
    } else {
        z = 5116;
        y1 = d - (s >> 1);
        x1 = s + (d >> 1);
        test = y1;
    }
    const int64_t q = x1 >> 2;
    const int64_t r = y1 >> 2;
    int64_t x2;
    int64_t y2;
    if (test == 0) {
        x2 = x1 + r;
        y2 = -q;
        locked = true;
    } else if (y1 < 0) {
        x2 = x1 - r;
        y2 = y1 + q;
        if (!locked) z -= 1003;
    } else {
        x2 = x1 + r;
        y2 = y1 - q;
        if (!locked) z += 1003;
    }
    int64_t x3 = x2;
    if (y2 < 0) {
        x3 = x2 - (y2 >> 3);
        if (!locked) z -= 509;
    } else if (y2 > 0) {
        x3 = x2 + (y2 >> 3);
        if (!locked) z += 509;
    }
    z = placeInQuadrant(z, yv, xv);
    *x = saturateLength((x3 * 39898 + 32768) >> 16);
    return static_cast<int16_t>(z);
}

void cordicSinCos(int32_t angle, int32_t* sine, int32_t* cosine) {
    const int32_t r = static_cast<int32_t>(absU32(angle) % static_cast<uint32_t>(FP_Q12_TWO_PI));
    int32_t q;
    if (r < FP_Q12_PI + 1) {
        q = angle >= 0 ? r : -r;
    } else {
        q = angle >= 0 ? r - FP_Q12_TWO_PI : FP_Q12_TWO_PI - r;
    }
    int32_t p;
    if (q > FP_Q12_HALF_PI) {
        p = FP_Q12_PI - q;
    } else if (q < -FP_Q12_HALF_PI) {
        p = q + FP_Q12_PI;
    } else if (q < 0) {
        p = -q;
    } else {
        p = q;
    }
    int32_t s;
    int32_t c;
    if (p == 0) {
        s = 0;
        c = 16384;
    } else if (p == FP_Q12_HALF_PI) {
        s = 16384;
        c = 0;
    } else {
        // Rotation mode in signed 16-bit arithmetic.
        int16_t xr = 16384;
        int16_t yr = 0;
        int16_t z = 0;
        for (int i = 0; i <= 12; ++i) {
            int16_t nx;
            int16_t ny;
            if (p - z < 0) {
                nx = static_cast<int16_t>(xr + (yr >> i));
                ny = static_cast<int16_t>(yr - (xr >> i));
                z = static_cast<int16_t>(z - kAtanSteps[i]);
            } else {
                nx = static_cast<int16_t>(xr - (yr >> i));
                ny = static_cast<int16_t>(yr + (xr >> i));
                z = static_cast<int16_t>(z + kAtanSteps[i]);
            }
            xr = nx;
            yr = ny;
        }
        c = (xr * 39797 + 32768) >> 16;
        s = (yr * 39797 + 32768) >> 16;
    }
    if (q > FP_Q12_HALF_PI) {
        c = -c;
    } else if (q < -FP_Q12_HALF_PI) {
        s = -s;
        c = -c;
    } else if (q < 0) {
        s = -s;
    }
    if (sine != nullptr) *sine = s;
    if (cosine != nullptr) *cosine = c;
}

int64_t cordicSqrt(int64_t x) {
    // One hyperbolic CORDIC root serves the whole core (truncating final scale).
    const auto bits = static_cast<uint64_t>(x);
    return Cordic_Sqrt_Fixed(static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}

int64_t divSat64(int64_t a, int64_t b) {
    if (b == 0) {
        return 0x7FFFFFFF;
    }
    if (b == -1 && a == INT64_MIN) {
        return INT64_MAX;  // the one quotient that does not fit
    }
    return a / b;
}
