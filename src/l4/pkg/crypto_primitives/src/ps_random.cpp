// Process-wide random source hook.
#include "crypto_primitives/ps_random.h"

#include <atomic>

#include "crypto_primitives/ps_status.h"

namespace {
// Random bytes come from one callback shared by the whole process; with none installed, requests
// fail.
std::atomic<psPrngFn> g_source{nullptr};
}

void psSetPrngSource(psPrngFn fn) { g_source.store(fn); }

int32_t psGetPrng(unsigned char *buf, uint32_t len) {
  // Loaded once, so a concurrent swap cannot slip between the null test and the call.
  psPrngFn fn = g_source.load();
  if (fn == nullptr || buf == nullptr) return PS_FAILURE;
  int32_t rc = fn(buf, len, nullptr);
  if (rc < 0) return rc;
  return rc == static_cast<int32_t>(len) ? rc : PS_FAILURE;
}
