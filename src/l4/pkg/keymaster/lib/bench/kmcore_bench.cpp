// Signing through the keymaster's command entry (begin, update, finish on
// the shared buffer) for RSA-2048 PKCS#1/SHA-256 and ECDSA P-256/SHA-256;
// afterwards `openssl speed` for the same operations in the same run, and
// each core time as a ratio to openssl's time per signature.
//
//   kmcore_bench [--brief] [--core-only] [google-benchmark flags]
//     --brief      short runs (for the test command): 1 s of openssl speed
//     --core-only  short runs, no openssl speed; one line per signature,
//                  "core <benchmark> <microseconds>", for another
//                  benchmark to set its own figures beside
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "km_client.h"
#include "kmcore/km_defs.h"

namespace {

using namespace kmtest;

struct Fixture {
  GuardedBuffer buf;
  Client km{buf};
  bytes rsa, ec;
  Fixture() {
    kmfake::reset();
    Params r;
    r.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 2048).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    r.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    r.num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN).num(KM_TAG_NO_AUTH_REQUIRED, 1);
    rsa = km.generate(r).blob;
    Params e;
    e.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    e.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_NO_AUTH_REQUIRED, 1);
    ec = km.generate(e).blob;
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void sign(benchmark::State &state, bool use_rsa) {
  Fixture &f = fixture();
  Params p;
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
  if (use_rsa) p.num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
  const bytes msg(64, 0x61);
  for (auto _ : state) {
    OpReply r = f.km.run(KM_PURPOSE_SIGN, use_rsa ? f.rsa : f.ec, p, msg);
    if (r.result != 0) state.SkipWithError("sign failed");
  }
}

void BM_KeymasterRsa2048Sign(benchmark::State &state) { sign(state, true); }
void BM_KeymasterEcdsaP256Sign(benchmark::State &state) { sign(state, false); }
BENCHMARK(BM_KeymasterRsa2048Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeymasterEcdsaP256Sign)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's real time per iteration (microseconds) while the
// console shows the usual table, unless told to stay quiet.
class Keeper : public benchmark::ConsoleReporter {
 public:
  explicit Keeper(bool quiet) : ConsoleReporter(OO_None), _quiet(quiet) {}
  std::map<std::string, double> us;
  bool ReportContext(const Context &context) override { return _quiet || ConsoleReporter::ReportContext(context); }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.iterations > 0) us[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    if (!_quiet) ConsoleReporter::ReportRuns(runs);
  }

 private:
  bool _quiet;
};

struct Speed {
  double rsa_per_s = 0, p256_per_s = 0;
};

// `openssl speed -mr` prints "+F2:<n>:<bits>:<sign/s>:<verify/s>" for RSA and
// "+F4:..." for ECDSA.
bool openssl_speed(int seconds, Speed *out) {
  const std::string cmd =
      "openssl speed -seconds " + std::to_string(seconds) + " -elapsed -mr rsa2048 ecdsap256 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    int n = 0, bits = 0;
    double sign = 0, verify = 0;
    if (std::sscanf(line, "+F2:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4 && bits == 2048) out->rsa_per_s = sign;
    if (std::sscanf(line, "+F4:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4 && bits == 256) out->p256_per_s = sign;
  }
  return pclose(p) == 0 && out->rsa_per_s > 0 && out->p256_per_s > 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool brief = false, core_only = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: kmcore_bench [--brief] [--core-only] [google-benchmark flags]\n"
                "  signs through the keymaster command entry, then prints each signature's time\n"
                "  as a ratio to openssl speed measured in the same run.\n"
                "  --brief      short runs (0.05 s per benchmark, 1 s of openssl speed)\n"
                "  --core-only  short runs, no openssl speed: one line per signature,\n"
                "               \"core <benchmark> <microseconds>\"");
      return 0;
    }
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
      continue;
    }
    if (std::strcmp(argv[i], "--core-only") == 0) {
      brief = core_only = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  static char min_time[] = "--benchmark_min_time=0.05";
  if (brief) args.insert(args.begin() + 1, min_time);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Keeper keeper(core_only);
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  if (core_only) {
    for (const auto &[name, us] : keeper.us) std::printf("core %s %.1f\n", name.c_str(), us);
    return keeper.us.empty() ? 1 : 0;
  }
  Speed speed;
  if (!openssl_speed(brief ? 1 : 2, &speed)) {
    std::fprintf(stderr, "kmcore_bench: openssl speed gave no figures for rsa2048 and ecdsap256\n");
    return 1;
  }
  std::puts("\nkeymaster core beside openssl speed (same run; ratio = core time / openssl time):");
  const struct {
    const char *bench, *label;
    double per_s;
  } rows[] = {{"BM_KeymasterRsa2048Sign", "RSA-2048 PKCS#1 SHA-256", speed.rsa_per_s},
              {"BM_KeymasterEcdsaP256Sign", "ECDSA P-256 SHA-256", speed.p256_per_s}};
  for (const auto &r : rows) {
    const auto it = keeper.us.find(r.bench);
    if (it == keeper.us.end()) continue;  // filtered out
    const double openssl_us = 1e6 / r.per_s;
    std::printf("  %-24s core %9.1f us  openssl %8.1f us  ratio %6.2fx\n", r.label, it->second, openssl_us,
                it->second / openssl_us);
  }
  return 0;
}
