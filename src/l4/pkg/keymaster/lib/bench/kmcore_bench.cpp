// Signing through the keymaster's command entry (begin, update, finish on
// the shared buffer) for RSA-2048 PKCS#1/SHA-256 and ECDSA P-256/SHA-256;
// afterwards `openssl speed` for the same operations, to read the overhead
// of the command path as a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::puts("\nopenssl speed, same operations (signs/s; time per sign = 1/that):");
  std::fflush(stdout);
  return std::system("openssl speed -seconds 2 rsa2048 ecdsap256 2>/dev/null | tail -n 6");
}
