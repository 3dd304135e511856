// Template update after an accepted match: append, the three replacements,
// links through the stitch anchor and the order in which slots are tried.
#include "fp_core/template_update.h"

#include <algorithm>
#include <cstring>

#include "fp_core/affine.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/status.h"
#include "update/stitch_geometry.h"

using namespace fp_stitch;

namespace {

// Below this quality a query never replaces a slot.
constexpr int32_t kMinReplaceQuality = 16;
// A good slot (quality above 59) is replaced only by a query of more than 70 % of its quality.
constexpr int32_t kGoodSlotQuality = 59;
// An unstitched best slot is replaced only when the query covers more than 80 % of the image.
constexpr int64_t kMinCoverPercent = 80;

// The stitched slot (not the anchor) that covers least on its own: smallest
// unique coverage, then smallest valid area, then most overlaps; -1 none.
int32_t leastCoveringStitched(const FingerTemplate* t) {
    int32_t pick = -1;
    const int32_t n = slotCount(t);
    for (int32_t i = 0; i < n; ++i) {
        const SubTemplate* s = t->slots[i];
        if (s == nullptr || s->stitchedFlag == 0 || i == t->stitch.lastAddedIndex) continue;
        if (pick < 0) {
            pick = i;
            continue;
        }
        const SubTemplate* p = t->slots[pick];
        if (s->uniqueCoverage != p->uniqueCoverage) {
            if (s->uniqueCoverage < p->uniqueCoverage) pick = i;
        } else if (s->validArea != p->validArea) {
            if (s->validArea < p->validArea) pick = i;
        } else if (s->overlapCount > p->overlapCount) {
            pick = i;
        }
    }
    return pick;
}

// Step 3 of the update: the stitched slot the query would replace at queryToAnchor, or -1.
int32_t coverageTarget(const FingerTemplate* t, const SubTemplate* query, const Transform* queryToAnchor) {
    const int32_t c = leastCoveringStitched(t);
    if (c < 0) return -1;
    return coverageGain(t, query, queryToAnchor, c) >= t->slots[c]->uniqueCoverage ? c : -1;
}

// Appends the query as slot count. -1 always (nothing replaced).
int32_t appendSlot(FingerTemplate* t, const SubTemplate* query, const MatchOutcome* outcome, int32_t* updateKind) {
    const int32_t k = t->subTemplateCount;
    SubTemplate* s = t->slots[k];
    // The new row must fit the pair table.
    if (s == nullptr || t->pairTableFill < 0 || t->pairTableFill > FP_PAIR_TABLE_SIZE - k) return -1;
    StagedSlot staged;
    if (stageSlotCopy(query, t->emptySlotPointCapacity, &staged) != FP_OK) return -1;
    const SubTemplate* best = validSlot(t, outcome->bestSlot) ? t->slots[outcome->bestSlot] : nullptr;
    if (updateKind != nullptr) *updateKind = FP_UPDATE_APPEND;
    t->subTemplateCount = k + 1;
    s->pairRowStart = t->pairTableFill;
    commitSlotCopy(&staged, query, s);
    copyStrongestFeaturePoints(query, s, t->emptySlotPointCapacity);
    for (int32_t j = 0; j < k; ++j) t->pairs[s->pairRowStart + j] = FP_DEFAULT_PAIR;
    t->pairTableFill += k;
    t->trailingWords[2] += 1;
    t->orderList[k] = k;
    s->quality = query->quality;
    s->validArea = query->validArea;
    s->uniqueCoverage = 0;
    s->replacementCount = 0;
    s->ageRank = k;
    s->activeMark = 1;
    s->stitchedFlag = best != nullptr ? best->stitchedFlag : 0;
    s->matchCount = best != nullptr ? best->matchCount : 0;
    if (s->stitchedFlag != 0) linkSubTemplate(t, k, &outcome->anchorTransform);
    if (t->subTemplateCount == t->subTemplateCapacity) rebuildStitch(t);
    return -1;
}

// Replaces `target`, writing the update kind once it is done; -1 when memory ran out.
int32_t replaceWith(FingerTemplate* t, const SubTemplate* query, int32_t target, int32_t kind, int32_t* updateKind,
                    const MatchOutcome* outcome, bool link) {
    const int32_t matches = validSlot(t, outcome->bestSlot) ? t->slots[outcome->bestSlot]->matchCount
                                                             : t->slots[target]->matchCount;
    if (replaceSubTemplate(query, t, target) != FP_OK) return -1;
    if (updateKind != nullptr) *updateKind = kind;
    if (link) {
        t->slots[target]->matchCount = matches;
        linkSubTemplate(t, target, &outcome->anchorTransform);
    }
    return target;
}

}  // namespace

