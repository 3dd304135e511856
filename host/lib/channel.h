// Encoding of kernel operations on the broker channel (both ends).
#pragma once

#include <sys/types.h>

#include "kernel/kernel.h"
#include "wire.h"

namespace l4h::channel {

// Registers a send carries: words + 2 * items, at most 63.
unsigned send_regs(IpcOp op, l4_msgtag_t tag);

void encode_request(wire::Writer &w, const IpcArgs &a, const l4_utcb_t &u);
// Decodes into args and the broker-side UTCB; false on a malformed request.
bool decode_request(wire::Reader &r, IpcArgs &a, l4_utcb_t &u);

void encode_reply(wire::Writer &w, l4_msgtag_t tag, const l4_utcb_t &u, l4_umword_t label);
// Writes only the received registers into u (the others keep their contents).
bool decode_reply(wire::Reader &r, l4_msgtag_t &tag, l4_utcb_t &u, l4_umword_t &label);

// Socket helpers: one message per call; fd passing with SCM_RIGHTS.
bool send_msg(int sock, const wire::Writer &w, int fd = -1);
// As send_msg, without blocking when the peer's buffer is full.
bool send_msg_nowait(int sock, const wire::Writer &w);
// Returns the message length, or -1 on error or end of stream.
ssize_t recv_msg(int sock, uint8_t *buf, size_t cap, int *fd = nullptr);

} // namespace l4h::channel
