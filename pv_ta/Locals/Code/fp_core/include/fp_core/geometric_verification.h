// Geometric verification of descriptor pairs: the three-pair consensus that
// estimates a Q8 affine transform (query onto sub-template) and marks the pairs
// it explains, the direction filter, their combination that counts consistent
// pairs, the transform plausibility test and the ascending word sort. No
// allocation and no module state; squared distances, products and inlier sums
// are 64-bit (positions are in 1/256 pixel).
#pragma once

#include <cstdint>

#include "fp_core/affine.h"
#include "fp_core/mat.h"
#include "fp_core/pair_search.h"
#include "fp_core/template_types.h"

inline constexpr int32_t FP_CONSENSUS_MAX_PAIRS = 22;
inline constexpr int32_t FP_NO_INLIER_MEAN_ERROR = 1638400;  // mean error when no triple qualified
inline constexpr int32_t FP_SCALE_UPPER = 401;
inline constexpr int32_t FP_SCALE_LOWER = 163;

// 1 when both eigenvalues of (M/256)^T (M/256), M the linear part of T, lie
// strictly between lower/256 and upper/256; else 0.
int32_t isTransformScaleInRange(const Transform* transform, int32_t upper, int32_t lower);

// The consensus's shape test: |a - d| <= 49, |b + c| <= 49 and every linear
// coefficient within [-299, 299]. 1 or 0.
int32_t isTransformShapePlausible(const Transform* transform);

// Consensus over every triple of the n (at most 22) pairs: distance-ratio and
// direction tests, three-point transform, shape test, inliers within 2.5
// pixels. The best triple (most inliers, then the smaller mean squared error,
// the earlier on ties; at least `minInliers`; scale 401/163) gives the
// transform (zeros when none), its inlier flags (flags left as given until a
// first best) and its mean error (1638400 when none). Flag arrays hold 22 entries.
void estimateTransformConsensus(const PointI32* queryPos, const PointI32* subPos, const int32_t* queryDir,
                                const int32_t* subDir, int32_t n, Transform* transformOut, uint8_t* flagsOut,
                                int32_t* meanErrorOut, int32_t minInliers);
// Registration's consensus (A plays the query's role): no ratio, direction or
// shape tests, unrounded mapping, no minimum count. Flags of the best triple
// (all 0 when none), its transform (zeros when none) and mean error.
void estimateTransformTriplets(const PointI32* posA, const PointI32* posB, int32_t n, Transform* transformOut,
                               uint8_t* flagsOut, int32_t* meanErrorOut);

// Removes, one per round, the direction difference farthest from the mean of
// the others while it lies more than 1024 (and at most 24711) from it; both
// indices of every removed pair become -1. n at most 22.
void rejectDirectionOutliers(int32_t* subIndices, int32_t* queryIndices, const int32_t* directions, int32_t n);
// Direction filter over a pair list (sub-template index, query index): the
// wrapped differences of the valid pairs go to rejectDirectionOutliers.
void filterPairsByDirection(const SubTemplate* sub, const SubTemplate* query, int32_t (&subIndices)[21],
                            int32_t (&queryIndices)[21]);
void filterPairsByDirection(const SubTemplate* sub, const SubTemplate* query, int32_t (&subIndices)[22],
                            int32_t (&queryIndices)[22]);

// Consensus (minimum 2 inliers) and direction filter over the valid pairs of
// the list against sub-template `slot`: the number of consistent pairs (0 with
// fewer than 3 valid pairs, transformOut then untouched). The other pairs of
// the list become (-1, -1) in place; transformOut receives the consensus
// transform (zeros when no triple qualified).
int32_t countConsistentPairs(const FingerTemplate* tmpl, const SubTemplate* query, int32_t slot, PairList22* pairs,
                             Transform* transformOut);

// Ascending sort of unsigned 32-bit words.
void sortWords(uint32_t* words, int32_t n);

// Provided; nothing in the system calls them.
// Pairs whose B point, mapped with T, lies within 2.5 pixels of its A point
// count; each clears the flags of the other flagged pairs whose B point lies
// within 8 pixels of its own. *countOut = min(inliers + remaining flags, 22).
void countTransformInliers(const SubTemplate* setA, const SubTemplate* setB, int32_t n, const PairList22* pairs,
                           const Transform* transform, uint8_t* flags, int32_t* countOut);
// Set bits of the matrix data; 0 when there are 19 or fewer.
int32_t countMaskBits(const Mat* mask);
