#include "broker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "lib/channel.h"

namespace l4h {

struct Broker::Conn {
  int sock = -1;
  std::thread th;
  std::atomic<bool> done{false};
  l4_utcb_t utcb{}; // the program thread's registers, as the kernel sees them
  std::shared_ptr<Thread> kthread;
  // Wakes this connection's thread when its program's wait ends.
  std::shared_ptr<channel::Waker> waker = std::make_shared<channel::Waker>();
};

Broker::Broker() {
  char tmpl[] = "/tmp/l4h-broker-XXXXXX";
  if (!mkdtemp(tmpl))
    throw std::runtime_error("cannot create the broker directory");
  _dir = tmpl;
  _path = _dir + "/kernel.sock";
  _listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, _path.c_str(), _path.size() + 1);
  if (_listen < 0 || bind(_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(_listen, 64) != 0)
    throw std::runtime_error("cannot listen on the broker socket");
  _acceptor = std::thread([this] { accept_loop(); });
}

Broker::~Broker() { stop(); }

uint64_t Broker::admit(std::shared_ptr<Task> task) {
  std::random_device rd;
  uint64_t token = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  std::lock_guard g(_m);
  _tokens[token] = std::move(task);
  return token;
}

void Broker::kill_task(Task &task) {
  Kernel &k = Kernel::instance();
  std::lock_guard g(k.m);
  for (auto &w : task.threads)
    if (auto t = w.lock()) {
      t->dead = true;
      t->cv.notify_all();
    }
}

void Broker::stop() {
  if (_stopping.exchange(true))
    return;
  shutdown(_listen, SHUT_RDWR);
  ::close(_listen);
  if (_acceptor.joinable())
    _acceptor.join();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard g(_m);
    conns.swap(_conns);
  }
  Kernel &k = Kernel::instance();
  for (auto &c : conns) {
    shutdown(c->sock, SHUT_RDWR);
    if (c->kthread) {
      std::lock_guard g(k.m);
      c->kthread->dead = true;
      c->kthread->cv.notify_all();
    }
  }
  for (auto &c : conns)
    if (c->th.joinable())
      c->th.join();
  unlink(_path.c_str());
  rmdir(_dir.c_str());
}

void Broker::accept_loop() {
  while (!_stopping) {
    int s = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (_stopping)
        return;
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->sock = s;
    Conn *raw = c.get();
    std::lock_guard g(_m);
    // Forget connections that ended.
    std::erase_if(_conns, [](auto &o) {
      if (!o->done)
        return false;
      o->th.join();
      return true;
    });
    _conns.push_back(std::move(c));
    raw->th = std::thread([this, raw] { serve(raw); });
  }
}

void Broker::serve(Conn *c) {
  Kernel &k = Kernel::instance();
  uint8_t buf[wire::kMaxMessage];
  auto finish = [&] {
    std::shared_ptr<Thread> kt;
    {
      std::lock_guard g(k.m);
      kt = c->kthread;
    }
    if (kt)
      k.exit_thread(*kt);
    channel::close_link(c->sock);
    c->done = true;
  };
  // Hello: the token names the task; the first thread asking for main gets
  // the main-thread slot.
  ssize_t n = channel::recv_msg(c->sock, buf, sizeof buf);
  if (n < 0)
    return finish();
  wire::Reader r(buf, static_cast<size_t>(n));
  uint32_t op = r.u32();
  uint64_t token = r.u64();
  bool want_main = r.u32() != 0;
  std::shared_ptr<Task> task;
  bool main = false;
  {
    std::lock_guard g(_m);
    auto it = _tokens.find(token);
    if (op == wire::CH_HELLO && !r.failed() && it != _tokens.end()) {
      task = it->second;
      main = want_main && !_main_taken[token];
      if (main)
        _main_taken[token] = true;
    }
  }
  wire::Writer w;
  if (!task) {
    w.u32(1);
    channel::send_msg(c->sock, w);
    return finish();
  }
  l4_cap_idx_t self = L4_INVALID_CAP;
  auto kthread = k.create_thread(*task, &c->utcb, main, &self);
  {
    // A pending receive completes from the delivering thread: the answer
    // goes straight to the program, the proxy never wakes for it.
    std::lock_guard g(k.m);
    c->kthread = kthread;
    int sock = c->sock;
    c->kthread->on_arrival = [sock, waker = c->waker](Thread &t) {
      wire::Writer ew;
      l4_msgtag_t tag = t.arrived_tag;
      t.utcb->tcr.error = t.arrived_error;
      if (t.arrived_error)
        tag = l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
      channel::encode_reply(ew, tag, *t.utcb, t.arrived_error ? 0 : t.arrived_label);
      // Under the kernel lock: never block on a program that does not read.
      channel::send_msg_nowait(sock, ew);
      // The program answers or asks again soon: have this connection's
      // thread spinning for it rather than asleep.
      waker->wake();
    };
    // The server's end of a direct channel ends its open wait.
    c->kthread->hand_channel = [sock](Thread &, const Thread::NewChannel &ch) {
      wire::Writer ew;
      channel::encode_notice(ew, wire::kAnswerChannel,
                             {ch.id, static_cast<uint32_t>(ch.label), static_cast<uint32_t>(uint64_t{ch.label} >> 32)});
      return channel::send_msg_nowait(sock, ew, ch.fd);
    };
  }
  std::vector<Task::InitialCap> initial;
  {
    std::lock_guard g(k.m);
    initial = task->initial;
  }
  // The validity table goes with every thread's hello; the program maps
  // the first and closes the others.
  const int table_fd = k.cap_table_fd(*task);
  w.u32(0);
  w.u32(self);
  w.u64(task->id);
  w.u32(static_cast<uint32_t>(initial.size()));
  for (auto &ic : initial) {
    w.u32(ic.cap);
    w.u32(ic.flags);
    char name[16] = {};
    std::memcpy(name, ic.name.data(), std::min(ic.name.size(), sizeof name));
    w.bytes(name, sizeof name);
  }
  if (!channel::send_msg(c->sock, w, table_fd) || !channel::offer_ring(c->sock))
    return finish();

  channel::SpinState spin;
  for (;;) {
    n = channel::recv_msg_spin(c->sock, buf, sizeof buf, spin, *c->waker);
    if (n < 0 || _stopping)
      break;
    wire::Reader rq(buf, static_cast<size_t>(n));
    w.clear();
    if (n >= 4 && buf[0] == wire::CH_FETCH_MEM && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) {
      rq.u32();
      k.count_operation();
      uint32_t id = rq.u32();
      // Held until sent: the dataspace may go away meanwhile.
      auto file = rq.failed() ? nullptr : k.mem_file(id);
      int fd = file ? file->fd() : -1;
      w.u32(fd < 0 ? 1 : 0);
      if (!channel::send_msg(c->sock, w, fd))
        break;
      continue;
    }
    if (n >= 4 && buf[0] == wire::CH_CACHE_OP && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) {
      rq.u32();
      const uint32_t op = rq.u32(), start = rq.u32(), end = rq.u32();
      if (!rq.failed() && rq.at_end()) {
        auto t = c->kthread->task.lock();
        k.record_cache_op(static_cast<int>(op), start, end, c->kthread->id, t ? t->name : std::string());
      }
      continue; // one way: a malformed record is dropped
    }
    if (n >= 4 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0 &&
        (buf[0] == wire::CH_DIRECT_OPEN || buf[0] == wire::CH_TAKE || buf[0] == wire::CH_REPLY_DIRECT ||
         buf[0] == wire::CH_DIRECT_CLOSE)) {
      if (!serve_direct(c, rq, w))
        break;
      continue;
    }
    IpcArgs a;
    l4_msgtag_t tag;
    l4_umword_t label = 0;
    if (!channel::decode_request(rq, a, c->utcb)) {
      // A malformed request is refused, the channel stays usable.
      c->utcb.tcr.error = L4_IPC_SEMSGCUT;
      tag = l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
    } else {
      bool pending = false;
      tag = k.ipc(*c->kthread, a, &label, &pending);
      if (pending) {
        // Answered when the message arrives, or at once with a direct
        // channel that waited for this thread to wait openly.
        std::lock_guard g(k.m);
        k.hand_channels(*c->kthread);
        continue;
      }
    }
    channel::encode_reply(w, tag, c->utcb, label);
    if (!channel::send_msg(c->sock, w))
      break;
  }
  finish();
}

