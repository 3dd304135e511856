// PKCS #1 (RFC 8017) paddings on the crypto layer's RSA key: RSAES-OAEP,
// RSAES-PKCS1-v1_5, RSASSA-PSS and RSASSA-PKCS1-v1_5.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_rsa.h"
#include "matrix_s/mac_context.h"

constexpr int32_t RSA_ERR_BAD_INPUT = -0x4080;
constexpr int32_t RSA_ERR_INVALID_PADDING = -0x4100;
constexpr int32_t RSA_ERR_VERIFY_FAILED = -0x4380;
constexpr int32_t RSA_ERR_OUTPUT_TOO_LARGE = -0x4400;
constexpr int32_t RSA_ERR_RNG_FAILED = -0x4480;

constexpr int32_t RSA_MODE_PUBLIC = 1;
constexpr int32_t RSA_MODE_PRIVATE = 2;

// The key and the hash that OAEP labels, MGF1, PSS and DigestInfo use; the
// caller sets hash.size (16, 20, 28, 32, 48, 64).
struct matrixs_rsa_context {
  psRsaKey_t rsa;
  matrixs_hash_context hash;
};

// Random bytes for the paddings, from the CTR_DRBG `rng` (null: the default
// generator), in requests of at most 1024 bytes: 0 or the generator's error.
int rsa_random_fill(void *rng, unsigned char *buf, uint32_t len);

// The raw RSA function; *out_len holds the capacity on entry.
int32_t rsa_public(matrixs_rsa_context *ctx, const unsigned char *in, uint32_t len, unsigned char *out,
                   uint32_t *out_len);
int32_t rsa_private(matrixs_rsa_context *ctx, const unsigned char *in, uint32_t len, unsigned char *out,
                    uint32_t *out_len);

// Outputs of encryption and signing are key-size bytes. Decryption's
// *out_len holds the capacity on entry and the message length on return.
int32_t rsa_oaep_encrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *msg, uint32_t len,
                         const unsigned char *label, uint32_t label_len, unsigned char *out, void *rng);
int32_t rsa_oaep_decrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *in, uint32_t len,
                         const unsigned char *label, uint32_t label_len, unsigned char *out, uint32_t *out_len);
int32_t rsa_pkcs1_encrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *msg, uint32_t len,
                          unsigned char *out, void *rng);
int32_t rsa_pkcs1_decrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *in, uint32_t len,
                          unsigned char *out, uint32_t *out_len);
// PSS with the caller's salt, or a random one of `salt_len` bytes when null.
int32_t rsa_pss_sign(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                     const unsigned char *salt, uint32_t salt_len, unsigned char *out, void *rng);
// With an expected salt the recovered salt must equal it.
int32_t rsa_pss_verify(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                       const unsigned char *salt, uint32_t salt_len, const unsigned char *sig);
int32_t rsa_pkcs1_sign(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                       unsigned char *out);
int32_t rsa_pkcs1_verify(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                         const unsigned char *sig);
