// l4host-launch: boots a launch configuration and runs until interrupted or
// until every program has ended.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <l4host/launcher.h>

// Exit codes: 2 for wrong usage, 1 for an exception such as a bad configuration, 0 for a normal
// end.
int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help")) {
    std::fprintf(stderr, "usage: l4host-launch CONFIG.json [--trace] [--log-dir DIR] [--dump-caps]\n");
    return 2;
  }
  try {
    l4h::LaunchConfig cfg = l4h::load_launch_config(argv[1]);
    bool dump = false;
    // Options are applied after the file is read, so they override it. A --log-dir without a value
    // is reported as an unknown option.
    for (int i = 2; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--trace"))
        cfg.trace = true;
      else if (!std::strcmp(argv[i], "--log-dir") && i + 1 < argc)
        cfg.log_dir = argv[++i];
      else if (!std::strcmp(argv[i], "--dump-caps"))
        dump = true;
      else {
        std::fprintf(stderr, "l4host-launch: unknown option %s\n", argv[i]);
        return 2;
      }
    }
    // Blocked before the Launcher exists, because new threads inherit the mask. The signals then
    // stay pending until sigwait takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    l4h::Launcher launcher(cfg);
    launcher.boot();
    // Programs that boot doesn't start are left out, as they may never exit. The signal wakes the
    // main thread below; with no booted program it is sent immediately.
    std::thread waiter([&] {
      for (auto &p : cfg.programs)
        if (!p.executable.empty() && !p.on_demand)
          while (launcher.wait_exit(p.name, 1000) < 0) {
          }
      kill(getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&set, &sig);
    if (dump)
      for (auto &p : cfg.programs)
        std::fputs(launcher.dump_caps(p.name).c_str(), stdout);
    launcher.stop();
    // Can finish because stop has ended the programs, so each wait_exit now returns a status.
    waiter.join();
    if (cfg.trace)
      for (auto &t : launcher.trace())
        std::printf("trace %-12s thread %llu op %d dest 0x%x tag 0x%x w0 0x%x err %u\n", t.task.c_str(),
                    static_cast<unsigned long long>(t.thread), static_cast<int>(t.op), t.dest,
                    static_cast<unsigned>(t.tag.raw), t.w0, t.error);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "l4host-launch: %s\n", e.what());
    return 1;
  }
  return 0;
}
