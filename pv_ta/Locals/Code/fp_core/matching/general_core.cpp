// The general matching core: a first pass over the order list with unguided
// pairing (re-paired under the consensus transform when few pairs agree), a
// decision on the accepted slots' evidence, a second pass over the promising
// slots through their reverse lists, and the template update after an
// acceptance.
#include <algorithm>

#include "core_support.h"
#include "fp_core/geometric_verification.h"
#include "fp_core/match_decisions.h"
#include "fp_core/pair_search.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"

using namespace fp_matching;

namespace {

// Unguided pairs f, guided pairs g when re-paired, the count n kept and X.
struct SlotPairs {
    int32_t f = 0;
    int32_t n = 0;
    Transform X = FP_IDENTITY_TRANSFORM;
};

// Takes a transform from the unguided pairs, then uses it to steer a second search. The caller
// gets f and n separately because the later judgements weigh them differently.
SlotPairs pairSlot(const FingerTemplate* tmpl, const SubTemplate* query, const SubTemplate* slot, int32_t s,
                   PairList21* reverse, const MatchParams& p) {
    SlotPairs r;
    PairList22 forward[2];
    // The reverse list is filled as a by-product and belongs to the caller, which reads it again
    // in the second pass. Only the first forward list is counted here.
    findCandidatePairs(slot, query, reverse, forward, &p.descriptor);
    r.f = countConsistentPairs(tmpl, query, s, &forward[0], &r.X);
    r.n = r.f;
    // Without a consistent pair there is no transform to guide a search, and above 12 pairs the
    // unguided count is used as it is.
    if (r.f < 1 || r.f > 12) return r;
    const VerifyParams vp{tmpl->halfResolution, 0, 1};
    int32_t overlap = 0, covered = 0;
    blockMapOverlap(query, slot, &r.X, &vp, &overlap, &covered);
    const int32_t kind = tmpl->chipKind;
    // Guided search needs enough common area under X: an overlap above 64 for chip kind 2, above
    // 128 for the others.
    if (overlap <= generalGuidedOverlapLimit(kind)) return r;
    DescriptorMatchParams guided{22, 45, 40, kind == 63 ? 32 : 36, -1};
    PairList22 list;
    findGuidedPairs(slot, query, &list, &r.X, &guided);
    // The guided count works on a copy, so a failed search cannot spoil the unguided transform.
    Transform Xg = r.X;
    const int32_t g = countConsistentPairs(tmpl, query, s, &list, &Xg);
    // A guided search that finds no consistent pair leaves the unguided transform.
    if (g > 0) r.X = Xg;
    // With f = 3 and g = 9 the guided count 9 is taken; with f = 8 and g = 14 on kind 0 it stays
    // 8.
    r.n = generalChoosePairCount(r.f, g, overlap, kind);
    return r;
}

}  // namespace