int32_t updateTemplateAfterMatch(FingerTemplate* t, const SubTemplate* query, const MatchOutcome* outcome,
                                 int32_t* updateKind, int32_t levelC) {
    if (t == nullptr || query == nullptr || outcome == nullptr) return -1;
    const int32_t count = slotCount(t);
    const int32_t capacity = std::min(t->subTemplateCapacity, FP_MAX_SUBTEMPLATES);
    if (count != t->subTemplateCount) return -1;  // a count past the slots
    // 1. Room left: append.
    if (count < capacity) return appendSlot(t, query, outcome, updateKind);
    // 2. Full: only a good enough query replaces a slot.
    const int32_t B = validSlot(t, outcome->bestSlot) ? outcome->bestSlot : -1;
    if (levelC == 0 || query->quality < kMinReplaceQuality) return -1;
    if (B >= 0 && t->slots[B]->quality > kGoodSlotQuality && query->quality * 10 <= t->slots[B]->quality * 7) {
        return -1;
    }
    // 3. Matched through the stitch: replace what adds least coverage.
    if (outcome->stitchedMatch != 0) {
        if (B >= 0 && t->slots[B]->uniqueCoverage == 0) {
            return replaceWith(t, query, B, FP_UPDATE_COVERAGE_REPLACE, updateKind, outcome, true);
        }
        const int32_t c = coverageTarget(t, query, &outcome->anchorTransform);
        if (c >= 0) return replaceWith(t, query, c, FP_UPDATE_COVERAGE_REPLACE, updateKind, outcome, true);
    }
    // 4. The best slot, when the query covers enough of the image under its transform.
    if (B < 0) return -1;
    const int64_t covered = mappedArea(query->width, query->height, t->width, t->height, &outcome->bestTransform,
                                       nullptr);
    if (covered < 0 || covered * 100 <= int64_t{t->width} * t->height * kMinCoverPercent) return -1;
    if (outcome->stitchedMatch != 0) {
        return replaceWith(t, query, B, FP_UPDATE_STITCHED_REPLACE, updateKind, outcome, true);
    }
    // 6. Unstitched: only a query with at least the slot's valid area.
    if (query->validArea < t->slots[B]->validArea) return -1;
    return replaceWith(t, query, B, FP_UPDATE_UNSTITCHED_REPLACE, updateKind, outcome, false);
}

uint32_t replaceSubTemplate(const SubTemplate* query, FingerTemplate* t, int32_t s) {
    if (query == nullptr || !validSlot(t, s)) return FP_ERR_MISSING_ARGUMENT;
    StagedSlot staged;
    if (stageSlotCopy(query, t->emptySlotPointCapacity, &staged) != FP_OK) return FP_ERR_NO_MEMORY;
    SubTemplate* slot = t->slots[s];
    commitSlotCopy(&staged, query, slot);
    copyStrongestFeaturePoints(query, slot, t->emptySlotPointCapacity);
    t->trailingWords[1] += 1;
    slot->replacementCount += 1;
    if (slot->activeMark != 0) slot->activeMark = 2;
    const int32_t n = slotCount(t);
    for (int32_t i = 0; i < n; ++i) {
        if (t->slots[i] != nullptr && t->slots[i]->ageRank > slot->ageRank) t->slots[i]->ageRank -= 1;
    }
    slot->ageRank = t->subTemplateCapacity - 1;
    if (s != t->stitch.lastAddedIndex) resetSlotRecords(t, s);
    slot->quality = query->quality;
    slot->validArea = query->validArea;
    return FP_OK;
}

