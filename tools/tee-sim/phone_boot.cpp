#include "phone_boot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <openssl/evp.h>

#include <l4host/hooks.h>
#include <l4host/launcher.h>


#include "nw/normal_world.h"
#include "phone_sensor.h"
#include "factory_keymaster.h"
#include "keylib/sst_key.h"
#include "rpmb_blocks.h"
#include "standins/tz_sem_server.h"
#include "world_switch.h"

namespace teesim {

namespace {

constexpr uint32_t kArenaAlign = 0x1000;

std::mutex g_say_lock;
bool g_quiet = false;

void say(const std::string &program, const std::string &text) {
  std::lock_guard g(g_say_lock);
  if (g_quiet)
    return;
  std::printf("[%s] %s\n", program.c_str(), text.c_str());
  std::fflush(stdout);
}

const char *smc_name(uint32_t id) {
  switch (id) {
  case 0x33000000: return "T_SCHED_NT";
  case 0x33000002: return "T_ACK_N_NQ";
  case 0x33000003: return "T_ACK_N_INVOKE_DRV";
  case 0x33000004: return "T_INVOKE_N_SERVICE";
  case 0x33000006: return "T_ACK_N_BOOT_OK";
  case 0x33000008: return "T_ACK_N_KERNEL_OK";
  case 0x3300000A: return "T_NOTIFY_N_ERR";
  case 0xB2000001: return "T_BOOT_NT_OS";
  case 0xB2000003: return "T_ACK_T_OS_FOREGROUND";
  case 0xB2000004: return "T_ACK_T_OS_BACKSTAGE";
  case 0xB2000005: return "T_ACK_N_FAST_CALL";
  case 0xB2000007: return "T_ACK_N_INIT_FC_BUF";
  case 0xB2000008: return "T_GET_BOOT_PARAMS";
  default: return "unknown";
  }
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIX32, v);
  return b;
}

// Programs the loader starts, in its rounds: the configuration's on-demand
// programs of phase 1 and 2, in file order.
std::vector<std::string> phase_programs(const l4h::LaunchConfig &cfg, int phase) {
  std::vector<std::string> out;
  for (const auto &p : cfg.programs)
    if (p.on_demand && p.phase == phase)
      out.push_back(p.name);
  return out;
}

// Each phone has a device secret of its own, made at the first boot of its
// data directory and kept there (mode 0600): a failure record, RPMB image
// or key blob copied from another phone's directory is not valid on this
// one. TEE_DEVICE_SECRET still overrides it. A directory used before it had
// one was made under the development secret, which it keeps.
void prepare_device_secret(const std::filesystem::path &data_dir) {
  const char *given = std::getenv(SST_KEY_SECRET_ENV);
  if (given != nullptr && *given != '\0')
    return;
  const std::filesystem::path path = std::filesystem::absolute(data_dir / "device-secret");
  if (!std::filesystem::exists(path)) {
    // The secure world's storage (its RPMB image, the sandbox's secure
    // spaces) marks a directory in use; the normal world's own files (the
    // device identity a new directory gets) do not.
    const bool used = std::filesystem::exists(data_dir / "rpmb.img") ||
                      std::filesystem::exists(data_dir / "fs" / "data" / "kvb");
    std::string secret;
    if (used) {
      secret = SST_KEY_DEFAULT_SECRET;
    } else {
      uint8_t raw[32];
      if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("no random bytes for the device secret");
      static const char digits[] = "0123456789abcdef";
      for (uint8_t b : raw) {
        secret += digits[b >> 4];
        secret += digits[b & 15];
      }
      OPENSSL_cleanse(raw, sizeof raw);
    }
    const std::filesystem::path tmp = path.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0)
      ::close(fd);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write the device secret " + path.string() + ": " + std::strerror(errno));
    }
  }
  setenv(SST_KEY_SECRET_FILE_ENV, path.c_str(), 1);
}

// The secure timer counts from the phone's power-on: every program that
// maps it reads the same counter, and the next boot starts it at 0.
void power_on_secure_timer() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  setenv("TEE_SIM_SEC_TIME_EPOCH_NS", std::to_string(ns).c_str(), 1);
}

