// The gatekeeper service frame's two server objects.
#include "gk_server_frame.h"

#include "gatekeeper/gk_platform.h"
#include "gk_command.h"
#include "zqcommon/server_pipe.h"
#include "zqcommon/shared_buffer.h"

namespace gksvc {

namespace {

frame_state g_state;

constexpr l4_uint32_t kDsItemWord = 0xe8;
constexpr unsigned kDsRights = 0xF;
constexpr unsigned kGateRights = L4_CAP_FPAGE_RWS;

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

  zq_shared_buffer_create(g_state.ds_cap, g_state.ds_addr, GK_SHARED_DS_SIZE, __func__);
  ios << static_cast<l4_uint32_t>(0);
  ios << L4::Ipc::Snd_fpage::obj(pipe.gate, kGateRights);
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
