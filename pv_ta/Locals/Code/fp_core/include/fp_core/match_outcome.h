// What a matching core hands to the template update after judging a query
// against one finger template: the slots it accepted (or kept as strong
// unstitched candidates) and the transforms found for them.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// One kept slot and the transform mapping query positions onto it.
struct MatchKeptEntry {
    int32_t slot;
    Transform queryToSlot;
};

struct MatchOutcome {
    MatchKeptEntry kept[FP_MAX_SUBTEMPLATES]{};  // accepted or strong unstitched slots
    int32_t keptCount = 0;                       // entries in use
    int32_t stitchedMatch = 0;                   // 1 when an accepted slot was stitched
    int32_t bestSlot = -1;                       // accepted slot with the most pairs, -1 none
    int32_t bestPairCount = 0;
    Transform bestTransform = FP_IDENTITY_TRANSFORM;    // query -> best slot
    int32_t bestStitchedPairCount = 0;                  // of the best stitched accepted slot
    Transform anchorTransform = FP_IDENTITY_TRANSFORM;  // query -> anchor, from that slot
    int32_t accepted = 0;                               // a judgement accepted
    int32_t updateAllowed = 0;                          // a judgement allowed a template update
};
