// Stitch painting of a finger template (redraws the stitched coverage from its sub-templates).
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// 0x80000002 for none, else repaints and returns 0.
uint32_t updateStitchPainting(FingerTemplate* tmpl);
