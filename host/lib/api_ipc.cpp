// The C IPC calls over the kernel port.
#include <l4host/ipc.h>

#include "port.h"

namespace {
// Turns each C IPC call into one IpcArgs request, which the calling thread's port carries out. The
// entry points differ only in the operation and in which of destination, tag and label they pass
// on; a null UTCB selects the thread's own. kernel_invoke builds its request itself and always
// uses the thread's own UTCB.
l4_msgtag_t run(l4h::IpcOp op, l4_cap_idx_t dest, l4_utcb_t *u, l4_msgtag_t tag, l4_timeout_t to,
                l4_umword_t *label) {
  l4h::ThreadCtx &c = l4h::ctx();
  if (!u)
    u = &c.utcb;
  l4h::IpcArgs a;
  a.op = op;
  a.dest = dest;
  a.tag = tag;
  a.timeout = to;
  return c.port->ipc(a, u, label);
}
} // namespace

extern "C" {

l4_msgtag_t l4_ipc_call(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout) {
  return run(l4h::IpcOp::Call, dest, utcb, tag, timeout, nullptr);
}

l4_msgtag_t l4_ipc_send(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout) {
  return run(l4h::IpcOp::Send, dest, utcb, tag, timeout, nullptr);
}

l4_msgtag_t l4_ipc_receive(l4_cap_idx_t src, l4_utcb_t *utcb, l4_timeout_t timeout) {
  // A pure receive has no send part, so its tag is empty.
  return run(l4h::IpcOp::Receive, src, utcb, l4_msgtag(0, 0, 0, 0), timeout, nullptr);
}

l4_msgtag_t l4_ipc_wait(l4_utcb_t *utcb, l4_umword_t *label, l4_timeout_t timeout) {
  // An open wait names no partner; the label tells the caller where the message came from.
  return run(l4h::IpcOp::Wait, L4_INVALID_CAP, utcb, l4_msgtag(0, 0, 0, 0), timeout, label);
}

l4_msgtag_t l4_ipc_reply_and_wait(l4_utcb_t *utcb, l4_msgtag_t tag, l4_umword_t *label, l4_timeout_t timeout) {
  return run(l4h::IpcOp::ReplyWait, L4_INVALID_CAP, utcb, tag, timeout, label);
}

l4_msgtag_t l4_ipc_reply(l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout) {
  return run(l4h::IpcOp::Reply, L4_INVALID_CAP, utcb, tag, timeout, nullptr);
}

l4_msgtag_t l4_ipc_send_and_wait(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_umword_t *label,
                                 l4_timeout_t timeout) {
  // Destination and tag belong to the send part, label to the wait that follows.
  return run(l4h::IpcOp::SendWait, dest, utcb, tag, timeout, label);
}

} // extern "C"

namespace l4h {
// A request to a kernel object itself (bind a gate, name a thread...).
l4_msgtag_t kernel_invoke(l4_cap_idx_t obj, l4_msgtag_t tag) {
  ThreadCtx &c = ctx();
  IpcArgs a;
  a.op = IpcOp::Call;
  a.dest = obj;
  a.tag = tag;
  a.timeout = L4_IPC_NEVER;
  // Marks a request for the object itself; the broker port never sends such a call over a direct
  // channel to a gate's server.
  a.kernel = true;
  return c.port->ipc(a, &c.utcb, nullptr);
}
} // namespace l4h
