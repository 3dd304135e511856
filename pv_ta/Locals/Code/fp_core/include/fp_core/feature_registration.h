// Enrolment: each accepted image's feature set becomes the next sub-template
// of the finger's template, related to every earlier one and placed in the
// stitch; a progress word says how much new finger area it brought.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// Progress word: byte 0 new-area percentage, byte 1 related slot + 1 (0 none),
// byte 3 percentage of the image outside the previous one (100 unmeasured).
inline constexpr uint32_t FP_PROGRESS_UNRELATED = 0x64000064u;

// 0; 0x80000002 for a missing argument; 0x80000005 for a full template and
// 0x80000006 for a set without points (progress 0 for both); 0x80000004 when
// memory runs out (the template then as it was). `spare` is not used.
uint32_t fingerFeatureRegister(uint32_t* progress, const SubTemplate* features, FingerTemplate* t, void* spare);
// Copies size, masks, block bitmap, pixel mask, up to pointCapacity points and
// the state words of source into destination. 0, 0x80000002, 0x80000004.
uint32_t copySubTemplate(const SubTemplate* source, SubTemplate* destination, int32_t pointCapacity);
