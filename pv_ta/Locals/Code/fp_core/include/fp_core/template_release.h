// Releases a sub-template or a whole finger template with everything it owns.
#pragma once

#include "fp_core/template_types.h"

// Frees the masks, point array and byte mask, then the record; empties the slot.
void fpReleaseSubTemplate(SubTemplate** slot);
// Frees every sub-template, the coverage arrays, the stitch image and the template; empties the slot.
void fpReleaseFingerTemplate(FingerTemplate** slot);
