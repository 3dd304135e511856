// Sign-bit codes of 128-value feature vectors (Walsh-Hadamard, projections, median bits).
#pragma once

#include <cstdint>

// The code record is the caller's array of at least 9 32-bit words; the routines
// write words 3-8 (transform bits in 3-6, median bits in 7-8).
void hadamardSignBits(uint32_t* code, const uint16_t* vector, int32_t form);  // form 128 or 96
void projectionSignBits(uint32_t* code, const uint16_t* vector, const int16_t* patterns);  // 32 x 128
// params: word 2 sample count (<= 64), word 3 stride, word 6 median mode.
void medianSignBits(uint32_t* code, const uint16_t* vector, const int32_t* params);
