// Test helpers: several tasks in one process, each running lambdas on
// threads that belong to it. Statics of libraries linked into the test are
// shared between such tasks; use program processes where that matters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"

namespace l4h::testing {

class TestTask {
public:
  explicit TestTask(const std::string &name);
  TestTask(const TestTask &) = delete;
  TestTask &operator=(const TestTask &) = delete;

  // Adds a named initial capability; returns its selector in this task.
  l4_cap_idx_t add_cap(const std::string &name, KobjRef obj, unsigned rights = L4_CAP_FPAGE_RWS);
  // Starts fn on a thread of this task (the first one is the main thread).
  std::thread spawn(std::function<void()> fn);
  // Runs fn on a thread of this task and waits for it.
  void run(std::function<void()> fn);
  // Makes the calling thread a thread of this task.
  void join_current_thread();

  std::shared_ptr<Task> kernel_task() const { return _task; }
  std::string dump_caps() const;
  bool cap_valid(l4_cap_idx_t sel) const;

private:
  std::shared_ptr<Task> _task;
  bool _main_taken = false;
};

// An unbound IPC gate (as the launcher makes for each server name).
KobjRef make_gate(const std::string &name = "gate");

// One raw request on a gate from the calling task's thread: the reply's
// label, its bytes (whole words, as received) and, when `want_cap` offered a
// fresh receive slot, the capability that arrived in it (else invalid).
struct Reply {
  long label;
  std::vector<uint8_t> bytes;
  l4_cap_idx_t cap;
};
Reply raw_call(l4_cap_idx_t gate, const std::vector<uint8_t> &request, bool want_cap = false);

} // namespace l4h::testing
