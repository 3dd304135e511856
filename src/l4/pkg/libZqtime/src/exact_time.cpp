// Fine time and short sleeps on the program's secure timer.
#include <sys/time.h>

#include <l4host/l4.h>

#include "zqcommon/log.h"
#include "zqtime/time_client.h"

extern "C" {
secure_timer_ops *zq_exact_time = nullptr;
}

namespace {
constexpr const char *kFile = "lib_tvm_time";
constexpr uint64_t kUsPerSecond = 1000000;
} // namespace

extern "C" int GetExactTime(uint32_t *seconds, uint32_t *microseconds) {
  if (zq_exact_time == nullptr || zq_exact_time->read == nullptr)
    return -1;
  struct timeval tv {};
  if (int r = gettimeofday(&tv, nullptr); r != 0)
    return r;
  // The timer's microseconds are added to the time of day; carry whole
  // seconds so the microsecond field stays below one second.
  const uint64_t us = static_cast<uint64_t>(tv.tv_usec) + zq_exact_time->read();
  if (seconds != nullptr)
    *seconds = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) + us / kUsPerSecond);
  if (microseconds != nullptr)
    *microseconds = static_cast<uint32_t>(us % kUsPerSecond);
  return 0;
}

extern "C" int zq_msleep(unsigned int ms) {
  if (ms > ZQ_MSLEEP_BUSY_MAX_MS) {
    l4_sleep(static_cast<int>(ms));
    return 0;
  }
  if (zq_exact_time == nullptr || zq_exact_time->udelay_1ms == nullptr) {
    log_error("[%s:%d/%s]zq_msleep no init \n", kFile, __LINE__, __func__);
    return 0;
  }
  for (unsigned i = 0; i < ms; ++i)
    zq_exact_time->udelay_1ms();
  return 0;
}

extern "C" int mt_msleep(unsigned int ms) {
  l4_sleep(static_cast<int>(ms));
  return 0;
}
