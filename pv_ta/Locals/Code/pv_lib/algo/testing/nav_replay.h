// Replays a generated gesture through the navigation front in the
// application's call pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "fpgen/gesture.h"

namespace nav_replay {

struct Replay {
    std::vector<uint32_t> codes;  // per call, as the front reported it
    uint32_t code = 0;            // the gesture's code: the first non-zero one
    uint32_t status = 0;          // the first non-zero status, if any
};

// pv_nav_init with the chip type's navigation words, the mode, the default
// configuration words and the gesture's base.
uint32_t setUp(const fpgen::ChipGeometry& chip, uint32_t mode);
// One pv_nav_detect per frame (count 1), then the last frame again with
// finger-up 1; stops at the first non-zero code, as the application does.
Replay replay(const fpgen::Gesture& gesture);

}  // namespace nav_replay
