// Constant tables of the fixed-point maths (shared with its tests).
#pragma once

#include <cstdint>

namespace fp_tables {

// atan(2^-i) in Q12.
inline constexpr int32_t kAtanSteps[13] = {3217, 1899, 1003, 509, 256, 128, 64, 32, 16, 8, 4, 2, 1};
// 65536 / K(i+1), the inverse CORDIC gain after i+1 iterations.
inline constexpr int64_t kCordicGain[13] = {46341, 41449, 40211, 39901, 39823, 39803, 39799,
                                     39797, 39797, 39797, 39797, 39797, 39797};
// ln(256), ln(16), ln(4), ln(2) in Q16 (2 x ln 16: the rounded ln 256 would be 363409).
inline constexpr uint32_t kLnCoarse[4] = {363408, 181704, 90852, 45426};
inline constexpr uint32_t kLnCoarseShift[4] = {8, 4, 2, 1};
// ln(1 + 2^-k) in Q16, k = 1..16.
inline constexpr uint32_t kLnFine[16] = {26573, 14624, 7719, 3973, 2017, 1016, 510, 256,
                                  128,   64,    32,   16,   8,    4,    2,   1};
// log2(1 + 2^-k) in Q16, k = 1..16.
inline constexpr uint32_t kLog2Fine[16] = {38336, 21098, 11136, 5732, 2909, 1466, 736, 369,
                                    184,   92,    46,    23,   12,   6,    3,   1};

}  // namespace fp_tables