// Direct channels: set-up for a caller, the server's taking of a direct
// message, and a server's reply with items to a direct caller. False when
// the channel to the program failed.
bool Broker::serve_direct(Conn *c, wire::Reader &rq, wire::Writer &w) {
  Kernel &k = Kernel::instance();
  const uint32_t op = rq.u32();
  if (op == wire::CH_DIRECT_CLOSE) {
    // One way: the caller closed its end of one of its channels.
    const uint32_t id = rq.u32();
    if (!rq.failed() && rq.at_end()) {
      std::lock_guard g(k.m);
      k.close_direct(*c->kthread, id);
    }
    return true;
  }
  if (op == wire::CH_TAKE) {
    bool taken = false;
    {
      std::lock_guard g(k.m);
      taken = rq.at_end() && k.take_pending_wait(*c->kthread);
    }
    if (!taken)
      return true; // the wait's own answer is already on its way
    channel::encode_notice(w, wire::kAnswerTaken, {});
    return channel::send_msg(c->sock, w);
  }
  k.count_operation();
  if (op == wire::CH_DIRECT_OPEN) {
    const uint32_t sel = rq.u32();
    int sv[2] = {-1, -1};
    uint32_t id = 0;
    Kernel::DirectOpen o;
    if (!rq.failed() && rq.at_end() && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
      // The kernel keeps a descriptor of the server's end: it shuts the
      // channel when the channel ends, and answers for a server that ended.
      // Each end's first message sets up the rings the two threads share.
      auto ring = channel::pair_rings(sv[0], sv[1]);
      const int kept = fcntl(sv[1], F_DUPFD_CLOEXEC, 0);
      std::lock_guard g(k.m);
      if (kept >= 0)
        id = k.open_direct(*c->kthread, sel, kept, std::move(ring), &o);
      if (id) {
        o.server->new_channels.push_back({sv[1], id, o.label});
        k.hand_channels(*o.server);
      } else {
        if (kept >= 0)
          ::close(kept);
        ::close(sv[1]);
      }
    }
    w.u32(id ? 0 : 1);
    w.u32(id);
    w.u32(o.generation);
    const bool ok = channel::send_msg(c->sock, w, id ? sv[0] : -1);
    if (sv[0] >= 0)
      ::close(sv[0]);
    return ok;
  }
  // CH_REPLY_DIRECT
  const uint32_t id = rq.u32();
  IpcArgs a;
  l4_utcb_t out{};
  l4_msgtag_t tag = l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
  unsigned err = L4_IPC_SEMSGCUT;
  if (!rq.failed() && channel::decode_request(rq, a, c->utcb) && a.op == IpcOp::Reply) {
    std::lock_guard g(k.m);
    err = k.transfer_direct(*c->kthread, id, a.tag, out, &tag);
  }
  out.tcr.error = err;
  if (err)
    tag = l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR);
  channel::encode_reply(w, tag, out, 0);
  return channel::send_msg(c->sock, w);
}

} // namespace l4h
