// Link-time fallback for the stitch painter: keeps the decoder usable until the
// template-update module provides the real one, whose strong definition wins.
#include "fp_core/stitch_painting.h"

#include "fp_core/status.h"

__attribute__((weak)) uint32_t updateStitchPainting(FingerTemplate* tmpl) {
    return tmpl == nullptr ? FP_ERR_MISSING_ARGUMENT : FP_OK;
}
