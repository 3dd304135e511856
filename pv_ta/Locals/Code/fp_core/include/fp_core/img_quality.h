// Image quality and valid area of a preprocessed 8-bit fingerprint image,
// and the measures the score is made of.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

inline constexpr uint32_t QUALITY_MIN_SIDE = 11;   // the flat windows are 11 x 11
inline constexpr uint32_t QUALITY_MAX_SIDE = 256;  // one banding mean per row or column

// Quality 0..100 and valid area 0..100 (the share of textured pixels).
// 0; 0x80000002 for a missing argument; 0x80000003 for an image that is not
// 8-bit (nothing written) or smaller than 11 x 11 or larger than 256 x 256
// (quality and area 0); 0x80000004 when working memory runs out (nothing written).
uint32_t img_quality(const Mat* image, int32_t* quality, int32_t* area);

// Steps of the score: the banding factor k (Q16, 0 = none) of a banding sum,
// the block size of the orientation measure, and the 0..100 quality of a raw
// score q (scaled by the root of k when q is below 180).
int32_t bandingFactor(int32_t bandingSum);
void qualityBlockSize(int32_t w, int32_t h, int32_t* blockHeight, int32_t* blockWidth);
int32_t scaleQuality(int32_t q, int32_t k);

// Grey-level co-occurrence of masked pixel pairs 10 pixels apart in four
// directions: contrast term (Q12) and dark term (negative Q16). 0, or
// 0x80000004 when the 4-bit level image cannot be made (nothing written).
uint32_t getTextureStats(const Mat* image, const Mat* mask, int32_t* contrast, int32_t* dark);
// One direction (0: right, 1: down, 2: down-right, 3: up-right, 10 pixels) of a
// 4-bit level image; writes the energy, and the dark measure only when the
// (0, 0) cell dominates (callers pre-set it to 0).
void getCooccurrenceStats(const Mat* levels, int32_t direction, int32_t* energy, int32_t* dark, const Mat* mask);
// Size-normalised sum of the steps between successive row (column) means of
// the masked area, unmasked pixels counting as the masked mean. w, h <= 256.
int32_t getRowBanding(const uint8_t* pixels, int32_t w, int32_t h, const uint8_t* mask);
int32_t getColumnBanding(const uint8_t* pixels, int32_t w, int32_t h, const uint8_t* mask);
// Share (Q16) of the image covered by flat 11 x 11 windows; the mask is
// overwritten with 1 on them and 0 elsewhere.
void getFlatAreaRatio(const Mat* image, int32_t* ratio, Mat* mask);
// Mean concentration (Q16) of gradient orientations over the blocks darker than 240.
int32_t getOrientationCertainty(const Mat* image, int32_t blockHeight, int32_t blockWidth);
// The same with its outcome: 0, or 0x80000004 when working memory runs out.
uint32_t orientationCertaintyStatus(const Mat* image, int32_t blockHeight, int32_t blockWidth, int32_t* value);
