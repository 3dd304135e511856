// The platform's one clock: every IPC time-out and sleep runs on it, scaled
// by a factor that tests set (L4H_TIME_SCALE); system code never sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace l4h {

class Clock {
public:
  using time_point = std::chrono::steady_clock::time_point;

  static double scale();
  static void set_scale(double s);

  // The host deadline for a relative wait of `us` platform microseconds.
  static time_point deadline_after_us(uint64_t us);
  // Sleeps for `us` platform microseconds.
  static void sleep_us(uint64_t us);
  // Platform microseconds since an arbitrary start (scaled time runs faster).
  static uint64_t now_us();
};

} // namespace l4h