// The programs of phase 2 that start from the image service's answer, by
// the image names they are asked for.
const std::map<std::string, std::string> kPhase2Images = {
    {"fp_ta", "tee_05"},     {"tee_app_2", "tee_01"}, {"tee_app_3", "tee_02"},
    {"tee_app_4", "tee_03"}, {"tee_app_5", "tee_04"}, {"tee_app_6", "tee_06"},
};
constexpr const char *kImageTask = "platform_loader";
constexpr size_t kImageTrailer = 4 + 256; // counter piece and signature after the program

std::vector<uint8_t> file_bytes(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return f ? std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}) : std::vector<uint8_t>{};
}

std::string sha256_hex(const uint8_t *p, size_t n) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// Whether a page-padded dataspace holds exactly `content`.
bool holds(const std::vector<uint8_t> &ds, const std::vector<uint8_t> &content) {
  if (content.empty() || content.size() > ds.size() || !std::equal(content.begin(), content.end(), ds.begin()))
    return false;
  return std::all_of(ds.begin() + static_cast<long>(content.size()), ds.end(), [](uint8_t b) { return b == 0; });
}

// The factory's image of the fingerprint application, as the storage
// space's file; replaced when it differs from the build's.
void install_fp_image(const std::string &image, const std::string &data_dir) {
  if (image.empty())
    return;
  const std::vector<uint8_t> want = file_bytes(image);
  if (want.empty())
    throw std::runtime_error("the fingerprint application's image " + image + " is missing");
  const std::filesystem::path dest = std::filesystem::path(data_dir) / "fs" / "data" / "kvb" / "tee_05" / "tee";
  if (file_bytes(dest) == want)
    return;
  std::filesystem::create_directories(dest.parent_path());
  const std::filesystem::path tmp = dest.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(want.data()), static_cast<std::streamsize>(want.size()));
    if (!out.flush())
      throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, dest);
}

// Where an image came from, as the loader reports it: the signed file of
// its storage space, or its boot file.
std::string image_source(const std::string &data_dir, const std::string &rom_dir, const std::string &image,
                         const simboot::NsAnswer &a) {
  std::vector<uint8_t> content = file_bytes(std::filesystem::path(data_dir) / "fs" / "data" / "kvb" / image / "tee");
  std::string source = "/data/kvb/" + image + "/tee";
  if (content.size() > kImageTrailer)
    content.resize(content.size() - kImageTrailer);
  if (!holds(a.bytes, content)) {
    content = file_bytes(std::filesystem::path(rom_dir) / "rom" / ("default_loader_" + image));
    source = "rom/default_loader_" + image;
    if (!holds(a.bytes, content)) {
      content = a.bytes;
      source = "unknown source";
    }
  }
  return source + ", " + std::to_string(content.size()) + " bytes, SHA-256 " +
         sha256_hex(content.data(), content.size());
}

} // namespace

struct PhoneBoot::State {
  l4h::LaunchConfig cfg;
  std::string data_dir;
  standins::Tz_sem_server sem;
  simboot::IrqRelay irq;
  nwsim::NormalWorld *nw_ptr = nullptr; // what the world-switch objects call
  std::unique_ptr<simboot::WorldSwitchInstall> ws;
  std::unique_ptr<l4h::Launcher> launcher;
  std::unique_ptr<simboot::PlatformLoader> loader;
  uint32_t arena = 0;
  std::unique_ptr<nwsim::PhysWindow> mem;
  std::unique_ptr<nwsim::NormalWorld> nw;
  bool stopped = false;
  mutable std::mutex death_m; // death, and nw while a death is reported
  std::string death;
  std::function<void(const std::string &)> on_death;
  bool halt_on_death = true;
  std::atomic<bool> booted{false};
  std::unique_ptr<PhoneSensor> sensor;
};

