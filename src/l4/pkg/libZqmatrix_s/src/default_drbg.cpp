// Default CTR_DRBG over mbedTLS, seeded through psGetEntropy.
#include "matrix_s/default_drbg.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <mutex>

#include "crypto_primitives/ps_platform.h"
#include "crypto_primitives/ps_random.h"

namespace {

// Holds one process-wide generator whose only entropy source is psGetEntropy. It is set up on
// psCryptoOpen, default_drbg_init or the first request, whichever comes first, and the mutex
// guards both set-up and use. The seeding result is kept, so after a failure later requests return
// that error instead of random bytes.
mbedtls_ctr_drbg_context default_drbg;
mbedtls_entropy_context default_entropy;
// Says that set-up was tried, not that it worked; g_seed_result tells that.
uint16_t default_drbg_ready = 0;
int g_seed_result = 0;
std::mutex g_drbg_mutex;

// The caller must hold g_drbg_mutex.
int32_t init_locked() {
  default_drbg_ready = 1;
  mbedtls_ctr_drbg_init(&default_drbg);
  mbedtls_entropy_init(&default_entropy);
  // The library adds platform sources of its own; the hardware source must
  // be the only one.
  default_entropy.source_count = 0;
  int rc = mbedtls_entropy_add_source(&default_entropy, default_entropy_source, nullptr, 32,
                                      MBEDTLS_ENTROPY_SOURCE_STRONG);
  if (rc == 0) rc = mbedtls_ctr_drbg_seed(&default_drbg, mbedtls_entropy_func, &default_entropy, nullptr, 0);
  g_seed_result = rc;
  return rc;
}

int32_t prng_source(unsigned char *buf, uint32_t len, void *user) { return matrixCryptoGetPrngData(buf, len, user); }

}  // namespace

int default_entropy_source(void *, unsigned char *output, size_t len, size_t *olen) {
  *olen = 0;
  // A short read counts as failure, and *olen stays 0.
  if (psGetEntropy(output, static_cast<uint32_t>(len), nullptr) != static_cast<int32_t>(len)) {
    return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  }
  *olen = len;
  return 0;
}

int32_t default_drbg_init() {
  std::lock_guard<std::mutex> lock(g_drbg_mutex);
  return init_locked();
}

int32_t default_drbg_release(int32_t arg) { return arg; }

int default_drbg_random(void *ctx, unsigned char *buf, size_t len) {
  // A caller's own context is used without taking the lock here.
  if (ctx != nullptr) return mbedtls_ctr_drbg_random(ctx, buf, len);
  std::lock_guard<std::mutex> lock(g_drbg_mutex);
  if (default_drbg_ready == 0) init_locked();
  // An unseeded generator is never used.
  if (g_seed_result != 0) return g_seed_result;
  return mbedtls_ctr_drbg_random(&default_drbg, buf, len);
}

int32_t matrixCryptoGetPrngData(unsigned char *buf, uint32_t len, void *) {
  int rc = default_drbg_random(nullptr, buf, len);
  // Success is reported as the byte count, not as zero.
  return rc != 0 ? rc : static_cast<int32_t>(len);
}

int32_t psCryptoOpen(const char *) {
  int32_t rc;
  {
    std::lock_guard<std::mutex> lock(g_drbg_mutex);
    rc = default_drbg_ready ? g_seed_result : init_locked();
  }
  // Registered even after failed seeding; requests then get the stored error.
  psSetPrngSource(prng_source);
  return rc;
}

void psCryptoClose() { default_drbg_release(0); }
