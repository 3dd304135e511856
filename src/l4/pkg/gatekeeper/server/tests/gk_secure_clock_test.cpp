// The secure clock widens the timer's 32-bit microsecond count across its
// turn-overs, and reports no clock while the timer is not mapped.
#include <gtest/gtest.h>

#include <vector>

#include "gatekeeper/gk_platform.h"
#include "sec_timer/secure_timer.h"

namespace {

std::vector<uint32_t> g_reads;
size_t g_next = 0;

int probe(void *, secure_timer_ops *) { return 1; }
void enable() {}
uint32_t read_us() { return g_reads.at(g_next++); }
secure_timer_ops g_fake = {probe, enable, nullptr, nullptr, nullptr, read_us};

TEST(GkSecureClock, WidensAcrossTurnOvers) {
  // The fake timer is the only driver the probe sees.
  secure_timer_ops_alloced = 0;
  arm_secure_timer_register_driver(&g_fake);
  uint64_t ms = 0;
  timer_virt_base = 0;
  g_reads = {5};
  EXPECT_EQ(-1, gk_secure_clock_ms(&ms));
  timer_virt_base = 0x1000;  // mapped
  const uint64_t wrap_us = (uint64_t{1} << 32) / 13;
  g_reads = {1000000, 300000000, 5000000, 6000000, 1000};
  g_next = 0;
  const uint64_t expected[] = {1000, 300000, (wrap_us + 5000000) / 1000, (wrap_us + 6000000) / 1000,
                               (2 * wrap_us + 1000) / 1000};
  for (uint64_t e : expected) {
    ASSERT_EQ(0, gk_secure_clock_ms(&ms));
    EXPECT_EQ(e, ms);
  }
  timer_virt_base = 0;
}

}  // namespace
