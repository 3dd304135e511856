// Feature extraction: one preprocessed 8-bit image to a feature set (ridge
// pictures, block map and feature points with orientations and codes) from a
// fixed-point difference-of-Gaussians scale space.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"
#include "fp_core/template_types.h"

inline constexpr uint32_t FEATURE_MAX_PIXELS = 19600;   // the visited map
inline constexpr int32_t FEATURE_MAX_CANDIDATES = 600;  // the working records

// Feature parameters, eight words built by extractFeatures.
enum FeatureParam : int32_t {
    FP_PARAM_LIMIT = 0,         // feature point limit N
    FP_PARAM_EDGE_RATIO = 1,    // r of the edge test
    FP_PARAM_MEDIAN_COUNT = 2,  // median sample count of the code
    FP_PARAM_MEDIAN_STRIDE = 3,
    FP_PARAM_CANDIDATE_CAP = 4,
    FP_PARAM_RETRY = 5,         // a second pass with kernel base 100 when few points were found
    FP_PARAM_MEDIAN_MODE = 6,
    FP_PARAM_KIND = 7,
};

// Extracts a feature set of the image into *out (made when empty, refilled
// otherwise). 0; 0x80000002 for a missing argument; 0x80000003 for chip kinds
// 1, 4, 5 and 8, an image that is not 8-bit or one above 19600 pixels (nothing
// touched); 0x80000004 when memory runs out (a set made here is freed and the
// slot left empty, a refilled set keeps count 0).
uint32_t getFeature(SubTemplate** out, const Mat* image, int32_t quality, int32_t area, int32_t mode,
                    const FingerTemplate* t);
uint32_t extractFeatures(SubTemplate** out, const Mat* image, int32_t quality, int32_t area, int32_t mode,
                         const FingerTemplate* t);
// Scale space, extrema, refinement, selection and codes into out (at most
// params[0] records) and *count. 0, or 0x80000004 (count 0).
uint32_t detectFeaturePoints(const Mat* gradientSource, const Mat* smoothed, FeaturePoint* out, int32_t* count,
                             const int32_t* params);
// Type-0 points first; the set's split index counts them.
void partitionFeaturePoints(SubTemplate* set);
// At most n of A's points, the strongest, into B (whose array is made when it
// has none). 0, 0x80000002, or 0x80000004.
uint32_t copyStrongestFeaturePoints(const SubTemplate* a, SubTemplate* b, int32_t n);
// The 128 x 128 Walsh-Hadamard pattern table in Sylvester order.
void buildSylvesterPatterns(int16_t* table);
