// Physically contiguous, pinned memory for DMA.
#include "vm_log.h"
#include "vmbridge/dataspace.h"

namespace {
// Allocates DMA buffers that form one contiguous physical run, attaches them to the caller's
// address space and reports capability, virtual and physical address as 32-bit words. Creation
// goes from slot to memory, attachment and physical lookup, and a failing step tries to undo the
// earlier ones. Release runs in the reverse order and needs the capability and address that
// creation reported.
constexpr const char *kFile = "vesk_tvm_dev_op";
constexpr unsigned long kContiguousPinned = L4RE_MA_CONTINUOUS | L4RE_MA_PINNED;
constexpr unsigned long kSearchEager = L4RE_RM_SEARCH_ADDR | L4RE_RM_EAGER_MAP;
} // namespace

extern "C" int tvm_create_cmem(uint32_t size, uint32_t *cap, uint32_t *vaddr, uint32_t *phys) {
  if (cap == nullptr || vaddr == nullptr || phys == nullptr)
    return -1;
  const l4re_env_t *env = l4re_env();
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  *cap = slot;
  if (l4_is_invalid_cap(slot)) {
    VM_LOGE(kFile, "[%s:%d/%s]alloc cap is error\n");
    return -1;
  }
  if (l4re_ma_alloc_srv(env->mem_alloc, size, slot, kContiguousPinned) < 0) {
    l4re_util_cap_free(slot);
    VM_LOGE(kFile, "[%s:%d/%s]Could not get LCDC memory.\n");
    return -1;
  }
  void *start = nullptr;
  // Addresses are reported in 32 bits, so an attachment at 0x100000000 or above counts as a
  // failure and is detached again.
  if (l4re_rm_attach_srv(env->rm, &start, size, kSearchEager, slot, 0, 12) < 0 ||
      (reinterpret_cast<uintptr_t>(start) >> 32) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]can not attach memory\n\n");
    if (start != nullptr)
      l4re_rm_detach_srv(env->rm, reinterpret_cast<l4_addr_t>(start), nullptr, L4_BASE_TASK_CAP);
    // The slot goes back only once the memory is freed, since a slot that still holds a capability
    // must not be allocated again.
    if (l4re_ma_free_srv(env->mem_alloc, slot) >= 0)
      l4re_util_cap_free(slot);
    return -1;
  }
  *vaddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start));
  l4_addr_t pa = 0;
  l4_size_t contiguous = 0;
  // The run measured from offset 0 must cover the whole buffer: with size 0x4000, a run of 0x2000
  // fails.
  if (l4re_ds_phys(slot, 0, &pa, &contiguous) < 0 || contiguous < size || (pa >> 32) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Getting the physical address failed or not contiguous\n\n");
    if (tvm_distroy_mem_space(cap, *vaddr) != 0)
      VM_LOGE(kFile, "[%s:%d/%s]free mem fail\n");
    return -1;
  }
  *phys = static_cast<uint32_t>(pa);
  return 0;
}

extern "C" int tvm_distroy_mem_space(uint32_t *cap, uint32_t vaddr) {
  if (cap == nullptr)
    return -1;
  const l4re_env_t *env = l4re_env();
  if (l4re_rm_detach_srv(env->rm, vaddr, nullptr, L4_BASE_TASK_CAP) < 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Could not detach dma space \n");
    return -1;
  }
  if (l4re_ma_free_srv(env->mem_alloc, *cap) < 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Could not free dma space. \n");
    return -1;
  }
  l4re_util_cap_free(*cap);
  return 0;
}
