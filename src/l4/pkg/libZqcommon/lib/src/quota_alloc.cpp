// Quota accounting and forwarding to the parent's allocator.
#include "zqcommon/quota_alloc.h"

#include "local_cap.h"

namespace zqcommon {

namespace {

// IPC failures are reported as -2000 - (kernel IPC error code).
constexpr long kIpcErrBase = -2000;

} // namespace

// Gives 0 once the quota is reached or passed, where the plain subtraction would wrap to a huge
// room.
uint32_t quota_room(uint32_t quota, uint32_t used) { return used >= quota ? 0 : quota - used; }

// Computed in 64 bits so that sizes close to the 32-bit limit do not wrap to 0. The mask needs a
// power of two as page size; 0 stays 0 and 1 becomes one page.
uint64_t quota_page_round(uint32_t size) {
  return (static_cast<uint64_t>(size) + QUOTA_PAGE_SIZE - 1) & ~static_cast<uint64_t>(QUOTA_PAGE_SIZE - 1);
}

long quota_alloc_from_parent(l4_cap_idx_t parent, long size, unsigned long flags, l4_cap_idx_t *slot,
                             Quota_report report) {
  const l4_cap_idx_t fresh = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(fresh))
    return -L4_ENOMEM;
  // report runs before the error check, so it sees the slot before a failure revokes it.
  const long err = l4re_ma_alloc_srv(parent, size, fresh, flags);
  if (report != nullptr)
    report(err, fresh);
  if (err < 0) {
    revoke_local_cap(fresh);
    return err;
  }
  *slot = fresh;
  return 0;
}

long quota_create_at_parent(l4_cap_idx_t parent, long protocol, l4_cap_idx_t *slot, Quota_report report) {
  const l4_cap_idx_t fresh = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(fresh))
    return -L4_ENOMEM;
  const l4_msgtag_t tag = l4_factory_create(parent, protocol, fresh);
  long err = 0;
  if (long ipc = l4_ipc_error(tag, l4_utcb()); ipc != 0)
    err = kIpcErrBase - ipc;
  else
    err = l4_msgtag_label(tag);
  if (report != nullptr)
    report(err, fresh);
  // Unlike the allocation above, a positive label counts as failure too.
  if (err != 0) {
    revoke_local_cap(fresh);
    return err;
  }
  *slot = fresh;
  return 0;
}

long quota_free_at_parent(l4_cap_idx_t parent, l4_cap_idx_t ds, void (*release)(l4_cap_idx_t), long *size) {
  // Asked first, because the dataspace may be gone after the free.
  const long ds_size = l4re_ds_size(ds);
  if (long err = l4re_ma_free_srv(parent, ds); err < 0)
    return err;
  // Reached only after the parent accepted the free; on an error the caller keeps its capability.
  release(ds);
  *size = ds_size;
  return 0;
}

// Refuses a negative size or one above *used and leaves the count unchanged, so it cannot wrap
// below 0.
bool quota_refund(uint32_t *used, long size) {
  if (size < 0 || static_cast<uint64_t>(size) > *used)
    return false;
  *used -= static_cast<uint32_t>(size);
  return true;
}

} // namespace zqcommon
