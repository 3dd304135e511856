// tee-sim: the simulated phone.
//   tee-sim boot [--data DIR]   boot, report each program's start, stop; exit 0
//                               once the boot is complete
//   tee-sim run [--data DIR]    boot and serve normal-world clients on
//                               DIR/tee-sim.sock until interrupted
//   tee-sim gk ... / km ...     send normal-world requests through the phone
//                               running on DIR, or else boot one, send, stop
//                               (client_commands.h)
//   tee-sim factory STEP ...    provisioning on an idle data directory
//                               (factory_command.h)
// One phone owns a data directory at a time: every boot holds an exclusive
// lock on DIR/tee-sim.lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "android_side.h"
#include "client_commands.h"
#include "driver_socket.h"
#include "factory_command.h"
#include "km_command.h"
#include "fp_command.h"
#include "phone_boot.h"
#include "phone_sensor.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &c, 1);
}

const char kUsage[] =
    "usage: tee-sim boot|run [--data DIR] [--config FILE] [--verbose] [--sensor e|f|fn|g|h|j|k|l] [--engineering]\n"
    "       tee-sim gk enroll|verify|delete ...      gatekeeper requests (tee-sim gk --help)\n"
    "       tee-sim km generate|import|export|characteristics|crypt|begin|update|finish|abort|delete ...\n"
    "                                                keymaster requests (tee-sim km --help)\n"
    "       tee-sim km hmac-key | km send --command N\n"
    "       tee-sim fp query|user|init|pre-enroll|enroll|authenticate|save|remove|set-group|enumerate|\n"
    "              auth-id|cancel|post-enroll|screen|esd-check|send|touch|lift|irq|enroll-finger|\n"
    "              identify ...\n"
    "                                                fingerprint requests (tee-sim fp --help)\n"
    "       tee-sim factory image|image-certs|image-counter ...   (tee-sim factory --help)\n"
    "  boot   boots the phone, prints each program's start, stops; exit 0 once the boot is complete.\n"
    "  run    boots and serves normal-world clients on DIR/tee-sim.sock until SIGINT/SIGTERM; it\n"
    "         exits 1 when a secure program dies, naming it: restart the phone as a whole.\n"
    "  --data DIR     the phone's data directory (default ./phone-data, or $TEE_DATA_DIR)\n"
    "  --config FILE  the launch configuration (default: the built phone.json)\n"
    "  --sensor V     the fingerprint sensor's variant, picked on the first boot of a data\n"
    "                 directory (default h) and kept there with its die seed and OTP\n"
    "  --verbose      run: print every request's lines too (errors always print); client\n"
    "                 commands: print the boot, or which running phone was used\n"
    "  --engineering  boot|run: the fingerprint application serves its test and dump commands\n"
    "                 (FP_TA_ENGINEERING=1; off by default: they export biometric data)\n"
    "  Client commands send through the phone running on the data directory; with none there\n"
    "  they boot the phone, send and stop. One phone at a time owns a data directory\n"
    "  (DIR/tee-sim.lock). `tee-sim COMMAND --help` tells more.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// `--help` anywhere on the line: the help of what the line names, exit 0.
