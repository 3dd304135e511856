// Loader stand-in: request {0, n, name} + capabilities; reply label 0 and
// the new task's capability.
#include "task_loader_standin.h"

namespace standins::testing {

namespace {
constexpr unsigned kReceive = 2;
// Base of eight slots used in turn, picked by _started % 8: the ninth start uses 0x3F0 again,
// replacing the first child's entry.
constexpr uint32_t kTaskSlotIndex = 0x3F0; // where the loader keeps a child's task cap
} // namespace

void Task_loader_standin::register_image(const std::string &name, Image body) {
  std::lock_guard<std::mutex> g(_m);
  _images[name] = std::move(body);
}

long Task_loader_standin::start(l4h::testing::TestTask &loader, const std::string &name, unsigned items,
                                l4_cap_idx_t *rcv, L4::Ipc::Iostream &ios) {
  Image body;
  {
    std::lock_guard<std::mutex> g(_m);
    auto it = _images.find(name);
    // Returns before any capability is put in the reply, so an unknown name yields only the error.
    if (it == _images.end())
      return -L4_ENOENT;
    // Copied rather than moved, so the same image can be started again, and so _m is free while
    // the task is set up.
    body = it->second;
  }
  auto child = std::make_unique<l4h::testing::TestTask>(name);
  l4h::Kernel &k = l4h::Kernel::instance();
  // Order matters: the first capability received becomes the child's memory allocator, the second
  // its scheduler.
  const uint32_t slots[kReceive] = {l4_cap_index(L4_BASE_MEM_ALLOC_CAP), l4_cap_index(L4_BASE_SCHEDULER_CAP)};
  {
    // Held across lookup and install, so both work on one state of the capability tables.
    std::lock_guard<std::mutex> hold(k.m);
    for (unsigned i = 0; i < items && i < kReceive; ++i) {
      l4h::Slot *s = k.lookup(*loader.kernel_task(), rcv[i]);
      if (s != nullptr && s->obj)
        k.install(*child->kernel_task(), slots[i], s->obj, L4_CAP_FPAGE_RWS);
    }
    k.install(*loader.kernel_task(), kTaskSlotIndex + _started % 8, child->kernel_task(), L4_CAP_FPAGE_RWSD);
  }
  // Must name the slot filled above, so _started is advanced only afterwards.
  ios << L4::Ipc::Snd_fpage::obj(l4_cap_from_index(kTaskSlotIndex + _started % 8), L4_CAP_FPAGE_RWSD);
  child->spawn(std::move(body)).detach();
  ++_started;
  std::lock_guard<std::mutex> g(_m);
  // The thread is detached, so _tasks keeps the TestTask alive after this function returns.
  _tasks.push_back(std::move(child));
  return 0;
}

void Task_loader_standin::serve(l4h::testing::TestTask &task) {
  l4_cap_idx_t rcv[kReceive];
  for (l4_cap_idx_t &c : rcv)
    c = l4re_util_cap_alloc();
  L4::Ipc::Iostream ios(l4_utcb());
  l4_umword_t label = 0;
  // Receive buffers have to be in the stream before the wait, or the request's capabilities have
  // nowhere to land. The loop queues them again before each further wait.
  for (l4_cap_idx_t c : rcv)
    ios >> L4::Ipc::Small_buf(c);
  l4_msgtag_t tag = ios.wait(&label);
  for (;;) {
    long result = -L4_EINVAL;
    if (l4_ipc_error(tag, l4_utcb()) == 0) {
      uint32_t op = 0xFFFFFFFFu, n = 0;
      ios >> op >> n;
      char name[256] = {};
      // Names of up to 255 bytes fit; 256 is refused with the preset -L4_EINVAL.
      if (op == 0 && n < sizeof name && ios.get_bytes(name, n))
        result = start(task, std::string(name, n), l4_msgtag_items(ios.tag()), rcv, ios);
    }
    for (l4_cap_idx_t c : rcv)
      ios >> L4::Ipc::Small_buf(c);
    // The zero send timeout keeps a client that isn't ready to receive from blocking the loader.
    tag = ios.reply_and_wait(&label, result, L4_IPC_SEND_TIMEOUT_0);
  }
}

} // namespace standins::testing
