// Giving back a capability slot of the own task (library-internal).
#pragma once

#include <l4host/l4.h>

namespace zqcommon {

// Empties the slot in the own task and every task it was mapped on to, then
// returns it to the slot allocator, so a reused slot never still names the
// old object.
inline void revoke_local_cap(l4_cap_idx_t cap) {
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
  l4re_util_cap_free(cap);
}

} // namespace zqcommon
