// The matching core of chip kinds 9 and 10: a first pass over the order list
// with unguided pairing, consensus and the pair extension through the reverse
// list, a second pass over the promising slots through their reverse lists,
// and the template update after an acceptance.
#include <algorithm>

#include "core_support.h"
#include "fp_core/match_decisions.h"
#include "fp_core/pair_search.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"

using namespace fp_matching;

namespace {

// Matches a query against the template's slots in up to two passes. The first walks the order
// list, pairs points, checks their consistency, scores each slot with enough pairs and has
// judgeMatchK decide; acceptances are gathered in one outcome, which is applied after the loop. If
// nothing is accepted but some score passed the threshold, the second pass retries the candidate
// slots with the reverse pairs saved by the first. The result word holds either the accepting pass
// or a rejection code.
constexpr int64_t kExtensionRadius2 = 409599;  // 2.5 pixels, squared, in 1/256 pixel
constexpr int64_t kShadowRadius2 = 4194304;    // 8 pixels

int64_t dist2(PointI32 p, int32_t x, int32_t y) {
    const int64_t dx = p.x - x, dy = p.y - y;
    return dx * dx + dy * dy;
}

// m of a slot with n >= 7 consistent pairs: reverse pairs that the consensus
// explains, plus the consistent forward pairs none of them lies near.
int32_t extendedPairCount(const SubTemplate* slot, const SubTemplate* query, const PairList21& reverse,
                          const Transform* X, const int32_t* fwdQuery, int32_t listSize) {
    bool flagged[kMaxPairs] = {};
    for (int32_t k = 0; k < listSize; ++k) flagged[k] = fwdQuery[k] >= 0;
    int32_t count = 0;
    for (int32_t r = 0; r < FP_REVERSE_PAIR_LIST_SIZE; ++r) {
        const int32_t a = reverse.a[r], b = reverse.b[r];
        if (a < 0 || b < 0 || a >= slot->pointCount || b >= query->pointCount) continue;
        const FeaturePoint& qb = query->points[b];
        const PointI32 mapped = mapPosition(X, qb.x, qb.y);
        if (dist2(mapped, slot->points[a].x, slot->points[a].y) > kExtensionRadius2) continue;
        ++count;
        for (int32_t k = 0; k < listSize; ++k) {
            if (!flagged[k]) continue;
            const FeaturePoint& qf = query->points[fwdQuery[k]];
            // Both points are unmapped query positions, so the 8 pixels are measured in the query
            // image, the limit included.
            if (dist2({qb.x, qb.y}, qf.x, qf.y) <= kShadowRadius2) flagged[k] = false;
        }
    }
    const int32_t remaining = static_cast<int32_t>(std::count(flagged, flagged + listSize, true));
    return std::min(count + remaining, kMaxPairs);
}

}  // namespace

