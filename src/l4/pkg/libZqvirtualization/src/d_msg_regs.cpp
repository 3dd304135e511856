// Device messages between a d_msg and the message registers.
#include "d_msg_regs.h"

#include <cstring>

#include "cap_slots.h"

namespace vmbridge {

// Moves device messages between the d_msg layout, where the payload follows n four-byte capability
// words, and the registers, which carry no capability words. With n = 2 the payload moves from
// offset 10 to offset 2.
void d_msg_load_request(d_msg *msg, unsigned n, unsigned len, uint32_t *slots, l4_msg_regs_t *mr) {
  for (unsigned i = 0; i < n; ++i) {
    slots[i] = l4re_util_cap_alloc();
    d_msg_set_cap(msg, i, slots[i]);
  }
  mr->bytes[0] = msg->data[0];
  mr->bytes[1] = static_cast<uint8_t>(len);
  std::memcpy(&mr->bytes[2], &msg->data[4 * n + 2], len);
}

void d_msg_take_reply(const l4_msg_regs_t *mr, d_msg *msg, const uint32_t *slots, unsigned n, unsigned rn,
                      unsigned rlen) {
  uint8_t payload[D_MSG_SIZE];
  std::memcpy(payload, &mr->bytes[2], rlen);
  if (n > rn) {
    revoke_slots(slots + rn, n - rn);
    n = rn;
  }
  // Offsets use the reduced n: with one capability left, the length byte lands at 5 and the
  // payload at 6.
  msg->data[0] = static_cast<uint8_t>(n | D_MSG_REPLY_FLAG);
  msg->data[4 * n + 1] = static_cast<uint8_t>(rlen);
  std::memcpy(&msg->data[4 * n + 2], payload, rlen);
}

} // namespace vmbridge
