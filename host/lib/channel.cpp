#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ring.h"

namespace l4h::channel {

unsigned send_regs(IpcOp op, l4_msgtag_t tag) {
  if (op == IpcOp::Receive || op == IpcOp::Wait)
    return 0;
  unsigned n = l4_msgtag_words(tag) + 2 * l4_msgtag_items(tag);
  return n > L4_UTCB_GENERIC_DATA_SIZE ? unsigned{L4_UTCB_GENERIC_DATA_SIZE} : n;
}

void encode_request(wire::Writer &w, const IpcArgs &a, const l4_utcb_t &u) {
  w.u32(wire::CH_IPC_BASE + static_cast<uint32_t>(a.op));
  w.u32(a.dest);
  w.u32(static_cast<uint32_t>(a.tag.raw));
  w.u32(a.timeout.snd.us);
  w.u32(a.timeout.rcv.us);
  w.u32(a.kernel ? 1 : 0);
  unsigned n = send_regs(a.op, a.tag);
  w.u32(n);
  for (unsigned i = 0; i < n; ++i)
    w.u32(u.mr.mr[i]);
  // Receive items up to the terminating zero word.
  unsigned bdr = u.br.bdr < L4_UTCB_GENERIC_BUFFERS_SIZE ? u.br.bdr : unsigned{L4_UTCB_GENERIC_BUFFERS_SIZE};
  unsigned end = bdr;
  while (end < L4_UTCB_GENERIC_BUFFERS_SIZE && u.br.br[end] != 0)
    ++end;
  w.u32(bdr);
  w.u32(end);
  for (unsigned i = 0; i < end; ++i)
    w.u32(u.br.br[i]);
}

bool decode_request(wire::Reader &r, IpcArgs &a, l4_utcb_t &u) {
  uint32_t op = r.u32();
  if (op > static_cast<uint32_t>(IpcOp::SendWait))
    return false;
  a.op = static_cast<IpcOp>(op);
  a.dest = r.u32();
  a.tag.raw = static_cast<int32_t>(r.u32());
  a.timeout.snd.us = r.u32();
  a.timeout.rcv.us = r.u32();
  a.kernel = (r.u32() & 1) != 0;
  uint32_t n = r.u32();
  if (n > L4_UTCB_GENERIC_DATA_SIZE)
    return false;
  for (uint32_t i = 0; i < n; ++i)
    u.mr.mr[i] = r.u32();
  uint32_t bdr = r.u32(), end = r.u32();
  if (bdr > L4_UTCB_GENERIC_BUFFERS_SIZE || end > L4_UTCB_GENERIC_BUFFERS_SIZE || end < bdr)
    return false;
  u.br.bdr = bdr;
  for (uint32_t i = 0; i < end; ++i)
    u.br.br[i] = r.u32();
  if (end < L4_UTCB_GENERIC_BUFFERS_SIZE)
    u.br.br[end] = 0;
  return !r.failed() && r.at_end();
}

void encode_reply(wire::Writer &w, l4_msgtag_t tag, const l4_utcb_t &u, l4_umword_t label) {
  w.u32(static_cast<uint32_t>(tag.raw));
  w.u32(u.tcr.error);
  w.u64(label);
  unsigned n = l4_msgtag_has_error(tag) ? 0 : l4_msgtag_words(tag) + 2 * l4_msgtag_items(tag);
  if (n > L4_UTCB_GENERIC_DATA_SIZE)
    n = L4_UTCB_GENERIC_DATA_SIZE;
  w.u32(n);
  for (unsigned i = 0; i < n; ++i)
    w.u32(u.mr.mr[i]);
  // The memory a received message mapped, for the program to map itself.
  const bool mapped = n != 0 && u.mapped[4] != 0;
  w.u32(mapped ? 5 : 0);
  if (mapped)
    for (uint32_t v : u.mapped)
      w.u32(v);
}

void encode_notice(wire::Writer &w, uint32_t error, std::initializer_list<uint32_t> words) {
  w.u32(static_cast<uint32_t>(l4_msgtag(0, 0, 0, L4_MSGTAG_ERROR).raw));
  w.u32(error);
  w.u64(0);
  w.u32(static_cast<uint32_t>(words.size()));
  for (uint32_t v : words)
    w.u32(v);
  w.u32(0); // no memory mapped
}

bool decode_reply(wire::Reader &r, l4_msgtag_t &tag, l4_utcb_t &u, l4_umword_t &label) {
  tag.raw = static_cast<int32_t>(r.u32());
  u.tcr.error = r.u32();
  label = static_cast<l4_umword_t>(r.u64());
  uint32_t n = r.u32();
  if (n > L4_UTCB_GENERIC_DATA_SIZE)
    return false;
  for (uint32_t i = 0; i < n; ++i)
    u.mr.mr[i] = r.u32();
  const uint32_t mapped = r.u32();
  if (mapped != 0 && mapped != 5)
    return false;
  for (uint32_t i = 0; i < 5; ++i)
    u.mapped[i] = mapped ? r.u32() : 0;
  return !r.failed();
}

namespace {
// Control messages on a socket that has a ring: one byte each, never a
// message of the wire (every one of those is a word or more).
constexpr uint8_t kWakeByte = 'W';    // the reader slept: look at the ring
constexpr uint8_t kCarrierByte = 'F'; // the descriptor of a ring record

std::atomic<uint64_t> g_socket_sends{0};
std::atomic<uint64_t> g_socket_wakes{0};

bool sock_send(int sock, const uint8_t *p, size_t n, int fd, bool dont_wait) {
  struct iovec iov {
    const_cast<uint8_t *>(p), n
  };
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  }
  (n == 1 && p[0] == kWakeByte && fd < 0 ? g_socket_wakes : g_socket_sends).fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    ssize_t r = sendmsg(sock, &mh, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
    if (r >= 0)
      return static_cast<size_t>(r) == n;
    if (errno != EINTR)
      return false;
  }
}

ssize_t recv_impl(int sock, uint8_t *buf, size_t cap, int *fd, int flags);

void nap_us(unsigned us) {
  timespec t{0, static_cast<long>(us) * 1000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A socket that has a ring: the messages go through the ring, the socket
// carries descriptors, wake-ups, the end of the channel and what a third
// party writes on it (the kernel's answer in place of a server that ended).
struct Link {
  std::shared_ptr<ring::Shared> ring;
  int out = 0, in = 1;
  std::mutex writers; // several threads of one process may send on it
  // The reader's (one thread's): what it read from the socket ahead.
  std::deque<int> fds;
  std::deque<std::vector<uint8_t>> plain;
  bool end = false;
};

// Descriptors below this may have a ring; a higher one stays a socket.
constexpr int kLinkedFds = 1 << 16;
std::atomic<Link *> g_links[kLinkedFds];

Link *link_of(int sock) {
  return sock >= 0 && sock < kLinkedFds ? g_links[sock].load(std::memory_order_acquire) : nullptr;
}

bool peer_gone(int sock) {
  pollfd p{sock, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool link_send(int sock, Link &l, const wire::Writer &w, int fd, bool dont_wait) {
  const auto &d = w.data();
  for (;;) {
    {
      std::lock_guard g(l.writers);
      const auto room = l.ring->room(l.out, d.size());
      if (room == ring::Shared::Put::Ok) {
        // The descriptor is on the socket before its record is in the ring.
        if (fd >= 0 && !sock_send(sock, &kCarrierByte, 1, fd, dont_wait))
          return false;
        if (l.ring->put(l.out, d.data(), d.size(), fd >= 0 ? ring::kWithDescriptor : 0) != ring::Shared::Put::Ok)
          return false;
        if (l.ring->take_sleeper(l.out))
          (void)sock_send(sock, &kWakeByte, 1, -1, true);
        return true;
      }
      // Full: the reader is behind (it reads everything in order); a
      // sender that may not wait fails as on a full socket.
      if (room == ring::Shared::Put::Closed || dont_wait || peer_gone(sock)) {
        errno = EPIPE;
        return false;
      }
    }
    // Waits for room without the lock: a sender that may not wait (the
    // broker delivering under the kernel lock) is never held behind it.
    nap_us(20);
  }
}

bool send_impl(int sock, const wire::Writer &w, int fd, bool dont_wait) {
  if (Link *l = link_of(sock))
    return link_send(sock, *l, w, fd, dont_wait);
  return sock_send(sock, w.data().data(), w.data().size(), fd, dont_wait);
}

// Reads what waits on a linked socket without blocking: wake-ups are
// dropped, descriptors kept for their records, other messages kept for
// after the ring's, the end noted.
void drain_socket(int sock, Link &l) {
  uint8_t buf[ring::kMaxRecord];
  for (;;) {
    int fd = -1;
    const ssize_t n = recv_impl(sock, buf, sizeof buf, &fd, MSG_DONTWAIT);
    if (n == -2)
      return;
    if (n < 0) {
      l.end = true;
      return;
    }
    if (n == 1 && buf[0] == kCarrierByte && fd >= 0) {
      l.fds.push_back(fd);
      continue;
    }
    if (fd >= 0)
      ::close(fd);
    if (n > 1)
      l.plain.emplace_back(buf, buf + n);
  }
}

// The descriptor of the record just taken: sent before the record, so
// already on the socket.
int carrier(int sock, Link &l) {
  while (l.fds.empty() && !l.end) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR)
      return -1;
    drain_socket(sock, l);
  }
  if (l.fds.empty())
    return -1;
  const int fd = l.fds.front();
  l.fds.pop_front();
  return fd;
}

// The next message of a linked socket, without blocking: -2 when none.
// `look` also reads the socket (a system call; the spin does it now and then).
ssize_t link_try(int sock, Link &l, uint8_t *buf, size_t cap, int *fd, bool look) {
  if (fd)
    *fd = -1;
  uint32_t flags = 0;
  ssize_t r = l.ring->take(l.in, buf, cap, &flags);
  if (r == -2 && look) {
    drain_socket(sock, l);
    r = l.ring->take(l.in, buf, cap, &flags);
  }
  if (r != -2) {
    if (flags & ring::kWithDescriptor) {
      const int got = carrier(sock, l);
      if (got < 0)
        return -1;
      if (fd && r >= 0)
        *fd = got;
      else
        ::close(got);
    }
    return r;
  }
  if (!l.plain.empty()) {
    const std::vector<uint8_t> m = std::move(l.plain.front());
    l.plain.pop_front();
    if (m.size() > cap)
      return -1;
    std::memcpy(buf, m.data(), m.size());
    return static_cast<ssize_t>(m.size());
  }
  return l.end ? -1 : -2;
}

// One look at a socket without blocking: -2 when nothing is there.
ssize_t try_recv(int sock, uint8_t *buf, size_t cap, int *fd, bool look) {
  if (Link *l = link_of(sock))
    return link_try(sock, *l, buf, cap, fd, look);
  return recv_impl(sock, buf, cap, fd, MSG_DONTWAIT);
}

bool register_link(int sock, std::shared_ptr<ring::Shared> r, int side) {
  if (sock < 0 || sock >= kLinkedFds)
    return false;
  auto *l = new Link;
  l->ring = std::move(r);
  l->out = side;
  l->in = 1 - side;
  delete g_links[sock].exchange(l, std::memory_order_acq_rel);
  return true;
}

bool rings_enabled() {
  static const bool on = [] {
    const char *v = std::getenv("L4H_RING");
    return v == nullptr || std::strcmp(v, "0") != 0;
  }();
  return on;
}

// {CH_RING, the side the receiver takes, 1 with the memory file}.
bool send_setup(int sock, int side, int fd) {
  wire::Writer w;
  w.u32(wire::CH_RING);
  w.u32(static_cast<uint32_t>(side));
  w.u32(fd >= 0 ? 1 : 0);
  return sock_send(sock, w.data().data(), w.data().size(), fd, false);
}
} // namespace

bool send_msg(int sock, const wire::Writer &w, int fd) { return send_impl(sock, w, fd, false); }

bool send_msg_nowait(int sock, const wire::Writer &w, int fd) { return send_impl(sock, w, fd, true); }

bool offer_ring(int sock) {
  auto r = rings_enabled() && sock < kLinkedFds ? ring::Shared::create() : nullptr;
  if (!send_setup(sock, 1, r ? r->fd() : -1))
    return false;
  if (!r)
    return true;
  r->close_fd();
  return register_link(sock, std::move(r), 0);
}

std::shared_ptr<ring::Shared> pair_rings(int a, int b) {
  auto r = rings_enabled() ? ring::Shared::create() : nullptr;
  // What is sent on one end is read at the other.
  if (!send_setup(b, 0, r ? r->fd() : -1) || !send_setup(a, 1, r ? r->fd() : -1))
    return nullptr;
  if (r)
    r->close_fd();
  return r;
}

bool attach_ring(int sock, bool wait) {
  uint8_t buf[64];
  int fd = -1;
  const ssize_t n = recv_impl(sock, buf, sizeof buf, &fd, wait ? 0 : MSG_DONTWAIT);
  wire::Reader r(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const uint32_t op = r.u32(), side = r.u32(), has = r.u32();
  if (n < 0 || op != wire::CH_RING || side > 1 || r.failed() || !r.at_end() || (has != 0) != (fd >= 0)) {
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  if (fd < 0)
    return true; // no ring: the socket carries the messages
  auto shared = ring::Shared::adopt(fd);
  return shared && register_link(sock, std::move(shared), static_cast<int>(side));
}

void close_link(int sock) {
  if (sock >= 0 && sock < kLinkedFds) {
    if (Link *l = g_links[sock].exchange(nullptr, std::memory_order_acq_rel)) {
      for (int fd : l->fds)
        ::close(fd);
      delete l;
    }
  }
  if (sock >= 0)
    ::close(sock);
}

uint64_t socket_sends() { return g_socket_sends.load(std::memory_order_relaxed); }

uint64_t socket_wakes() { return g_socket_wakes.load(std::memory_order_relaxed); }

namespace {

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A thread waiting for the next request of a hot path waits one whole
// request cycle; shorter budgets let that cycle go cold.
constexpr unsigned kDefaultSpinUs = 500;

std::atomic<unsigned> &spin_budget() {
  static std::atomic<unsigned> budget{[] {
    const char *s = std::getenv("L4H_SPIN_US");
    if (s == nullptr || *s == '\0')
      return kDefaultSpinUs;
    char *end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    return end != s && *end == '\0' && v <= 100000 ? static_cast<unsigned>(v) : kDefaultSpinUs;
  }()};
  return budget;
}

// Runnable threads on the host and its processors, from /proc/loadavg's
// "running/total" field, read at most every kBusyRefreshNs by whichever
// thread finds the figure stale.
constexpr uint64_t kBusyRefreshNs = 20'000'000;
std::atomic<uint64_t> g_busy_checked{0};
std::atomic<bool> g_busy{false};

bool read_busy() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  buf[n] = '\0';
  // "0.50 0.40 0.30 R/T last-pid": the fourth field's first number.
  const char *p = buf;
  for (int field = 0; field < 3 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p)
      ++p;
  }
  if (!p)
    return false;
  const long running = std::strtol(p, nullptr, 10);
  static const long cpus = [] {
    const long c = ::sysconf(_SC_NPROCESSORS_ONLN);
    return c > 0 ? c : 1;
  }();
  // The count includes the thread that reads it.
  return running > cpus;
}
} // namespace

bool host_busy() {
  const uint64_t now = now_ns();
  uint64_t last = g_busy_checked.load(std::memory_order_relaxed);
  if (now - last >= kBusyRefreshNs && g_busy_checked.compare_exchange_strong(last, now, std::memory_order_relaxed))
    g_busy.store(read_busy(), std::memory_order_relaxed);
  return g_busy.load(std::memory_order_relaxed);
}

unsigned spin_budget_us() { return spin_budget().load(std::memory_order_relaxed); }

void set_spin_budget_us(unsigned us) { spin_budget().store(us, std::memory_order_relaxed); }

namespace {
// How often a spin over a linked socket also reads the socket itself
// (the end of the channel, a third party's message).
constexpr uint64_t kLookEveryNs = 50'000;

// Polls the sockets for up to budget_ns without sleeping: the first
// message (or failure) of any, its socket's position in *which; -2 when
// nothing came or the host is busy.
ssize_t spin_for(const int *socks, size_t n, uint8_t *buf, size_t cap, int *fd, size_t *which,
                 uint64_t budget_ns) {
  if (budget_ns == 0 || host_busy())
    return -2;
  const uint64_t t0 = now_ns();
  uint64_t looked = t0;
  uint64_t now = t0;
  do {
    const bool look = now - looked >= kLookEveryNs;
    if (look)
      looked = now;
    for (size_t i = 0; i < n; ++i) {
      const ssize_t r = try_recv(socks[i], buf, cap, fd, look);
      if (r != -2) {
        *which = i;
        return r;
      }
    }
    cpu_relax();
    now = now_ns();
  } while (now - t0 < budget_ns);
  return -2;
}

// Sleeps until one of the sockets has a message (or ends), or `extra`
// (may be -1) is readable, or timeout_ms passes (-1: never). The message
// or end of socket *which; -3 on the time-out; -4 when `extra` woke it.
ssize_t sleep_for(const int *socks, size_t n, int extra, uint8_t *buf, size_t cap, int *fd, size_t *which,
                  int timeout_ms) {
  *which = 0;
  std::vector<Link *> links(n);
  std::vector<pollfd> p(n + 1);
  for (size_t i = 0; i < n; ++i) {
    links[i] = link_of(socks[i]);
    p[i] = {socks[i], POLLIN, 0};
  }
  p[n] = {extra, POLLIN, 0};
  const nfds_t np = extra >= 0 ? n + 1 : n;
  const uint64_t deadline = timeout_ms < 0 ? 0 : now_ns() + uint64_t(timeout_ms) * 1'000'000;
  auto sleeping = [&](bool on) {
    for (Link *l : links)
      if (l)
        l->ring->set_sleeping(l->in, on);
  };
  for (;;) {
    // Asleep from here: a writer that appends after this sees it and
    // wakes the poll; what was appended before is found below.
    sleeping(true);
    for (size_t i = 0; i < n; ++i) {
      if (!links[i])
        continue;
      const ssize_t r = link_try(socks[i], *links[i], buf, cap, fd, false);
      if (r != -2) {
        sleeping(false);
        *which = i;
        return r;
      }
    }
    int wait = -1;
    if (timeout_ms >= 0) {
      const uint64_t now = now_ns();
      wait = now >= deadline ? 0 : static_cast<int>((deadline - now + 999'999) / 1'000'000);
    }
    const int ready = ::poll(p.data(), np, wait);
    sleeping(false);
    if (ready < 0 && errno != EINTR)
      return -1;
    if (extra >= 0 && ready > 0 && p[n].revents != 0)
      return -4;
    for (size_t i = 0; i < n; ++i) {
      if (!links[i] && (ready <= 0 || p[i].revents == 0))
        continue;
      const ssize_t r = try_recv(socks[i], buf, cap, fd, ready > 0 && p[i].revents != 0);
      if (r != -2) {
        *which = i;
        return r;
      }
    }
    if (ready == 0 && timeout_ms >= 0 && now_ns() >= deadline)
      return -3;
  }
}
} // namespace

bool spin_while_equal(const std::atomic<uint32_t> &word, uint32_t seen, uint64_t budget_ns) {
  const uint64_t t0 = now_ns();
  do {
    if (word.load(std::memory_order_acquire) != seen)
      return true;
    cpu_relax();
  } while (now_ns() - t0 < budget_ns);
  return word.load(std::memory_order_acquire) != seen;
}

ssize_t recv_msg_spin(int sock, uint8_t *buf, size_t cap, SpinState &state, int *fd) {
  size_t which = 0;
  return recv_any_spin(&sock, 1, buf, cap, state, &which, fd, -1);
}

ssize_t recv_any_spin(const int *socks, size_t n, uint8_t *buf, size_t cap, SpinState &state, size_t *which,
                      int *fd, int timeout_ms) {
  const uint64_t budget_ns = uint64_t{spin_budget_us()} * 1000;
  if (state.spin) {
    const ssize_t got = spin_for(socks, n, buf, cap, fd, which, budget_ns);
    if (got != -2)
      return got;
  }
  ssize_t r = -1;
  if (n == 1 && timeout_ms < 0 && !link_of(socks[0])) {
    *which = 0;
    r = recv_impl(socks[0], buf, cap, fd, 0);
  } else {
    r = sleep_for(socks, n, -1, buf, cap, fd, which, timeout_ms);
    if (r == -3) {
      state.spin = false;
      return -3;
    }
  }
  // A message wakes the thread to work, and work brings the next message
  // soon: the next wait spins. A wait that timed out does not.
  state.spin = budget_ns > 0 && r >= 0;
  return r;
}

Waker::Waker() : _fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (_fd >= 0)
    ::close(_fd);
}

void Waker::wake() {
  if (_fd >= 0 && _sleeping.load(std::memory_order_seq_cst))
    (void)::eventfd_write(_fd, 1);
}

ssize_t recv_msg_spin(int sock, uint8_t *buf, size_t cap, SpinState &state, Waker &waker) {
  const uint64_t budget_ns = uint64_t{spin_budget_us()} * 1000;
  if (budget_ns == 0 || waker._fd < 0)
    return recv_msg_spin(sock, buf, cap, state);
  size_t which = 0;
  auto spin = [&] { return spin_for(&sock, 1, buf, cap, nullptr, &which, budget_ns); };
  ssize_t r = state.spin ? spin() : -2;
  while (r == -2) {
    // Asleep from here: a wake() after this store reaches the poll.
    waker._sleeping.store(true, std::memory_order_seq_cst);
    r = try_recv(sock, buf, cap, nullptr, true);
    if (r != -2)
      break;
    r = sleep_for(&sock, 1, waker._fd, buf, cap, nullptr, &which, -1);
    waker._sleeping.store(false, std::memory_order_relaxed);
    if (r == -4) {
      eventfd_t drained = 0;
      (void)::eventfd_read(waker._fd, &drained);
      r = spin();
    }
  }
  waker._sleeping.store(false, std::memory_order_relaxed);
  state.spin = r >= 0;
  return r;
}

ssize_t recv_msg(int sock, uint8_t *buf, size_t cap, int *fd) {
  if (!link_of(sock))
    return recv_impl(sock, buf, cap, fd, 0);
  size_t which = 0;
  return sleep_for(&sock, 1, -1, buf, cap, fd, &which, -1);
}

namespace {
// -2: nothing there (MSG_DONTWAIT only).
ssize_t recv_impl(int sock, uint8_t *buf, size_t cap, int *fd, int flags) {
  struct iovec iov {
    buf, cap
  };
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  if (fd)
    *fd = -1;
  for (;;) {
    ssize_t n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC | flags);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK))
      return -2;
    if (n <= 0)
      return -1;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        int got;
        std::memcpy(&got, CMSG_DATA(cm), sizeof(int));
        if (fd && *fd < 0)
          *fd = got;
        else
          ::close(got);
      }
    }
    if (mh.msg_flags & MSG_TRUNC)
      return -1;
    return n;
  }
}
} // namespace

} // namespace l4h::channel
