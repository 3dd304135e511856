// Life cycle of a service's shared dataspace, common to the service frames.
#include "zqcommon/shared_buffer.h"

#include <cstring>

#include "zqcommon/log.h"

// The services' own log line shape: position and the caller's name first.
#define SB_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, func __VA_OPT__(, ) __VA_ARGS__)

namespace {

void give_back_slot(l4_cap_idx_t &cap) {
  if (l4_is_valid_cap(cap)) {
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
    l4re_util_cap_free(cap);
  }
  cap = L4_INVALID_CAP;
}

}  // namespace

void zq_shared_buffer_create(l4_cap_idx_t &cap, void *&addr, unsigned long size, const char *func) {
  const L4Re::Env *env = L4Re::Env::env();
  cap = l4re_util_cap_alloc();
  L4::Cap<L4Re::Dataspace> ds(cap);
  if (env->mem_alloc()->alloc(size, ds, 0) < 0) {
    SB_LOG("<!ERROR!> mem_alloc->alloc() failed.\n");
    give_back_slot(cap);
    return;
  }
  if (l4_is_invalid_cap(cap)) SB_LOG("<!ERROR!> INVALID DATASPACE CAP\n");
  l4_addr_t at = 0;
  long ds_size = ds->size();
  long r = ds_size > 0 ? env->rm()->attach(&at, static_cast<unsigned long>(ds_size), L4Re::Rm::Search_addr, ds, 0, 12)
                       : -L4_EINVAL;
  if (r < 0) {
    SB_LOG("<!Error!> attaching data space: %s \n", l4sys_errtostr(r));
    env->mem_alloc()->free(ds);
    give_back_slot(cap);
    return;
  }
  addr = reinterpret_cast<void *>(at);
  // Whatever an earlier client left there never reaches the next one.
  memset(addr, 0, size);
}

void zq_shared_buffer_release(l4_cap_idx_t &cap, void *&addr, unsigned long size, const char *func) {
  const L4Re::Env *env = L4Re::Env::env();
  if (addr != nullptr) memset(addr, 0, size);
  L4::Cap<L4Re::Dataspace> ds;
  if (addr == nullptr || env->rm()->detach(addr, &ds) != 0) {
    SB_LOG("detach is error \n");
  } else if (env->mem_alloc()->free(L4::Cap<L4Re::Dataspace>(cap)) < 0) {
    SB_LOG("mem free is error \n");
  } else {
    give_back_slot(cap);
  }
  addr = nullptr;
}
