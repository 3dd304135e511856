// Replies common to the service frames' connection objects.
#include "zqcommon/frame_reply.h"

#include "zqcommon/log.h"

// The services' own log line shape, under the calling frame's file and function.
#define FR_LOG(fmt, ...) log_error("[%s:%d/%s]" fmt, file, __LINE__, func __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr l4_uint32_t kDsItemWord = 0xe8;
constexpr unsigned kDsRights = 0xF;  // flexpage rights 0x3F with the object type
constexpr unsigned kGateRights = L4_CAP_FPAGE_RWS;

}  // namespace

unsigned zq_frame_read_request(L4::Ipc::Iostream &ios, uint8_t *buf, unsigned size) {
  unsigned got = ios.received_bytes();
  if (got > size) got = size;
  ios.get_bytes(buf, got);
  return got;
}

void zq_frame_reply_ds(L4::Ipc::Iostream &ios, const uint8_t head[3], l4_cap_idx_t ds) {
  ios.put_bytes(head, 3);
  ios << L4::Ipc::Snd_fpage::from_raw(kDsItemWord, l4_obj_fpage(ds, 0, kDsRights).raw);
}

bool zq_frame_hand_out_ds(L4::Ipc::Iostream &ios, const uint8_t *request, unsigned got, uint8_t subcode,
                          l4_cap_idx_t ds) {
  // Byte 1 says how many payload bytes came; without one there is no sub-code.
  if (got < 3 || request[1] < 1 || request[2] != subcode || !l4_is_valid_cap(ds)) return false;
  zq_frame_reply_ds(ios, request, ds);
  return true;
}

void zq_frame_echo(L4::Ipc::Iostream &ios, const uint8_t *request, unsigned got) {
  unsigned echo = 2u + request[1];
  if (echo > got) echo = got < 2 ? 2 : got;
  ios.put_bytes(request, echo);
}

bool zq_frame_open_pipe(uint32_t id, L4::Server_object *obj, hhcp_pipe &pipe, const char *file,
                        const char *func) {
  const int made = VESK_server_create_pipe(id, obj, pipe);
  if (made != 0 && l4_is_valid_cap(pipe.gate)) return true;
  FR_LOG(" Create pipe fail = %d \n", made);
  if (made != 0) VESK_server_delete_pipe(id);
  return false;
}

void zq_frame_reply_gate(L4::Ipc::Iostream &ios, l4_cap_idx_t gate) {
  ios << static_cast<l4_uint32_t>(0);
  ios << L4::Ipc::Snd_fpage::obj(gate, kGateRights);
}
