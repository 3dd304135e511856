// Fixed-point maths of the algorithm core: integer roots, exponentials, CORDIC angles.
#pragma once

#include <cstdint>

// Q12 angles: radians x 4096.
inline constexpr int32_t FP_Q12_PI = 12868;
inline constexpr int32_t FP_Q12_HALF_PI = 6434;
inline constexpr int32_t FP_Q12_QUARTER_PI = 3217;
inline constexpr int32_t FP_Q12_TWO_PI = 25736;

uint32_t isqrt32(uint32_t n);  // floor(sqrt(n))
uint32_t isqrt64(uint64_t n);  // floor(sqrt(n))

uint32_t fixExpNeg(int32_t x);  // Q16 e^-|x|, 0 when |x| > 726816
uint32_t fixExp(uint32_t x);    // Q16 e^x (valid below 726817)
uint32_t fixPow2(int32_t x);    // Q16 2^x

// Angle of the vector (x, y) in Q12 radians in (-pi, pi]; *x receives its length.
int16_t cordicAtan2(int32_t* y, int32_t* x);
// Same contract with four fixed steps (coarser).
int16_t fastAtan2(int32_t* y, int32_t* x);
// Sine and cosine in Q14 of a Q12 angle.
void cordicSinCos(int32_t angle, int32_t* sine, int32_t* cosine);
// Square root of a non-negative Q16 value, in Q16 (0 for x <= 0).
int64_t cordicSqrt(int64_t x);
// a / b, or 0x7FFFFFFF when b is 0.
int64_t divSat64(int64_t a, int64_t b);
