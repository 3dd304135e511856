/*
 * Converts between platform time and the host's steady clock by one process-wide factor. Waits are
 * multiplied by it and elapsed host time is divided by it: at scale 0.1 a wait of 1000 us lasts
 * 100 host us, and now_us still advances by 1000.
 */
#include "clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace l4h {
namespace {

double initial_scale() {
  const char *s = std::getenv("L4H_TIME_SCALE");
  if (!s || !*s)
    return 1.0;
  char *end = nullptr;
  double v = std::strtod(s, &end);
  // Trailing characters, zero, negative values, NaN or anything above 1000 fall back to 1.0.
  return (end && *end == 0 && v > 0.0 && v <= 1000.0) ? v : 1.0;
}

std::atomic<double> &scale_ref() {
  static std::atomic<double> v{initial_scale()};
  return v;
}

const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

} // namespace

double Clock::scale() { return scale_ref().load(std::memory_order_relaxed); }

void Clock::set_scale(double s) {
  if (s > 0.0)
    scale_ref().store(s, std::memory_order_relaxed);
}

Clock::time_point Clock::deadline_after_us(uint64_t us) {
  auto host_us = static_cast<int64_t>(static_cast<double>(us) * scale());
  return std::chrono::steady_clock::now() + std::chrono::microseconds(host_us);
}

void Clock::sleep_us(uint64_t us) { std::this_thread::sleep_until(deadline_after_us(us)); }

uint64_t Clock::now_us() {
  auto host = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - kStart);
  return static_cast<uint64_t>(static_cast<double>(host.count()) / scale());
}

} // namespace l4h
