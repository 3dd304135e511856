// Two benchmarks of the whole simulated phone, each beside its raw cost:
//  - libsecvfs throughput for a 1 MiB file (a secure program's own timing
//    of VESK_VFS write and read through the gate's TZ_vfs and the normal
//    world's file service), beside POSIX calls on the same sandbox
//    directory and a bare memcpy;
//  - one keymaster driver request with an empty command, and one
//    fingerprint query (1,133) through whatever serves "fp_server" (its
//    stand-in, or the application in a tree configured with it), each
//    beside two raw blocking socketpair round trips, as a ratio;
//  - a gatekeeper verify beside an enrolment of the same password;
//  - keymaster RSA-2048 and ECDSA P-256 signing through the normal world's
//    driver 101, beside the keymaster core's own time for the same
//    signatures (kmcore_bench) and `openssl speed`, both in the same run,
//    as ratios;
//  - the CPU an idle phone uses;
//  - the host-kernel operations of a keymaster request, a signature and a
//    1 MiB libsecvfs file, checked against a budget when one is given.
//   tee_sim_phone_bench [--brief] [--counts] [--budget FILE] [PHONE_JSON]
// --brief: few iterations, for a quick check that everything still works.
// --counts: the operation counts only.
// --budget FILE: exit 1 when a count exceeds its line in FILE.
// Exits 1 when the phone does not boot or an operation fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <l4host/hooks.h>

#include "gk_bench.h"
#include "idle_cpu.h"
#include "km_request_bench.h"
#include "driver_port.h"
#include "km_sign_bench.h"
#include "nw_fingerprint_irq.h"
#include "op_counts.h"
#include "phone_boot.h"
#include "vfs_throughput.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::bench;

const char *const kVfsProgram = "vfs_bench";
const char *const kVfsDir = "/data/vfs_bench";

struct Plan {
  int file_runs;
  int memcpy_copies;
  int request_rounds;
  int requests_per_round;
  int gk_per_round;
  int rsa_signs;
  int ec_signs;
  int openssl_seconds;
  double idle_seconds;
};
constexpr Plan kFull{50, 2000, 9, 200, 20, 200, 500, 3, 5};
constexpr Plan kBrief{3, 100, 3, 20, 3, 3, 5, 1, 1};

// The phone's own configuration with the secure benchmark program added to
// it, written into the run's directory.
fs::path write_config(const std::string &base, const fs::path &dir, int runs, VfsCountPrograms &counted) {
  std::ifstream in(base);
  if (!in)
    throw std::runtime_error("cannot read " + base);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = json.find(R"(    {"name": "nw_client")");
  if (at == std::string::npos)
    throw std::runtime_error(base + " has no nw_client entry");
  std::string entries = vfs_program_entry(kVfsProgram, VFS_BENCH_EXE, kVfsDir, runs);
  counted = vfs_count_programs(VFS_BENCH_EXE, entries);
  json.insert(at, entries);
  const fs::path out = dir / "phone.json";
  std::ofstream(out) << json;
  return out;
}

void print_file_row(const char *what, const Summary &s) {
  std::printf("  %-34s %9.3f ms %9.1f MiB/s   (best %.3f ms)\n", what, s.median_us / 1000, mib_per_s(s.median_us),
              s.best_us / 1000);
}

void print_files(const FileFigures &vfs, const FileFigures &posix, const Summary &copy) {
  std::printf("\nlibsecvfs, one 1 MiB file, %zu runs (median; open, transfer, close):\n", vfs.write.count);
  print_file_row("write through libsecvfs", vfs.write);
  print_file_row("read through libsecvfs", vfs.read);
  print_file_row("write, POSIX on the sandbox dir", posix.write);
  print_file_row("read, POSIX on the sandbox dir", posix.read);
  print_file_row("memcpy 1 MiB", copy);
}

