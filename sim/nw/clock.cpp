/*
 * Reports wall-clock time as whole seconds and microseconds, taken from the host or from a
 * mutex-guarded value that callers set and advance.
 */
#include "nw/clock.h"

#include <ctime>

namespace nwsim {

ReeTime SystemClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

ReeTime ManualClock::now() {
  std::lock_guard lock(_mu);
  return _now;
}

void ManualClock::set(ReeTime t) {
  std::lock_guard lock(_mu);
  _now = t;
}

void ManualClock::advance_us(uint64_t us) {
  std::lock_guard lock(_mu);
  const uint64_t total = uint64_t{_now.microseconds} + us;
  // Full seconds are carried: 999999 + 2 gives 1000001, which adds one second and leaves 1
  // microsecond.
  _now.seconds += static_cast<uint32_t>(total / 1000000);
  _now.microseconds = static_cast<uint32_t>(total % 1000000);
}

}  // namespace nwsim
