// tee-sim: the simulated phone.
//   tee-sim boot [--data DIR]   boot, report each program's start, stop; exit 0
//                               once the boot is complete
//   tee-sim run [--data DIR]    boot and stay up until interrupted
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "phone_boot.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tee-sim boot|run [--data DIR] [--config FILE]\n"
                       "  The default data directory is ./phone-data (or $TEE_DATA_DIR).\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string cmd = argv[1];
  if (cmd != "boot" && cmd != "run")
    return usage();
  const char *env_data = std::getenv("TEE_DATA_DIR");
  std::string data = env_data ? env_data : "phone-data";
  std::string config = TEE_SIM_CONFIG;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
      data = argv[++i];
    else if (!std::strcmp(argv[i], "--config") && i + 1 < argc)
      config = argv[++i];
    else
      return usage();
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    std::filesystem::create_directories(data);
    std::printf("[tee-sim] data directory %s\n", std::filesystem::absolute(data).c_str());
    teesim::PhoneBoot phone(config, data);
    const teesim::BootResult r = phone.boot(std::chrono::seconds(90));
    if (!r.complete) {
      std::printf("[tee-sim] boot failed: %s\n", r.reason.c_str());
      return 1;
    }
    std::printf("[tee-sim] boot complete\n");
    std::fflush(stdout);
    if (cmd == "run") {
      int sig = 0;
      sigwait(&set, &sig);
    }
    phone.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
