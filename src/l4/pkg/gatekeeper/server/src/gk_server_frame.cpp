// The gatekeeper service frame's two server objects.
#include "gk_server_frame.h"

#include <cstring>

#include "gatekeeper/gk_platform.h"
#include "gk_command.h"
#include "zqcommon/server_pipe.h"

namespace gksvc {

namespace {

frame_state g_state;

constexpr l4_uint32_t kDsItemWord = 0xe8;
constexpr unsigned kDsRights = 0xF;
constexpr unsigned kGateRights = L4_CAP_FPAGE_RWS;

void give_back_slot(l4_cap_idx_t &cap) {
  if (l4_is_valid_cap(cap)) {
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(cap, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
    l4re_util_cap_free(cap);
  }
  cap = L4_INVALID_CAP;
}

}  // namespace

frame_state &state() { return g_state; }

int gatekeeper_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint8_t request[L4_UTCB_GENERIC_DATA_SIZE * 4] = {};
  unsigned got = ios.received_bytes();
  if (got > sizeof(request)) got = sizeof(request);
  ios.get_bytes(request, got);
  if (request[0] == GK_OP_GET_DS) {
    if (got >= 3 && request[1] >= 1 && request[2] == GK_SUBCODE_DS && l4_is_valid_cap(g_state.ds_cap)) {
      ios.put_bytes(request, 3);
      ios << L4::Ipc::Snd_fpage::from_raw(kDsItemWord, l4_obj_fpage(g_state.ds_cap, 0, kDsRights).raw);
      return 0;
    }
    GK_LOG("gatekeeper received wrong opcode or dataspace is null!\n");
    return GK_LABEL_NO_DS;
  }
  // The entry refuses a missing buffer itself (it logs and answers -22).
  vesk_gatekeeper_invokeCommand(static_cast<zq_gk_struct *>(g_state.ds_addr));
  // The header and length bytes come back, with the payload the length
  // byte announced, so the reply is a well-formed device message.
  unsigned echo = 2u + request[1];
  if (echo > got) echo = got < 2 ? 2 : got;
  ios.put_bytes(request, echo);
  return 0;
}

int admin_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  l4_uint32_t op = 0;
  ios >> op;  // no word reads as 0 (open)
  switch (op) {
    case ADMIN_OPEN: return open(ios);
    case ADMIN_CLOSE: return close(ios);
    default: return GK_LABEL_REFUSED;
  }
}

int admin_server::open(L4::Ipc::Iostream &ios) {
  if (g_state.connected == 1) return GK_LABEL_REFUSED;
  hhcp_pipe pipe{};
  int made = VESK_server_create_pipe(0, _server, pipe);
  if (made == 0 || l4_is_invalid_cap(pipe.gate)) {
    GK_LOG(" Create pipe fail = %d \n", made);
    if (made != 0) VESK_server_delete_pipe(0);
    return GK_LABEL_REFUSED;
  }
  g_state.connected = 1;

  const L4Re::Env *env = L4Re::Env::env();
  g_state.ds_cap = l4re_util_cap_alloc();
  L4::Cap<L4Re::Dataspace> ds(g_state.ds_cap);
  if (env->mem_alloc()->alloc(GK_SHARED_DS_SIZE, ds, 0) < 0) {
    GK_LOG("<!ERROR!> mem_alloc->alloc() failed.\n");
    give_back_slot(g_state.ds_cap);
  } else {
    if (l4_is_invalid_cap(g_state.ds_cap)) GK_LOG("<!ERROR!> INVALID DATASPACE CAP\n");
    l4_addr_t addr = 0;
    long size = ds->size();
    long r = size > 0 ? env->rm()->attach(&addr, static_cast<unsigned long>(size), L4Re::Rm::Search_addr, ds, 0, 12)
                      : -L4_EINVAL;
    if (r < 0) {
      GK_LOG("<!Error!> attaching data space: %s \n", l4sys_errtostr(r));
      env->mem_alloc()->free(ds);
      give_back_slot(g_state.ds_cap);
    } else {
      g_state.ds_addr = reinterpret_cast<void *>(addr);
      // Passwords of an earlier connection never reach the next client.
      memset(g_state.ds_addr, 0, GK_SHARED_DS_SIZE);
    }
  }
  ios << static_cast<l4_uint32_t>(0);
  ios << L4::Ipc::Snd_fpage::obj(pipe.gate, kGateRights);
  return 0;
}

int admin_server::close(L4::Ipc::Iostream &ios) {
  const L4Re::Env *env = L4Re::Env::env();
  if (g_state.ds_addr != nullptr) memset(g_state.ds_addr, 0, GK_SHARED_DS_SIZE);
  L4::Cap<L4Re::Dataspace> ds;
  if (g_state.ds_addr == nullptr || env->rm()->detach(g_state.ds_addr, &ds) != 0) {
    GK_LOG("detach is error \n");
  } else if (env->mem_alloc()->free(L4::Cap<L4Re::Dataspace>(g_state.ds_cap)) < 0) {
    GK_LOG("mem free is error \n");
  } else {
    give_back_slot(g_state.ds_cap);
  }
  g_state.ds_addr = nullptr;
  VESK_server_delete_pipe(0);
  g_state.connected = 0;
  ios << static_cast<l4_uint32_t>(0);
  return 0;
}

}  // namespace gksvc
