// A program for the launcher's tests: serves "svc" with a few operations
// that show its statics, its memory and its capabilities.
#include <l4host/l4.h>

#include "lib/channel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

l4_uint32_t open_descriptors() {
  l4_uint32_t n = 0;
  for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1; // the iterator's own
}

// Set by a static constructor: it must already run in task context.
l4_cap_idx_t g_svc_at_start = L4_INVALID_CAP;
unsigned g_counter = 0;

struct Early {
  Early() { g_svc_at_start = l4re_env_get_cap("svc"); }
} g_early;

// Serves memory this program already has as a dataspace of its own. Each
// map answer holds the asked page and, by mode, no more (0), every page
// after it, each its own item at its place (1), or one more item the
// kernel must not enter: the page after next placed right after the asked
// one (2), or the next page placed a page too far (3).
class ServedDs : public L4::Server_object {
public:
  ServedDs(unsigned char *base, l4_uint32_t size, l4_uint32_t mode) : _base(base), _size(size), _mode(mode) {}
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    if (l4_msgtag_label(ios.tag()) != L4RE_PROTO_DATASPACE)
      return -L4_EBADPROTO;
    l4_uint32_t op = 0, offset = 0, spot = 0, flags = 0;
    ios >> op;
    if (op == L4RE_DS_OP_STATS) {
      ios << _size << l4_uint32_t{1};
      return 0;
    }
    if (op != L4RE_DS_OP_MAP)
      return -L4_ENOSYS;
    ios >> offset >> spot >> flags;
    if (offset >= _size)
      return -L4_ERANGE;
    const l4_uint32_t first = offset & ~0xFFFu;
    auto item = [&](l4_uint32_t page_offset, l4_uint32_t at) {
      if (page_offset < _size)
        ios << L4::Ipc::Snd_fpage(l4_fpage(reinterpret_cast<l4_addr_t>(_base) + page_offset, 12, L4_FPAGE_RW),
                                  (spot & ~0xFFFu) + at);
    };
    item(first, 0);
    if (_mode == 1)
      for (l4_uint32_t next = first + 4096; next < _size; next += 4096)
        item(next, next - first);
    else if (_mode == 2)
      item(first + 2 * 4096, 4096);
    else if (_mode == 3)
      item(first + 4096, 2 * 4096);
    return 0;
  }

private:
  unsigned char *_base;
  l4_uint32_t _size;
  l4_uint32_t _mode;
};

