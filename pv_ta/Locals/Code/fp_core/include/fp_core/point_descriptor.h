// Orientation and descriptor of a feature point: a 36-bin gradient
// orientation histogram, the orientations taken from its peaks, a 4 x 4 x 8
// gradient descriptor and its bit code.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"
#include "fp_core/matching.h"
#include "fp_core/template_types.h"

inline constexpr int32_t DESCRIPTOR_VALUES = 128;
inline constexpr int32_t ORIENTATION_BINS = 36;

// A detected extremum, as feature extraction hands it over (24 bytes).
struct FeatureCandidate {
    int32_t x;         // whole pixels
    int32_t y;
    int32_t scale;     // scale index
    int32_t response;  // signed detector response
    uint16_t xQ8;      // position in 1/256 pixel
    uint16_t yQ8;
    int32_t sigma;     // Q16
};
static_assert(sizeof(FeatureCandidate) == 24);

// Ordering key of a found point: minus its absolute response, then its index.
using FeatureRank = KeyIndexPair;

struct FeaturePosition {
    int32_t x;
    int32_t y;
    int32_t sigma;
    uint32_t histogramMax;
    uint32_t peak;
    uint16_t secondaryPeak;  // kinds 9 and 10: 1 when the peak is not the histogram maximum
    uint16_t reserved;
};
static_assert(sizeof(FeaturePosition) == 24);

// Q9 Gaussian weights 512 e^-x (x = u / 65536) of the histogram and the descriptor.
uint32_t histogramWeightQ9(uint32_t u);
uint32_t descriptorWeightQ9(uint32_t u);

// Smoothed histogram of gradient directions around (x, y) weighted by
// magnitude and a Gaussian of 1.5 sigma; returns its largest bin. The
// gradient image is a 32-bit magnitude matrix; angles are Q12 radians.
uint32_t orientationHistogram(int32_t x, int32_t y, int32_t sigma, const int16_t* angles, const Mat* gradient,
                              uint32_t* histogram);
// Appends one record set per accepted histogram peak from index *count on,
// up to maxCount. `map` points at the candidate's pixel of a byte map whose
// row stride is the gradient image's width.
void assignOrientations(const uint8_t* map, const FeatureCandidate* candidate, FeaturePoint* points,
                        FeatureRank* ranks, FeaturePosition* positions, int32_t* count, const Mat* gradient,
                        const Mat* angles, int32_t maxCount, int32_t kind);
// 128 values: 4 x 4 cells x 8 orientation bins around the oriented point.
void computeDescriptor(int32_t x, int32_t y, int32_t sigma, int32_t orientation, const int16_t* const* angleRef,
                       const Mat* gradient, uint32_t* descriptor);
// Clipped square-rooted descriptor to the bit code in words 3-8 of `code`:
// Hadamard bits for kinds 9 and 10 (params word 7), projection bits otherwise
// (0 when no patterns are given), then the median bits.
void descriptorToCode(uint32_t* code, const int16_t* patterns, const uint32_t* descriptor, const int32_t* params);

const char* getPreprocessVersion();
