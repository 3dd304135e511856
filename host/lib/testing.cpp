#include <l4host/testing.h>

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

} // namespace l4h::testing