void print_request(const char *what, const RequestFigures &r, const Plan &plan) {
  std::printf("\n%s median of %d rounds of %d)\nbeside two blocking round trips over a raw socketpair, interleaved:\n",
              what, plan.request_rounds, plan.requests_per_round);
  std::printf("  %-34s %9.1f us   (best %.1f us)\n", "driver request", r.request.median_us, r.request.best_us);
  std::printf("  %-34s %9.1f us   (best %.1f us)\n", "two raw round trips", r.floor.median_us, r.floor.best_us);
  std::printf("  %-34s %9.1fx\n", "ratio", ratio(r.request.median_us, r.floor.median_us));
}

void print_gatekeeper(const GkFigures &g, const Plan &plan) {
  std::printf("\ngatekeeper, one password (driver 120; median of %d rounds of %d, interleaved):\n",
              plan.request_rounds, plan.gk_per_round);
  std::printf("  %-34s %9.1f us   (best %.1f us)\n", "enrol", g.enrol.median_us, g.enrol.best_us);
  std::printf("  %-34s %9.1f us   (best %.1f us)\n", "verify", g.verify.median_us, g.verify.best_us);
  std::printf("  %-34s %9.1fx\n", "ratio verify / enrol", ratio(g.verify.median_us, g.enrol.median_us));
}

void print_sign_row(const char *what, const Summary &path, double core_us, double openssl_per_s) {
  const double openssl_us = openssl_per_s > 0 ? 1e6 / openssl_per_s : 0;
  std::printf("  %-30s %9.1f us %9.1f us %8.1fx %9.1f us %8.2fx %8.1fx\n", what, path.median_us, core_us,
              ratio(path.median_us, core_us), openssl_us, ratio(core_us, openssl_us), ratio(path.median_us, openssl_us));
}

void print_signs(const SignFigures &path, const CoreFigures &core, const OpensslSpeed &openssl, const Plan &plan) {
  std::printf("\nkeymaster sign through the full path (begin, update, finish: three driver requests; median of %d / %d "
              "signs)\nbeside the keymaster core's own time at its command entry (kmcore_bench, in one process) and\n"
              "openssl speed -elapsed (%d s each), all measured in this run; times per signature:\n",
              plan.rsa_signs, plan.ec_signs, plan.openssl_seconds);
  std::printf("  %-30s %12s %12s %9s %12s %9s %9s\n", "operation", "path", "core", "path/core", "openssl",
              "core/ossl", "path/ossl");
  print_sign_row("RSA-2048 PKCS#1 v1.5 SHA-256", path.rsa2048, core.rsa2048_us, openssl.rsa2048_per_s);
  print_sign_row("ECDSA P-256 SHA-256", path.p256, core.p256_us, openssl.p256_per_s);
}

struct Options {
  const Plan *plan = &kFull;
  bool counts_only = false;
  fs::path budget;
  std::string config = TEE_SIM_CONFIG;
};

