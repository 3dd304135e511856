// Secure timer driver: maps the counter window and busy-waits on it.
#include "sec_timer/secure_timer.h"

#include <cstdio>

#include <l4host/l4.h>

#include "vmbridge/io.h"
#include "zqcommon/log.h"

namespace {

constexpr const char *kFile = "time-mt67xx";
constexpr const char *kDeviceName = "MTK67xx_SEC_TIME";
constexpr const char *kTimerName = "MTK67xx_TIMER";
#define TIMER_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// Slots 0 to secure_timer_ops_alloced - 1 hold the registered records in order of registration.
// The pointers are stored, not copies, so a record must stay alive once registered.
secure_timer_ops *registry[SECURE_TIMER_MAX_OPS];

// Reading before the window is mapped has no register behind it; read 0.
uint32_t counter() {
  if (timer_virt_base == 0)
    return 0;
  return readl(timer_virt_base + SECURE_TIMER_COUNTER_OFFSET);
}

// Registers the driver's record when the program starts.
__attribute__((constructor)) void register_at_start() { arm_secure_timer_register_driver(&arm_secure_time_ops); }

} // namespace

extern "C" {

// Zero means unmapped: counter() and both delays test for it, and secure_timer_enable stores the
// base once mapping succeeds.
uintptr_t timer_virt_base = 0;
int secure_timer_ops_alloced = 0;

// Filled by position, so the order must match the struct; the enable and delay fields share one
// type, and swapping them would still compile.
secure_timer_ops arm_secure_time_ops = {
    secure_timer_probe, secure_timer_enable, arm_secure_timer_get_info,
    zq_timer_udelay_1us, zq_timer_udelay_1ms, secure_timer_read,
};

void arm_secure_timer_register_driver(secure_timer_ops *ops) {
  // A null record, or one past the tenth, is dropped silently; a duplicate takes another slot.
  if (ops == nullptr || secure_timer_ops_alloced >= SECURE_TIMER_MAX_OPS)
    return;
  registry[secure_timer_ops_alloced++] = ops;
}

secure_timer_ops *arm_secure_timer_probe(void *arg) {
  for (int i = 0; i < secure_timer_ops_alloced; ++i) {
    secure_timer_ops *ops = registry[i];
    if (ops == nullptr || ops->probe == nullptr)
      continue;
    // Registration order decides: the first non-zero answer ends the search, and later records are
    // not probed.
    if (ops->probe(arg, ops) != 0) {
      std::printf("arm_secure_timer_probe return %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(ops)));
      return ops;
    }
  }
  std::printf("arm_secure_timer_probe there no ops here");
  return nullptr;
}

int secure_timer_probe(void *, secure_timer_ops *) {
  std::printf("probe try lookup secure_time device.");
  // The lookup answers 0 when it finds the device, while a probe answers non-zero for success,
  // hence the inversion.
  return l4io_lookup_device(kDeviceName, nullptr, nullptr, nullptr) == 0 ? 1 : 0;
}

void secure_timer_enable(void) {
  if (timer_virt_base != 0)
    return;
  l4io_device_handle_t dev = 0;
  l4io_resource_handle_t res = 0;
  l4io_device_t record{};
  if (tvm_io_lookup_device(kDeviceName, &dev, &record, &res) != 0) {
    TIMER_LOGE("[%s:%d/%s]Could not find MTK67xx_SEC_TIME device!! \n");
    return;
  }
  const l4_addr_t base = tvm_io_request_resource_iomem(dev, &res);
  if (base == 0) {
    TIMER_LOGE("[%s:%d/%s]Could not map mtk6753 secure timer space for %s \n", kTimerName);
    return;
  }
  // Set last, so a failed lookup or mapping leaves it zero and a later call tries again.
  timer_virt_base = base;
}

const char *arm_secure_timer_get_info(void) { return kTimerName; }

uint32_t secure_timer_read(void) { return counter() / SECURE_TIMER_COUNTS_PER_US; }

void zq_timer_udelay_1us(void) {
  // Unmapped, counter() would stay at 0, the difference would never reach 7 and the loop would not
  // end.
  if (timer_virt_base == 0)
    return;
  const uint32_t start = counter();
  for (;;) {
    uint32_t now = counter();
    if (now < start)
      now += SECURE_TIMER_WRAP_COUNTS;
    if (now - start >= SECURE_TIMER_1US_COUNTS)
      return;
  }
}

// Measures by the number of reads, not by the counter's value: 6500 reads
// take one millisecond on the device.
void zq_timer_udelay_1ms(void) {
  if (timer_virt_base == 0)
    return;
  const uint32_t start = counter();
  int reads = 0;
  bool went_below = false;
  while (reads < SECURE_TIMER_1MS_READS) {
    const uint32_t now = counter();
    ++reads;
    // The signed difference keeps a 32-bit turn-over from looking like a drop: from 0xFFFFFFF0 to
    // 0x10 is +32, while 100 to 50 is -50 and leaves the loop.
    if (static_cast<int32_t>(now - start) < 0) {
      went_below = true;
      break;
    }
  }
  if (!went_below)
    return;
  // The read count carries over from the first loop, so both together make at most 6500 reads
  // after the start value.
  while (reads < SECURE_TIMER_1MS_READS) {
    const uint32_t now = counter();
    ++reads;
    if (static_cast<int32_t>(now) > static_cast<int32_t>(start))
      return;
  }
}

void time_module_init(void) {}

} // extern "C"
