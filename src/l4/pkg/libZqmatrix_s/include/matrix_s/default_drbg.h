// The process-wide random generator: an AES-256 CTR_DRBG seeded from the
// hardware random source, and the crypto layer's open / close hooks.
#pragma once

#include <cstddef>
#include <cstdint>

// CTR_DRBG limits seen by callers.
constexpr int32_t MATRIXS_DRBG_ERR_REQUEST_TOO_BIG = -0x36;
constexpr int32_t MATRIXS_DRBG_ERR_INPUT_TOO_BIG = -0x38;

// Random bytes from the default generator: `len`, or the generator's error.
int32_t matrixCryptoGetPrngData(unsigned char *buf, uint32_t len, void *user);
// Random bytes from the CTR_DRBG `ctx` (an mbedtls_ctr_drbg_context), or from
// the default generator when null, seeding it on first use: 0 or the
// generator's error. Shaped as an mbedTLS random callback.
int default_drbg_random(void *ctx, unsigned char *buf, size_t len);
// Seeds the default generator: the seeding result. A failed seeding is not
// retried; every later request returns its error.
int32_t default_drbg_init();
// Returns its argument.
int32_t default_drbg_release(int32_t arg);
// mbedTLS entropy source over psGetEntropy: 0, or
// MBEDTLS_ERR_ENTROPY_SOURCE_FAILED when the hardware source fails.
int default_entropy_source(void *data, unsigned char *output, size_t len, size_t *olen);

// Opens the crypto layer: seeds the default generator and makes it the
// primitives' random source. 0, or the seeding error.
int32_t psCryptoOpen(const char *config);
void psCryptoClose();
