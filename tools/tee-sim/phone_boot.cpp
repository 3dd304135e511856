#include "phone_boot.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <l4host/launcher.h>

#include "standins/tz_log_server.h"
#include "standins/tz_msg_server.h"
#include "standins/tz_sem_server.h"

namespace teesim {

namespace {

// The agent notice a service sends once it serves its clients.
constexpr uint32_t kNoticeStarted = 65;

void say(const std::string &program, const std::string &text) {
  std::printf("[%s] %s\n", program.c_str(), text.c_str());
  std::fflush(stdout);
}

} // namespace

// One program's view of the platform: its own TZ_log and TZ_msg gates, so
// that every line and notice names the program it came from.
struct ProgramPorts {
  std::string name;
  standins::Tz_log_server log;
  standins::Tz_msg_server msg;
  std::mutex m;
  size_t seen_notices = 0;
  bool started = false;
};

struct PhoneBoot::State {
  l4h::LaunchConfig cfg;
  std::unique_ptr<l4h::Launcher> launcher;
  standins::Tz_sem_server sem;
  std::map<std::string, std::unique_ptr<ProgramPorts>> ports;
};

PhoneBoot::PhoneBoot(const std::string &config_path, const std::string &data_dir) : _s(std::make_unique<State>()) {
  _s->cfg = l4h::load_launch_config(config_path);
  const std::filesystem::path logs = std::filesystem::path(data_dir) / "logs";
  std::filesystem::create_directories(logs);
  _s->cfg.log_dir = logs.string();
  _s->launcher = std::make_unique<l4h::Launcher>(_s->cfg);

  _s->launcher->serve_gate("sem", [this](l4_umword_t label, L4::Ipc::Iostream &ios) -> long {
    return _s->sem.dispatch(label, ios);
  });
  for (const auto &p : _s->cfg.programs) {
    if (p.executable.empty())
      continue;
    auto ports = std::make_unique<ProgramPorts>();
    ProgramPorts *pp = ports.get();
    pp->name = p.name;
    pp->log.set_sink([](const std::string &line, void *ctx) { say(static_cast<ProgramPorts *>(ctx)->name, line); },
                     pp);
    _s->launcher->serve_gate("log." + p.name, [pp](l4_umword_t label, L4::Ipc::Iostream &ios) -> long {
      return pp->log.dispatch(label, ios);
    });
    _s->launcher->serve_gate("msg." + p.name, [pp](l4_umword_t label, L4::Ipc::Iostream &ios) -> long {
      const long r = pp->msg.dispatch(label, ios);
      const auto notices = pp->msg.notices();
      std::lock_guard g(pp->m);
      for (; pp->seen_notices < notices.size(); ++pp->seen_notices) {
        const auto &n = notices[pp->seen_notices];
        say(pp->name, "agent notice " + std::to_string(n.code) + " value " + std::to_string(n.value));
        if (n.code == kNoticeStarted)
          pp->started = true;
      }
      return r;
    });
    _s->ports[p.name] = std::move(ports);
  }
}

PhoneBoot::~PhoneBoot() { stop(); }

BootResult PhoneBoot::boot(std::chrono::milliseconds timeout) {
  say("tee-sim", "booting " + std::to_string(_s->ports.size()) + " secure-world program(s)");
  _s->launcher->boot();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string waiting;
    for (auto &[name, pp] : _s->ports) {
      bool started;
      {
        std::lock_guard g(pp->m);
        started = pp->started;
      }
      if (started)
        continue;
      if (!_s->launcher->running(name))
        return {false, name + " ended before it sent its start notice"};
      waiting = name;
    }
    if (waiting.empty())
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      return {false, waiting + " sent no start notice"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto &[name, pp] : _s->ports)
    say(name, "started");
  return {true, {}};
}

void PhoneBoot::stop() {
  if (_s->launcher)
    _s->launcher->stop();
}

} // namespace teesim
