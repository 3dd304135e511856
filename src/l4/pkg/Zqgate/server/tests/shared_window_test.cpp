// The shared-memory window: per-request share mappings keep the physical
// address's page offset, and the cursor stops exactly at the window's end.
#include <gtest/gtest.h>

#include <cstring>

#include <l4host/hooks.h>
#include <l4host/l4.h>
#include <l4host/testing.h>

#include "gate.h"

namespace {

using l4h::testing::TestTask;

// Runs `f` in a task that holds sigma0 and has the window reserved, as the
// gate does at start-up.
template <typename F> void in_gate(F f) {
  TestTask gate("gate-window");
  gate.add_cap("sigma0", l4h::Kernel::instance().sigma0, L4_CAP_FPAGE_RWS);
  gate.run([&] {
    l4_addr_t start = WINDOW_START;
    ASSERT_EQ(L4Re::Env::env()->rm()->reserve_area(&start, WINDOW_SIZE, 0, 12), 0);
    reset_share_memory();
    f();
    reset_share_memory();
    L4Re::Env::env()->rm()->free_area(WINDOW_START);
  });
}

TEST(SharedWindow, AnUnalignedAddressKeepsItsOffsetAcrossAPageBoundary) {
  in_gate([] {
    const uint32_t phys = phys_alloc(0x2000, 0);
    ASSERT_NE(phys, 0u);
    auto *ram = static_cast<char *>(phys_to_host(phys));
    std::memcpy(ram, "wrong", 6);
    std::memcpy(ram + 0xFFC, "ta_host", 8); // four bytes in the first page, four in the second
    uint32_t virt = 0;
    ASSERT_EQ(map_share_memory(phys + 0xFFC, 8, &virt), 0);
    EXPECT_EQ(virt, SHARE_MEMORY_START + 0xFFC);
    EXPECT_STREQ(reinterpret_cast<const char *>(uintptr_t(virt)), "ta_host");
    // The cursor moves on by the whole pages of the size and one more.
    uint32_t next = 0;
    ASSERT_EQ(map_share_memory(phys, 6, &next), 0);
    EXPECT_EQ(next, SHARE_MEMORY_START + 0x1000);
    EXPECT_STREQ(reinterpret_cast<const char *>(uintptr_t(next)), "wrong");
    unmap_share_memory(phys + 0xFFC, virt, virt + 8);
    unmap_share_memory(phys, next, next + 6);
    phys_free(phys, 0x2000);
  });
}

TEST(SharedWindow, AMappingEndingAtTheWindowsEndFitsAndOneByteMoreDoesNot) {
  in_gate([] {
    // Three mappings of one 256 MiB region bring the cursor to within
    // 0x0FCA6000 bytes of the window's end.
    constexpr uint32_t kRegion = 0x10000000;
    const uint32_t phys = phys_alloc(kRegion, 0);
    ASSERT_NE(phys, 0u);
    uint32_t virt[4] = {};
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(map_share_memory(phys, kRegion - 0x1000, &virt[i]), 0) << i;
    EXPECT_EQ(virt[2], SHARE_MEMORY_START + 2 * kRegion);
    const uint32_t left = WINDOW_END - (SHARE_MEMORY_START + 3 * kRegion);
    ASSERT_EQ(left, 0x0FCA6000u);
    EXPECT_EQ(map_share_memory(phys, left + 1, &virt[3]), -1) << "one byte beyond the window";
    ASSERT_EQ(map_share_memory(phys, left, &virt[3]), 0) << "up to the window's last byte";
    EXPECT_EQ(virt[3], SHARE_MEMORY_START + 3 * kRegion);
    // The last mapping reaches the window's last page.
    auto *last = reinterpret_cast<volatile char *>(uintptr_t(WINDOW_END - 1));
    *last = 'z';
    EXPECT_EQ(static_cast<char *>(phys_to_host(phys))[left - 1], 'z');
    for (int i = 0; i < 3; ++i)
      unmap_share_memory(phys, virt[i], virt[i] + kRegion - 0x1000);
    unmap_share_memory(phys, virt[3], virt[3] + left);
    phys_free(phys, kRegion);
  });
}

} // namespace
