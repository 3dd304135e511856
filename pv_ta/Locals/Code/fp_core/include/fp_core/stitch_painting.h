// Stitch painting of a finger template: recomputes the stitched coverage
// statistics from its sub-templates (rebuildStitch, template_update.h).
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// 0x80000002 for none; 0x80000004 when memory runs out (statistics kept); else 0.
uint32_t updateStitchPainting(FingerTemplate* tmpl);