class Svc : public L4::Server_object {
public:
  int dispatch(l4_umword_t, L4::Ipc::Iostream &ios) override {
    l4_uint32_t op = 0;
    ios >> op;
    switch (op) {
    case 1: // count: the program's own static counter
      ios << ++g_counter;
      return 0;
    case 2: { // a fresh dataspace filled with a pattern, handed over
      l4_uint32_t size = 0;
      ios >> size;
      l4_cap_idx_t ds = l4re_util_cap_alloc();
      if (l4re_ma_alloc(size, ds, 0) != 0)
        return -L4_ENOMEM;
      void *addr = nullptr;
      if (l4re_rm_attach(&addr, size, L4RE_RM_SEARCH_ADDR, ds, 0, 12) != 0)
        return -L4_ENOMEM;
      _ds = ds;
      _addr = static_cast<unsigned char *>(addr);
      _size = size;
      for (l4_uint32_t i = 0; i < size; ++i)
        _addr[i] = static_cast<unsigned char>(i * 7 + 1);
      ios << L4::Ipc::Snd_fpage::obj(ds, L4_CAP_FPAGE_RW);
      return 0;
    }
    case 3: { // a byte of the dataspace, as this program sees it
      l4_uint32_t off = 0;
      ios >> off;
      if (!_addr || off >= _size)
        return -L4_EINVAL;
      ios << static_cast<l4_uint32_t>(_addr[off]);
      return 0;
    }
    case 4: // print a line on the console
      std::printf("svc says hello %u\n", g_counter);
      std::fflush(stdout);
      return 0;
    case 5: // the selector seen by the static constructor
      ios << g_svc_at_start;
      return 0;
    case 7: // cache maintenance over a range
      l4_cache_inv_data(0x1000, 0x2000);
      l4_cache_flush_data(0x1000, 0x2000);
      return 0;
    case 8: { // whether a selector of this task is valid, asked 50 times
      l4_uint32_t sel = 0;
      ios >> sel;
      long valid = -1;
      for (int i = 0; i < 50; ++i)
        valid = l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, sel));
      ios << static_cast<l4_uint32_t>(valid);
      return 0;
    }
    case 10: { // call "other" {ms, value} with a receive time-out of ms: {IPC error, answer}
      l4_uint32_t ms = 0, value = 0;
      ios >> ms >> value;
      l4_utcb_mr()->mr[0] = value;
      l4_msgtag_t t = l4_ipc_call(l4re_env_get_cap("other"), l4_utcb(), l4_msgtag(0, 1, 0, 0),
                                  l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, ms * 1000));
      const l4_uint32_t err = static_cast<l4_uint32_t>(l4_ipc_error(t, l4_utcb()));
      const l4_uint32_t answer = err ? 0 : l4_utcb_mr()->mr[0];
      ios.reset();
      ios << err << answer;
      return 0;
    }
    case 11: { // a closed receive from this thread, nobody sends: the IPC error after ms
      l4_uint32_t ms = 0;
      ios >> ms;
      l4_msgtag_t t = l4_ipc_receive(pthread_l4_cap(pthread_self()), l4_utcb(),
                                     l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, ms * 1000));
      ios.reset();
      ios << static_cast<l4_uint32_t>(l4_ipc_error(t, l4_utcb()));
      return 0;
    }
    case 12: { // n calls through "other" asking its count: {failures, last IPC error, descriptors}
      l4_uint32_t n = 0;
      ios >> n;
      l4_uint32_t failures = 0, err = 0;
      for (l4_uint32_t i = 0; i < n; ++i) {
        l4_utcb_mr()->mr[0] = 1;
        l4_msgtag_t t = l4_ipc_call(l4re_env_get_cap("other"), l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
        if (l4_msgtag_has_error(t)) {
          ++failures;
          err = static_cast<l4_uint32_t>(l4_ipc_error(t, l4_utcb()));
        }
      }
      ios.reset();
      ios << failures << err << open_descriptors();
      return 0;
    }
    case 15: { // one call through "other" asking it to hold for ms: {IPC error, answer}
      l4_uint32_t ms = 0;
      ios >> ms;
      l4_utcb_mr()->mr[0] = 13;
      l4_utcb_mr()->mr[1] = ms;
      l4_msgtag_t t = l4_ipc_call(l4re_env_get_cap("other"), l4_utcb(), l4_msgtag(0, 2, 0, 0), L4_IPC_NEVER);
      const l4_uint32_t answer = l4_msgtag_has_error(t) ? 0 : static_cast<l4_uint32_t>(l4_utcb_mr()->mr[0]);
      ios.reset();
      ios << static_cast<l4_uint32_t>(l4_ipc_error(t, l4_utcb())) << answer;
      return 0;
    }
    case 13: { // holds this server thread for ms milliseconds
      l4_uint32_t ms = 0;
      ios >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ios << ms;
      return 0;
    }
    case 14: // this process's open descriptors
      ios << open_descriptors();
      return 0;
    case 16: // messages this process sent on sockets, and wake-ups: {messages, wake-ups}
      ios << static_cast<l4_uint32_t>(l4h::channel::socket_sends())
          << static_cast<l4_uint32_t>(l4h::channel::socket_wakes());
      return 0;
    case 6: { // serve the dataspace of op 2 as this program's own memory, map answers by mode
      l4_uint32_t mode = 0;
      ios >> mode;
      if (!_addr)
        return -L4_EINVAL;
      _served = new ServedDs(_addr, _size, mode);
      L4::Cap<void> g = _registry->register_obj(_served);
      if (!g.is_valid())
        return -L4_ENOMEM;
      ios << L4::Ipc::Snd_fpage::obj(g.cap(), L4_CAP_FPAGE_RWS);
      return 0;
    }
    }
    return -L4_ENOSYS;
  }

  L4Re::Util::Object_registry *_registry = nullptr;

private:
  ServedDs *_served = nullptr;
  l4_cap_idx_t _ds = L4_INVALID_CAP;
  unsigned char *_addr = nullptr;
  l4_uint32_t _size = 0;
};

} // namespace

int main() {
  static Svc svc;
  L4Re::Util::Registry_server server;
  svc._registry = server.registry();
  if (!server.registry()->register_obj(&svc, "svc").is_valid()) {
    std::printf("cannot bind svc\n");
    return 1;
  }
  std::printf("svc ready\n");
  std::fflush(stdout);
  server.loop();
}
