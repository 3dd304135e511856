// Direct channels: a call through a gate whose server thread is served over
// a channel travels on a socket between the two threads. The kernel sets the
// pair up, keeps the record and ends it; capabilities, map items, time-outs
// and the other threads' messages stay with the engine.
//
// The kernel keeps a descriptor of each channel's server end. Ending a
// channel shuts that end for reading, so a caller that has not yet noticed
// the end cannot send on it any more (its send fails and the call goes
// through the engine, which answers it as it answers any call), while a
// server still answers a call it took. When the server thread itself ends,
// a message it never took is still in that end: the caller is answered as
// the engine answers a call to a thread that is gone.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cap_table.h"
#include "kernel.h"
#include "lib/ring.h"
#include "lib/wire.h"

namespace l4h {

namespace {

// The answer the kernel writes on a channel in the server's place: an error
// tag and its code, as the callers read any direct answer.
void answer_error(int fd, unsigned err) {
  wire::Writer w;
  w.u32(static_cast<uint32_t>(l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR).raw));
  w.u32(1);
  w.u32(err);
  (void)::send(fd, w.data().data(), w.data().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Whether a message waits on the socket (a channel with rings carries
// only one-byte wake-ups and descriptors on it besides).
bool holds_message(int fd) {
  uint8_t buf[wire::kMaxMessage];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
      return false;
    if (n > 1)
      return true;
  }
}

} // namespace

uint32_t Kernel::open_direct(Thread &client, l4_cap_idx_t sel, int server_end, std::shared_ptr<ring::Shared> ring,
                             DirectOpen *out) {
  if (_trace_on || client.dead)
    return 0;
  auto task = client.task.lock();
  if (!task || !task->cap_table || l4_is_invalid_cap(sel) || l4_cap_index(sel) >= CapTable::kIndices)
    return 0;
  Slot *s = lookup(*task, sel);
  if (!s || !s->obj || s->obj->deleted() || s->obj->kind() != Kind::Gate)
    return 0;
  auto &g = static_cast<Gate &>(*s->obj);
  auto b = g.bound.lock();
  if (!b || b->dead || b.get() == &client || !b->hand_channel || !b->on_arrival)
    return 0;
  // A program keeps few channels per thread (it closes the least recently
  // used one first): a thread that asks for more is refused.
  const auto mine = std::count_if(_direct.begin(), _direct.end(),
                                  [&](const DirectChannel &d) { return d.client.lock().get() == &client; });
  if (mine >= static_cast<long>(kDirectPerThread))
    return 0;
  const uint32_t index = l4_cap_index(sel);
  const uint32_t id = _next_direct++;
  out->server = b.get();
  out->label = g.label | (s->rights & 3u);
  out->generation = task->cap_table->generation(index);
  _direct.push_back({id, std::static_pointer_cast<Thread>(client.shared_from_this()), b, task, index,
                     out->generation, &g, server_end, std::move(ring)});
  return id;
}

void Kernel::hand_channels(Thread &server) {
  while (!server.new_channels.empty() && server.async_pending && server.recv == Thread::Recv::Open) {
    Thread::NewChannel ch = server.new_channels.front();
    server.new_channels.pop_front();
    take_pending_wait(server);
    const bool sent = server.hand_channel && server.hand_channel(server, ch);
    ::close(ch.fd); // the program holds its own descriptor now (or none: the caller sees the end)
    if (!sent)
      end_direct(ch.id);
    return; // one per wait: the program waits again
  }
}

bool Kernel::take_pending_wait(Thread &t) {
  if (!t.async_pending || t.dead)
    return false;
  t.async_pending = false;
  disarm_timeout(t);
  t.recv = Thread::Recv::None;
  t.partner = nullptr;
  return true;
}

unsigned Kernel::transfer_direct(Thread &server, uint32_t id, l4_msgtag_t tag, l4_utcb_t &out,
                                 l4_msgtag_t *out_tag) {
  auto it = std::find_if(_direct.begin(), _direct.end(), [&](const DirectChannel &d) {
    return d.id == id && d.server.lock().get() == &server;
  });
  if (it == _direct.end())
    return L4_IPC_ENOT_EXISTENT;
  auto c = it->client.lock();
  if (!c || c->dead)
    return L4_IPC_SETIMEOUT; // the caller is gone: the reply is dropped
  // The caller takes the reply in a scratch register set without receive
  // items (only callers without any use a channel); what the kernel notes
  // for it (memory behind map items) stays on the caller's thread.
  out.br.bdr = 0;
  out.br.br[0] = 0;
  l4_utcb_t *own = c->utcb;
  const bool arrived = c->arrived;
  const l4_msgtag_t arrived_tag = c->arrived_tag;
  const l4_umword_t arrived_label = c->arrived_label;
  const Thread::Recv recv = c->recv;
  Kobject *partner = c->partner;
  const bool pending = c->async_pending; // a wait of its own it no longer waits in
  c->async_pending = false;
  c->utcb = &out;
  const unsigned err = transfer(server, *c, tag, 0);
  *out_tag = c->arrived_tag;
  c->utcb = own;
  c->arrived = arrived;
  c->arrived_tag = arrived_tag;
  c->arrived_label = arrived_label;
  c->arrived_error = 0;
  c->recv = recv;
  c->partner = partner;
  c->async_pending = pending;
  return err;
}

void Kernel::end_direct_if(const std::function<bool(const DirectChannel &)> &pred, const Thread *gone) {
  std::erase_if(_direct, [&](const DirectChannel &d) {
    if (!pred(d))
      return false;
    if (auto t = d.task.lock(); t && t->cap_table && t->cap_table->generation(d.index) == d.generation)
      t->cap_table->bump(d.index);
    // No new message gets in; one already there stays readable.
    if (d.ring)
      d.ring->close_dir(0);
    ::shutdown(d.server_end, SHUT_RD);
    auto server = d.server.lock();
    if (gone != nullptr && (!server || server.get() == gone)) {
      // The server thread ended. A message still in its end was never
      // taken: the caller learns the thread is gone, as a sender queued on
      // it does. Otherwise a call it took is cancelled (a caller that is
      // not waiting never reads this: its slot moved on).
      const bool untaken = (d.ring && d.ring->pending(0)) || holds_message(d.server_end);
      answer_error(d.server_end, untaken ? L4_IPC_ENOT_EXISTENT : L4_IPC_RECANCELED);
    }
    ::close(d.server_end);
    return true;
  });
}

void Kernel::end_direct(uint32_t id) {
  end_direct_if([&](const DirectChannel &d) { return d.id == id; });
}

void Kernel::close_direct(Thread &client, uint32_t id) {
  end_direct_if([&](const DirectChannel &d) { return d.id == id && d.client.lock().get() == &client; });
}

void Kernel::end_direct_of(const Kobject &gate) {
  end_direct_if([&](const DirectChannel &d) { return d.gate == &gate; });
}

size_t Kernel::direct_channels() {
  std::lock_guard g(m);
  return _direct.size();
}

} // namespace l4h
