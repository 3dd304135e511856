// Placeholder bodies of the matching cores until their pass loops land.
#include "fp_core/recognition.h"
#include "fp_core/status.h"

// Gives the matching entry points fixed answers: both cores report no match and no update, and
// their status tells only whether the query has points. The template is neither read nor changed.
// Pointers to the query and the outputs are used unchecked, so callers must supply them.
uint32_t matchTemplateGeneral(int32_t* result, const SubTemplate* query, FingerTemplate*, const MatchParams*,
                              int32_t* updateKind, int32_t* updateIndex) {
    *result = 0;
    *updateKind = 0;
    *updateIndex = -1;
    return query->pointCount > 0 ? FP_OK : FP_ERR_NO_FEATURE_POINTS;
}
// Zero in both outputs means the slot is neither linked nor allowed to update the template.
void judgeMatchGeneral(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const MatchParams*,
                       int32_t* update, int32_t* link) {
    *update = 0;
    *link = 0;
}
uint32_t FingerFeatureRecognitionKavroK(int32_t* result, const SubTemplate* query, FingerTemplate*, const MatchParams*,
                                        int32_t* updateKind, int32_t* updateIndex) {
    *result = 0;
    *updateKind = 0;
    *updateIndex = -1;
    return query->pointCount > 0 ? FP_OK : FP_ERR_NO_FEATURE_POINTS;
}
// Writes to none of its outputs, so whatever the caller put there stands.
void judgeMatchK(int32_t, int32_t, const KEvidence*, int32_t*, const KThresholdTables*, int32_t*, int32_t*) {}
void refineAlignmentScore(const SubTemplate*, const RefineRequest*, Transform*, AlignmentScores*, int32_t, int32_t,
                          int32_t, const MatchParams*, int32_t* flagA, int32_t* flagB) {
    // The flags are optional; transform and scores stay as passed in, so the caller goes on with
    // its unrefined values.
    if (flagA != nullptr) *flagA = 0;
    if (flagB != nullptr) *flagB = 0;
}
