// Host stand-ins for the fingerprint application's services (log, error
// names, base record, navigation base) with hooks for tests to inspect the
// log and to install base frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fp_core/fp_ta_services.h"

namespace fp_ta_standin {

// Every line written through pv_corlith_log since the last clear, in order
// (the newline-only calls appear as "\n").
const std::vector<std::string>& logLines();
void clearLog();

// Resets the base record (no finger base held) and removes the navigation base.
void resetBases();
// Copies a frame into the base record and sets its pixel count.
void setImageBase(const uint16_t* frame, uint32_t pixels);
// Holds a navigation base frame (copied) for pv_nav_get_base.
void setNavBase(const uint16_t* frame, uint32_t pixels);
// Makes pv_nav_get_base fail with this code (0 restores normal behaviour).
void failNavBase(uint32_t error);

}  // namespace fp_ta_standin
