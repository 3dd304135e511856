// RSA key-pair generation into the crypto layer's key record.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_rsa.h"

// Generates a key of `bits` bits with public exponent `e` from a CTR_DRBG of
// its own, seeded from the hardware source. 0, or PS_ARG_FAIL (-6) for
// bits below 128, an exponent below 3, a null key, or any generation
// failure (odd bit counts and even exponents included). `rng` is not used.
int32_t psRsaGenerateKeyPair(psPool_t *pool, psRsaKey_t *key, int32_t bits, int32_t e, psRandomFn rng);
