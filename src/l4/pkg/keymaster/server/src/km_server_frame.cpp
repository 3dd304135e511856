// The keymaster service frame's three server objects.
#include "km_server_frame.h"

#include <cstring>

#include "kmcore/km_platform.h"
#include "zqcommon/frame_reply.h"
#include "zqcommon/server_pipe.h"
#include "zqcommon/shared_buffer.h"

namespace kmsvc {

namespace {

frame_state g_states[2];
invoke_fn g_invoke = vesk_keymaster_invokeCommand;
sent_cap_server g_sent_cap[2] = {sent_cap_server(KM_CLIENT_NORMAL_WORLD), sent_cap_server(KM_CLIENT_SECURE_WORLD)};

// Each gate has its own pair of server pipes: the connection, the side gate.
uint32_t connection_pipe(km_client_world_t world) { return world == KM_CLIENT_SECURE_WORLD ? 2 : 0; }
uint32_t side_pipe(km_client_world_t world) { return connection_pipe(world) + 1; }

}  // namespace

frame_state &state(km_client_world_t world) {
  return g_states[world == KM_CLIENT_SECURE_WORLD ? 1 : 0];
}
void set_invoke(invoke_fn fn) { g_invoke = fn ? fn : vesk_keymaster_invokeCommand; }

int keymaster_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  frame_state &st = state(_world);
  uint8_t request[L4_UTCB_GENERIC_DATA_SIZE * 4] = {};
  const unsigned got = zq_frame_read_request(ios, request, sizeof(request));
  if (request[0] == KM_OP_GET_DS) {
    if (zq_frame_hand_out_ds(ios, request, got, KM_SUBCODE_DS, st.ds_cap)) return 0;
    KM_LOG("keymaster received wrong opcode or dataspace is null!\n");
    return KM_LABEL_NO_DS;
  }
  // Without an attached dataspace there is no message to run.
  if (st.ds_addr == nullptr) {
    KM_LOG("keymaster has no shared dataspace, command refused\n");
    return KM_LABEL_REFUSED;
  }
  keymaster_set_client_world(_world);
  g_invoke(static_cast<tciMessage_t *>(st.ds_addr));
  keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
  zq_frame_echo(ios, request, got);
  return 0;
}

int sent_cap_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  frame_state &st = state(_world);
  if (l4_is_invalid_cap(st.rcv_cap)) {
    KM_LOG("sent_cap_server has no receive slot\n");
    return KM_LABEL_REFUSED;
  }
  l4_msgtag_t t = l4_task_cap_valid(L4_BASE_TASK_CAP, st.rcv_cap);
  if (l4_msgtag_label(t) == 0) {
    KM_LOG("sent_cap_server received no valid capability, label %ld\n", static_cast<long>(l4_msgtag_label(t)));
    return KM_LABEL_REFUSED;
  }
  st.held_cap = st.rcv_cap;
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
  frame_state &st = state(_server->world());
  if (st.ds_created == 1) return KM_LABEL_REFUSED;
  hhcp_pipe pipe{};
  if (!zq_frame_open_pipe(connection_pipe(_server->world()), _server, pipe, __FILE_NAME__, __func__))
    return KM_LABEL_REFUSED;
  st.ds_created = 1;

  // Each gate keeps one dataspace for all its connections: made at the first
  // open, zeroed at every open and close, so nothing of one client reaches
  // the next.
  if (st.ds_addr != nullptr)
    memset(st.ds_addr, 0, KM_SHARED_DS_SIZE);
  else
    zq_shared_buffer_create(st.ds_cap, st.ds_addr, KM_SHARED_DS_SIZE, __func__);
  zq_frame_reply_gate(ios, pipe.gate);
  return 0;
}

int admin_server::side_gate(L4::Ipc::Iostream &ios) {
  const km_client_world_t world = _server->world();
  frame_state &st = state(world);
  sent_cap_server &sent = g_sent_cap[world == KM_CLIENT_SECURE_WORLD ? 1 : 0];
  hhcp_pipe pipe{};
  int made = VESK_server_create_pipe(side_pipe(world), _server, pipe);
  if (made == 0) {
    KM_LOG(" Create pipe fail = %d \n", made);
    return KM_LABEL_REFUSED;
  }
  if (l4_is_invalid_cap(pipe.gate)) KM_LOG("<!ERROR!> INVALID CAP, CAN NOT BE BIND !\n");
  l4_msgtag_t t = l4_ipc_gate_bind_thread(pipe.gate, st.side_thread, reinterpret_cast<l4_umword_t>(&sent));
  if (l4_ipc_error(t, l4_utcb()) != 0 || l4_msgtag_label(t) < 0) {
    KM_LOG("ipc bind is error \n");
    // The gate stays bound to the keymaster object: handing it out would give
    // a second way into the connection. Take it down instead.
    VESK_server_delete_pipe(side_pipe(world));
    return KM_LABEL_REFUSED;
  }
  sent.set_obj_cap(pipe.gate);
  zq_frame_reply_gate(ios, pipe.gate);
  return 0;
}

int admin_server::close(L4::Ipc::Iostream &ios) {
  frame_state &st = state(_server->world());
  if (st.ds_created == 1 && st.ds_addr != nullptr)
    memset(st.ds_addr, 0, KM_SHARED_DS_SIZE);  // kept for the next connection
  else
    KM_LOG("detach is error \n");  // no connection, so nothing attached to close
  VESK_server_delete_pipe(connection_pipe(_server->world()));
  st.ds_created = 0;
  ios << static_cast<l4_uint32_t>(0);
  return 0;
}

}  // namespace kmsvc
