// Changes to a finger template after an accepted match: appending or replacing
// a sub-template, linking sub-templates to the stitch anchor, recomputing the
// stitch coverage statistics and the order in which sub-templates are tried.
#pragma once

#include <cstdint>

#include "fp_core/match_outcome.h"
#include "fp_core/stitch_painting.h"
#include "fp_core/template_types.h"

// Update kinds written by updateTemplateAfterMatch.
inline constexpr int32_t FP_UPDATE_APPEND = 1;
inline constexpr int32_t FP_UPDATE_UNSTITCHED_REPLACE = 2;
inline constexpr int32_t FP_UPDATE_STITCHED_REPLACE = 3;
inline constexpr int32_t FP_UPDATE_COVERAGE_REPLACE = 4;

// Appends the query (template not full) or replaces a slot with it. Returns
// the replaced slot, or -1 (nothing replaced, also after an append, and every
// refusal: update kind then left as it was). levelC 0 forbids replacements.
int32_t updateTemplateAfterMatch(FingerTemplate* t, const SubTemplate* query, const MatchOutcome* outcome,
                                 int32_t* updateKind, int32_t levelC);
// Overwrites slot s with the query. 0, 0x80000002, or 0x80000004 when memory
// runs out (the slot's earlier content is then kept).
uint32_t replaceSubTemplate(const SubTemplate* query, FingerTemplate* t, int32_t s);
// Gives slot s the transform slotToAnchor (s -> anchor) through the stitch.
void linkSubTemplate(FingerTemplate* t, int32_t s, const Transform* slotToAnchor);
// Stitches every kept slot of the outcome through the outcome's anchor transform.
void linkMatchedSubTemplates(FingerTemplate* t, const MatchOutcome* outcome);
// Recomputes every slot's unique coverage and overlap count. 0, 0x80000002,
// or 0x80000004 (statistics then left as they were).
uint32_t rebuildStitch(FingerTemplate* t);
// Pixels of the set's mask covered by no stitched slot other than `excluded`
// when the set sits at setToAnchor (0 when below 20).
int32_t coverageGain(const FingerTemplate* t, const SubTemplate* set, const Transform* setToAnchor,
                     int32_t excluded);
// Re-sorts the order list: stitched slots first, then fewer matches, then older.
void sortSubTemplateOrder(FingerTemplate* t);
// The slot to replace with the query placed at queryToAnchor: `slot` when its
// unique coverage is 0, else the least covering stitched slot when the query
// would cover at least as much, else -1.
int32_t pickReplacementSlot(const SubTemplate* query, const FingerTemplate* t, int32_t slot,
                            const Transform* queryToAnchor);
