// Host stand-ins for the fingerprint application's services (error log,
// heap, clock, random bytes, the match hook, base record, navigation base)
// with hooks for tests to inspect the log, script the clock and the random
// bytes, and install base frames. Error names, time deltas and the square
// root are the application's own (pv_ta_base).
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
// Whether a line since the last clear contains the text.
bool logged(const std::string& text);

// Resets the base record (no finger base held) and removes the navigation base.
void resetBases();
// Copies a frame into the base record and sets its pixel count.
void setImageBase(const uint16_t* frame, uint32_t pixels);
// Holds a navigation base frame (copied) for pv_nav_get_base.
void setNavBase(const uint16_t* frame, uint32_t pixels);
// Makes pv_nav_get_base fail with this code (0 restores normal behaviour).
void failNavBase(uint32_t error);
// The held navigation base: 0 and the frame, or the error set by failNavBase
// (1010 when none is held). Serves the stand-in pv_nav_get_base.
uint32_t heldNavBase(uint16_t** frame, uint32_t* pixel_count);

// Clock behind pv_get_timestamp, in microseconds. Each query first returns
// the current time, then advances it by the step (0 by default).
void setTime(uint64_t microseconds);
void advanceTime(uint64_t microseconds);
void setTimeStep(uint64_t microseconds_per_query);
uint64_t timeQueries();

// Random bytes of pv_generate_random: queued bytes are handed out first, in
// order; after them every byte is 0 when zero draws are on, else the next
// value of a fixed pseudo-random sequence. failRandom(n) makes the next n
// draws fail with PV_ERROR_TA_GENERATE_RANDOM without touching the buffer.
void queueRandom(const std::vector<uint8_t>& bytes);
void setZeroRandom(bool on);
void failRandom(uint32_t draws);
uint64_t randomDraws();

// The finger ids pv_sync_auth_result was told, in order.
const std::vector<uint32_t>& syncedAuthResults();

// Clears the log, bases, clock, random script, match hook record and the
// time-delta origin.
void resetAll();

}  // namespace fp_ta_standin
