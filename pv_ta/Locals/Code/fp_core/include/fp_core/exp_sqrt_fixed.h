// Fixed-point exponential and square roots of the bad-point filters (Q16).
#pragma once

#include <cstdint>

uint32_t exp_base(uint32_t x);   // Q16 e^x, valid for x < 726817
uint32_t exp_minus(int32_t x);   // Q16 e^-|x|, 0 when |x| >= 726817
uint32_t exp_fixed(int32_t x);   // e^x for x > 0, e^-|x| otherwise
uint32_t bitwise_verification(uint32_t x);                   // floor(sqrt(x))
uint32_t bitwise_verification_long(uint32_t low, uint32_t high);  // floor(sqrt(high:low))
// Q16 square root of the signed 64-bit Q16 value high:low (0 for values <= 0).
int64_t Cordic_Sqrt_Fixed(uint32_t low, uint32_t high);
