// Base update check: whether a new frame stays close enough to the stored
// calibration base to serve as the new base.
#pragma once

#include <cstdint>

#include "fp_core/calibration_block.h"

// Repairs the frame's outer ring in place (rows and columns copied from their
// inner neighbours) and writes 1 to *flag when at least 40 % of the pixels
// stayed near the old base (or no base is stored), else 0. The frame holds
// rows x cols pixels of the configuration word (rows bits 14-22, cols bits
// 23-31, saturation flag bit 1). Returns 0; 0x80000002 for a missing
// argument, 0x80000003 for a geometry larger than the calibration arrays,
// 0x80000004 when working memory cannot be had (the flag is then not written).
uint32_t updateBase(uint32_t* flag, uint16_t* frame, const void* calibration, uint32_t config);