std::optional<int> help(const std::string &cmd, const std::vector<std::string> &rest) {
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The factory steps print their own help.
  if (cmd == "factory" || std::find(rest.begin(), rest.end(), "--help") == rest.end())
    return std::nullopt;
  const std::string verb = rest.empty() || rest[0] == "--help" ? "" : rest[0];
  std::string text;
  if (cmd == "gk")
    text = teesim::gk_help(verb);
  else if (cmd == "km" && (verb == "hmac-key" || verb == "send"))
    text = "usage: tee-sim km hmac-key | tee-sim km send --command N\n"
           "  Sends one raw keymaster command word from the normal world and prints its result;\n"
           "  29, 30 and 31 (auth-token key, token MACs, password signatures) are refused with -100.\n";
  else if (cmd == "km")
    text = teesim::km_help(verb);
  else if (cmd == "fp")
    text = teesim::fp_help(verb);
  else
    text = kUsage;
  if (text.empty()) {
    std::fprintf(stderr, "tee-sim %s: unknown command '%s'\n", cmd.c_str(), verb.c_str());
    return 2;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

// Two phones on one data directory would corrupt its RPMB image and files:
// each boot holds an exclusive lock for as long as the phone runs.
class DataLock {
public:
  // False, with the reason, when another phone holds the directory.
  bool take(const std::filesystem::path &data, std::string &why) {
    const std::filesystem::path path = data / "tee-sim.lock";
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_fd < 0) {
      why = "cannot open " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
      return true;
    why = errno == EWOULDBLOCK ? "the data directory " + data.string() + " is in use by another phone (" +
                                     path.string() + " is locked)"
                               : "cannot lock " + path.string() + ": " + std::strerror(errno);
    ::close(_fd);
    _fd = -1;
    return false;
  }
  ~DataLock() {
    if (_fd >= 0)
      ::close(_fd);
  }

private:
  int _fd = -1;
};

// `standalone`: the phone was booted for this one command. `sensor`: the
// running phone's, for the sensor frames.
int run_client(teesim::DriverPort &port, bool km_client, std::vector<std::string> &rest,
               teesim::ClientCommand request, bool standalone, const teesim::FpCommand *fp = nullptr,
               teesim::SensorPort *sensor = nullptr, const std::string &data = {}) {
  if (fp != nullptr)
    return teesim::run_fp_command(port, sensor, *fp, data);
  if (!km_client) {
    request.standalone = standalone;
    return teesim::run_client_command(port, request);
  }
  std::vector<char *> words;
  for (std::string &w : rest)
    words.push_back(w.data());
  return teesim::km_command_main(port, static_cast<int>(words.size()), words.data(), standalone);
}

void say(const std::string &text) {
  std::printf("[tee-sim] %s\n", text.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const std::string cmd = argv[1];
  if (cmd == "factory") {
    const char *env_dir = std::getenv("TEE_DATA_DIR");
    std::string dir = env_dir ? env_dir : "phone-data";
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
        dir = argv[++i];
      else
        args.emplace_back(argv[i]);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h")
      return teesim::factory_main(dir, args);
    try {
      std::filesystem::create_directories(dir);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "tee-sim: %s\n", e.what());
      return 1;
    }
    // The factory works on an idle directory only: no phone may run on it.
    DataLock lock;
    std::string why;
    if (!lock.take(dir, why)) {
      std::fprintf(stderr, "tee-sim factory: %s\n", why.c_str());
      return 1;
    }
    return teesim::factory_main(dir, args);
  }
  const bool client = cmd == "gk" || cmd == "km" || cmd == "fp";
  if (auto done = help(cmd, std::vector<std::string>(argv + 2, argv + argc)))
    return *done;
  if (cmd != "boot" && cmd != "run" && !client)
    return usage();
  const char *env_data = std::getenv("TEE_DATA_DIR");
  std::string data = env_data ? env_data : "phone-data";
  std::string config = TEE_SIM_CONFIG;
  bool verbose = false;
  std::string sensor;
  std::vector<std::string> rest; // the client command's own words and options
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
      data = argv[++i];
    else if (!std::strcmp(argv[i], "--config") && i + 1 < argc)
      config = argv[++i];
    else if (!std::strcmp(argv[i], "--verbose"))
      verbose = true;
    else if (!client && !std::strcmp(argv[i], "--sensor") && i + 1 < argc && teesim::is_sensor_variant(argv[i + 1]))
      sensor = argv[++i];
    else if (!std::strcmp(argv[i], "--engineering") && !client)
      setenv("FP_TA_ENGINEERING", "1", 1); // the launcher's programs inherit it
    else if (client)
      rest.emplace_back(argv[i]);
    else
      return usage();
  }
  const bool km_client = cmd == "km" && !rest.empty() && teesim::is_km_command(rest[0]);
  teesim::ClientCommand request;
  teesim::FpCommand fp_request;
  const teesim::FpCommand *fp = cmd == "fp" ? &fp_request : nullptr;
  if (fp != nullptr) {
    std::string error;
    if (!teesim::parse_fp_command(rest, fp_request, error)) {
      std::fprintf(stderr, "tee-sim: %s\n", error.c_str());
      return teesim::kFpUsage;
    }
  } else if (client && !km_client) {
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
    // The phone's data is its user's alone.
    const bool new_data_dir = std::filesystem::create_directories(data);
    if (new_data_dir)
      std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    const std::filesystem::path socket_path = teesim::driver_socket_path(data);
    // A client goes to the phone already running on the directory.
    auto connect_running = [&]() -> std::unique_ptr<teesim::SocketDriverPort> {
      auto port = client ? teesim::SocketDriverPort::connect(socket_path) : nullptr;
      if (port && verbose)
        say("sending through the phone running on " + socket_path.string());
      return port;
    };
    if (auto port = connect_running())
      return run_client(*port, km_client, rest, request, false, fp, port.get(), data);

    DataLock lock;
    std::string why;
    if (!lock.take(data, why)) {
      // A `run` may have taken the directory since we looked.
      if (auto port = connect_running())
        return run_client(*port, km_client, rest, request, false, fp, port.get(), data);
      std::printf("[tee-sim] %s\n", why.c_str());
      return 1;
    }
    // Declared before the server so that the server stops first.
    std::optional<teesim::PhoneBoot> phone;
    std::unique_ptr<teesim::LocalDriverPort> local;
    std::unique_ptr<teesim::DriverSocketServer> server;
    // Made before the phone starts any thread: the socket's mode is set
    // through the process's umask.
    if (cmd == "run")
      server = std::make_unique<teesim::DriverSocketServer>(socket_path, say);
    teesim::PhoneOptions options;
    options.quiet = client && !verbose;
    options.verbose = verbose || cmd == "boot";
    options.sensor = sensor;
    // A dead program ends the run at once (the main thread waits on the
    // same pipe as for a signal).
    options.on_death = [](const std::string &) { on_signal(0); };
    if (!options.quiet)
      std::printf("[tee-sim] data directory %s\n", std::filesystem::absolute(data).c_str());
    phone.emplace(config, data, options);
    // After the phone made the directory's device secret, which the
    // identity derives from (files written before it would mark the
    // directory as used under the development secret).
    if (new_data_dir)
      teesim::write_device_identity(data);
    if (!client)
      teesim::forget_android_properties(data);
    const teesim::BootResult r = phone->boot(std::chrono::seconds(90));
    if (!r.complete) {
      std::printf("[tee-sim] boot failed: %s\n", r.reason.c_str());
      return 1;
    }
    if (!client)
      teesim::mark_tee_initialised(data);
    if (!options.quiet)
      std::printf("[tee-sim] boot complete\n");
    std::fflush(stdout);
    local = std::make_unique<teesim::LocalDriverPort>(phone->normal_world());
    int rc = 0;
    if (client) {
      // The sensor frames need a phone that keeps running.
      rc = run_client(*local, km_client, rest, request, true, fp, nullptr, data);
    } else if (server) {
      server->serve(*local, &phone->sensor());
      say("serving normal-world clients on " + socket_path.string());
      char c = 0;
      while (read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      const std::string death = phone->death();
      if (death.empty()) {
        say("stopping");
        // Nothing not yet handed to the secure world runs any more: queued
        // requests, and the one in flight, are answered Stopped.
        phone->normal_world().halt_driver("the phone is stopping");
      } else {
        say("the phone stopped: " + death + "; restart it with tee-sim run");
        rc = 1;
      }
      server->stop();
    }
    if (client && !phone->death().empty())
      rc = 1;
    phone->stop();
    return rc;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim: %s\n", e.what());
    return 1;
  }
}