void linkSubTemplate(FingerTemplate* t, int32_t s, const Transform* slotToAnchorMap) {
    if (slotToAnchorMap == nullptr || !validSlot(t, s)) return;
    const int32_t a = t->stitch.lastAddedIndex;
    if (!validSlot(t, a)) return;
    const Transform& M = *slotToAnchorMap;
    const int32_t n = slotCount(t);
    if (s == a) {
        // The anchor's content changed: M maps the new content onto the old anchor frame.
        const Transform Minv = inverse(M);
        for (int32_t j = 0; j < n; ++j) {
            PairTransform* r = j < s ? pairRecord(t, j, s) : (j > s ? pairRecord(t, s, j) : nullptr);
            if (r == nullptr || r->relation < 0) continue;
            Transform out{};
            if (j < s) {
                composeTransform(&r->transform, &M, &out);
            } else {
                composeTransform(&Minv, &r->transform, &out);
            }
            r->transform = out;
        }
        return;
    }
    resetSlotRecords(t, s);
    PairTransform* r = a < s ? pairRecord(t, a, s) : pairRecord(t, s, a);
    if (r != nullptr) *r = PairTransform{0, a < s ? M : inverse(M)};
}

void linkMatchedSubTemplates(FingerTemplate* t, const MatchOutcome* outcome) {
    if (t == nullptr || outcome == nullptr) return;
    const int32_t kept = std::clamp(outcome->keptCount, 0, FP_MAX_SUBTEMPLATES);
    for (int32_t e = 0; e < kept; ++e) {
        const int32_t s = outcome->kept[e].slot;
        if (!validSlot(t, s)) continue;
        const Transform Xinv = inverse(outcome->kept[e].queryToSlot);
        Transform Ms{};
        composeTransform(&outcome->anchorTransform, &Xinv, &Ms);
        t->slots[s]->stitchedFlag = 1;
        linkSubTemplate(t, s, &Ms);
    }
}

void sortSubTemplateOrder(FingerTemplate* t) {
    const int32_t n = slotCount(t);
    if (n < 2) return;
    // Earlier in the order: stitched, then fewer matches, then older. Entries
    // that name no slot go last.
    auto before = [t](int32_t x, int32_t y) {
        const bool vx = validSlot(t, x), vy = validSlot(t, y);
        if (vx != vy) return vx;
        if (!vx) return false;
        const SubTemplate* a = t->slots[x];
        const SubTemplate* b = t->slots[y];
        if (a->stitchedFlag != b->stitchedFlag) return a->stitchedFlag > b->stitchedFlag;
        if (a->matchCount != b->matchCount) return a->matchCount < b->matchCount;
        return a->ageRank < b->ageRank;
    };
    for (int32_t p = 0; p + 1 < n; ++p) {
        int32_t pick = p;
        for (int32_t q = p + 1; q < n; ++q) {
            if (before(t->orderList[q], t->orderList[pick])) pick = q;
        }
        std::swap(t->orderList[p], t->orderList[pick]);
    }
}

int32_t pickReplacementSlot(const SubTemplate* query, const FingerTemplate* t, int32_t slot,
                            const Transform* queryToAnchor) {
    if (query == nullptr || t == nullptr || queryToAnchor == nullptr) return -1;
    if (validSlot(t, slot) && t->slots[slot]->uniqueCoverage == 0) return slot;
    return coverageTarget(t, query, queryToAnchor);
}
