// Deterministic psGetEntropy for tests: a seeded stream with a failure switch.
#include "fake_entropy.h"

#include <random>

#include "crypto_primitives/ps_platform.h"

namespace {
std::mt19937_64 g_stream(0x5eed);
bool g_fail = false;
uint32_t g_calls = 0;
}  // namespace

void fake_entropy_seed(uint64_t seed) { g_stream.seed(seed); }
void fake_entropy_fail(bool fail) { g_fail = fail; }
uint32_t fake_entropy_calls() { return g_calls; }

int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  ++g_calls;
  if (g_fail) return -1;  // buffer left untouched
  for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(g_stream());
  return static_cast<int32_t>(len);
}
