// In-process stand-in for the platform loader behind "zel_task_loader":
// starts a registered image as a new test task, with the handed-over
// capabilities as its memory allocator and scheduler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <l4host/l4.h>
#include <l4host/testing.h>

namespace standins::testing {

class Task_loader_standin {
public:
  using Image = std::function<void()>;
  void register_image(const std::string &name, Image body);
  // Serves loader requests on the calling thread of `task` for ever.
  [[noreturn]] void serve(l4h::testing::TestTask &task);
  unsigned started() const { return _started; }

private:
  long start(l4h::testing::TestTask &loader, const std::string &name, unsigned items, l4_cap_idx_t *rcv,
             L4::Ipc::Iostream &ios);

  std::mutex _m;
  std::map<std::string, Image> _images;
  std::vector<std::unique_ptr<l4h::testing::TestTask>> _tasks;
  unsigned _started = 0;
};

} // namespace standins::testing
