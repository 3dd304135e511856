// Template update after an accepted match (interface stage: refuses every update).
#include "fp_core/template_update.h"

#include "fp_core/status.h"

int32_t updateTemplateAfterMatch(FingerTemplate*, const SubTemplate*, const MatchOutcome*, int32_t*, int32_t) {
    return -1;
}
uint32_t replaceSubTemplate(const SubTemplate*, FingerTemplate*, int32_t) { return FP_ERR_MISSING_ARGUMENT; }
void linkSubTemplate(FingerTemplate*, int32_t, const Transform*) {}
void linkMatchedSubTemplates(FingerTemplate*, const MatchOutcome*) {}
uint32_t rebuildStitch(FingerTemplate* t) { return t == nullptr ? FP_ERR_MISSING_ARGUMENT : FP_OK; }
int32_t coverageGain(const FingerTemplate*, const SubTemplate*, const Transform*, int32_t) { return 0; }
void sortSubTemplateOrder(FingerTemplate*) {}
int32_t pickReplacementSlot(const SubTemplate*, const FingerTemplate*, int32_t, const Transform*) { return -1; }
