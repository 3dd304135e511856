// The shared-memory window: mappings of normal-world physical memory at
// fixed places and the cursor of per-request share mappings.
#include "gate.h"

#include "zqcommon/env_cap.h"

namespace {

// Maps normal-world physical pages into a bounded window by asking the root pager, sigma0, for
// them. Fixed buffers go through map_memory at a place the caller names; per-request blocks go
// through map_share_memory, which takes the next place from this cursor. Unmapping does not move
// the cursor back; reset_share_memory alone does.
uint32_t g_share_cursor = SHARE_MEMORY_START;

uint32_t round_down(uint32_t v) { return v & ~(PAGE_SIZE_4K - 1); }

} // namespace

// The sums are 64 bits wide because 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass
// the upper check.
bool gate_range_inside(uint32_t virt, uint32_t size, uint32_t start, uint32_t max) {
  return virt >= start && size <= max && uint64_t(virt) + size <= uint64_t(start) + max;
}

int map_memory(uint32_t phys, uint32_t virt, uint32_t size, uint32_t *mapped) {
  uint32_t sigma0 = L4_INVALID_CAP;
  if (zq_env_find_cap("sigma0", &sigma0) != 0 || l4_is_invalid_cap(sigma0)) {
    GATE_LOGE("Get sigma0's capability failed. Error:%d\n", -1);
    return -1;
  }
  const uint32_t base = round_down(phys);
  // Both ends are rounded outwards to whole pages: phys 0x1234 with size 0x1000 gives base 0x1000
  // and end 0x3000, two pages.
  const uint64_t end = (uint64_t(phys) + size + PAGE_SIZE_4K - 1) & ~uint64_t(PAGE_SIZE_4K - 1);
  // A region that would wrap or leave the window is refused before the
  // root pager sees it: the sizes come from the normal world.
  if (size == 0 || end > 0x100000000ull || uint64_t(virt) + (end - base) > WINDOW_END || virt < WINDOW_START) {
    GATE_LOGE("lPhyAddr plVirAddr [0x%08x-0x%08x] error!\n", static_cast<unsigned>(phys), static_cast<unsigned>(virt));
    return -1;
  }
  int rc = l4sigma0_map_mem(sigma0, base, virt, static_cast<l4_addr_t>(end - base));
  if (rc != 0) {
    GATE_LOGE("lPhyAddr plVirAddr [0x%08x-0x%08x] error!\n", static_cast<unsigned>(phys), static_cast<unsigned>(virt));
    return rc;
  }
  // The caller's data keeps its offset within the page, 0x234 for phys 0x1234, so later accesses
  // must use this address and not virt.
  if (mapped)
    *mapped = virt + (phys % PAGE_SIZE_4K);
  return 0;
}

int map_share_memory(uint32_t phys, uint32_t size, uint32_t *virt) {
  const uint64_t last = uint64_t(g_share_cursor) + size;
  if (last > WINDOW_END) {
    GATE_LOGE("Beyond the range of memory. address: 0x%llx\n", static_cast<unsigned long long>(last));
    return -1;
  }
  uint32_t mapped = 0;
  int rc = map_memory(phys, g_share_cursor, size, &mapped);
  if (rc != 0) {
    GATE_LOGE("Map share memory failed. Error:%d\n", rc);
    return rc;
  }
  l4_cache_inv_data(mapped, uint64_t(mapped) + size + 1);
  g_share_cursor += round_down(size) + PAGE_SIZE_4K;
  if (virt)
    *virt = mapped;
  return 0;
}

void unmap_share_memory(uint32_t, uint32_t virt, uint32_t end) {
  if (end <= virt)
    return;
  // Has to come before the unmapping, while the addresses are still valid, so that results written
  // to the block reach memory.
  l4_cache_flush_data(virt, end);
  const uint32_t base = round_down(virt);
  const uint32_t top = (end + PAGE_SIZE_4K - 1) & ~(PAGE_SIZE_4K - 1);
  uint32_t sigma0 = L4_INVALID_CAP;
  if (zq_env_find_cap("sigma0", &sigma0) == 0 && !l4_is_invalid_cap(sigma0))
    l4sigma0_unmap_mem(sigma0, base, top - base);
  // Order 12 is one 4096-byte page. The flag withdraws the page from other address spaces that
  // received it from this task.
  for (uint32_t p = base; p < top; p += PAGE_SIZE_4K)
    l4_task_unmap(L4_BASE_TASK_CAP, l4_fpage(p, 12, L4_FPAGE_RWX), L4_FP_OTHER_SPACES);
}

void reset_share_memory(void) { g_share_cursor = SHARE_MEMORY_START; }
