// Encoding of kernel operations on the broker channel (both ends).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <memory>

#include "kernel/kernel.h"
#include "ring.h"
#include "wire.h"

namespace l4h::channel {

// Registers a send carries: words + 2 * items, at most 63.
unsigned send_regs(IpcOp op, l4_msgtag_t tag);

void encode_request(wire::Writer &w, const IpcArgs &a, const l4_utcb_t &u);
// Decodes into args and the broker-side UTCB; false on a malformed request.
bool decode_request(wire::Reader &r, IpcArgs &a, l4_utcb_t &u);

void encode_reply(wire::Writer &w, l4_msgtag_t tag, const l4_utcb_t &u, l4_umword_t label);
// An answer that ends a wait without a message (wire::kAnswer*).
void encode_notice(wire::Writer &w, uint32_t error, std::initializer_list<uint32_t> words);
// Writes only the received registers into u (the others keep their contents).
bool decode_reply(wire::Reader &r, l4_msgtag_t &tag, l4_utcb_t &u, l4_umword_t &label);

// Socket helpers: one message per call; fd passing with SCM_RIGHTS.
bool send_msg(int sock, const wire::Writer &w, int fd = -1);
// As send_msg, without blocking when the peer's buffer is full.
bool send_msg_nowait(int sock, const wire::Writer &w, int fd = -1);
// Returns the message length, or -1 on error or end of stream.
ssize_t recv_msg(int sock, uint8_t *buf, size_t cap, int *fd = nullptr);

// Rings. A channel between two threads moves its messages through shared
// memory (ring.h) once both ends have it: a message between two awake
// threads then costs no system call. The socket stays, for descriptors
// (each sent on it just before its record), the wake-up of a reader that
// sleeps (one byte, sent only when the reader said it sleeps), the end of
// the channel, and messages a third party writes on it; every function
// above works on either kind of socket. L4H_RING=0 keeps channels to
// their sockets. Each end's first message is the set-up (CH_RING).
//
// The broker's end of a program's channel: sends the set-up and uses the
// ring from then on.
bool offer_ring(int sock);
// Both ends of a new channel, before they are handed over: the shared
// memory for the kernel's view of it (null without rings).
std::shared_ptr<ring::Shared> pair_rings(int a, int b);
// Reads an end's set-up (waits for it with `wait`); false when the first
// message is not one or the memory cannot be mapped.
bool attach_ring(int sock, bool wait);
// Closes a channel's socket and forgets its ring.
void close_link(int sock);
// Messages this process sent on sockets (set-ups, descriptors, messages
// without a ring) and wake-ups it sent, for tests.
uint64_t socket_sends();
uint64_t socket_wakes();

// Bounded spinning before a wait sleeps. A hot request/reply pair answers
// within microseconds; sleeping costs two wake-ups per hop. So a receive
// first polls the socket for up to spin_budget_us() (default 500 µs,
// L4H_SPIN_US overrides, 0 turns it off), but only after a message: a
// message sets its thread to work, and the work brings the next message
// soon, while a wait that timed out turns spinning off until the next
// message. No wait spins while the host is busy (host_busy). An idle
// thread spins at most once after its last message.
struct SpinState {
  bool spin = true;
};
unsigned spin_budget_us();
// Whether more threads are runnable on the host than it has processors:
// then no wait spins (it would only take a processor from a runnable
// thread). Refreshed at most every 20 ms.
bool host_busy();
// Replaces this process's budget (benchmarks compare with and without).
void set_spin_budget_us(unsigned us);
ssize_t recv_msg_spin(int sock, uint8_t *buf, size_t cap, SpinState &state, int *fd = nullptr);
// Spins without sleeping while `word` still holds `seen`, for at most
// budget_ns: true when it changed.
bool spin_while_equal(const std::atomic<uint32_t> &word, uint32_t seen, uint64_t budget_ns);
// The same over several sockets: the first message of any, its socket's
// position in *which. -1 with *which set when that socket failed or ended;
// -3 when nothing came within timeout_ms (-1: no time-out).
ssize_t recv_any_spin(const int *socks, size_t n, uint8_t *buf, size_t cap, SpinState &state, size_t *which,
                      int *fd, int timeout_ms);

// The broker's thread for a program thread waits for that thread's next
// request, which follows soon after a message ends the program's wait. When
// the broker's thread has gone to sleep meanwhile, the thread that delivers
// the message wakes it too (wake()), so that the two wake side by side and
// the next request finds the broker's thread spinning, instead of the
// program's request waiting for a second wake-up in series.
class Waker {
public:
  Waker();
  ~Waker();
  Waker(const Waker &) = delete;
  Waker &operator=(const Waker &) = delete;
  // Cheap when nobody sleeps on it: one atomic load.
  void wake();

private:
  friend ssize_t recv_msg_spin(int, uint8_t *, size_t, SpinState &, Waker &);
  int _fd = -1;
  std::atomic<bool> _sleeping{false};
};
// As recv_msg_spin; a wake() while it sleeps starts a fresh spin.
ssize_t recv_msg_spin(int sock, uint8_t *buf, size_t cap, SpinState &state, Waker &waker);

} // namespace l4h::channel
