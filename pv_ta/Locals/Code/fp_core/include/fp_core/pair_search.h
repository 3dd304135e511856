// Descriptor pair search: pairs the points of two feature sets through their
// 192-bit descriptors (best-two Hamming search, ratio test, one pair per
// one-pixel location, the best 22 by distance), with the guided, exhaustive
// and banded variants. No allocation and no module state: every list lives in
// the caller's fixed-size records.
#pragma once

#include <cstdint>

#include "fp_core/matching.h"
#include "fp_core/recognition.h"  // DescriptorMatchParams
#include "fp_core/template_types.h"

inline constexpr int32_t FP_PAIR_LIST_SIZE = 22;          // forward pair lists
inline constexpr int32_t FP_REVERSE_PAIR_LIST_SIZE = 21;  // reverse pair lists
inline constexpr int32_t FP_BEST_TWO_ENTRIES = 210;       // most points a feature set holds
inline constexpr int32_t FP_DESCRIPTOR_BITS = 192;        // distance of "no partner yet"

// Pair lists: entry k pairs point a[k] of set A (the sub-template) with point
// b[k] of set B (the query); an unused entry is (-1, -1).
struct PairList22 {
    int32_t a[FP_PAIR_LIST_SIZE];
    int32_t b[FP_PAIR_LIST_SIZE];
};
struct PairList21 {
    int32_t a[FP_REVERSE_PAIR_LIST_SIZE];
    int32_t b[FP_REVERSE_PAIR_LIST_SIZE];
};

// Two (distance, partner) entries per point, nearest first; (192, -1) when
// empty. One row per point.
using BestTwoRow = int32_t[2];
// The best-two lists of one feature set: the primary list (rows 0..209), then
// the secondary (small-feature) list directly behind it (rows 210..419).
struct BestTwoLists {
    BestTwoRow distance[2 * FP_BEST_TWO_ENTRIES];
    BestTwoRow partner[2 * FP_BEST_TWO_ENTRIES];
};
// Sets every row of both lists to (192, -1).
void resetBestTwoLists(BestTwoLists* lists);

// Number of differing bits of two 24-byte descriptors (0..192).
int32_t descriptorDistance(const uint8_t* x, const uint8_t* y);

// Updates the best-two lists of both sets for every pair of A[aFirst, aEnd) x
// B[bFirst, bEnd): early exits after 64 and 128 bits, strictly-less updates
// (the earlier partner keeps its place on equal distance), and A's secondary
// list (aDist/aPartner + 210 rows) for pairs of small points when the
// small-feature limit is at least 1.
void searchBestTwo(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BestTwoRow* aDist, BestTwoRow* aPartner,
                   BestTwoRow* bDist, BestTwoRow* bPartner, const DescriptorMatchParams* params, int32_t aFirst,
                   int32_t aEnd, int32_t bFirst, int32_t bEnd);

// Builds a 22-entry pair list (A index, B index) from A's best-two lists: ratio
// test, one pair per one-pixel location of the B point, the 22 nearest kept.
// `scratch` holds 22 (distance, A index) entries. `capacity` (at most 22) is 21
// for the reverse lists; entries from `capacity` to 21 are left alone.
void selectCandidatePairs(const FeaturePoint* pointsB, const BestTwoRow* aDist, const BestTwoRow* aPartner,
                          int32_t aCount, const DescriptorMatchParams* params, KeyIndexPair* scratch, int32_t* outA,
                          int32_t* outB, int32_t capacity = FP_PAIR_LIST_SIZE);

// Unguided pairing of a sub-template (A) with the query set (B), each group
// with its own: forward[0] from A's primary list, forward[1] from its
// small-feature list (all (-1, -1) when the small-feature limit is not above
// 0); reverse (when given) from B's lists, 21 pairs written as (A, B).
void findCandidatePairs(const SubTemplate* setA, const SubTemplate* setB, PairList21* reverse, PairList22 forward[2],
                        const DescriptorMatchParams* params);

// One-sided best-two search of A's primary list restricted to the B points that
// `transform` (B onto A, Q8, translation in 1/256 pixel) puts within 25 pixels
// of the A point, both inside the frame's 5-pixel border.
void searchBestTwoGuided(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BestTwoRow* aDist,
                         BestTwoRow* aPartner, const DescriptorMatchParams* params, int32_t aFirst, int32_t aEnd,
                         int32_t bFirst, int32_t bEnd, int32_t height, int32_t width, const Transform* transform);
// Guided pairing under `transform` (query onto sub-template) into a 22-entry list.
void findGuidedPairs(const SubTemplate* setA, const SubTemplate* setB, PairList22* out, const Transform* transform,
                     const DescriptorMatchParams* params);

// Registration's pairing: full distances over all points (no groups, no early
// exits), A's lists only, ratio 40/36, into a 22-entry list.
void matchPointSetsExhaustive(const SubTemplate* setA, const SubTemplate* setB, PairList22* out);

// Banded pairing (provided; nothing in the system calls it). A point's band is
// the top three bits of its lead word.
// Three single-best lists per A point: a B point of band 0 updates list 0,
// band 1 lists 0 and 1, band 2 lists 1 and 2, band 3 list 2 (strictly less, full
// distances). aBand receives every A point's band.
struct BandedBestLists {
    int32_t distance[3][FP_BEST_TWO_ENTRIES];
    int32_t partner[3][FP_BEST_TWO_ENTRIES];
    int32_t band[FP_BEST_TWO_ENTRIES];
};
// Every distance 192, every partner -1, every band 0.
void resetBandedBestLists(BandedBestLists* lists);
void searchBestTwoBanded(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BandedBestLists* lists,
                         int32_t aFirst, int32_t aEnd, int32_t bFirst, int32_t bEnd);
// selectCandidatePairs over the A points of `indices` with one single-best list:
// no ratio test, duplicates are B points at exactly the same position.
void selectBandPairs(const FeaturePoint* pointsB, const int32_t* indices, int32_t indexCount, const int32_t* dist,
                     const int32_t* partner, KeyIndexPair* scratch, PairList22* out);
// Nine 22-entry lists: out[3 k + l] pairs the A points of index list k (band 0
// and 1; 1 and 2; 2 and 3) through distance list l.
void findBandedPairs(const SubTemplate* setA, const SubTemplate* setB, PairList22 out[9]);