PhoneBoot::PhoneBoot(const std::string &config_path, const std::string &data_dir, PhoneOptions options)
    : _s(std::make_unique<State>()) {
  g_quiet = options.quiet;
  _s->cfg = l4h::load_launch_config(config_path);
  _s->data_dir = data_dir;
  // The phone's data is its user's alone: a directory made here is 0700,
  // and so is its log directory (the files in it are 0600).
  if (std::filesystem::create_directories(data_dir))
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  prepare_device_secret(data_dir);
  // Before any program starts: the fingerprint application's plug finds
  // the sensor's socket in its environment.
  _s->sensor = std::make_unique<PhoneSensor>(data_dir, options.sensor,
                                             [](const std::string &line) { say("sensor", line); });
  say("sensor", _s->sensor->describe());
  if (!_s->sensor->note().empty())
    say("sensor", _s->sensor->note());
  const std::filesystem::path logs = std::filesystem::path(data_dir) / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
  _s->cfg.log_dir = logs.string();
  if (options.quiet || !options.verbose)
    _s->cfg.echo_console = false;
  _s->ws = std::make_unique<simboot::WorldSwitchInstall>(_s->nw_ptr);
  _s->launcher = std::make_unique<l4h::Launcher>(_s->cfg);
  _s->on_death = options.on_death;
  _s->halt_on_death = options.halt_on_death;
  // A secure program that dies takes the phone down with it, as a device
  // would reboot: nothing it served can be trusted to answer again.
  _s->launcher->watch_exits([this](const std::string &name, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return; // a program that has done its work
    const std::string why = name + " died: " +
                            (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "exit status " + std::to_string(WEXITSTATUS(status)));
    {
      std::lock_guard g(_s->death_m);
      if (!_s->death.empty())
        return;
      _s->death = why;
      if (_s->nw && _s->halt_on_death)
        _s->nw->halt_driver(why);
    }
    {
      std::lock_guard g(g_say_lock);
      std::printf("[tee-sim] %s\n", why.c_str());
      std::fflush(stdout);
    }
    if (_s->on_death)
      _s->on_death(why);
  });
  _s->launcher->serve_gate("sem", [this](l4_umword_t label, L4::Ipc::Iostream &ios) -> long {
    return _s->sem.dispatch(label, ios);
  });
  _s->loader = std::make_unique<simboot::PlatformLoader>(
      *_s->launcher, phase_programs(_s->cfg, 1), phase_programs(_s->cfg, 2),
      [](int phase, int round, const std::string &program) {
        say("loader", "phase " + std::to_string(phase) + " round " + std::to_string(round) + ": starting " +
                          program);
        say(program, "starting");
      });
  const auto images = std::find_if(_s->cfg.programs.begin(), _s->cfg.programs.end(),
                                   [](const l4h::ProgramSpec &p) { return p.name == "ZqNANDspace"; });
  const bool has_task = std::any_of(_s->cfg.programs.begin(), _s->cfg.programs.end(), [](const l4h::ProgramSpec &p) {
    return p.name == kImageTask && p.executable.empty();
  });
  if (images != _s->cfg.programs.end() && !images->executable.empty() && has_task) {
    simboot::ImageLoading il;
    il.task = kImageTask;
    il.images = kPhase2Images;
    il.report = [data_dir, rom_dir = images->cwd](const std::string &program, const std::string &image,
                                                  const simboot::NsAnswer &a) {
      if (a.label != 0)
        say("loader", "SDNamespace " + image + " for " + program + ": refused (" + std::to_string(a.label) +
                          "), nothing started");
      else
        say("loader", "SDNamespace " + image + " for " + program + ": " + image_source(data_dir, rom_dir, image, a));
    };
    _s->loader->load_images(std::move(il));
    install_fp_image(options.fp_image, data_dir);
  }
  _s->loader->serve("loader");

  _s->arena = phys_alloc(nwsim::Layout::kArenaSize, kArenaAlign);
  if (_s->arena == 0)
    throw std::runtime_error("no simulated physical memory for the normal world");
  _s->mem = std::make_unique<nwsim::PhysWindow>(_s->arena, static_cast<uint8_t *>(phys_to_host(_s->arena)),
                                                nwsim::Layout::kArenaSize);
  nwsim::NormalWorldConfig nc;
  nc.data_dir = data_dir;
  nc.layout = nwsim::Layout::at(_s->arena);
  nc.clock = options.clock;
  // How long a driver request waits for the secure side (the driver's 60 s
  // unless set, in ms, for a supervisor or a test that stalls a program).
  if (const char *t = std::getenv("TEE_SIM_DRIVER_TIMEOUT_MS"); t && *t) {
    char *end = nullptr;
    const unsigned long ms = std::strtoul(t, &end, 10);
    if (*end != '\0' || ms == 0 || ms > 3600000)
      throw std::runtime_error("TEE_SIM_DRIVER_TIMEOUT_MS must be a number of milliseconds, 1 to 3600000");
    nc.timeouts.driver = std::chrono::milliseconds(ms);
  }
  auto hook = options.events;
  const bool verbose = options.verbose;
  State *st = _s.get();
  _s->nw = std::make_unique<nwsim::NormalWorld>(*_s->mem, _s->irq, nc, [hook, verbose, st](const nwsim::NwEvent &e) {
    using K = nwsim::NwEvent::Kind;
    // Once the phone serves, a request's own lines are for --verbose only.
    const bool routine = !verbose && st->booted;
    switch (e.kind) {
    case K::Smc:
      if (!routine)
        say("normal world", "SMC " + hex(e.id) + " " + smc_name(e.id));
      break;
    case K::FastCall:
      if (!routine)
        say("normal world", "fast call " + std::to_string(e.id) + " answered " + std::to_string(e.value));
      break;
    case K::WakeUp:
      if (!routine)
        say("normal world", "wake-up " + hex(e.id));
      break;
    case K::BootComplete: say("normal world", "T_ACK_N_BOOT_OK: secure services loaded"); break;
    case K::BootFailed: say("normal world", "boot failed: " + e.text); break;
    case K::SecureWorldFailed: say("normal world", "T_NOTIFY_N_ERR: the secure world could not start"); break;
    case K::LogLine:
      if (!routine || e.text.rfind("[E]", 0) == 0)
        say("secure log", e.text);
      break;
    case K::Refused: say("normal world", "refused: " + e.text); break;
    default: break;
    }
    if (hook)
      hook(e);
  });
  _s->nw_ptr = _s->nw.get();
  provision_rpmb(_s->nw->rpmb(), data_dir);
  provision_keymaster(_s->nw->rpmb(), data_dir);
}

