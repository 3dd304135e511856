// The program's table of server pipes and the packet operations on it.
#include "zqcommon/server_pipe.h"

#include <array>
#include <cstring>

#include "zqcommon/byte_order.h"

namespace {

constexpr std::array<hhcp_pipe, HHCP_PIPE_COUNT> make_table() {
  std::array<hhcp_pipe, HHCP_PIPE_COUNT> t{};
  for (hhcp_pipe &p : t) {
    p.cap = L4_INVALID_CAP;
    p.gate = L4_INVALID_CAP;
  }
  return t;
}

// Constant-initialised, so every slot is free before main runs.
std::array<hhcp_pipe, HHCP_PIPE_COUNT> server_pipe = make_table();

bool valid_id(uint32_t id) { return id < HHCP_PIPE_COUNT; }

} // namespace

int VESK_server_create_pipe(uint32_t id, L4::Server_object *obj, hhcp_pipe &out) {
  if (!valid_id(id)) {
    out.gate = L4_INVALID_CAP;
    return 1;
  }
  hhcp_pipe &slot = server_pipe[id];
  L4::Cap<L4::Ipc_gate> gate;
  create_ipc_gate(&gate);
  L4::Cap<L4::Ipc_gate> bound = bind_gate(obj, gate);
  if (!bound.is_valid() && gate.is_valid()) {
    // A gate that could not be bound is of no use to anyone; do not leave it
    // behind in a slot nobody will free.
    destroy_ipc_gate(&gate);
  }
  slot.gate = bound.cap();
  out.gate = slot.gate;
  return 1;
}

int VESK_server_delete_pipe(uint32_t id) {
  if (!valid_id(id))
    return 0;
  L4::Cap<L4::Ipc_gate> gate(server_pipe[id].gate);
  destroy_ipc_gate(&gate);
  server_pipe[id].gate = L4_INVALID_CAP;
  return 1;
}

int VESK_server_get_pipe(uint32_t id, hhcp_pipe &out) {
  if (!valid_id(id)) {
    out = hhcp_pipe{0, 0, 0, L4_INVALID_CAP, L4_INVALID_CAP};
    return 0;
  }
  out = server_pipe[id];
  return 1;
}

void VESK_server_recevie_data(uint32_t id, hhcp_packet &out) {
  if (!valid_id(id) || server_pipe[id].buf_addr == 0) {
    out.length = 0;
    out.word2 = 0;
    out.data = nullptr;
    return;
  }
  uint8_t *buf = reinterpret_cast<uint8_t *>(server_pipe[id].buf_addr);
  out.length = get_le32(buf);
  out.word2 = get_le32(buf + 4);
  out.data = buf + HHCP_PACKET_HEADER;
}

int VESK_server_send_data(uint32_t id, hhcp_packet &pkt) {
  if (!valid_id(id) || server_pipe[id].buf_addr == 0 || pkt.length < HHCP_PACKET_HEADER)
    return -1;
  const uint32_t data_len = pkt.length - HHCP_PACKET_HEADER;
  if (data_len != 0 && pkt.data == nullptr)
    return -1;
  uint8_t *buf = reinterpret_cast<uint8_t *>(server_pipe[id].buf_addr);
  put_le32(buf, pkt.length);
  put_le32(buf + 4, pkt.word2);
  if (data_len != 0)
    std::memmove(buf + HHCP_PACKET_HEADER, pkt.data, data_len);
  return 0;
}
