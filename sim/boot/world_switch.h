// Host glue between the secure world and the simulated normal world: the
// world-switch kernel object (factory protocol -16, call label -11 runs one
// secure monitor call), the interrupt relay and the platform loader behind
// "ned_goon_signal".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <l4host/launcher.h>

#include "image_query.h"
#include "nw/normal_world.h"

namespace simboot {

// Installs the kernel's world-switch factory: every object it makes runs
// calls on `nw`. Uninstalled on destruction.
class WorldSwitchInstall {
public:
  explicit WorldSwitchInstall(nwsim::NormalWorld *&nw);
  ~WorldSwitchInstall();
  WorldSwitchInstall(const WorldSwitchInstall &) = delete;
  WorldSwitchInstall &operator=(const WorldSwitchInstall &) = delete;
};

// Raises secure-world interrupt lines in the order raised: at once from the
// raising thread, or, when the normal world sits inside a kernel call (a
// secure monitor call) or lines are still queued, from a thread of its own.
class IrqRelay final : public nwsim::InterruptSink {
public:
  IrqRelay();
  ~IrqRelay() override;
  IrqRelay(const IrqRelay &) = delete;
  IrqRelay &operator=(const IrqRelay &) = delete;
  void raise(uint32_t irq) override;

private:
  void run();
  std::mutex _m;
  std::condition_variable _cv;
  std::deque<uint32_t> _lines;
  bool _raising = false; // a line is going up
  bool _stop = false;
  std::thread _thread;
};

// Phase-2 programs that the loader starts from the image service's answer:
// it joins `task` (a harness task holding "SDNamespace") and asks for each
// program's image by name. A refused query starts nothing.
struct ImageLoading {
  std::string task;
  std::map<std::string, std::string> images; // program -> image name
  // Each answer, before the program starts (or does not).
  std::function<void(const std::string &program, const std::string &image, const NsAnswer &)> report;
};

// The loader behind "ned_goon_signal": each empty message starts the next
// program of the current phase (six in each). `say` reports each start.
class PlatformLoader {
public:
  PlatformLoader(l4h::Launcher &launcher, std::vector<std::string> phase1, std::vector<std::string> phase2,
                 std::function<void(int phase, int round, const std::string &program)> say);
  ~PlatformLoader();
  PlatformLoader(const PlatformLoader &) = delete;
  PlatformLoader &operator=(const PlatformLoader &) = delete;
  // Serves the loader's gate id.
  void serve(const std::string &gate_id);
  // Before serve: phase-2 programs start from their images.
  void load_images(ImageLoading loading);
  int signals() const;

private:
  void run();
  void start(const std::string &name, int phase);
  l4h::Launcher &_launcher;
  ImageLoading _images;
  bool _joined = false;
  std::vector<std::string> _order;
  std::function<void(int, int, const std::string &)> _say;
  mutable std::mutex _m;
  std::condition_variable _cv;
  size_t _next = 0;
  size_t _pending = 0;
  bool _stop = false;
  size_t _phase1_count;
  std::thread _thread;
};

} // namespace simboot
