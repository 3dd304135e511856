// In-process tests: stand-in servers behind named gates, served by a thread
// of a platform task.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <l4host/l4.h>
#include <l4host/testing.h>

namespace standins::testing {

// Makes a gate for each name and gives them, under their names, to the
// platform task and then to the client. A thread of the platform task runs
// the test program's one registry server: `bind` registers the served
// objects under those names, then the loop starts. Returns once they are
// bound, so the test's first request finds its server.
inline void serve_named_gates(l4h::testing::TestTask &platform, l4h::testing::TestTask &client,
                              std::initializer_list<const char *> names,
                              const std::function<void(L4Re::Util::Object_registry *)> &bind) {
  std::vector<decltype(l4h::testing::make_gate())> gates;
  for (const char *name : names)
    gates.push_back(l4h::testing::make_gate(name));
  for (l4h::testing::TestTask *task : {&platform, &client}) {
    auto gate = gates.begin();
    for (const char *name : names)
      task->add_cap(name, *gate++);
  }
  std::atomic<bool> ready{false};
  platform
      .spawn([&] {
        // One server for the whole program: the objects it serves outlive
        // every test, and the thread serves until the program ends.
        static L4Re::Util::Registry_server<> srv;
        bind(srv.registry());
        ready = true;
        srv.loop();
      })
      .detach();
  while (!ready)
    std::this_thread::yield();
}

} // namespace standins::testing
