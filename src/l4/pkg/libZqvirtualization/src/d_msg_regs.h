// Device messages in the message registers: the request and reply halves
// shared by device operations and portal calls (library-internal).
#pragma once

#include <cstdint>

#include <l4host/l4.h>

#include "vmbridge/dev_msg.h"

namespace vmbridge {

// Gives a fresh slot to each of the n capability words of msg (recorded in
// slots and in msg), then copies the header, the length byte and the len
// payload bytes into the message registers. n and len are already checked
// against the 200-byte bound.
void d_msg_load_request(d_msg *msg, unsigned n, unsigned len, uint32_t *slots, l4_msg_regs_t *mr);

// Copies a checked reply (rn capability words, rlen payload bytes) out of the
// registers into msg, flagged as a reply. The request's slots beyond the rn
// the reply fills are revoked. The payload is taken out first, since any
// kernel call while revoking reuses the registers.
void d_msg_take_reply(const l4_msg_regs_t *mr, d_msg *msg, const uint32_t *slots, unsigned n, unsigned rn,
                      unsigned rlen);

} // namespace vmbridge
