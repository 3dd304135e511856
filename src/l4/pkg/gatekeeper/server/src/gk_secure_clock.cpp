// The gatekeeper's secure monotonic clock, in milliseconds of the secure
// timer's widened microsecond count.
#include <cstdint>

#include "gatekeeper/gk_platform.h"
#include "sec_timer/secure_clock.h"

extern "C" int gk_secure_clock_ms(uint64_t *ms) {
  if (ms == nullptr) return -1;
  uint64_t us = 0;
  if (secure_clock_us(&us) != 0) return -1;
  *ms = us / 1000;
  return 0;
}
