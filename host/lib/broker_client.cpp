// The broker port: every kernel operation of a thread travels over that
// thread's own socket to the broker, which runs it on the kernel engine.
#include "broker_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

class BrokerPort final : public Port {
public:
  l4_msgtag_t ipc(const IpcArgs &a, l4_utcb_t *u, l4_umword_t *label) override {
    ThreadCtx &c = ctx();
    wire::Writer w;
    channel::encode_request(w, a, *u);
    if (!channel::send_msg(c.channel, w))
      die("broker channel lost");
    uint8_t buf[wire::kMaxMessage];
    thread_local channel::SpinState spin;
    ssize_t n = channel::recv_msg_spin(c.channel, buf, sizeof buf, spin);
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
    wire::Writer w;
    w.u32(wire::CH_FETCH_MEM);
    w.u32(id);
    if (!channel::send_msg(c.channel, w))
      return -1;
    uint8_t buf[64];
    int fd = -1;
    ssize_t n = channel::recv_msg(c.channel, buf, sizeof buf, &fd);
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
  ::close(c.channel);
  c.channel = -1;
}

} // namespace l4h::broker
