// The broker port: every kernel operation of a thread travels over that
// thread's own socket to the broker, which runs it on the kernel engine.
#include "broker_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channel.h"
#include "kernel/cap_table.h"

namespace l4h::broker {
namespace {

// Function-local: the program-start constructor runs before this file's
// dynamic initialisers would.
struct State {
  std::string path;
  uint64_t token = 0;
  bool active = false;
  ProgramCtx prog;
  std::once_flag env_once;
};
State &st() {
  static State *s = new State();
  return *s;
}

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "l4host: %s\n", what);
  std::_Exit(111);
}

bool direct_enabled() {
  static const bool on = [] {
    const char *v = std::getenv("L4H_DIRECT");
    return v == nullptr || std::strcmp(v, "0") != 0;
  }();
  return on;
}

// Broker calls after a refused direct channel before the thread asks again
// (the gate may be bound to a program's thread by then).
constexpr unsigned kAskAgainAfter = 64;
// Calls through the same slot that go through the broker before the thread
// asks for a channel: a gate used for one request or a short session (a
// connection's own gate) never costs a channel or its descriptors.
constexpr unsigned kCallsBeforeChannel = 8;
// Channels a thread keeps open to call through; past that the least
// recently used one is closed.
constexpr size_t kChannelsPerThread = 4;
// A thread waiting this long closes the channels it calls through.
constexpr int kIdleChannelMs = 1000;
// Slots whose calls a thread counts at most.
constexpr size_t kUsesKept = 64;

