// The launcher: boots a launch configuration (programs as child processes,
// each a task served by the broker), lets the harness join as a task,
// exposes traces, consoles and capability dumps, and stops everything.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <l4host/ipc_stream.h>

#include "kernel/kernel.h"

namespace l4h {

struct CapEntry {
  std::string name;   // name in the program's initial table (<= 16 characters)
  std::string gate;   // gate id: every id names one unbound gate
  std::string object; // or a platform object: sigma0, icu, scheduler, factory, mem_alloc
  unsigned rights = L4_CAP_FPAGE_RWS;
};

struct ProgramSpec {
  std::string name;
  std::string executable; // empty: a harness task that the test joins
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env; // extra environment
  std::string cwd;        // working directory of the program; empty: the launcher's
  int phase = 0;
  bool on_demand = false; // started by start_program (a loader stand-in), not at boot
  std::vector<CapEntry> caps;
  std::vector<std::string> devices;
};

struct LaunchConfig {
  std::vector<ProgramSpec> programs;
  std::string log_dir; // per-program console files "<name>.log"; empty: none
  bool trace = false;  // record every IPC
  bool echo_console = true;
};

// Parses the JSON form (see docs/architecture.md); throws std::runtime_error
// with a message naming the fault.
LaunchConfig parse_launch_config(const std::string &json, const std::string &base_dir = ".");
LaunchConfig load_launch_config(const std::string &path);

// A gate served by a host thread through the same interface: returns the
// reply label (-1000: no reply), with the reply written to the stream.
using GateHandler = std::function<long(l4_umword_t label, L4::Ipc::Iostream &ios)>;

class Broker;

class Launcher {
public:
  explicit Launcher(LaunchConfig cfg);
  ~Launcher(); // stops everything
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  // Serves a gate id from a host thread (call before boot or after).
  void serve_gate(const std::string &gate_id, GateHandler handler);
  // Starts every program that is not on demand, phase by phase.
  void boot();
  // Starts one program (for loader stand-ins); false when unknown or running.
  bool start_program(const std::string &name);
  // The same, executing the program's image from `image_fd` (a sealed
  // memfd, say) in place of its executable file.
  bool start_program(const std::string &name, int image_fd);
  // Makes the calling thread a thread of a harness task.
  void join(const std::string &task_name);
  // Ends all programs and platform threads; idempotent.
  void stop();
  // Called on the program's own waiter thread as soon as a started program
  // ends while the launcher is not stopping: its name and wait status.
  using ExitWatch = std::function<void(const std::string &name, int wait_status)>;
  void watch_exits(ExitWatch watch);

  bool running(const std::string &name) const;
  // Waits until the program exited; its exit status, or -1 on time-out.
  int wait_exit(const std::string &name, int timeout_ms);
  std::vector<std::string> console(const std::string &name) const;
  // Waits until a thread of the task is in a receive (for stand-ins whose
  // notices use send time-out 0); false on time-out.
  bool wait_receiving(const std::string &name, int timeout_ms) const;
  std::string dump_caps(const std::string &name) const;
  std::shared_ptr<Task> task(const std::string &name) const;
  KobjRef gate(const std::string &gate_id) const;
  std::vector<TraceEntry> trace() const { return Kernel::instance().trace(); }
  // Data-cache operations of every program, in order.
  std::vector<CacheOp> cache_ops() const { return Kernel::instance().cache_ops(); }
  // Kernel operations programs waited for, since start-up (Kernel::operations).
  uint64_t kernel_operations() const { return Kernel::instance().operations(); }
  // The process id of a started program (-1 when never started).
  int pid(const std::string &name) const;
  const std::string &broker_socket() const;

private:
  struct Program;
  struct Served;
  void spawn(Program &p, int image_fd = -1);
  KobjRef object_for(const CapEntry &e);

  LaunchConfig _cfg;
  std::unique_ptr<Broker> _broker;
  std::map<std::string, KobjRef> _gates;
  std::vector<std::unique_ptr<Program>> _programs;
  std::vector<std::unique_ptr<Served>> _served;
  std::shared_ptr<Task> _platform;
  bool _stopped = false;
  std::mutex _start_m; // a program is started whole, or not at all once stop began
  std::atomic<bool> _stopping{false};
  std::mutex _watch_m;
  ExitWatch _watch;
};

} // namespace l4h