uint32_t FingerFeatureRecognitionKavroK(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                                        const MatchParams* params, int32_t* updateKind, int32_t* updateIndex) {
    if (const uint32_t status = startMatch(result, query, tmpl, params, updateKind, updateIndex); status != FP_OK) {
        return status;
    }
    const MatchParams& p = *params;
    const int32_t thr = p.scoreOffset + 207;
    const int32_t kind = tmpl->chipKind;
    const KThresholdTables* tables = kThresholdTables(kind);
    // One countdown is shared by all slots of the first pass, so borderline acceptances add up
    // across slots before they permit an update.
    int32_t countdown = K_UPDATE_COUNTDOWN;
    MatchOutcome outcome{};
    bool candidate[FP_MAX_SUBTEMPLATES] = {};
    PairList21 reverse[FP_MAX_SUBTEMPLATES];
    bool anyScored = false, reachedScoring = false;

    const int32_t count = std::min(tmpl->subTemplateCount, FP_MAX_SUBTEMPLATES);
    for (int32_t pos = 0; pos < count; ++pos) {
        int32_t s = -1;
        SubTemplate* slot = orderedSlot(tmpl, pos, &s);
        if (slot == nullptr) continue;
        // Once an update is allowed and a stitched slot has matched, further stitched slots are
        // skipped before the costly pairing.
        if (slot->stitchedFlag != 0 && outcome.updateAllowed != 0 && outcome.stitchedMatch != 0) continue;
        PairList22 forward[2];
        // The reverse pairs are kept per slot because the second pass reads them again; only slots
        // marked as candidates are read there.
        findCandidatePairs(slot, query, &reverse[s], forward, &p.descriptor);
        Transform X{};
        int32_t qry[kMaxPairs];
        int32_t n = consistentPairsOfList(slot, query, forward[0].a, forward[0].b, FP_PAIR_LIST_SIZE, 5, p.minPairCount,
                                          &X, qry);
        if (n < 3) continue;
        // Three or four consistent pairs are too few to score now but earn the slot a second try;
        // five or more are scored at once.
        candidate[s] = true;
        if (n <= 4) continue;
        int32_t m = 0;
        if (n >= 7) {
            m = extendedPairCount(slot, query, reverse[s], &X, qry, FP_PAIR_LIST_SIZE);
            // The extension can only raise n. With 5 or 6 pairs it is skipped and m stays 0, which
            // makeKEvidence treats as a low count.
            n = std::max(n, m);
        }
        const Scored sc = scoreSlot(tmpl, query, slot, &X, n);
        reachedScoring = true;
        if (sc.score <= thr) continue;
        anyScored = true;
        const KEvidence e = makeKEvidence(n, m, sc.score, sc.peak, sc.overlap, sc.last, slot->quality, query->quality,
                                          &p, false);
        int32_t accepted = 0, update = 0;
        judgeMatchK(kind, p.levelA, &e, &countdown, tables, &update, &accepted);
        // A slot that is not stitched can be kept without being accepted, when it has more than 6
        // pairs and a peak above 208.
        if (((n > 6 && sc.peak > 208) || accepted != 0) && slot->stitchedFlag == 0) keepSlot(&outcome, s, &X);
        if (accepted == 0) continue;
        *result = K_RESULT_FIRST;
        tmpl->trailingWords[0] += 1;
        slot->matchCount += 1;
        outcome.accepted = 1;
        if (update != 0) outcome.updateAllowed = 1;
        if (slot->stitchedFlag != 0) noteStitchedAcceptance(tmpl, &outcome, s, n, &X);
        noteBestAcceptance(&outcome, s, n, &X);
        // At level 0 the first acceptance ends the pass; at other levels the remaining slots are
        // still examined.
        if (p.levelA == 0) break;
    }

    // The order is sorted only after the loop, because the loop reads slots through it and a
    // change midway could skip or repeat one.
    if (*result > 0) sortSubTemplateOrder(tmpl);
    if (applyOutcome(tmpl, query, &outcome, p.levelC, updateKind, updateIndex)) *result = K_RESULT_FIRST_UPDATED;
    if (*result > 0) return FP_OK;
    // A template without sub-templates falls through to the second pass's words.
    if (!anyScored && count > 0) {
        *result = kFirstPassRejection(query->validArea, query->quality, reachedScoring);
        return FP_OK;
    }

    bool secondScored = false;
    // This pass goes by slot index rather than the order list and stops at the first acceptance.
    for (int32_t s = 0; s < count; ++s) {
        SubTemplate* slot = slotAt(tmpl, s);
        if (!candidate[s] || slot == nullptr) continue;
        Transform X{};
        int32_t qry[kMaxPairs];
        const int32_t n = consistentPairsOfList(slot, query, reverse[s].a, reverse[s].b, FP_REVERSE_PAIR_LIST_SIZE, 5,
                                                p.minPairCount, &X, qry);
        if (n <= 4) continue;
        secondScored = true;
        const Scored sc = scoreSlot(tmpl, query, slot, &X, n);
        if (sc.score <= thr) continue;
        // The pair count stands for both n and m here, since there is no extension step.
        const KEvidence e = makeKEvidence(n, n, sc.score, sc.peak, sc.overlap, sc.last, slot->quality, query->quality,
                                          &p, true);
        int32_t accepted = 0, update = 0;
        // Level 0 makes the judgement return before its update part, so this pass neither touches
        // the countdown nor requests an update.
        judgeMatchK(kind, 0, &e, &countdown, tables, &update, &accepted);
        if (accepted == 0) continue;
        slot->matchCount += 1;
        *result = K_RESULT_SECOND;
        sortSubTemplateOrder(tmpl);
        return FP_OK;
    }
    *result = kSecondPassRejection(query->validArea, query->quality, secondScored);
    return FP_OK;
}
