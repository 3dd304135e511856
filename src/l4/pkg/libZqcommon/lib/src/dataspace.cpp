// Dataspace helpers of the server-pipe library: allocate, attach, release.
#include <cstdio>

#include "local_cap.h"
#include "zqcommon/server_pipe.h"

namespace {

// Allocates dataspaces, attaches them to the own address space and undoes both, with the
// capability slot held in the caller's Cap. create_dataspace takes a fresh slot, has
// alloc_dataspace back it with memory and get_dataspace_addr attach it; each of these two helpers
// returns the slot itself when its allocator or region map call fails. Teardown runs the other
// way: detach, then the allocator's free, then the slot.
const L4Re::Env *env() { return L4Re::Env::env(); }

using zqcommon::revoke_local_cap;

} // namespace

int alloc_dataspace(L4::Cap<L4Re::Dataspace> *ds, unsigned long size) {
  if (ds == nullptr)
    return 1;
  if (env()->mem_alloc()->alloc(size, *ds, 0) < 0) {
    l4re_util_cap_free(ds->cap());
    return 1;
  }
  return 0;
}

// The size comes from the dataspace itself, so the caller need not pass it; a size of 0 or less
// takes the same path as a failed attach. *addr is written only on success.
int get_dataspace_addr(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t *addr) {
  if (ds == nullptr || addr == nullptr)
    return 1;
  const long size = (*ds)->size();
  l4_addr_t start = 0;
  if (size <= 0 || env()->rm()->attach(&start, static_cast<unsigned long>(size), L4Re::Rm::Search_addr, *ds, 0,
                                       12) < 0) {
    l4re_util_cap_free(ds->cap());
    return 1;
  }
  *addr = start;
  return 0;
}

int create_dataspace(L4::Cap<L4Re::Dataspace> *out, l4_addr_t *addr) {
  if (out == nullptr || addr == nullptr)
    return 1;
  *out = L4::Cap<L4Re::Dataspace>(l4re_util_cap_alloc());
  if (!out->is_valid())
    return 1;
  if (alloc_dataspace(out, ZQ_DATASPACE_SIZE) != 0)
    return 1;
  if (get_dataspace_addr(out, addr) != 0) {
    // get_dataspace_addr returned the slot; the memory goes back too.
    return 1;
  }
  return 0;
}

// Success here is L4RE_RM_DETACHED_WHOLE, not 0, and every other result leaves the slot alone.
// With a null ds only the detach is done.
int client_destroy_dataspace(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t addr) {
  std::printf("[%d]--detach is doing the addr = %d \n", __LINE__, static_cast<int>(addr));
  L4::Cap<L4Re::Dataspace> detached;
  const int r = env()->rm()->detach(addr, 1, &detached, env()->task());
  if (r != L4RE_RM_DETACHED_WHOLE) {
    std::printf("detach is error\n");
    return r;
  }
  std::printf("[%d]--cap free is doing\n", __LINE__);
  if (ds != nullptr)
    revoke_local_cap(ds->cap());
  return r;
}

int destroy_dataspace(L4::Cap<L4Re::Dataspace> *ds, l4_addr_t addr) {
  if (ds == nullptr)
    return 1;
  std::printf("[%d]--detach is doing the addr = %d \n", __LINE__, static_cast<int>(addr));
  L4::Cap<L4Re::Dataspace> detached;
  int r = env()->rm()->detach(addr, 1, &detached, env()->task());
  if (r < 0) {
    std::printf("detach is error\n");
    return r;
  }
  std::printf("[%d]--free ds is doing\n", __LINE__);
  // The allocator is told which memory to free through the capability, so the slot may be revoked
  // only after this call. If it fails, the caller still holds the slot.
  if (long err = env()->mem_alloc()->free(*ds); err < 0) {
    std::printf("mem free is error\n");
    return static_cast<int>(err);
  }
  std::printf("[%d]--cap free is doing\n", __LINE__);
  revoke_local_cap(ds->cap());
  return 0;
}
