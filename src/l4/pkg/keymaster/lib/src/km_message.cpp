// Header access, the payload bounds helper and the client-world setting.
#include "kmcore/km_message.h"

#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"

namespace {
// Reads and writes numbers at byte offsets in a message header, and checks that a payload region
// lies between the header and the end of the message buffer. The cursor hands out consecutive
// regions through that check, starting just past the header. One file-wide variable holds the
// client world, normal until it is set.
km_client_world_t g_client_world = KM_CLIENT_NORMAL_WORLD;
}

extern "C" uint32_t km_hdr_get_u32(const uint8_t *header, uint32_t offset) { return km_get_u32le(header + offset); }
extern "C" void km_hdr_put_u32(uint8_t *header, uint32_t offset, uint32_t value) {
  km_put_u32le(header + offset, value);
}
extern "C" uint64_t km_hdr_get_u64(const uint8_t *header, uint32_t offset) { return km_get_u64le(header + offset); }
extern "C" void km_hdr_put_u64(uint8_t *header, uint32_t offset, uint64_t value) {
  km_put_u64le(header + offset, value);
}

extern "C" int km_msg_range_ok(uint32_t offset, uint32_t length) {
  if (offset < KM_TCI_HEADER_SIZE || offset > KM_TCI_BUFFER_SIZE) return 0;
  // The line above bounds offset, so this subtraction cannot wrap, while offset + length could. An
  // offset equal to the buffer size passes only with length 0.
  return length <= KM_TCI_BUFFER_SIZE - offset ? 1 : 0;
}

extern "C" void km_payload_cursor_init(km_payload_cursor_t *cursor, void *message) {
  cursor->message = static_cast<uint8_t *>(message);
  cursor->position = KM_TCI_HEADER_SIZE;
}

extern "C" int km_payload_take(km_payload_cursor_t *cursor, uint32_t length, uint8_t **region) {
  // A refused take leaves the position and *region untouched.
  if (!km_msg_range_ok(cursor->position, length)) return KM_ERROR_INVALID_INPUT_LENGTH;
  if (region) *region = cursor->message + cursor->position;
  cursor->position += length;
  return 0;
}

extern "C" uint32_t km_payload_remaining(const km_payload_cursor_t *cursor) {
  return cursor->position >= KM_TCI_BUFFER_SIZE ? 0 : KM_TCI_BUFFER_SIZE - cursor->position;
}

extern "C" void keymaster_set_client_world(km_client_world_t world) { g_client_world = world; }
extern "C" km_client_world_t keymaster_get_client_world(void) { return g_client_world; }
