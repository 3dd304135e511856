// Refinement of a scored alignment for chip kinds 6 and 7: the least wrapper
// over the minutia-pair refinement, seeded with the core's scores.
#include "fp_core/alignment_refinement.h"
#include "fp_core/recognition.h"

// Runs refineAndVerify on copies of the transform and of the core's scores, and writes both back
// together when the outcome differs from what it was seeded with. Chip kinds other than 6 and 7
// leave with their transform and scores untouched. Both flags are zeroed before any early return,
// so a caller can read them in every case.
void refineAlignmentScore(const SubTemplate* slot, const RefineRequest* request, Transform* transform,
                          AlignmentScores* scores, int32_t /*queryQuality*/, int32_t /*queryArea*/, int32_t chipKind,
                          const MatchParams* /*params*/, int32_t* flagA, int32_t* flagB) {
    if (flagA != nullptr) *flagA = 0;
    if (flagB != nullptr) *flagB = 0;
    if (chipKind != 6 && chipKind != 7) return;
    if (slot == nullptr || request == nullptr || request->query == nullptr || transform == nullptr || scores == nullptr) {
        return;
    }
    RefineState state{};
    state.a = request->query;
    state.alignment = request->queryToSlot;
    state.params = VerifyParams{request->halfResolution, 0, 1};
    state.matcherCount = request->pairCount;
    state.radius = 2;
    // Seeding with the core's scores lets the comparison below tell whether refinement changed
    // anything; peak travels in the agreement field.
    RefineBest best{scores->score, {0, 0}, scores->peak, scores->overlap};
    const RefineBest seeded = best;
    Transform refined = *transform;
    refineAndVerify(slot, &state, &refined, &best);
    // Both index matrices are released before the early return below, so neither path leaks them.
    // matFree accepts a slot that was left null.
    matFree(&state.indexFirst);
    matFree(&state.indexSecond);
    // With all three measures unchanged, the caller keeps its transform even if the refined copy
    // moved.
    if (best.score == seeded.score && best.agreement == seeded.agreement && best.overlap == seeded.overlap) return;
    scores->score = best.score;
    scores->peak = best.agreement;
    scores->overlap = best.overlap;
    *transform = refined;
}