// A thread's direct channels: those it calls through (by selector) and
// those it serves. A thread that takes a message from a served channel
// leaves the open wait it had sent the broker standing (`lazy`) when its
// next wait would be the same: a message the broker delivers meanwhile
// waits in the thread's broker channel for that next wait, and a hot
// direct pair costs the broker nothing. Before the thread asks the broker
// anything else it ends the wait (`settle`); the answer to it is then
// still to be read (`outstanding`): the broker's notice that the wait
// ended, or a message it had delivered first, kept for the next open wait.
struct DirectState {
  struct Out {
    int fd;
    uint32_t id;
    uint32_t generation;
    uint64_t used; // for the least recently used
  };
  struct In {
    int fd;
    uint32_t id;
    l4_umword_t label;
  };
  // Calls through a slot while it has no channel: its generation, the
  // broker calls made through it since, and whether the last ask was refused.
  struct Uses {
    uint32_t generation = 0;
    unsigned calls = 0;
    unsigned refused = 0;
  };
  std::map<l4_cap_idx_t, Out> out;
  std::map<l4_cap_idx_t, Uses> uses;
  std::vector<In> in;
  uint64_t clock = 0;
  uint32_t owed = 0; // the served channel the next reply goes to
  bool wait_sent = false;
  bool lazy = false;
  std::vector<uint8_t> standing; // the wait at the broker, as a wait without a send part
  bool outstanding = false;
  bool stashed = false;
  l4_msgtag_t stash_tag{0};
  l4_umword_t stash_label = 0;
  l4_utcb_t stash{};
  channel::SpinState spin;
  ~DirectState() {
    for (auto &[sel, o] : out)
      channel::close_link(o.fd);
    for (auto &i : in)
      channel::close_link(i.fd);
  }
  void drop_out(l4_cap_idx_t sel) {
    auto it = out.find(sel);
    if (it != out.end()) {
      channel::close_link(it->second.fd);
      out.erase(it);
    }
  }
  // Closes the channels whose slot moved on (the kernel ended them).
  void sweep(const uint8_t *table) {
    if (table == nullptr)
      return;
    for (auto it = out.begin(); it != out.end();) {
      if (CapTable::generation(table, l4_cap_index(it->first)) != it->second.generation) {
        channel::close_link(it->second.fd);
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
};
thread_local DirectState t_direct;

l4_msgtag_t fail(l4_utcb_t *u, unsigned err) {
  u->tcr.error = err;
  return l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
}

// A message on a direct channel: {tag, n, n registers}.
bool send_direct(int fd, l4_msgtag_t tag, const l4_utcb_t &u, unsigned n) {
  wire::Writer w;
  w.u32(static_cast<uint32_t>(tag.raw));
  w.u32(n);
  for (unsigned i = 0; i < n; ++i)
    w.u32(u.mr.mr[i]);
  return channel::send_msg(fd, w);
}

// Reads one into u's registers; false when malformed. With `err`, an
// error answer (the kernel's, in place of a server that ended) is accepted:
// {error tag, 1, code}, the code in *err.
bool read_direct(const uint8_t *buf, ssize_t n, l4_msgtag_t *tag, l4_utcb_t &u, unsigned *err = nullptr) {
  if (n < 8)
    return false;
  wire::Reader r(buf, static_cast<size_t>(n));
  l4_msgtag_t t;
  t.raw = static_cast<int32_t>(r.u32());
  const uint32_t regs = r.u32();
  if (err != nullptr && l4_msgtag_has_error(t)) {
    *err = r.u32();
    *tag = l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
    return regs == 1 && !r.failed() && r.at_end() && *err != 0;
  }
  const unsigned words = l4_msgtag_words(t), items = l4_msgtag_items(t);
  if (r.failed() || l4_msgtag_has_error(t) || words + 2 * items > L4_UTCB_GENERIC_DATA_SIZE ||
      regs != words + 2 * items)
    return false;
  uint32_t v[L4_UTCB_GENERIC_DATA_SIZE];
  for (uint32_t i = 0; i < regs; ++i)
    v[i] = r.u32();
  if (r.failed() || !r.at_end())
    return false;
  std::copy(v, v + regs, u.mr.mr);
  std::fill(std::begin(u.mapped), std::end(u.mapped), 0u); // a direct message maps no memory
  *tag = l4_msgtag(l4_msgtag_label(t), words, items, 0);
  return true;
}

bool has_receive_items(const l4_utcb_t &u) {
  return u.br.bdr < L4_UTCB_GENERIC_BUFFERS_SIZE && u.br.br[u.br.bdr] != 0;
}

class BrokerPort final : public Port {
public:
  l4_msgtag_t ipc(const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) override {
    ThreadCtx &c = ctx();
    DirectState &d = t_direct;
    if (!d.out.empty())
      d.sweep(c.prog ? c.prog->cap_table : nullptr);
    if (d.owed != 0 && (a.op == IpcOp::Reply || a.op == IpcOp::ReplyWait))
      return reply_direct(c, d, a, u, label);
    const bool open_wait = a.op == IpcOp::Wait || a.op == IpcOp::ReplyWait || a.op == IpcOp::SendWait;
    // An open wait may end with a direct channel handed over.
    if (open_wait && (direct_enabled() || !d.in.empty() || d.outstanding || d.stashed))
      return wait_any(c, d, a, u, label);
    if (a.op == IpcOp::Call && !a.kernel && direct_enabled()) {
      l4_msgtag_t t;
      if (call_direct(c, d, a, u, label, &t))
        return t;
    }
    return round_trip(c, d, a, u, label);
  }

private:
  // The broker's answer to what the thread just sent it. It comes at once,
  // so the wait spins first, as any wait after a message does.
  static ssize_t broker_answer(ThreadCtx &c, uint8_t *buf, size_t cap, int *fd = nullptr) {
    thread_local channel::SpinState spin;
    return channel::recv_msg_spin(c.channel, buf, cap, spin, fd);
  }

  // One kernel operation through the broker.
  l4_msgtag_t round_trip(ThreadCtx &c, DirectState &d, const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) {
    drain(c, d);
    wire::Writer w;
    channel::encode_request(w, a, *u);
    if (!channel::send_msg(c.channel, w))
      die("broker channel lost");
    uint8_t buf[wire::kMaxMessage];
    ssize_t n = broker_answer(c, buf, sizeof buf);
    if (n < 0)
      die("broker channel lost");
    wire::Reader r(buf, static_cast<size_t>(n));
    l4_msgtag_t tag;
    l4_umword_t lab = 0;
    if (!channel::decode_reply(r, tag, *u, lab))
      die("malformed reply from the broker");
    if (label)
      *label = lab;
    return tag;
  }

  // What an answer from the broker is: a message (or error) for the
  // program, or a notice the runtime handles (false).
  static bool program_answer(DirectState &d, const uint8_t *buf, ssize_t n, int fd, l4_utcb_t &scratch,
                             l4_msgtag_t *tag, l4_umword_t *lab) {
    wire::Reader r(buf, static_cast<size_t>(n));
    if (!channel::decode_reply(r, *tag, scratch, *lab))
      die("malformed reply from the broker");
    if (scratch.tcr.error == wire::kAnswerChannel) {
      // A channel whose set-up fails is shut: its caller sees the end
      // (the kernel still holds a descriptor of this end).
      if (fd >= 0 && channel::attach_ring(fd, false)) {
        d.in.push_back({fd, scratch.mr.mr[0],
                        static_cast<l4_umword_t>(scratch.mr.mr[1] | (uint64_t{scratch.mr.mr[2]} << 32))});
      } else if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        channel::close_link(fd);
      }
      return false;
    }
    if (fd >= 0)
      ::close(fd);
    return scratch.tcr.error != wire::kAnswerTaken;
  }

  // Ends the wait the thread left standing at the broker while it worked
  // on a direct message; its answer is read by drain().
  static void settle(ThreadCtx &c, DirectState &d) {
    if (!d.lazy)
      return;
    d.lazy = false;
    wire::Writer tw;
    tw.u32(wire::CH_TAKE);
    if (!channel::send_msg(c.channel, tw))
      die("broker channel lost");
    d.wait_sent = false;
    d.outstanding = true;
  }

  // The wait as the broker would hold it: no send part. Two waits with the
  // same encoding are one wait to the kernel.
  static std::vector<uint8_t> standing_form(IpcArgs a, const l4_utcb_t &u) {
    a.op = IpcOp::Wait;
    a.tag = l4_msgtag(0, 0, 0, 0);
    wire::Writer w;
    channel::encode_request(w, a, u);
    return w.data();
  }

  // Reads the answer to a wait the thread left for a direct message: a
  // delivered message is kept for the next open wait.
  void drain(ThreadCtx &c, DirectState &d) {
    settle(c, d);
    if (!d.outstanding)
      return;
    d.outstanding = false;
    uint8_t buf[wire::kMaxMessage];
    int fd = -1;
    ssize_t n = broker_answer(c, buf, sizeof buf, &fd);
    if (n < 0)
      die("broker channel lost");
    l4_msgtag_t tag;
    l4_umword_t lab = 0;
    d.stash.br = {};
    if (program_answer(d, buf, n, fd, d.stash, &tag, &lab) && !l4_msgtag_has_error(tag)) {
      d.stashed = true;
      d.stash_tag = tag;
      d.stash_label = lab;
    }
  }

  // An open wait over the broker and every served channel. At most one
  // wait is at the broker at a time: `wait_sent` while it may still be
  // pending there (`lazy` too while the thread works on a direct message
  // it took meanwhile), `outstanding` once the thread took a direct
  // message and told the broker, until the wait's last answer came.
  l4_msgtag_t wait_any(ThreadCtx &c, DirectState &d, const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) {
    IpcArgs cur = a;
    if (d.lazy) {
      // The wait left standing serves this one when this one is the same.
      if (a.op == IpcOp::Wait && standing_form(a, *u) == d.standing)
        d.lazy = false; // wait_sent: the loop below waits on it
      else
        settle(c, d);
    }
    if (d.stashed || d.outstanding) {
      // The send or reply part alone: the wait of before still stands.
      if (a.op != IpcOp::Wait) {
        IpcArgs s = a;
        s.op = a.op == IpcOp::SendWait ? IpcOp::Send : IpcOp::Reply;
        l4_msgtag_t t = round_trip(c, d, s, u, nullptr);
        if (l4_msgtag_has_error(t))
          return t;
      }
      cur.op = IpcOp::Wait;
      cur.tag = l4_msgtag(0, 0, 0, 0);
    }
    if (d.stashed) {
      d.stashed = false;
      const unsigned n = l4_msgtag_words(d.stash_tag) + 2 * l4_msgtag_items(d.stash_tag);
      std::copy(d.stash.mr.mr, d.stash.mr.mr + n, u->mr.mr);
      std::copy(std::begin(d.stash.mapped), std::end(d.stash.mapped), u->mapped);
      u->tcr.error = 0;
      if (label)
        *label = d.stash_label;
      d.owed = 0;
      return d.stash_tag;
    }
    for (;;) {
      if (!d.wait_sent && !d.outstanding) {
        wire::Writer w;
        channel::encode_request(w, cur, *u);
        if (!channel::send_msg(c.channel, w))
          die("broker channel lost");
        d.wait_sent = true;
        cur.op = IpcOp::Wait; // a wait sent again after a notice has no send part
        cur.tag = l4_msgtag(0, 0, 0, 0);
      }
      std::vector<int> fds{c.channel};
      for (auto &i : d.in)
        fds.push_back(i.fd);
      uint8_t buf[wire::kMaxMessage];
      size_t which = 0;
      int fd = -1;
      // A thread that waits with channels to call through closes them once
      // it has waited a while: an idle channel costs no descriptors.
      ssize_t n = channel::recv_any_spin(fds.data(), fds.size(), buf, sizeof buf, d.spin, &which, &fd,
                                         d.out.empty() ? -1 : kIdleChannelMs);
      if (n == -3) {
        close_all_out(c, d);
        continue; // the wait at the broker still stands
      }
      if (which == 0) {
        if (n < 0)
          die("broker channel lost");
        const bool late = d.outstanding;
        d.wait_sent = false;
        d.outstanding = false;
        l4_utcb_t scratch{};
        l4_msgtag_t tag;
        l4_umword_t lab = 0;
        if (!program_answer(d, buf, n, fd, scratch, &tag, &lab))
          continue; // a new channel or the broker's notice ended the wait: wait again
        if (late && l4_msgtag_has_error(tag))
          continue; // a wait that had ended with a direct message
        const unsigned regs = l4_msgtag_has_error(tag) ? 0 : l4_msgtag_words(tag) + 2 * l4_msgtag_items(tag);
        std::copy(scratch.mr.mr, scratch.mr.mr + regs, u->mr.mr);
        std::copy(std::begin(scratch.mapped), std::end(scratch.mapped), u->mapped);
        u->tcr.error = scratch.tcr.error;
        if (label)
          *label = lab;
        d.owed = 0; // a reply now goes to this message's sender, through the kernel
        return tag;
      }
      if (fd >= 0)
        ::close(fd);
      DirectState::In ch = d.in[which - 1];
      l4_msgtag_t tag;
      if (n < 0 || !read_direct(buf, n, &tag, *u) || l4_msgtag_items(tag) != 0) {
        // The caller's end is gone (or spoke nonsense): forget it.
        channel::close_link(ch.fd);
        d.in.erase(d.in.begin() + static_cast<long>(which - 1));
        continue;
      }
      if (d.wait_sent) {
        // Taken. A wait without a time-out stays at the broker for the
        // next wait; one with a time-out ends now, as its time runs from
        // when it was sent (the kernel's wait ends without a message).
        // The wait at the broker is `cur`: sent by this call, or the
        // standing one this call found the same.
        d.lazy = true;
        if (timeout_never(cur.timeout.rcv))
          d.standing = standing_form(cur, *u);
        else
          settle(c, d);
      }
      d.owed = ch.id;
      u->tcr.error = 0;
      if (label)
        *label = ch.label;
      return tag;
    }
  }

  // The reply to a message taken from a served channel goes back on it;
  // one with items first through the kernel, which resolves them.
  l4_msgtag_t reply_direct(ThreadCtx &c, DirectState &d, const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) {
    const uint32_t id = d.owed;
    d.owed = 0;
    auto it = std::find_if(d.in.begin(), d.in.end(), [&](const DirectState::In &i) { return i.id == id; });
    const unsigned words = l4_msgtag_words(a.tag), items = l4_msgtag_items(a.tag);
    if (words + 2 * items > L4_UTCB_GENERIC_DATA_SIZE)
      return fail(u, L4_IPC_SEMSGCUT);
    if (it == d.in.end())
      return fail(u, L4_IPC_SETIMEOUT); // the caller is gone: the reply is dropped
    bool sent = false;
    if (items == 0) {
      sent = send_direct(it->fd, l4_msgtag(l4_msgtag_label(a.tag), words, 0, 0), *u, words);
    } else {
      drain(c, d);
      wire::Writer w;
      w.u32(wire::CH_REPLY_DIRECT);
      w.u32(id);
      IpcArgs r = a;
      r.op = IpcOp::Reply;
      channel::encode_request(w, r, *u);
      if (!channel::send_msg(c.channel, w))
        die("broker channel lost");
      uint8_t buf[wire::kMaxMessage];
      ssize_t n = broker_answer(c, buf, sizeof buf);
      if (n < 0)
        die("broker channel lost");
      wire::Reader rd(buf, static_cast<size_t>(n));
      l4_utcb_t out{};
      l4_msgtag_t tag;
      l4_umword_t lab = 0;
      if (!channel::decode_reply(rd, tag, out, lab))
        die("malformed reply from the broker");
      if (l4_msgtag_has_error(tag))
        return fail(u, out.tcr.error);
      sent = send_direct(it->fd, tag, out, l4_msgtag_words(tag) + 2 * l4_msgtag_items(tag));
    }
    if (!sent)
      return fail(u, L4_IPC_SETIMEOUT);
    if (a.op == IpcOp::Reply) {
      u->tcr.error = 0;
      return l4_msgtag(0, 0, 0, 0);
    }
    IpcArgs w = a;
    w.op = IpcOp::Wait;
    w.tag = l4_msgtag(0, 0, 0, 0);
    return wait_any(c, d, w, u, label);
  }

  // A call over a direct channel to the gate's server thread: capability
  // free, without time-outs or receive items, while the slot is the one
  // the channel was opened for. False: the broker carries it.
  bool call_direct(ThreadCtx &c, DirectState &d, const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label,
                   l4_msgtag_t *out) {
    const uint8_t *table = c.prog ? c.prog->cap_table : nullptr;
    if (table == nullptr || l4_msgtag_items(a.tag) != 0 || l4_msgtag_words(a.tag) > L4_UTCB_GENERIC_DATA_SIZE ||
        !timeout_never(a.timeout.snd) || !timeout_never(a.timeout.rcv) || has_receive_items(*u) ||
        l4_is_invalid_cap(a.dest) || l4_cap_index(a.dest) >= CapTable::kIndices)
      return false;
    const uint32_t index = l4_cap_index(a.dest);
    const uint32_t generation = CapTable::generation(table, index);
    auto it = d.out.find(a.dest);
    if (it != d.out.end() && generation != it->second.generation) {
      d.drop_out(a.dest); // the kernel ended it: revoked, unbound, or the slot changed
      it = d.out.end();
    }
    if (it == d.out.end()) {
      // Only a slot that is called again and again gets a channel.
      if (d.uses.size() > kUsesKept && d.uses.find(a.dest) == d.uses.end())
        d.uses.clear(); // slots called once or twice: nothing worth keeping
      DirectState::Uses &use = d.uses[a.dest];
      if (use.generation != generation)
        use = DirectState::Uses{generation, 0, 0};
      if (use.refused > 0) {
        --use.refused;
        return false;
      }
      if (++use.calls <= kCallsBeforeChannel)
        return false;
      if (d.out.size() >= kChannelsPerThread)
        close_least_used(c, d);
      DirectState::Out o{};
      if (!open_direct(c, d, a.dest, &o)) {
        use.refused = kAskAgainAfter;
        return false;
      }
      d.uses.erase(a.dest);
      it = d.out.emplace(a.dest, o).first;
    }
    it->second.used = ++d.clock;
    const int fd = it->second.fd;
    if (!send_direct(fd, a.tag, *u, l4_msgtag_words(a.tag))) {
      // The channel was shut before this message went in: the kernel
      // answers the call as it answers any other.
      d.drop_out(a.dest);
      return false;
    }
    uint8_t buf[wire::kMaxMessage];
    // The server has the message: spinning for its answer waits on a
    // partner known to be at work.
    ssize_t n = channel::recv_msg_spin(fd, buf, sizeof buf, d.spin);
    l4_msgtag_t tag;
    unsigned err = 0;
    if (n < 0 || !read_direct(buf, n, &tag, *u, &err)) {
      d.drop_out(a.dest);
      *out = fail(u, L4_IPC_RECANCELED);
      return true;
    }
    if (err != 0) {
      // The kernel's answer for a server thread that ended: the thread was
      // gone before it took the call, or it took it and never answered.
      d.drop_out(a.dest);
      *out = fail(u, err);
      return true;
    }
    u->tcr.error = 0;
    if (label)
      *label = 0;
    *out = tag;
    return true;
  }

  void close_all_out(ThreadCtx &c, DirectState &d) {
    while (!d.out.empty())
      close_least_used(c, d);
  }

  void close_least_used(ThreadCtx &c, DirectState &d) {
    auto lru = std::min_element(d.out.begin(), d.out.end(),
                                [](const auto &x, const auto &y) { return x.second.used < y.second.used; });
    if (lru == d.out.end())
      return;
    const uint32_t id = lru->second.id;
    channel::close_link(lru->second.fd);
    d.out.erase(lru);
    tell_closed(c, id);
  }

  // Tells the kernel the thread closed its end of channel `id`.
  static void tell_closed(ThreadCtx &c, uint32_t id) {
    wire::Writer w;
    w.u32(wire::CH_DIRECT_CLOSE);
    w.u32(id);
    if (!channel::send_msg(c.channel, w))
      die("broker channel lost");
  }

  bool open_direct(ThreadCtx &c, DirectState &d, l4_cap_idx_t sel, DirectState::Out *o) {
    drain(c, d);
    wire::Writer w;
    w.u32(wire::CH_DIRECT_OPEN);
    w.u32(sel);
    if (!channel::send_msg(c.channel, w))
      die("broker channel lost");
    uint8_t buf[64];
    int fd = -1;
    ssize_t n = broker_answer(c, buf, sizeof buf, &fd);
    if (n < 0)
      die("broker channel lost");
    wire::Reader r(buf, static_cast<size_t>(n));
    const uint32_t status = r.u32();
    const uint32_t id = r.u32();
    const uint32_t generation = r.u32();
    if (r.failed() || status != 0 || fd < 0) {
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    if (!channel::attach_ring(fd, false)) {
      channel::close_link(fd);
      tell_closed(c, id);
      return false;
    }
    *o = {fd, id, generation, 0};
    return true;
  }

public:
  int mem_fd(uint32_t id) override {
    std::lock_guard g(_m);
    auto it = _fds.find(id);
    if (it != _fds.end())
      return it->second;
    int fd = fetch(id);
    if (fd >= 0)
      _fds[id] = fd;
    return fd;
  }

  int open_mem(uint32_t id) override {
    {
      std::lock_guard g(_m);
      auto it = _fds.find(id);
      if (it != _fds.end())
        return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
    }
    return fetch(id);
  }

private:
  // A fresh descriptor of the memory file from the broker.
  int fetch(uint32_t id) {
    ThreadCtx &c = ctx();
    drain(c, t_direct);
    wire::Writer w;
    w.u32(wire::CH_FETCH_MEM);
    w.u32(id);
    if (!channel::send_msg(c.channel, w))
      return -1;
    uint8_t buf[64];
    int fd = -1;
    ssize_t n = broker_answer(c, buf, sizeof buf, &fd);
    if (n < 4 || fd < 0) {
      if (fd >= 0)
        ::close(fd);
      return -1;
    }
    return fd;
  }

  std::mutex _m;
  std::map<uint32_t, int> _fds;
};

BrokerPort &port() {
  static BrokerPort *p = new BrokerPort();
  return *p;
}

} // namespace

bool configure_from_env() {
  const char *path = std::getenv("L4H_BROKER");
  const char *token = std::getenv("L4H_TASK");
  if (!path || !*path || !token || !*token)
    return false;
  st().path = path;
  st().token = std::strtoull(token, nullptr, 10);
  st().active = true;
  return true;
}

bool active() { return st().active; }

void join(ThreadCtx &c, bool main) {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0)
    die("cannot create a broker channel");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (st().path.size() >= sizeof addr.sun_path)
    die("broker socket path too long");
  std::memcpy(addr.sun_path, st().path.c_str(), st().path.size() + 1);
  if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    die("cannot connect to the broker");
  wire::Writer w;
  w.u32(wire::CH_HELLO);
  w.u64(st().token);
  w.u32(main ? 1 : 0);
  if (!channel::send_msg(s, w))
    die("broker hello failed");
  uint8_t buf[wire::kMaxMessage * 8];
  int table_fd = -1;
  ssize_t n = channel::recv_msg(s, buf, sizeof buf, &table_fd);
  if (n < 0)
    die("broker refused the task");
  wire::Reader r(buf, static_cast<size_t>(n));
  uint32_t status = r.u32();
  l4_cap_idx_t self = r.u32();
  uint64_t task_id = r.u64();
  uint32_t ncaps = r.u32();
  if (status != 0 || r.failed() || ncaps > 512)
    die("broker refused the task");
  std::vector<Task::InitialCap> initial;
  for (uint32_t i = 0; i < ncaps; ++i) {
    Task::InitialCap ic;
    ic.cap = r.u32();
    ic.flags = r.u32();
    char name[16];
    r.bytes(name, sizeof name);
    ic.name.assign(name, strnlen(name, sizeof name));
    initial.push_back(ic);
  }
  if (r.failed())
    die("malformed hello reply");
  if (!channel::attach_ring(s, true))
    die("broker channel set-up failed");
  std::call_once(st().env_once, [&] {
    st().prog.task_id = task_id;
    st().prog.set_env(initial);
    // Without the table every validity query goes to the broker.
    if (table_fd >= 0)
      st().prog.cap_table = CapTable::map_readonly(table_fd);
  });
  if (table_fd >= 0)
    ::close(table_fd);
  c.prog = &st().prog;
  c.port = &port();
  c.channel = s;
  c.self = self;
  std::lock_guard g(st().prog.threads_m);
  st().prog.threads[pthread_self()] = self;
}

void send_cache_op(ThreadCtx &c, int op, l4_addr_t start, l4_addr_t end) {
  wire::Writer w;
  w.u32(wire::CH_CACHE_OP);
  w.u32(static_cast<uint32_t>(op));
  w.u32(static_cast<uint32_t>(start));
  w.u32(static_cast<uint32_t>(end));
  if (!channel::send_msg(c.channel, w))
    die("broker channel lost");
}

void close_channel(ThreadCtx &c) {
  channel::close_link(c.channel);
  c.channel = -1;
}

} // namespace l4h::broker
