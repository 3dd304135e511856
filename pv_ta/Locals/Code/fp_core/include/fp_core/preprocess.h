// The preprocessing pipeline: one raw sensor frame to the calibrated, contrast
// normalised 8-bit fingerprint image with its quality and valid area.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

inline constexpr uint32_t PREPROCESS_MIN_SIDE = 12;   // the envelope windows need 12 lines
inline constexpr uint32_t PREPROCESS_MAX_SIDE = 256;  // the calibration's profile arrays

// While *state is 0 the frame is offered as the calibration base (state 1
// once taken; quality and area 0, no image). Otherwise the frame is
// calibrated and normalised, the result lands in *image (created when the
// slot is empty) and in the block's working images, and is graded.
// 0; 0x80000002 for a missing argument; 0x80000003 when rawBytes is not
// 2 x rows x cols, the frame holds more than 19600 pixels, rows or columns
// lie outside 12..256 or the slot holds an image of another size or kind
// (checked before the frame is repaired or the block touched); 0x80000004
// when memory runs out (the block, the calibration and the slot unchanged).
uint32_t preProcess(Mat** image, uint16_t* raw, uint32_t rawBytes, void* block, uint32_t chipInfo, uint32_t* state,
                    int32_t threshold, int32_t* quality, int32_t* area);

// Stretches the 16-bit source between its local envelopes into the 8-bit
// output (dark ridges on white; weak-signal and saturated pixels white).
// 1 for a low-contrast image, else 0 (also when memory runs out).
int32_t normalizeContrast(const uint16_t* raw, const uint16_t* base, const uint16_t* source, uint8_t* out,
                          int32_t rows, int32_t cols, int32_t polarity, int32_t unfiltered, int32_t kind);
// The same with its outcome: 0, 0x80000002, or 0x80000004 (the output may
// then be partly written).
uint32_t normalizeContrastStatus(const uint16_t* raw, const uint16_t* base, const uint16_t* source, uint8_t* out,
                                 int32_t rows, int32_t cols, int32_t polarity, int32_t unfiltered, int32_t kind,
                                 int32_t* lowContrast);
// The low-contrast decision on a histogram of envelope spans (bins 0..bins-1).
int32_t isLowContrastHistogram(const uint32_t* histogram, int32_t bins, int32_t pixels);
// 256 x the correlation of the two images over the mask (unmasked pixels 122 in both).
int32_t maskedCorrelation(const uint8_t* first, const uint8_t* second, const uint8_t* mask, int32_t rows,
                          int32_t cols);

// The outer ring of a raw frame takes the values of its inner neighbours
// (rows first, then columns, so corners take their diagonal neighbour).
void repairFrameBorder(uint16_t* frame, uint32_t rows, uint32_t cols);
