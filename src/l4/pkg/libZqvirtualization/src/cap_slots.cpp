// Capability-slot helpers: range check, return, revoke.
#include "cap_slots.h"

#include <l4host/l4.h>

#include "vmbridge/device.h"

namespace vmbridge {

// Decides which selectors belong to the slot allocator and gives slots back with or without
// removing their object. The range excludes its upper end, and selectors outside it are never
// handed to the allocator.
bool in_alloc_range(uint32_t cap) {
  if (l4_is_invalid_cap(cap))
    return false;
  const uint32_t index = l4_cap_index(cap);
  return index >= L4_CAP_ALLOC_FIRST_INDEX && index < L4_CAP_ALLOC_FIRST_INDEX + L4_CAP_ALLOC_COUNT;
}

void free_slot(uint32_t cap) {
  if (in_alloc_range(cap))
    l4re_util_cap_free(cap & L4_CAP_MASK);
}

void revoke_slot(uint32_t cap) {
  if (!in_alloc_range(cap))
    return;
  // Unmapping comes first: a slot freed earlier could be reused and then lose its new object.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
  l4re_util_cap_free(cap & L4_CAP_MASK);
}

void revoke_slots(const uint32_t *slots, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    revoke_slot(slots[i]);
}

void delete_slot(uint32_t cap) {
  if (l4_is_invalid_cap(cap))
    return;
  // Unlike revoke_slot, this also acts on selectors outside the allocator's range; free_slot then
  // skips returning those.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  free_slot(cap);
}

// Kernel code 3, for example, becomes -2003.
int ipc_err_code(long err) { return TVM_IPC_ERR_BASE - static_cast<int>(err); }

} // namespace vmbridge
