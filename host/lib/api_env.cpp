// Initial capability table and the capability-slot allocator.
#include <l4host/hooks.h>
#include <l4host/l4re_cxx.h>

#include <cstring>

#include "api_util.h"

using namespace l4h::api;

extern "C" {

// Looks up named initial capabilities in the program's environment and hands out capability slots
// from a fixed index range. Allocation, release, limit and count share one used table, counter and
// search hint, all guarded by alloc_m. Releasing a slot is bookkeeping only: what it maps stays
// unless the unmapping variant is called.
l4re_env_t *l4re_env(void) { return &prog().env; }

l4_cap_idx_t l4re_env_get_cap(const char *name) {
  if (!name)
    return L4_INVALID_CAP;
  size_t n = std::strlen(name);
  if (n == 0 || n > 16)
    return L4_INVALID_CAP;
  // A 16-byte name fills its field without a terminator. Shorter names must end at n, so "ab" does
  // not match an entry "abc".
  for (const l4re_env_cap_entry_t *c = l4re_env()->caps; c && c->flags != L4RE_ENV_CAP_END; ++c)
    if (std::strncmp(c->name, name, n) == 0 && (n == 16 || c->name[n] == 0))
      return c->cap;
  return L4_INVALID_CAP;
}

l4_cap_idx_t l4re_util_cap_alloc(void) {
  l4h::ProgramCtx &p = prog();
  std::lock_guard g(p.alloc_m);
  // The limit may have been set below the current count; allocation then fails until enough slots
  // are freed.
  if (p.count >= p.limit)
    return L4_INVALID_CAP;
  for (unsigned k = 0; k < L4_CAP_ALLOC_COUNT; ++k) {
    unsigned i = (p.hint + k) % L4_CAP_ALLOC_COUNT;
    if (!p.used[i]) {
      p.used[i] = true;
      p.count++;
      p.hint = (i + 1) % L4_CAP_ALLOC_COUNT;
      return l4_cap_from_index(L4_CAP_ALLOC_FIRST_INDEX + i);
    }
  }
  return L4_INVALID_CAP;
}

void l4re_util_cap_free(l4_cap_idx_t cap) {
  if (l4_is_invalid_cap(cap))
    return;
  uint32_t index = l4_cap_index(cap);
  if (index < L4_CAP_ALLOC_FIRST_INDEX || index >= L4_CAP_ALLOC_FIRST_INDEX + L4_CAP_ALLOC_COUNT)
    return; // not the allocator's slot
  l4h::ProgramCtx &p = prog();
  std::lock_guard g(p.alloc_m);
  unsigned i = index - L4_CAP_ALLOC_FIRST_INDEX;
  if (p.used[i]) {
    p.used[i] = false;
    p.count--;
    // With slots 0 to 2 used and hint 3, freeing 1 moves the hint to 1, and the next allocation
    // returns slot 1 again.
    if (i < p.hint)
      p.hint = i;
  }
}

void l4re_util_cap_free_um(l4_cap_idx_t cap) {
  if (l4_is_invalid_cap(cap))
    return;
  // Unmap before releasing: another thread could otherwise be given the slot and lose its new
  // capability.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
  l4re_util_cap_free(cap);
}

void l4h_cap_alloc_set_limit(unsigned limit) {
  l4h::ProgramCtx &p = prog();
  std::lock_guard g(p.alloc_m);
  p.limit = (limit == 0 || limit > L4_CAP_ALLOC_COUNT) ? unsigned{L4_CAP_ALLOC_COUNT} : limit;
}

unsigned l4h_cap_alloc_used(void) {
  l4h::ProgramCtx &p = prog();
  std::lock_guard g(p.alloc_m);
  return p.count;
}

} // extern "C"
