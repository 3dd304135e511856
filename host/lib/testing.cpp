/*
 * Lets a test act as one or more L4 tasks inside a single host process. Each TestTask wraps a task
 * of the shared Kernel instance, gives it named capabilities, and runs functions on host threads
 * bound to it, so that L4 calls made there use that task's table. Capabilities are normally added
 * before the code that looks them up runs. raw_call works on the calling thread's UTCB, so it
 * belongs inside such a bound function.
 */
#include <l4host/testing.h>

#include <l4host/l4.h>

#include "lib/port.h"

namespace l4h::testing {

TestTask::TestTask(const std::string &name) : _task(Kernel::instance().create_task(name)) {}

l4_cap_idx_t TestTask::add_cap(const std::string &name, KobjRef obj, unsigned rights) {
  l4_cap_idx_t c = Kernel::instance().add_named_cap(*_task, name, std::move(obj), rights);
  ProgramCtx *p = program_of(_task);
  std::lock_guard k(Kernel::instance().m);
  p->set_env(_task->initial);
  return c;
}

std::thread TestTask::spawn(std::function<void()> fn) {
  // The first thread taken, here or in join_current_thread, is bound as the task's main thread;
  // later ones are not.
  bool main = !_main_taken;
  _main_taken = true;
  auto task = _task;
  return std::thread([task, main, fn = std::move(fn)] {
    bind_thread_local(task, main);
    fn();
  });
}

void TestTask::run(std::function<void()> fn) { spawn(std::move(fn)).join(); }

void TestTask::join_current_thread() {
  bool main = !_main_taken;
  _main_taken = true;
  bind_thread_local(_task, main);
}

std::string TestTask::dump_caps() const { return Kernel::instance().dump_caps(*_task); }

bool TestTask::cap_valid(l4_cap_idx_t sel) const { return Kernel::instance().cap_valid(*_task, sel); }

KobjRef make_gate(const std::string &name) {
  auto g = std::make_shared<Gate>();
  g->name = name;
  return g;
}

Reply raw_call(l4_cap_idx_t gate, const std::vector<uint8_t> &request, bool want_cap) {
  L4::Ipc::Iostream ios(l4_utcb());
  if (!request.empty())
    ios.put_bytes(request.data(), static_cast<unsigned>(request.size()));
  l4_cap_idx_t slot = L4_INVALID_CAP;
  if (want_cap) {
    slot = l4re_util_cap_alloc();
    ios >> L4::Ipc::Small_buf(slot);
  }
  l4_msgtag_t t = ios.call(gate);
  Reply r{l4_msgtag_label(t), {}, L4_INVALID_CAP};
  r.bytes.resize(ios.received_bytes());
  if (!r.bytes.empty())
    ios.get_bytes(r.bytes.data(), static_cast<unsigned>(r.bytes.size()));
  L4::Ipc::Snd_fpage f;
  ios >> f;
  // Without a received capability the reply keeps L4_INVALID_CAP, even though a slot was offered.
  if (want_cap && f.cap_received())
    r.cap = slot;
  return r;
}

} // namespace l4h::testing
