// Secondary RSA implementation on libgcrypt multi-precision integers, with
// a key-pair entry into the crypto layer's key record and a byte interface.
#pragma once

#include <gcrypt.h>

#include <cstdint>

#include "crypto_primitives/ps_rsa.h"

// Algorithms: 1 sign and encrypt, 2 encrypt only, 3 sign only.
constexpr int RSA_ALT_ALGO_RSA = 1;
constexpr int RSA_ALT_ALGO_RSA_E = 2;
constexpr int RSA_ALT_ALGO_RSA_S = 3;

constexpr int RSA_ALT_OK = 0;
constexpr int RSA_ALT_ERR_GENERAL = 1;
constexpr int RSA_ALT_ERR_PUBKEY_ALGO = 4;
constexpr int RSA_ALT_ERR_BAD_SECKEY = 7;
constexpr int RSA_ALT_ERR_BAD_SIGN = 8;

constexpr uint32_t RSA_ALT_MAX_BYTES = 256;

struct rsa_alt_public_key {
  gcry_mpi_t n, e;
};

// u = p^-1 mod q.
struct rsa_alt_secret_key {
  gcry_mpi_t n, e, d, p, q, u;
};

struct rsa_alt_key_bytes {
  unsigned char n[RSA_ALT_MAX_BYTES];
  uint32_t n_len;
  unsigned char e[RSA_ALT_MAX_BYTES];
  uint32_t e_len;
  unsigned char d[RSA_ALT_MAX_BYTES];
  uint32_t d_len;
};

// Generates a key of `bits` bits (made even) from primes searched from the
// default random generator's bytes: 0 or an error code.
int rsa_alt_generate(uint32_t bits, rsa_alt_secret_key *sk);
// Generates a key of at most 2048 bits and exports n, e, d as big-endian bytes.
int rsa_alt_generate_bytes(rsa_alt_key_bytes *out, uint32_t bits);
void rsa_alt_free_secret_key(rsa_alt_secret_key *sk);
int rsa_alt_check_secret_key(int algo, const rsa_alt_secret_key *sk);
// *result is a new number the caller releases with gcry_mpi_release.
int rsa_alt_encrypt(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_public_key *pk);
int rsa_alt_decrypt(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_secret_key *sk);
int rsa_alt_sign(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_secret_key *sk);
// 0 when signature^e mod n equals the hash, else RSA_ALT_ERR_BAD_SIGN.
int rsa_alt_verify(int algo, gcry_mpi_t hash, gcry_mpi_t sig, const rsa_alt_public_key *pk);
// The algorithm's name ("RSA", "RSA-E", "RSA-S") or null, and its counts
// and usage bits (1 sign, 2 encrypt).
const char *rsa_alt_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage);
// The public / private operation on `len`-byte big-endian buffers (at most
// 256 bytes; the value must be below n). 0 or an error code.
int rsa_alt_public_bytes(uint32_t len, const unsigned char *in, unsigned char *out, const rsa_alt_public_key *pk);
int rsa_alt_secret_bytes(uint32_t len, const unsigned char *in, unsigned char *out, const rsa_alt_secret_key *sk);
// Generates with rsa_alt_generate and fills `key` (CRT values included,
// private operations on d): 0, or PS_ARG_FAIL / PS_FAILURE.
int32_t psRsaGenerateKeyPairAlt(psPool_t *pool, psRsaKey_t *key, uint32_t bits);
// Generates a 1024-bit key and runs the byte operations over a test
// pattern, printing the steps: 0 when the round trip holds.
int rsa_alt_selftest();
