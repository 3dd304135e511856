// The keymaster service frame's three server objects.
#include "km_server_frame.h"

#include <cstring>

#include "kmcore/km_platform.h"
#include "zqcommon/server_pipe.h"

namespace kmsvc {

namespace {

frame_state g_state;
invoke_fn g_invoke = vesk_keymaster_invokeCommand;
sent_cap_server g_sent_cap;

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
void set_invoke(invoke_fn fn) { g_invoke = fn ? fn : vesk_keymaster_invokeCommand; }

int keymaster_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint8_t request[L4_UTCB_GENERIC_DATA_SIZE * 4] = {};
  unsigned got = ios.received_bytes();
  if (got > sizeof(request)) got = sizeof(request);
  ios.get_bytes(request, got);
  const uint8_t *head = request;
  if (head[0] == KM_OP_GET_DS) {
    // Byte 1 says how many payload bytes came; without one there is no sub-code.
    if (got >= 3 && head[1] >= 1 && head[2] == KM_SUBCODE_DS && l4_is_valid_cap(g_state.ds_cap)) {
      ios.put_bytes(head, 3);
      ios << L4::Ipc::Snd_fpage::from_raw(kDsItemWord, l4_obj_fpage(g_state.ds_cap, 0, kDsRights).raw);
      return 0;
    }
    KM_LOG("keymaster received wrong opcode or dataspace is null!\n");
    return KM_LABEL_NO_DS;
  }
  // Without an attached dataspace there is no message to run.
  if (g_state.ds_addr == nullptr) {
    KM_LOG("keymaster has no shared dataspace, command refused\n");
    return KM_LABEL_REFUSED;
  }
  keymaster_set_client_world(_world);
  g_invoke(static_cast<tciMessage_t *>(g_state.ds_addr));
  keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
  // Bytes 0 and 1 come back unchanged; the payload the length byte announces
  // is echoed with them, so that the reply is a well-formed device message.
  unsigned echo = 2u + head[1];
  if (echo > got) echo = got < 2 ? 2 : got;
  ios.put_bytes(request, echo);
  return 0;
}

int sent_cap_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_is_invalid_cap(g_state.rcv_cap)) {
    KM_LOG("sent_cap_server has no receive slot\n");
    return KM_LABEL_REFUSED;
  }
  l4_msgtag_t t = l4_task_cap_valid(L4_BASE_TASK_CAP, g_state.rcv_cap);
  if (l4_msgtag_label(t) == 0) {
    KM_LOG("sent_cap_server received no valid capability, label %ld\n", static_cast<long>(l4_msgtag_label(t)));
    return KM_LABEL_REFUSED;
  }
  g_state.held_cap = g_state.rcv_cap;
  ios << static_cast<l4_uint32_t>(0);
  return 0;
}

int admin_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  l4_uint32_t op = 0;
  ios >> op;  // no word reads as 0 (open)
  switch (op) {
    case ADMIN_OPEN: return open(ios);
    case ADMIN_SIDE_GATE: return side_gate(ios);
    case ADMIN_CLOSE: return close(ios);
    default: return KM_LABEL_REFUSED;
  }
}

int admin_server::open(L4::Ipc::Iostream &ios) {
  if (g_state.ds_created == 1) return KM_LABEL_REFUSED;
  hhcp_pipe pipe{};
  int made = VESK_server_create_pipe(0, _server, pipe);
  if (made == 0 || l4_is_invalid_cap(pipe.gate)) {
    KM_LOG(" Create pipe fail = %d \n", made);
    if (made != 0) VESK_server_delete_pipe(0);
    return KM_LABEL_REFUSED;
  }
  g_state.ds_created = 1;

  const L4Re::Env *env = L4Re::Env::env();
  g_state.ds_cap = l4re_util_cap_alloc();
  L4::Cap<L4Re::Dataspace> ds(g_state.ds_cap);
  if (env->mem_alloc()->alloc(KM_SHARED_DS_SIZE, ds, 0) < 0) {
    KM_LOG("<!ERROR!> mem_alloc->alloc() failed.\n");
    give_back_slot(g_state.ds_cap);
  } else {
    if (l4_is_invalid_cap(g_state.ds_cap)) KM_LOG("<!ERROR!> INVALID DATASPACE CAP\n");
    l4_addr_t addr = 0;
    long size = ds->size();
    long r = size > 0 ? env->rm()->attach(&addr, static_cast<unsigned long>(size), L4Re::Rm::Search_addr, ds, 0, 12)
                      : -L4_EINVAL;
    if (r < 0) {
      KM_LOG("<!Error!> attaching data space: %s \n", l4sys_errtostr(r));
      env->mem_alloc()->free(ds);
      give_back_slot(g_state.ds_cap);
    } else {
      g_state.ds_addr = reinterpret_cast<void *>(addr);
      // A fresh connection never sees what an earlier client left.
      memset(g_state.ds_addr, 0, KM_SHARED_DS_SIZE);
    }
  }
  ios << static_cast<l4_uint32_t>(0);
  ios << L4::Ipc::Snd_fpage::obj(pipe.gate, kGateRights);
  return 0;
}

int admin_server::side_gate(L4::Ipc::Iostream &ios) {
  hhcp_pipe pipe{};
  int made = VESK_server_create_pipe(1, _server, pipe);
  if (made == 0) {
    KM_LOG(" Create pipe fail = %d \n", made);
    return KM_LABEL_REFUSED;
  }
  if (l4_is_invalid_cap(pipe.gate)) KM_LOG("<!ERROR!> INVALID CAP, CAN NOT BE BIND !\n");
  l4_msgtag_t t = l4_ipc_gate_bind_thread(pipe.gate, g_state.side_thread, reinterpret_cast<l4_umword_t>(&g_sent_cap));
  if (l4_ipc_error(t, l4_utcb()) != 0 || l4_msgtag_label(t) < 0) {
    KM_LOG("ipc bind is error \n");
    // The gate stays bound to the keymaster object: handing it out would give
    // a second way into the connection. Take it down instead.
    VESK_server_delete_pipe(1);
    return KM_LABEL_REFUSED;
  }
  g_sent_cap.set_obj_cap(pipe.gate);
  ios << static_cast<l4_uint32_t>(0);
  ios << L4::Ipc::Snd_fpage::obj(pipe.gate, kGateRights);
  return 0;
}

int admin_server::close(L4::Ipc::Iostream &ios) {
  const L4Re::Env *env = L4Re::Env::env();
  if (g_state.ds_addr != nullptr) memset(g_state.ds_addr, 0, KM_SHARED_DS_SIZE);
  L4::Cap<L4Re::Dataspace> ds;
  if (g_state.ds_addr == nullptr || env->rm()->detach(g_state.ds_addr, &ds) != 0) {
    KM_LOG("detach is error \n");
  } else if (env->mem_alloc()->free(L4::Cap<L4Re::Dataspace>(g_state.ds_cap)) < 0) {
    KM_LOG("mem free is error \n");
  } else {
    give_back_slot(g_state.ds_cap);
  }
  g_state.ds_addr = nullptr;
  VESK_server_delete_pipe(0);
  g_state.ds_created = 0;
  ios << static_cast<l4_uint32_t>(0);
  return 0;
}

}  // namespace kmsvc
