// DSA (FIPS 186-3): domain parameters, keys, signatures and their DER form.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_bignum.h"

constexpr int32_t DSA_ERR_FAILURE = -1;
constexpr int32_t DSA_ERR_ARG = -6;
constexpr int32_t DSA_ERR_MEM = -8;
constexpr int32_t DSA_ERR_SIGN = -0x4800;
constexpr int32_t DSA_ERR_BAD_DER = -0x4810;

constexpr uint32_t DSA_PRIVATE = 2;

struct dsa_params {
  pstm_int p, q, g;
  psPool_t *pool;
};

struct dsa_key {
  uint32_t type;  // DSA_PRIVATE when x is present
  pstm_int x, y;
};

struct dsa_keypair {
  dsa_key key;
  dsa_params params;
};

// `generator` is a CTR_DRBG context, or null for the default generator.
// A number of `bits` random bits.
int32_t dsa_random_bits(psPool_t *pool, pstm_int *n, uint32_t bits, void *generator);
// SHA-224/256/384/512 for sizes 28/32/48/64, SHA-1 for any other size;
// the digest length.
int32_t dsa_hash(const unsigned char *data, uint32_t len, unsigned char *out, uint32_t size);
// FIPS 186-3 A.1.1.2 parameters for L-bit p and an N-bit q (N rounded up to
// 160, 224, 256, 384 or 512; above 512: -6). 0 or an error.
int32_t dsa_generate_params(psPool_t *pool, dsa_params *params, uint32_t L, uint32_t N, void *generator);
int32_t dsa_generate_key(psPool_t *pool, dsa_key *key, const dsa_params *params, void *generator);
int32_t dsa_sign(psPool_t *pool, const dsa_key *key, const dsa_params *params, const unsigned char *hash,
                 uint32_t hash_len, pstm_int *r, pstm_int *s, void *generator);
// 0 when (r, s) is a valid signature of the hash.
int32_t dsa_verify(psPool_t *pool, const dsa_key *key, const dsa_params *params, const unsigned char *hash,
                   uint32_t hash_len, const pstm_int *r, const pstm_int *s);
// DER Dss-Sig-Value; *out_len holds the capacity on entry.
int32_t dsa_sign_der(const dsa_keypair *kp, const unsigned char *hash, uint32_t hash_len, unsigned char *out,
                     uint32_t *out_len, void *generator);
int32_t dsa_verify_der(const dsa_keypair *kp, const unsigned char *hash, uint32_t hash_len, const unsigned char *sig,
                       uint32_t sig_len);

void dsa_params_clear(dsa_params *params);
void dsa_key_clear(dsa_key *key);
