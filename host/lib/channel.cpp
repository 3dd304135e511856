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
#include <vector>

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
bool send_impl(int sock, const wire::Writer &w, int fd, bool dont_wait) {
  struct iovec iov {
    const_cast<uint8_t *>(w.data().data()), w.data().size()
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
  for (;;) {
    ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
    if (n >= 0)
      return static_cast<size_t>(n) == w.data().size();
    if (errno != EINTR)
      return false;
  }
}
} // namespace

bool send_msg(int sock, const wire::Writer &w, int fd) { return send_impl(sock, w, fd, false); }

bool send_msg_nowait(int sock, const wire::Writer &w, int fd) { return send_impl(sock, w, fd, true); }

namespace {
ssize_t recv_impl(int sock, uint8_t *buf, size_t cap, int *fd, int flags);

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
// Polls the sockets for up to budget_ns without sleeping: the first
// message (or failure) of any, its socket's position in *which; -2 when
// nothing came or the host is busy.
ssize_t spin_for(const int *socks, size_t n, uint8_t *buf, size_t cap, int *fd, size_t *which,
                 uint64_t budget_ns) {
  if (budget_ns == 0 || host_busy())
    return -2;
  const uint64_t t0 = now_ns();
  do {
    for (size_t i = 0; i < n; ++i) {
      const ssize_t r = recv_impl(socks[i], buf, cap, fd, MSG_DONTWAIT);
      if (r != -2) {
        *which = i;
        return r;
      }
    }
    cpu_relax();
  } while (now_ns() - t0 < budget_ns);
  return -2;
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
  if (n == 1 && timeout_ms < 0) {
    *which = 0;
    r = recv_impl(socks[0], buf, cap, fd, 0);
  } else {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; ++i)
      p[i] = {socks[i], POLLIN, 0};
    for (;;) {
      const int ready = ::poll(p.data(), n, timeout_ms);
      if (ready == 0) {
        *which = 0;
        state.spin = false;
        return -3;
      }
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        *which = 0;
        break;
      }
      bool got = false;
      for (size_t i = 0; i < n && !got; ++i) {
        if (p[i].revents == 0)
          continue;
        r = recv_impl(socks[i], buf, cap, fd, MSG_DONTWAIT);
        if (r == -2)
          continue; // taken meanwhile
        *which = i;
        got = true;
      }
      if (got)
        break;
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
  pollfd p[2] = {{sock, POLLIN, 0}, {waker._fd, POLLIN, 0}};
  while (r == -2) {
    // Asleep from here: a wake() after this store reaches the poll.
    waker._sleeping.store(true, std::memory_order_seq_cst);
    r = recv_impl(sock, buf, cap, nullptr, MSG_DONTWAIT);
    if (r != -2)
      break;
    const int ready = ::poll(p, 2, -1);
    waker._sleeping.store(false, std::memory_order_relaxed);
    if (ready < 0) {
      if (errno != EINTR)
        r = -1;
      continue;
    }
    if (p[1].revents != 0) {
      eventfd_t drained = 0;
      (void)::eventfd_read(waker._fd, &drained);
      r = spin();
    }
    if (r == -2 && p[0].revents != 0)
      r = recv_impl(sock, buf, cap, nullptr, MSG_DONTWAIT);
  }
  waker._sleeping.store(false, std::memory_order_relaxed);
  state.spin = r >= 0;
  return r;
}

ssize_t recv_msg(int sock, uint8_t *buf, size_t cap, int *fd) { return recv_impl(sock, buf, cap, fd, 0); }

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
