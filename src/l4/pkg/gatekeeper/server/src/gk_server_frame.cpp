// The gatekeeper service frame's two server objects.
#include "gk_server_frame.h"

#include "gatekeeper/gk_platform.h"
#include "gk_command.h"
#include "zqcommon/frame_reply.h"
#include "zqcommon/server_pipe.h"
#include "zqcommon/shared_buffer.h"

namespace gksvc {

namespace {

// Connection state shared by both objects: admin open and close create and release the dataspace,
// while the gatekeeper hands out its capability and runs commands in its mapped memory. Command
// data travels through that memory, and the IPC message only asks for the dataspace or triggers a
// run.
frame_state g_state;

}  // namespace

frame_state &state() { return g_state; }

int gatekeeper_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  uint8_t request[L4_UTCB_GENERIC_DATA_SIZE * 4] = {};
  const unsigned got = zq_frame_read_request(ios, request, sizeof(request));
  if (request[0] == GK_OP_GET_DS) {
    if (zq_frame_hand_out_ds(ios, request, got, GK_SUBCODE_DS, g_state.ds_cap)) return 0;
    GK_LOG("gatekeeper received wrong opcode or dataspace is null!\n");
    return GK_LABEL_NO_DS;
  }
  // The entry refuses a missing buffer itself (it logs and answers -22).
  vesk_gatekeeper_invokeCommand(static_cast<zq_gk_struct *>(g_state.ds_addr));
  // The command's return value is not sent. The client reads the outcome from the shared buffer,
  // so even an unknown command is answered with label 0 and its own request bytes.
  zq_frame_echo(ios, request, got);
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
  // A second open is refused until close resets the flag, which keeps pipe 0 to one client.
  if (g_state.connected == 1) return GK_LABEL_REFUSED;
  hhcp_pipe pipe{};
  if (!zq_frame_open_pipe(0, _server, pipe, __FILE_NAME__, __func__)) return GK_LABEL_REFUSED;
  g_state.connected = 1;

  zq_shared_buffer_create(g_state.ds_cap, g_state.ds_addr, GK_SHARED_DS_SIZE, __func__);
  zq_frame_reply_gate(ios, pipe.gate);
  return 0;
}

int admin_server::close(L4::Ipc::Iostream &ios) {
  zq_shared_buffer_release(g_state.ds_cap, g_state.ds_addr, GK_SHARED_DS_SIZE, __func__);
  VESK_server_delete_pipe(0);
  g_state.connected = 0;
  ios << static_cast<l4_uint32_t>(0);
  return 0;
}

}  // namespace gksvc
