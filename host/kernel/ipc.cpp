// IPC rendezvous: call, send, receive, wait, reply and reply-and-wait.
#include <algorithm>

#include "clock.h"
#include "kernel.h"
#include "lib/channel.h"
#include "services.h"

namespace l4h {
namespace {

struct RcvItem {
  uint32_t sel;
  bool local_id; // an object already in the receiver's space is named, not mapped
};

struct RcvItems {
  RcvItem items[L4_UTCB_GENERIC_BUFFERS_SIZE];
  unsigned n = 0;
  // A memory receive window: {address, bytes}; 0 bytes when none.
  uint64_t window = 0, window_size = 0;
  unsigned size() const { return n; }
  const RcvItem &operator[](unsigned i) const { return items[i]; }
  void push_back(RcvItem r) { items[n++] = r; }
};

// Receive items from br[bdr]: one-word single-cap items or two-word
// {control, object fpage} items; a zero word ends the list.
RcvItems receive_items(const l4_utcb_t &u) {
  RcvItems out;
  unsigned i = u.br.bdr;
  while (i < L4_UTCB_GENERIC_BUFFERS_SIZE) {
    uint32_t w = u.br.br[i];
    if (w == 0)
      break;
    if ((w & L4_RCV_ITEM_SINGLE_CAP) == L4_RCV_ITEM_SINGLE_CAP) {
      out.push_back({w & L4_CAP_MASK, (w & L4_RCV_ITEM_LOCAL_ID) != 0});
      i += 1;
    } else if ((w & L4_ITEM_MAP) && i + 1 < L4_UTCB_GENERIC_BUFFERS_SIZE) {
      const l4_fpage_t fp{u.br.br[i + 1]};
      if (l4_fpage_type(fp) == L4_FPAGE_MEMORY) {
        if (out.window_size == 0) {
          out.window = fp.raw & ~0xFFFu;
          out.window_size = uint64_t{1} << std::clamp(l4_fpage_order(fp), 12u, 31u);
        }
      } else {
        out.push_back({fp.raw & L4_CAP_MASK, (w & L4_RCV_ITEM_LOCAL_ID) != 0});
      }
      i += 2;
    } else {
      break;
    }
  }
  return out;
}

} // namespace

bool Kernel::accepts(const Thread &rcv, const Kobject *from) const {
  if (rcv.dead)
    return false;
  if (rcv.recv == Thread::Recv::Open)
    return true;
  return rcv.recv == Thread::Recv::Closed && rcv.partner == from && from != nullptr;
}

bool Kernel::record_grant(Task &from, Task &to, uint32_t fp, uint64_t snd_base, uint64_t window, uint64_t window_end,
                          uint32_t w[5]) {
  // The first grant goes to the window's start; a further one only where
  // the mapping so far ends, and only when its sender placed it there.
  const bool lengthens = w[4] != 0;
  const uint64_t spot = lengthens ? w[0] + uint64_t{w[4]} : window;
  if (spot >= window_end || (lengthens && snd_base != spot))
    return false;
  Slot *ss = lookup(from, L4_BASE_RM_CAP);
  Slot *rs = lookup(to, L4_BASE_RM_CAP);
  if (!ss || !ss->obj || ss->obj->kind() != Kind::Rm || !rs || !rs->obj || rs->obj->kind() != Kind::Rm)
    return false;
  MemGrant g{0, 0, 0};
  const unsigned order = std::clamp(l4_fpage_order(l4_fpage_t{fp}), 12u, 31u);
  uint64_t run = 0;
  if (!static_cast<RmObj &>(*ss->obj).resolve(fp & L4_CAP_MASK, &g.mem_id, &g.offset, &run))
    return false;
  g.size = std::min<uint64_t>(uint64_t{1} << order, run);
  if (lengthens) {
    // Only memory that goes on from the mapping's memory.
    const uint64_t end_offset = (uint64_t{w[3]} << 32 | w[2]) + w[4];
    if (g.mem_id != w[1] || (g.offset & ~uint64_t{0xFFF}) != end_offset)
      return false;
  }
  uint32_t got[5] = {};
  // A mapping stays in the region it began in: a window reaching past the
  // region's end may cover the next region.
  if (!static_cast<RmObj &>(*rs->obj).receive_grant(spot, window_end - spot, g, got, lengthens ? w[0] : spot))
    return false;
  if (lengthens)
    w[4] += got[4];
  else
    std::copy(std::begin(got), std::end(got), w);
  return true;
}

unsigned Kernel::transfer(Thread &snd, Thread &rcv, l4_msgtag_t tag, l4_umword_t label) {
  const unsigned words = l4_msgtag_words(tag), items = l4_msgtag_items(tag);
  if (words + 2 * items > L4_UTCB_GENERIC_DATA_SIZE)
    return L4_IPC_SEMSGCUT;
  l4_utcb_t &su = *snd.utcb;
  l4_utcb_t &ru = *rcv.utcb;
  // Only the sent words are copied: registers past them keep their contents.
  if (&su != &ru)
    std::copy(su.mr.mr, su.mr.mr + words, ru.mr.mr);
  RcvItems rcv_items;
  if (items)
    rcv_items = receive_items(ru);
  auto stask = snd.task.lock();
  auto rtask = rcv.task.lock();
  unsigned got = 0;
  uint32_t item_words[2 * L4_UTCB_GENERIC_DATA_SIZE];
  std::fill(std::begin(ru.mapped), std::end(ru.mapped), 0u);
  bool window_open = rcv_items.window_size != 0;
  const uint64_t window_end = rcv_items.window + rcv_items.window_size;
  for (unsigned k = 0; k < items; ++k) {
    uint32_t ctrl = su.mr.mr[words + 2 * k], fp = su.mr.mr[words + 2 * k + 1];
    if ((fp & L4_FPAGE_TYPE_MASK) == L4_FPAGE_OBJ) {
      if (got >= rcv_items.size())
        continue; // surplus capability: dropped, the IPC still succeeds
      uint32_t dst_sel = rcv_items[got].sel;
      uint32_t out_fp = 0, out_ctrl = ctrl & ~0xFu;
      Slot *src = stask ? lookup(*stask, fp) : nullptr;
      if (src && src->obj && !src->obj->deleted() && rtask) {
        unsigned rights = src->rights & (fp & L4_FPAGE_RIGHTS_MASK);
        uint32_t local = 0;
        if (rcv_items[got].local_id)
          for (auto &[index, slot] : rtask->caps)
            if (slot.obj == src->obj) {
              local = l4_cap_from_index(index);
              rights = slot.rights;
              break;
            }
        if (local) {
          out_fp = local | L4_FPAGE_OBJ | rights; // the receiver's own selector
        } else {
          map_slot(*rtask, l4_cap_index(dst_sel), *src, rights);
          out_fp = dst_sel | L4_FPAGE_OBJ | rights;
        }
        out_ctrl |= L4_ITEM_MAP | L4_ITEM_CONT;
      }
      item_words[2 * got] = out_ctrl;
      item_words[2 * got + 1] = out_fp;
      ++got;
    } else {
      // Memory items travel as words. The first one that meets the
      // receiver's memory window maps the memory behind the sender's page
      // into the receiver's region at the window; each next one whose send
      // base is where that mapping ends, and whose memory goes on from its
      // memory, lengthens it. So an answer of several blocks is still one
      // mapping for the receiver to enter; the first item that does not
      // fit ends the granting.
      if (window_open && stask && rtask && (fp & L4_FPAGE_TYPE_MASK) == L4_FPAGE_MEMORY)
        window_open = record_grant(*stask, *rtask, fp, ctrl & ~0xFFFu, rcv_items.window, window_end, ru.mapped);
      item_words[2 * got] = ctrl | L4_ITEM_CONT;
      item_words[2 * got + 1] = fp;
      ++got;
    }
  }
  for (unsigned i = 0; i < 2 * got && words + i < L4_UTCB_GENERIC_DATA_SIZE; ++i)
    ru.mr.mr[words + i] = item_words[i];
  rcv.arrived = true;
  rcv.arrived_error = 0;
  rcv.arrived_tag = l4_msgtag(l4_msgtag_label(tag), words, got, 0);
  rcv.arrived_label = label;
  rcv.recv = Thread::Recv::None;
  rcv.partner = nullptr;
  wake(rcv);
  return 0;
}

void Kernel::wake(Thread &t) {
  if (t.async_pending) {
    t.async_pending = false;
    disarm_timeout(t);
    t.on_arrival(t);
    t.arrived = false;
    t.arrived_error = 0;
    return;
  }
  t.signal();
}

constexpr unsigned kPending = 0x100; // internal: the receive stays pending

// Hands a queued or immediate sender's message to a receiver.
void Kernel::deliver(Thread &snd, Thread &rcv) {
  unsigned err = transfer(snd, rcv, snd.send_tag, snd.send_label);
  snd.send_error = err;
  snd.send_done = true;
  snd.send_target = nullptr;
  if (!err && snd.send_is_call) {
    snd.awaiting_reply = true;
    snd.arrived = false;
    snd.recv = Thread::Recv::Closed;
    snd.partner = &rcv;
    rcv.reply_to = &snd;
  }
  snd.signal();
}

void Kernel::deliver_irq(Irq &irq, Thread &t) {
  irq.pending = false;
  if (irq.hardware)
    irq.masked = true;
  irq.deliveries++;
  t.arrived = true;
  t.arrived_error = 0;
  t.arrived_tag = l4_msgtag(L4_PROTO_IRQ, 0, 0, 0);
  t.arrived_label = irq.label;
  t.recv = Thread::Recv::None;
  t.partner = nullptr;
  wake(t);
}

void Kernel::irq_trigger(Irq &irq) {
  irq.triggers++;
  Thread *t = irq.bound;
  if (t && !irq.masked && accepts(*t, &irq))
    deliver_irq(irq, *t);
  else
    irq.pending = true;
}

void Kernel::irq_unmask(Irq &irq) {
  irq.masked = false;
  Thread *t = irq.bound;
  if (irq.pending && t && accepts(*t, &irq))
    deliver_irq(irq, *t);
}

void Kernel::raise_line(unsigned n) {
  std::lock_guard g(m);
  auto it = icu_lines.find(n);
  if (it == icu_lines.end())
    return;
  if (auto irq = it->second.lock(); irq && !irq->deleted())
    irq_trigger(*irq);
}

l4_msgtag_t Kernel::fail(Thread &self, unsigned err) {
  self.utcb->tcr.error = err;
  return l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
}

unsigned Kernel::do_send(std::unique_lock<std::mutex> &lk, Thread &self, const IpcArgs &a, bool call, bool async) {
  if (l4_msgtag_words(a.tag) + 2 * l4_msgtag_items(a.tag) > L4_UTCB_GENERIC_DATA_SIZE)
    return L4_IPC_SEMSGCUT;
  auto task = self.task.lock();
  Slot *s = task ? lookup(*task, a.dest) : nullptr;
  if (!s || !s->obj || s->obj->deleted())
    return L4_IPC_ENOT_EXISTENT;
  Thread *target = nullptr;
  l4_umword_t label = 0;
  if (s->obj->kind() == Kind::Gate && !a.kernel) {
    auto &g = static_cast<Gate &>(*s->obj);
    auto b = g.bound.lock();
    if (!b || b->dead)
      return L4_IPC_ENOT_EXISTENT; // an unbound gate fails at once
    target = b.get();
    label = g.label | (s->rights & 3u);
  } else if (s->obj->kind() == Kind::Thread && !a.kernel) {
    target = static_cast<Thread *>(s->obj.get());
    if (target->dead)
      return L4_IPC_ENOT_EXISTENT;
  } else {
    // A kernel object answers at once in the caller's registers.
    if (l4_msgtag_words(a.tag) + 2 * l4_msgtag_items(a.tag) > L4_UTCB_GENERIC_DATA_SIZE)
      return L4_IPC_SEMSGCUT;
    KobjRef obj = s->obj;
    unsigned rights = s->rights;
    l4_msgtag_t r = obj->invoke(*this, self, *self.utcb, a.tag, rights);
    self.arrived_tag = r;
    self.arrived_label = 0;
    self.arrived = call;
    return 0;
  }
  if (l4_msgtag_words(a.tag) + 2 * l4_msgtag_items(a.tag) > L4_UTCB_GENERIC_DATA_SIZE)
    return L4_IPC_SEMSGCUT;

  self.send_tag = a.tag;
  self.send_label = label;
  self.send_is_call = call;
  self.send_done = false;
  self.send_error = 0;
  self.arrived = false;
  if (accepts(*target, &self) && target->senders.empty()) {
    deliver(self, *target);
  } else if (a.timeout.snd.us == 0) {
    return L4_IPC_SETIMEOUT; // time-out 0: only a receiver waiting now
  } else {
    self.send_target = target;
    target->senders.push_back(&self);
    auto done = [&] { return self.send_done || self.dead; };
    if (timeout_never(a.timeout.snd)) {
      self.cv.wait(lk, done);
    } else if (!self.cv.wait_until(lk, Clock::deadline_after_us(a.timeout.snd.us), done)) {
      auto &q = target->senders;
      q.erase(std::remove(q.begin(), q.end(), &self), q.end());
      self.send_target = nullptr;
      return L4_IPC_SETIMEOUT;
    }
    if (!self.send_done)
      return L4_IPC_SECANCELED;
  }
  if (self.send_error)
    return self.send_error;
  if (!call)
    return 0;
  // Receive phase: its time-out runs from the moment the server took the
  // message.
  if (self.arrived) {
    self.awaiting_reply = false;
    return self.arrived_error;
  }
  return wait_received(lk, self, a.timeout.rcv, async);
}

unsigned Kernel::do_receive(std::unique_lock<std::mutex> &lk, Thread &self, Kobject *from, bool open,
                            l4_timeout_s to, bool async) {
  self.arrived = false;
  // A queued sender first (FIFO), then a pending IRQ.
  for (auto it = self.senders.begin(); it != self.senders.end(); ++it) {
    Thread *s = *it;
    if (open || s == from) {
      self.senders.erase(it);
      self.recv = Thread::Recv::None;
      deliver(*s, self);
      return s->send_error ? s->send_error : 0;
    }
  }
  for (Irq *irq : self.irqs) {
    if (irq->pending && !irq->masked && (open || irq == from)) {
      deliver_irq(*irq, self);
      return 0;
    }
  }
  if (to.us == 0)
    return L4_IPC_RETIMEOUT;
  self.recv = open ? Thread::Recv::Open : Thread::Recv::Closed;
  self.partner = open ? nullptr : from;
  _receiving_changed.notify_all();
  return wait_received(lk, self, to, async);
}

unsigned Kernel::wait_received(std::unique_lock<std::mutex> &lk, Thread &self, l4_timeout_s to, bool async) {
  if (async && to.us != 0) {
    // The proxy thread goes back to its channel; the message, or the
    // timer's expiry, completes the wait.
    self.async_pending = true;
    if (!timeout_never(to))
      arm_timeout(self, to.us);
    return kPending;
  }
  auto got = [&] { return self.arrived || self.dead; };
  if (self.on_arrival && to.us != 0)
    _blocked_receives.fetch_add(1, std::memory_order_relaxed);
  bool in_time = true;
  if (timeout_never(to)) {
    spin_unlocked(lk, self, to);
    self.cv.wait(lk, got);
  } else if (to.us == 0) {
    in_time = got();
  } else {
    const auto deadline = Clock::deadline_after_us(to.us);
    spin_unlocked(lk, self, to);
    in_time = self.cv.wait_until(lk, deadline, got);
  }
  if (to.us != 0)
    self.spin_next = in_time;
  if (!in_time) {
    self.awaiting_reply = false;
    self.recv = Thread::Recv::None;
    self.partner = nullptr;
    return L4_IPC_RETIMEOUT;
  }
  self.awaiting_reply = false;
  if (!self.arrived)
    return L4_IPC_RECANCELED;
  return self.arrived_error;
}

void Kernel::spin_unlocked(std::unique_lock<std::mutex> &lk, Thread &self, l4_timeout_s to) {
  if (!self.spin_next || self.arrived || self.dead)
    return;
  uint64_t budget_us = channel::spin_budget_us();
  if (!timeout_never(to))
    budget_us = std::min<uint64_t>(budget_us, to.us);
  if (budget_us == 0 || channel::host_busy())
    return;
  const uint32_t seen = self.signals.load(std::memory_order_acquire);
  lk.unlock();
  channel::spin_while_equal(self.signals, seen, budget_us * 1000);
  lk.lock();
}

void Kernel::arm_timeout(Thread &t, uint64_t us) {
  disarm_timeout(t);
  t.timed = true;
  t.timed_until = Clock::deadline_after_us(us);
  _timeouts.emplace(t.timed_until, std::static_pointer_cast<Thread>(t.shared_from_this()));
  if (!_timer.joinable())
    _timer = std::thread([this] { timer_loop(); });
  else if (t.timed_until < _timer_wake)
    _timer_cv.notify_one(); // the timer would look too late
}

void Kernel::disarm_timeout(Thread &t) {
  if (!t.timed)
    return;
  t.timed = false;
  auto [b, e] = _timeouts.equal_range(t.timed_until);
  for (auto it = b; it != e; ++it)
    if (it->second.lock().get() == &t) {
      _timeouts.erase(it);
      return;
    }
}

// The wait ran out before its message came: the same end as a blocking
// wait's time-out, answered through the thread's channel.
void Kernel::expire(Thread &t) {
  t.timed = false;
  if (!t.async_pending || t.arrived || t.dead)
    return;
  t.awaiting_reply = false;
  t.recv = Thread::Recv::None;
  t.partner = nullptr;
  t.arrived_tag = l4_msgtag(0, 0, 0, 0);
  t.arrived_label = 0;
  t.arrived_error = L4_IPC_RETIMEOUT;
  wake(t);
}

void Kernel::timer_loop() {
  std::unique_lock lk(m);
  while (!_timer_stop) {
    if (_timeouts.empty()) {
      _timer_wake = std::chrono::steady_clock::time_point::max();
      _timer_cv.wait(lk);
      _timer_wakes.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const auto first = _timeouts.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      _timer_wake = first;
      _timer_cv.wait_until(lk, first);
      _timer_wakes.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto node = _timeouts.extract(_timeouts.begin());
    if (auto t = node.mapped().lock())
      expire(*t);
  }
}

unsigned Kernel::do_reply(Thread &self, l4_msgtag_t tag) {
  Thread *c = self.reply_to;
  self.reply_to = nullptr;
  if (!c)
    return L4_IPC_ENOT_EXISTENT;
  if (c->dead || !c->awaiting_reply || c->partner != &self)
    return L4_IPC_SETIMEOUT; // the caller gave up: the reply is dropped
  c->awaiting_reply = false;
  return transfer(self, *c, tag, 0);
}

l4_msgtag_t Kernel::ipc(Thread &self, const IpcArgs &a, l4_umword_t *label, bool *pending) {
  count_operation();
  std::unique_lock lk(m);
  // Only a message received maps memory (Kernel::transfer).
  std::fill(std::begin(self.utcb->mapped), std::end(self.utcb->mapped), 0u);
  const bool async = pending != nullptr && self.on_arrival;
  if (pending)
    *pending = false;
  unsigned err = 0;
  bool received = false;
  switch (a.op) {
  case IpcOp::Call:
    err = do_send(lk, self, a, true, async);
    received = true;
    break;
  case IpcOp::Send:
    err = do_send(lk, self, a, false, false);
    break;
  case IpcOp::SendWait:
    err = do_send(lk, self, a, false, false);
    if (!err)
      err = do_receive(lk, self, nullptr, true, a.timeout.rcv, async);
    received = true;
    break;
  case IpcOp::Receive: {
    Kobject *from = nullptr;
    if (l4_is_valid_cap(a.dest)) {
      auto task = self.task.lock();
      Slot *s = task ? lookup(*task, a.dest) : nullptr;
      if (!s || !s->obj || s->obj->deleted()) {
        err = L4_IPC_ENOT_EXISTENT;
        break;
      }
      from = s->obj.get();
    }
    err = do_receive(lk, self, from, false, a.timeout.rcv, async);
    received = true;
    break;
  }
  case IpcOp::Wait:
    err = do_receive(lk, self, nullptr, true, a.timeout.rcv, async);
    received = true;
    break;
  case IpcOp::Reply:
    err = do_reply(self, a.tag);
    break;
  case IpcOp::ReplyWait:
    err = do_reply(self, a.tag);
    if (!err)
      err = do_receive(lk, self, nullptr, true, a.timeout.rcv, async);
    received = true;
    break;
  }
  if (err == kPending) {
    if (_trace_on)
      trace_ipc(self, a, 0, 0);
    *pending = true;
    return l4_msgtag(0, 0, 0, 0);
  }
  l4_umword_t lab = received && !err ? self.arrived_label : 0;
  if (label)
    *label = lab;
  if (_trace_on)
    trace_ipc(self, a, err, lab);
  if (err)
    return fail(self, err);
  self.utcb->tcr.error = 0;
  if (!received)
    return l4_msgtag(0, 0, 0, 0);
  self.arrived = false;
  return self.arrived_tag;
}

void Kernel::trace_ipc(Thread &self, const IpcArgs &a, unsigned err, l4_umword_t label) {
  if (_trace.size() >= 100000)
    return;
  auto t = self.task.lock();
  _trace.push_back(TraceEntry{Clock::now_us(), t ? t->name : std::string(), self.id, a.op, a.dest, a.tag,
                              self.utcb->mr.mr[0], err, label});
}

} // namespace l4h