// Evidence is gathered at two levels: a slot that is linked sets the result at once, while weaker
// accepted slots are only summed and judged together after the loop. The second pass runs only
// when both fail.
uint32_t matchTemplateGeneral(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                              const MatchParams* params, int32_t* updateKind, int32_t* updateIndex) {
    if (const uint32_t status = startMatch(result, query, tmpl, params, updateKind, updateIndex); status != FP_OK) {
        return status;
    }
    const MatchParams& p = *params;
    const int32_t kind = tmpl->chipKind;
    MatchOutcome outcome{};
    bool candidate[FP_MAX_SUBTEMPLATES] = {};
    bool matched[FP_MAX_SUBTEMPLATES] = {};
    // Indexed by slot, not by order position, since the second pass walks the slots directly.
    PairList21 reverse[FP_MAX_SUBTEMPLATES];
    GeneralPassEvidence first{};

    const int32_t count = std::min(tmpl->subTemplateCount, FP_MAX_SUBTEMPLATES);
    for (int32_t pos = 0; pos < count; ++pos) {
        int32_t s = -1;
        SubTemplate* slot = orderedSlot(tmpl, pos, &s);
        if (slot == nullptr) continue;
        // After one stitched match, further stitched slots are skipped when the template is full
        // or an update is already allowed. Unstitched slots are still tried, as that match can
        // link them into the stitch.
        if (slot->stitchedFlag != 0 && outcome.stitchedMatch != 0 &&
            (templateFull(tmpl) || outcome.updateAllowed != 0)) {
            continue;
        }
        SlotPairs sp = pairSlot(tmpl, query, slot, s, &reverse[s], p);
        const int32_t f = sp.f, n = sp.n;
        // Three or four pairs only make the slot a candidate for the second pass; scoring starts
        // at five.
        if (n <= 2) continue;
        candidate[s] = true;
        if (n <= 4) continue;
        Scored sc = scoreSlot(tmpl, query, slot, &sp.X, n);
        if (kind == 6 || kind == 7) {
            int32_t update = 0, link = 0;
            judgeMatchGeneral(f, n, sc.score, sc.peak, sc.overlap, query->quality, query->validArea, kind, &p, &update,
                              &link);
            // Refinement is tried only when the first judgement would not link the slot. It may
            // change sp.X in place, and the keeping and anchor steps below use that transform.
            if (link == 0) {
                const RefineRequest request{query, sp.X, tmpl->halfResolution, n};
                AlignmentScores scores{sc.score, {0, 0}, sc.peak, sc.overlap};
                int32_t flagA = 0, flagB = 0;
                refineAlignmentScore(slot, &request, &sp.X, &scores, query->quality, query->validArea, kind, &p,
                                     &flagA, &flagB);
                sc.score = scores.score;
                sc.peak = scores.peak;
                sc.overlap = scores.overlap;
            }
        }
        if (!generalSlotAccepted(sc.score, sc.peak, n, &p)) continue;
        // Recorded before the confidence test, so slots that stop there still count in the
        // decision after the loop.
        generalAddAcceptance(&first, f, n, sc.score, sc.peak, sc.overlap,
                             generalAcceptanceWeak(f, n, sc.peak, sc.overlap, &p), false);
        matched[s] = true;
        // Up to seven pairs the threshold cannot be reached; with n = 8 the score must exceed 218.
        if (sc.score <= generalConfidenceThreshold(n)) continue;
        int32_t update = 0, link = 0;
        judgeMatchGeneral(f, n, sc.score, sc.peak, sc.overlap, query->quality, query->validArea, kind, &p, &update,
                          &link);
        if (link != 0) outcome.accepted = 1;
        if (update != 0) outcome.updateAllowed = 1;
        // An unstitched slot may be kept without being linked itself; it is placed only if some
        // stitched slot matches during this pass.
        if (((f > 6 && sc.peak > 208) || link != 0) && slot->stitchedFlag == 0) keepSlot(&outcome, s, &sp.X);
        if (link == 0) continue;
        if (slot->stitchedFlag != 0) noteStitchedAcceptance(tmpl, &outcome, s, n, &sp.X);
        noteBestAcceptance(&outcome, s, n, &sp.X);
        tmpl->trailingWords[0] += 1;
        slot->matchCount += 1;
        *result = generalResultScore(&first);
        // With levelA 0 the first linked slot ends the pass. Otherwise later slots add to the
        // evidence and the result is computed anew.
        if (p.levelA == 0) break;
    }

    applyOutcome(tmpl, query, &outcome, p.levelC, updateKind, updateIndex);
    if (*result != 0) {
        // Sorting must follow the update and the new match counts, because the order depends on
        // both.
        sortSubTemplateOrder(tmpl);
        return FP_OK;
    }
    if (generalFirstPassAccepts(&first, kind, &p)) {
        // A zero result means no slot was linked in the loop, so no match is counted twice here.
        for (int32_t s = 0; s < count; ++s) {
            if (matched[s] && tmpl->slots[s] != nullptr) tmpl->slots[s]->matchCount += 1;
        }
        sortSubTemplateOrder(tmpl);
        *result = generalResultScore(&first);
        return FP_OK;
    }

    GeneralPassEvidence second{};
    bool secondScored = false;
    for (int32_t s = 0; s < count; ++s) {
        SubTemplate* slot = slotAt(tmpl, s);
        if (!candidate[s] || slot == nullptr) continue;
        Transform X{};
        int32_t qry[kMaxPairs];
        // The reverse lists are checked afresh from the identity. Too few valid pairs give -1,
        // which the test below drops along with small counts.
        const int32_t n = consistentPairsOfList(slot, query, reverse[s].a, reverse[s].b, FP_REVERSE_PAIR_LIST_SIZE,
                                                p.minPairCount + 1, 4, &X, qry);
        if (n <= 4) continue;
        // Remembered even if the slot is not accepted, as it decides between the rejection codes.
        secondScored = true;
        const Scored sc = scoreSlot(tmpl, query, slot, &X, n);
        if (generalSecondSlotAccepted(sc.score, sc.peak, n, &p)) {
            generalAddAcceptance(&second, n, n, sc.score, sc.peak, sc.overlap, false, true);
        }
    }
    if (generalSecondPassAccepts(&second, kind, &p)) {
        *result = generalResultScore(&second);
        // A second-pass match leaves match counts, order list and template contents alone.
        return FP_OK;
    }
    *result = generalRejection(query->validArea, query->quality, secondScored);
    return FP_OK;
}
