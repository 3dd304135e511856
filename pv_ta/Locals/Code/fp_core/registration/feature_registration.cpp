// Feature registration (interface stage: refuses every image).
#include "fp_core/feature_registration.h"

#include "fp_core/status.h"

uint32_t fingerFeatureRegister(uint32_t* progress, const SubTemplate*, FingerTemplate*, void*) {
    if (progress != nullptr) *progress = 0;
    return FP_ERR_MISSING_ARGUMENT;
}
uint32_t copySubTemplate(const SubTemplate*, SubTemplate*, int32_t) { return FP_ERR_MISSING_ARGUMENT; }