PhoneBoot::~PhoneBoot() { stop(); }

BootResult PhoneBoot::boot(std::chrono::milliseconds timeout) {
  say("tee-sim", "booting Zqgate and " +
                     std::to_string(phase_programs(_s->cfg, 1).size() + phase_programs(_s->cfg, 2).size()) +
                     " service program(s)");
  power_on_secure_timer();
  _s->launcher->boot();
  const nwsim::BootOutcome o = _s->nw->wait_boot(timeout);
  const nwsim::BootReport rep = _s->nw->boot_report();
  if (o == nwsim::BootOutcome::Complete && rep.boot_ok) {
    for (int phase : {1, 2})
      for (const auto &name : phase_programs(_s->cfg, phase))
        if (_s->launcher->running(name))
          say(name, "started");
    _s->booted = true;
    return {true, {}};
  }
  if (const std::string d = death(); !d.empty())
    return {false, d};
  if (!_s->launcher->running("Zqgate"))
    return {false, "Zqgate ended during the boot"};
  if (rep.secure_world_failed)
    return {false, "the secure world reported T_NOTIFY_N_ERR after " + std::to_string(_s->loader->signals()) +
                       " go-on signal(s)" + (rep.failure.empty() ? "" : ": " + rep.failure)};
  if (o == nwsim::BootOutcome::Timeout)
    return {false, std::string("timed out ") + (rep.nt_os_booted ? "waiting for T_ACK_N_BOOT_OK" : "before T_BOOT_NT_OS")};
  return {false, rep.failure.empty() ? "the normal world's driver start failed" : rep.failure};
}

std::string PhoneBoot::death() const {
  std::lock_guard g(_s->death_m);
  return _s->death;
}

void PhoneBoot::stop() {
  if (_s->stopped)
    return;
  _s->stopped = true;
  if (_s->launcher)
    _s->launcher->stop();
  _s->nw_ptr = nullptr;
  std::lock_guard g(_s->death_m);
  _s->nw.reset();
  if (_s->arena)
    phys_free(_s->arena, nwsim::Layout::kArenaSize);
}

nwsim::NormalWorld &PhoneBoot::normal_world() { return *_s->nw; }
l4h::Launcher &PhoneBoot::launcher() { return *_s->launcher; }
PhoneSensor &PhoneBoot::sensor() { return *_s->sensor; }

} // namespace teesim
