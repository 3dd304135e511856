// Constants of the kavro sensor link that the chip and the host share: the
// framing bytes, the command bytes, the frame address, and the link
// scrambler's taps and output selection. The link scrambler hides pixel data
// from a casual look at the bus; it is obfuscation, not protection (one
// keystream per seed, the seed itself travels on the same bus, and the frame
// CRC is unkeyed).
#pragma once

#include <cstdint>

namespace kavro {

inline constexpr uint8_t kWriteFrame = 0xF0;  // F0 addr_hi addr_lo [count_hi count_lo data]
inline constexpr uint8_t kReadFrame = 0xF1;   // F1 then the data phase
inline constexpr uint8_t kCmdIdle = 0xC0;
inline constexpr uint8_t kCmdFdt = 0xC1;
inline constexpr uint8_t kCmdImage = 0xC2;
inline constexpr uint8_t kCmdFf = 0xC4;
inline constexpr uint8_t kCmdSleep = 0xC8;
inline constexpr uint8_t kCmdNav = 0xCA;
inline constexpr uint8_t kCmdManualFdt = 0xA1;
inline constexpr uint16_t kFrameAddress = 0xAAAA;

// Scrambler: a 32-bit state shifted right by one per step; the feedback into
// bit 31 is the XOR of these bits (x^32 + x^22 + x^2 + x + 1).
inline constexpr unsigned kPrbsTaps[4] = {0, 1, 2, 22};
inline constexpr unsigned kPrbsFeedbackBit = 31;
// The 16-bit output word before its two bytes are swapped: bit j < 8 is
// state bit kPrbsLowOut[j]; bit j >= 8 is the XOR of the two state bits
// kPrbsHighOut[j - 8].
inline constexpr unsigned kPrbsLowOut[8] = {1, 5, 9, 13, 17, 21, 25, 29};
inline constexpr unsigned kPrbsHighOut[8][2] = {{2, 3},   {6, 7},   {10, 11}, {14, 15},
                                                {18, 19}, {22, 23}, {26, 27}, {30, 31}};

}  // namespace kavro
