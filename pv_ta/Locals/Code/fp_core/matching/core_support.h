// Steps shared by the two matching cores: walking the order list, gathering
// the geometry of a pair list, the consensus-and-direction count of
// consistent pairs, scoring an alignment, and the outcome bookkeeping.
#pragma once

#include <cstdint>

#include "fp_core/affine.h"
#include "fp_core/match_outcome.h"
#include "fp_core/recognition.h"
#include "fp_core/template_types.h"

namespace fp_matching {

inline constexpr int32_t kMaxPairs = 22;

// The sub-template at order position pos and its slot index; none for an
// empty or out-of-range entry.
SubTemplate* orderedSlot(FingerTemplate* t, int32_t pos, int32_t* slotIndex);
// The sub-template of slot s, none when s is not a usable slot.
SubTemplate* slotAt(FingerTemplate* t, int32_t s);
bool templateFull(const FingerTemplate* t);

// The valid pairs (both indices set) of a pair list of n entries, with their positions and directions.
struct PairGeometry {
    int32_t count = 0;
    int32_t sub[kMaxPairs];
    int32_t query[kMaxPairs];
    PointI32 subPos[kMaxPairs];
    PointI32 queryPos[kMaxPairs];
    int32_t subDir[kMaxPairs];
    int32_t queryDir[kMaxPairs];
};
void collectPairs(const SubTemplate* slot, const SubTemplate* query, const int32_t* a, const int32_t* b, int32_t n,
                  PairGeometry* g);

// Consensus of the gathered pairs (at least minInliers), the pairs it does not
// explain dropped, then the direction filter over a list of `listSize` (21 or
// 22) entries. Returns the pairs left; X receives the consensus transform and
// subOut/queryOut the surviving pairs (-1 elsewhere, listSize entries).
int32_t consistentPairs(const SubTemplate* slot, const SubTemplate* query, const PairGeometry* g, int32_t minInliers,
                        int32_t listSize, Transform* X, int32_t* subOut, int32_t* queryOut);

// Score, peak and the two further measures of the query aligned onto a slot
// by X with n pairs.
struct Scored {
    int32_t score = 0;
    int32_t peak = 0;
    int32_t overlap = 0;
    int32_t last = 0;
};
Scored scoreSlot(const FingerTemplate* t, const SubTemplate* query, const SubTemplate* slot, const Transform* X,
                 int32_t n);

// Query position (1/256 pixel) through X, rounded as the consensus maps it.
PointI32 mapPosition(const Transform* X, int32_t x, int32_t y);

// Keeps (s, X) in the outcome's list (at most one entry per slot).
void keepSlot(MatchOutcome* o, int32_t s, const Transform* X);
// Records an accepted stitched slot: the stitched-match flag, and the anchor
// transform (query -> anchor) when it has more pairs than the best so far.
void noteStitchedAcceptance(const FingerTemplate* t, MatchOutcome* o, int32_t s, int32_t n, const Transform* X);
// Records the accepted slot with the most pairs.
void noteBestAcceptance(MatchOutcome* o, int32_t s, int32_t n, const Transform* X);

}  // namespace fp_matching
