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

// Checks the arguments of a core and clears its outputs: 0 to go on;
// 0x80000002 for a missing argument; 0x80000006 (result 0) for a query
// without points.
uint32_t startMatch(int32_t* result, const SubTemplate* query, const FingerTemplate* tmpl, const MatchParams* params,
                    int32_t* updateKind, int32_t* updateIndex);
// After the first pass: the kept slots stitched when a stitched slot matched
// (the stitch repainted when the template is full), then the template update
// when a judgement allowed it. True when the update ran.
bool applyOutcome(FingerTemplate* tmpl, const SubTemplate* query, const MatchOutcome* outcome, int32_t levelC,
                  int32_t* updateKind, int32_t* updateIndex);

// The sub-template at order position pos and its slot index; none for an
// out-of-range entry or a slot without points.
SubTemplate* orderedSlot(FingerTemplate* t, int32_t pos, int32_t* slotIndex);
// The sub-template of slot s, none when s is out of range or has no points.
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

// The valid pairs of a list of listSize (21 or 22) entries through
// consistentPairs (X from the identity): -1 when fewer than minValid are valid,
// else the consistent count; queryOut (listSize entries) keeps their query points.
int32_t consistentPairsOfList(const SubTemplate* slot, const SubTemplate* query, const int32_t* a, const int32_t* b,
                              int32_t listSize, int32_t minValid, int32_t minInliers, Transform* X, int32_t* queryOut);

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
