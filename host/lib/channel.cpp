#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool send_msg_nowait(int sock, const wire::Writer &w) { return send_impl(sock, w, -1, true); }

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
} // namespace

namespace {
std::atomic<unsigned> &spin_budget() {
  static std::atomic<unsigned> budget{[] {
    const char *s = std::getenv("L4H_SPIN_US");
    if (s == nullptr || *s == '\0')
      return 200u;
    char *end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    return end != s && *end == '\0' && v <= 100000 ? static_cast<unsigned>(v) : 200u;
  }()};
  return budget;
}
} // namespace

unsigned spin_budget_us() { return spin_budget().load(std::memory_order_relaxed); }

void set_spin_budget_us(unsigned us) { spin_budget().store(us, std::memory_order_relaxed); }

ssize_t recv_msg_spin(int sock, uint8_t *buf, size_t cap, SpinState &state) {
  const uint64_t budget_ns = uint64_t{spin_budget_us()} * 1000;
  if (budget_ns > 0 && state.spin) {
    const uint64_t t0 = now_ns();
    do {
      const ssize_t n = recv_impl(sock, buf, cap, nullptr, MSG_DONTWAIT);
      if (n != -2)
        return n;
      cpu_relax();
    } while (now_ns() - t0 < budget_ns);
  }
  const uint64_t t1 = now_ns();
  const ssize_t n = recv_impl(sock, buf, cap, nullptr, 0);
  state.spin = budget_ns > 0 && now_ns() - t1 < budget_ns;
  return n;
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
