// The secure timer's microsecond count widened to 64 bits.
#include "sec_timer/secure_clock.h"

#include <mutex>

#include "sec_timer/secure_timer.h"

namespace {

// 2^32 counts at 13 counts per microsecond.
constexpr uint64_t kWrapUs = (uint64_t{1} << 32) / SECURE_TIMER_COUNTS_PER_US;

struct wide_clock {
  std::mutex lock;
  secure_timer_ops *ops = nullptr;
  bool probed = false;
  uint32_t last = 0;
  uint64_t base = 0;
};
wide_clock g_clock;

} // namespace

extern "C" int secure_clock_us(uint64_t *us) {
  if (us == nullptr)
    return -1;
  std::lock_guard<std::mutex> hold(g_clock.lock);
  if (!g_clock.probed) {
    g_clock.probed = true;
    g_clock.ops = arm_secure_timer_probe(nullptr);
    if (g_clock.ops != nullptr && g_clock.ops->enable != nullptr)
      g_clock.ops->enable();
  }
  // Without the counter window mapped the timer reads 0: no clock at all.
  if (g_clock.ops == nullptr || g_clock.ops->read == nullptr || timer_virt_base == 0)
    return -1;
  const uint32_t now = g_clock.ops->read();
  if (now < g_clock.last)
    g_clock.base += kWrapUs;
  g_clock.last = now;
  *us = g_clock.base + now;
  return 0;
}
