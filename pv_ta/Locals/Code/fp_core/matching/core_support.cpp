// Steps shared by the two matching cores.
#include "core_support.h"

#include <algorithm>

#include "fp_core/affine.h"
#include "fp_core/geometric_verification.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"

namespace fp_matching {

// The index is checked against the count and the array size, so a count above FP_MAX_SUBTEMPLATES
// cannot lead past the slots. A non-null result has points that may be read.
SubTemplate* slotAt(FingerTemplate* t, int32_t s) {
    if (s < 0 || s >= std::min(t->subTemplateCount, FP_MAX_SUBTEMPLATES)) return nullptr;
    SubTemplate* slot = t->slots[s];
    return (slot != nullptr && slot->pointCount > 0 && slot->points != nullptr) ? slot : nullptr;
}

// Both the position and the index stored there are checked. slotIndex stays -1 unless a
// sub-template is returned, so the two agree.
SubTemplate* orderedSlot(FingerTemplate* t, int32_t pos, int32_t* slotIndex) {
    *slotIndex = -1;
    if (pos < 0 || pos >= FP_MAX_SUBTEMPLATES) return nullptr;
    SubTemplate* slot = slotAt(t, t->orderList[pos]);
    if (slot != nullptr) *slotIndex = t->orderList[pos];
    return slot;
}

// The result is cleared before the test for points, but the update outputs only after it: for a
// query without points they keep the caller's values.
uint32_t startMatch(int32_t* result, const SubTemplate* query, const FingerTemplate* tmpl, const MatchParams* params,
                    int32_t* updateKind, int32_t* updateIndex) {
    if (result == nullptr || query == nullptr || tmpl == nullptr || params == nullptr || updateKind == nullptr ||
        updateIndex == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    *result = 0;
    if (query->pointCount <= 0 || query->points == nullptr) return FP_ERR_NO_FEATURE_POINTS;
    *updateKind = 0;
    *updateIndex = -1;
    return FP_OK;
}

// Linking comes before the update because kept entries name slots by index, and the update may put
// the query into one of those slots.
bool applyOutcome(FingerTemplate* tmpl, const SubTemplate* query, const MatchOutcome* outcome, int32_t levelC,
                  int32_t* updateKind, int32_t* updateIndex) {
    // Kept slots are placed through the outcome's anchor transform, which comes from a stitched
    // acceptance; without one there is nothing to link them to.
    if (outcome->keptCount > 0 && outcome->stitchedMatch != 0) {
        linkMatchedSubTemplates(tmpl, outcome);
        if (templateFull(tmpl)) updateStitchPainting(tmpl);
    }
    if (outcome->updateAllowed == 0) return false;
    *updateIndex = updateTemplateAfterMatch(tmpl, query, outcome, updateKind, levelC);
    return true;
}

bool templateFull(const FingerTemplate* t) { return t->subTemplateCount >= t->subTemplateCapacity; }

// Packs the usable pairs together, so an index in g is not an index in the list: a = {3, -1, 5}
// with b = {7, 2, 9} gives (3, 7) and (5, 9). Negative and out-of-range entries are skipped.
void collectPairs(const SubTemplate* slot, const SubTemplate* query, const int32_t* a, const int32_t* b, int32_t n,
                  PairGeometry* g) {
    g->count = 0;
    for (int32_t k = 0; k < n && g->count < kMaxPairs; ++k) {
        if (a[k] < 0 || b[k] < 0 || a[k] >= slot->pointCount || b[k] >= query->pointCount) continue;
        const FeaturePoint& ps = slot->points[a[k]];
        const FeaturePoint& pq = query->points[b[k]];
        const int32_t i = g->count++;
        g->sub[i] = a[k];
        g->query[i] = b[k];
        g->subPos[i] = {ps.x, ps.y};
        g->queryPos[i] = {pq.x, pq.y};
        g->subDir[i] = ps.direction;
        g->queryDir[i] = pq.direction;
    }
}

int32_t consistentPairs(const SubTemplate* slot, const SubTemplate* query, const PairGeometry* g, int32_t minInliers,
                        int32_t listSize, Transform* X, int32_t* subOut, int32_t* queryOut) {
    uint8_t flags[kMaxPairs] = {};
    int32_t meanError = 0;
    // Query positions go in as the source and slot positions as the target, so X maps the query
    // onto the slot.
    estimateTransformConsensus(g->queryPos, g->subPos, g->queryDir, g->subDir, g->count, X, flags, &meanError,
                               minInliers);
    int32_t sub[kMaxPairs], qry[kMaxPairs];
    // Unused entries must read -1, because the final count recognises a pair by its signs.
    std::fill(sub, sub + kMaxPairs, -1);
    std::fill(qry, qry + kMaxPairs, -1);
    int32_t kept = 0;
    for (int32_t k = 0; k < g->count && kept < listSize; ++k) {
        if (flags[k] == 0) continue;
        sub[kept] = g->sub[k];
        qry[kept] = g->query[k];
        ++kept;
    }
    // A 21-entry list is filtered in arrays of exactly that length; the 22nd entry of the local
    // lists stays -1.
    if (listSize == 21) {
        int32_t sub21[21], qry21[21];
        std::copy(sub, sub + 21, sub21);
        std::copy(qry, qry + 21, qry21);
        filterPairsByDirection(slot, query, sub21, qry21);
        std::copy(sub21, sub21 + 21, sub);
        std::copy(qry21, qry21 + 21, qry);
    } else {
        filterPairsByDirection(slot, query, sub, qry);
    }
    int32_t left = 0;
    for (int32_t k = 0; k < listSize; ++k) {
        subOut[k] = sub[k];
        queryOut[k] = qry[k];
        // A pair counts only while both of its sides survive the filter.
        left += sub[k] >= 0 && qry[k] >= 0;
    }
    return left;
}

// The -1 for too few valid pairs is returned before X and queryOut are written, and differs from
// 0, which means the pairs were tried and none agreed.
int32_t consistentPairsOfList(const SubTemplate* slot, const SubTemplate* query, const int32_t* a, const int32_t* b,
                              int32_t listSize, int32_t minValid, int32_t minInliers, Transform* X, int32_t* queryOut) {
    PairGeometry g;
    collectPairs(slot, query, a, b, listSize, &g);
    if (g.count < minValid) return -1;
    *X = FP_IDENTITY_TRANSFORM;
    int32_t sub[kMaxPairs];
    return consistentPairs(slot, query, &g, minInliers, listSize, X, sub, queryOut);
}

Scored scoreSlot(const FingerTemplate* t, const SubTemplate* query, const SubTemplate* slot, const Transform* X,
                 int32_t n) {
    const VerifyParams params{t->halfResolution, 0, 1};
    Scored s{};
    s.score = verifyAlignment(query, slot, X, &params, nullptr, nullptr, &s.peak, &s.overlap, &s.last, n);
    return s;
}

// Matrix entries are in 1/256, so 128 is added before the shift to round, and the translation
// follows in position units. With a = 300, b = 0, tx = 0 and x = 1000: (300000 + 128) >> 8 = 1172.
// The 64-bit products avoid overflow.
PointI32 mapPosition(const Transform* X, int32_t x, int32_t y) {
    const int64_t px = x, py = y;
    return {static_cast<int32_t>(((X->a * px + X->b * py + 128) >> 8) + X->tx),
            static_cast<int32_t>(((X->c * px + X->d * py + 128) >> 8) + X->ty)};
}

// The first transform kept for a slot wins; a repeated slot, or one that finds the list full, is
// dropped silently.
void keepSlot(MatchOutcome* o, int32_t s, const Transform* X) {
    for (int32_t k = 0; k < o->keptCount; ++k) {
        if (o->kept[k].slot == s) return;
    }
    if (o->keptCount >= FP_MAX_SUBTEMPLATES) return;
    o->kept[o->keptCount++] = {s, *X};
}

// The flag is raised before the early returns, so it does not prove that an anchor transform was
// recorded. Equal pair counts keep the earlier transform.
void noteStitchedAcceptance(const FingerTemplate* t, MatchOutcome* o, int32_t s, int32_t n, const Transform* X) {
    o->stitchedMatch = 1;
    if (n <= o->bestStitchedPairCount) return;
    const int32_t anchor = t->stitch.lastAddedIndex;
    const int32_t count = std::min(t->subTemplateCount, FP_MAX_SUBTEMPLATES);
    if (anchor < 0 || anchor >= count) return;
    // The pair record (i, k), i < k, maps positions of k onto i.
    auto record = [&](int32_t i, int32_t k) -> const PairTransform* {
        const SubTemplate* later = t->slots[k];
        if (later == nullptr) return nullptr;
        // A pair's record sits in the row of its later slot, at the earlier slot's index: row
        // start 3 and i = 1 give entry 4.
        const int32_t at = later->pairRowStart + i;
        return (at >= 0 && at < FP_PAIR_TABLE_SIZE) ? &t->pairs[at] : nullptr;
    };
    Transform toAnchor = *X;
    if (s > anchor) {
        // X maps query to s and the record maps s to the anchor, so composing them yields query to
        // anchor.
        const PairTransform* r = record(anchor, s);
        if (r == nullptr) return;
        composeTransform(&r->transform, X, &toAnchor);
    } else if (s < anchor) {
        // Here the anchor is the later slot and the record maps anchor to s, so it is inverted
        // first. When s is the anchor itself, X is already the answer.
        const PairTransform* r = record(s, anchor);
        if (r == nullptr) return;
        Transform inverse{};
        invertTransform(&r->transform, &inverse);
        composeTransform(&inverse, X, &toAnchor);
    }
    // Count and transform are stored together, only once the path to the anchor is known, so a
    // missing record leaves the earlier best intact.
    o->bestStitchedPairCount = n;
    o->anchorTransform = toAnchor;
}

// Only a strictly larger count replaces the best, so on a tie the slot tried first stays.
void noteBestAcceptance(MatchOutcome* o, int32_t s, int32_t n, const Transform* X) {
    if (n <= o->bestPairCount) return;
    o->bestPairCount = n;
    o->bestTransform = *X;
    o->bestSlot = s;
}

}  // namespace fp_matching
