// The virtual microsecond clock of the compass stand-in: it stands still
// until the program sleeps, and every sleep advances it by its length.
#pragma once

#include <cstdint>

namespace compass_sim {

// Microseconds since the epoch.
int64_t clock_now_us();
void clock_advance_us(int64_t us);

}  // namespace compass_sim
