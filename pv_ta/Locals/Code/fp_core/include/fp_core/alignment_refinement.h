// Refinement of a candidate alignment from minutia pairs: the probe's minutiae
// looked up in index maps of the enrolled set, a least-squares similarity
// fitted to the pairs, and the refined alignment checked on the ridge maps.
#pragma once

#include <cstdint>

#include "fp_core/affine.h"
#include "fp_core/mat.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/template_types.h"

inline constexpr int32_t REFINE_MAX_PAIRS = 210;

// A minutia of B and its partner in A (indices into the two lists).
struct MinutiaPair {
    int32_t b;
    int32_t a;
};

// The matcher's state for the candidates against one enrolled set A.
struct RefineState {
    const SubTemplate* a;
    Transform alignment;  // the current candidate, A into B
    VerifyParams params;
    int32_t matcherCount;
    int32_t radius;       // neighbourhood of a minutia in the index maps
    Mat* indexFirst;      // made by the first call; the matcher frees them
    Mat* indexSecond;
};

// The best checked alignment so far (score 128: none yet).
struct RefineBest {
    int32_t score;
    int32_t reserved[2];
    int32_t agreement;
    int32_t overlap;
};

// B's minutiae (count of them) through the inverse of the map into A's frame;
// each that lands on an index-map entry >= 0 adds a pair (at most capacity in
// the list, which already holds *found pairs).
void lookupMinutiaPairs(const FeaturePoint* list, const Transform* map, int32_t count, const Mat* index,
                        MinutiaPair* pairs, int32_t capacity, int32_t* inside, int32_t* found);
// out = the least-squares similarity of A's minutiae onto their B partners, or
// the current map with two pairs or fewer or a degenerate set.
void fitSimilarityQ8(const SubTemplate* b, const FeaturePoint* listA, int32_t firstA, const Transform* map,
                     Transform* out, const Mat* indexFirst, const Mat* indexSecond);
// Refines the state's alignment against B, checks it, and keeps it in best/out
// when it is the best so far. Without memory for the index maps nothing changes.
void refineAndVerify(const SubTemplate* b, RefineState* state, Transform* out, RefineBest* best);
