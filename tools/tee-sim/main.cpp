// tee-sim: the simulated phone.
//   tee-sim boot [--data DIR]   boot, report each program's start, stop; exit 0
//                               once the boot is complete
//   tee-sim run [--data DIR]    boot and stay up until interrupted
//   tee-sim gk ... / km ...     boot, send one normal-world request, stop
//                               (client_commands.h)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client_commands.h"
#include "km_command.h"
#include "phone_boot.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &c, 1);
}

int usage() {
  std::fprintf(stderr,
               "usage: tee-sim boot|run [--data DIR] [--config FILE]\n"
               "       tee-sim gk enroll --uid N --password P --handle FILE [--old-handle FILE --old-password P]\n"
               "       tee-sim gk verify --uid N --password P --handle FILE [--token FILE] [--challenge N]\n"
               "       tee-sim gk delete --uid N\n"
               "       tee-sim km hmac-key | km send --command N\n"
               "       tee-sim km generate|import|export|characteristics|crypt|begin|update|finish|delete ...\n"
               "  Client commands boot the phone, send one request and stop; they take\n"
               "  --data, --config and --verbose (print the boot) too.\n"
               "  The default data directory is ./phone-data (or $TEE_DATA_DIR).\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string cmd = argv[1];
  const bool client = cmd == "gk" || cmd == "km";
  if (cmd != "boot" && cmd != "run" && !client)
    return usage();
  const char *env_data = std::getenv("TEE_DATA_DIR");
  std::string data = env_data ? env_data : "phone-data";
  std::string config = TEE_SIM_CONFIG;
  bool verbose = false;
  std::vector<std::string> rest; // the client command's own words and options
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
      data = argv[++i];
    else if (!std::strcmp(argv[i], "--config") && i + 1 < argc)
      config = argv[++i];
    else if (client && !std::strcmp(argv[i], "--verbose"))
      verbose = true;
    else if (client)
      rest.emplace_back(argv[i]);
    else
      return usage();
  }
  const bool km_client = cmd == "km" && !rest.empty() && teesim::is_km_command(rest[0]);
  teesim::ClientCommand request;
  if (client && !km_client) {
    std::string error;
    if (!teesim::parse_client_command(cmd, rest, request, error)) {
      std::fprintf(stderr, "tee-sim: %s\n", error.c_str());
      return usage();
    }
  }

  // Interruptions are caught, not blocked: a blocked mask would pass on to
  // every program the launcher starts, and they could not be stopped.
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0)
    return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    std::filesystem::create_directories(data);
    teesim::PhoneOptions options;
    options.quiet = client && !verbose;
    if (!options.quiet)
      std::printf("[tee-sim] data directory %s\n", std::filesystem::absolute(data).c_str());
    teesim::PhoneBoot phone(config, data, options);
    const teesim::BootResult r = phone.boot(std::chrono::seconds(90));
    if (!r.complete) {
      std::printf("[tee-sim] boot failed: %s\n", r.reason.c_str());
      return 1;
    }
    if (!options.quiet)
      std::printf("[tee-sim] boot complete\n");
    std::fflush(stdout);
    int rc = 0;
    if (km_client) {
      std::vector<char *> words;
      for (std::string &w : rest)
        words.push_back(w.data());
      rc = teesim::km_command_main(phone, static_cast<int>(words.size()), words.data());
    } else if (client) {
      rc = teesim::run_client_command(phone.normal_world(), request);
    } else if (cmd == "run") {
      char c = 0;
      while (read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
    }
    phone.stop();
    return rc;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim: %s\n", e.what());
    return 1;
  }
}
