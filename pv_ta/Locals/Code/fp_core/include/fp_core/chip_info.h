// The sensor configuration word `chip_info` (word 0 of the algorithm
// configuration) as every algorithm module reads it.
#pragma once

#include <cstdint>

struct ChipInfo {
    // Bit 0: the finger lowers the reading, so the signal is base minus frame
    // (the preprocessing calls it the signal polarity).
    uint32_t invertedSignal;
    // Bit 1: the base is stored relative to the base frame mean (the
    // preprocessing's saturation flag).
    uint32_t centredBase;
    // Bit 2: low kr target for the calibration; no blur before the contrast
    // passes (the preprocessing's unfiltered mode).
    uint32_t lowTarget;
    uint32_t kind;  // bits 3-8
    uint32_t rows;  // bits 14-22, image height
    uint32_t cols;  // bits 23-31, pixels per row
};

inline ChipInfo decodeChipInfo(uint32_t word) {
    return ChipInfo{word & 1u, (word >> 1) & 1u, (word >> 2) & 1u, (word >> 3) & 0x3Fu, (word >> 14) & 0x1FFu,
                    (word >> 23) & 0x1FFu};
}

// Kinds whose sensors deliver a third of the signal: the calibration triples it.
inline bool isTripledKind(uint32_t kind) { return kind == 1 || kind == 4 || kind == 5 || kind == 8; }
