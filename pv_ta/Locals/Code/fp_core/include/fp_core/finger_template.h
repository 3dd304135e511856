// Finger template objects: creation for a chip kind, destruction, removal of
// the last sample, pruning of the placement table, release of a feature set.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

inline constexpr const char* FP_TEMPLATE_VERSION = "Kavro_v_2.03.03";

// A template for the chip word's kind and geometry (width adjusted for kinds
// 0 and 63) with min(kind's sample cap, maximum) empty slot sets. 0; 0x80000002
// without an address; 0x80000004 when any allocation fails (everything made is
// freed and *out is none).
uint32_t newTemp(FingerTemplate** out, int32_t maximum, uint32_t chipWord);
// Frees the template with every set, image, array and pool it holds; *address
// becomes none. Empty slots (a partly decoded template) are skipped.
void deleteTemp(FingerTemplate** address);
// Forgets the last accepted sample and its placements. 0; 0x80000002 for no
// template; 0x80000003 when it holds no accepted sample.
uint32_t eraseLastFinger(FingerTemplate* t);
// At the end of an enrolment keeps, for the samples linked to the reference
// sample, only their placement to it. 0; 0x80000002; 0x80000003.
uint32_t DeleteTranM(FingerTemplate* t);
// Frees a feature set with its images, point array and byte mask. 0, or
// 0x80000002 when the address or the set is none.
uint32_t freeFeature(SubTemplate** address);
const char* getVersion(const FingerTemplate* t);