int run(const Options &opt) {
  const Plan &plan = *opt.plan;
  // Real-time IPC time-outs: the gate gives a driver request 5 s.
  setenv("L4H_TIME_SCALE", "1", 1);
  l4h_set_time_scale(1.0);
  const fs::path dir = fs::temp_directory_path() / ("tee-sim-phone-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const fs::path data = dir / "data";
  VfsCountPrograms counted;
  const fs::path config = write_config(opt.config, dir, plan.file_runs, counted);

  teesim::PhoneOptions o;
  o.quiet = true;
  teesim::PhoneBoot phone(config.string(), data.string(), o);
  const teesim::BootResult booted = phone.boot(std::chrono::seconds(90));
  if (!booted.complete) {
    std::fprintf(stderr, "tee_sim_phone_bench: the phone did not boot: %s\n", booted.reason.c_str());
    return 1;
  }
  std::printf("tee-sim phone benchmarks%s\n", &plan == &kBrief ? " (brief)" : "");
  const double idle_seconds = opt.counts_only ? 1 : plan.idle_seconds;
  std::printf("idle phone: %.1f %% of one core (broker, normal world and every program, over %.0f s)\n",
              100 * idle_cpu_share(idle_seconds), idle_seconds);
  const int over = check_op_counts(measure_op_counts(phone, counted), opt.budget);
  std::fflush(stdout);
  if (over > 0)
    std::fprintf(stderr, "tee_sim_phone_bench: %d operation count(s) over the budget in %s\n", over,
                 opt.budget.c_str());
  if (opt.counts_only)
    return over > 0 ? 1 : 0;

  const FileFigures vfs = secure_file_figures(phone, kVfsProgram, plan.file_runs);
  // The secure path "/data/..." lives below the sandbox's "fs" directory.
  const FileFigures posix = posix_file_figures(data / "fs" / "data" / "posix_bench", plan.file_runs);
  const Summary copy = memcpy_figure(plan.memcpy_copies);
  print_files(vfs, posix, copy);
  std::fflush(stdout);

  print_request("keymaster driver request, empty command (normal world -> gate -> km_service and back;",
                km_request_figures(phone.normal_world(), plan.request_rounds, plan.requests_per_round), plan);
  std::fflush(stdout);
  teesim::LocalDriverPort fp_port(phone.normal_world());
  const teesim::fp::Request query = teesim::fp::query(1, 133, 134);
  auto fp_query = [&] {
    std::string why;
    if (!teesim::fp::send(fp_port, query, why))
      throw std::runtime_error("fingerprint query (1,133) not answered: " + why);
  };
  fp_query();
#ifdef TEE_SIM_PHONE_FP_TA
  const char *fp_what = "fingerprint query (1,133) (normal world -> gate -> fp_ta and back;";
#else
  const char *fp_what = "fingerprint query (1,133) (normal world -> gate -> fp_server stand-in and back;";
#endif
  print_request(fp_what, request_figures(fp_query, plan.request_rounds, plan.requests_per_round), plan);
  std::fflush(stdout);

  print_gatekeeper(gk_figures(phone.normal_world(), plan.request_rounds, plan.gk_per_round), plan);
  std::fflush(stdout);

  const SignFigures signs = path_sign_figures(phone.normal_world(), plan.rsa_signs, plan.ec_signs);
  phone.stop(); // openssl gets the machine to itself
  // A tree without the core benchmark prints its columns as 0.
  const CoreFigures core = *KMCORE_BENCH_EXE ? core_sign_figures(KMCORE_BENCH_EXE) : CoreFigures{};
  const OpensslSpeed openssl = openssl_speed(plan.openssl_seconds);
  print_signs(signs, core, openssl, plan);
  return over > 0 ? 1 : 0;
}

} // namespace

const char kUsage[] =
    "usage: tee_sim_phone_bench [--brief] [--counts] [--budget FILE] [PHONE_JSON]\n"
    "  Boots the phone and measures libsecvfs files, a keymaster driver request,\n"
    "  a gatekeeper verify beside an enrolment, keymaster signing and the\n"
    "  host-kernel operations per request, each beside its floor.\n"
    "  --brief        few iterations: a quick check that everything still works\n"
    "  --counts       the operation counts only\n"
    "  --budget FILE  exit 1 when an operation count exceeds its line (\"name count\") in FILE\n"
    "  PHONE_JSON     the launch configuration (default: the built phone.json)\n";

int main(int argc, char **argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      opt.plan = &kBrief;
    } else if (std::strcmp(argv[i], "--counts") == 0) {
      opt.counts_only = true;
    } else if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
      opt.budget = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argv[i][0] != '-') {
      opt.config = argv[i];
    } else {
      std::fprintf(stderr, "tee_sim_phone_bench: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  try {
    return run(opt);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee_sim_phone_bench: %s\n", e.what());
    return 1;
  }
}
