// The geometric relation registration looks for between two sub-templates:
// exhaustive descriptor pairing, then the three-pair consensus transform.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

struct SlotRelation {
    int32_t inliers;  // pairs the consensus transform explains
    Transform kToJ;   // positions of the later slot onto the earlier one
};

// Fewer than this many valid pairs relate nothing.
inline constexpr int32_t REGISTRATION_MIN_PAIRS = 5;
// A consensus needs more inliers than this to be scored at all.
inline constexpr int32_t REGISTRATION_MIN_INLIERS = 4;

// True with the relation when the slots give at least 5 pairs and a consensus of more than 4 inliers.
bool relateSlots(const SubTemplate* j, const SubTemplate* k, SlotRelation* out);
