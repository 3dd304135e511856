// MAC context: HMAC over MD5 / SHA-1 / SHA-2, AES-CMAC and CBC-MAC over
// AES, DES or triple DES, selected by one type number; plus the digest
// dispatch by output size.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_digest.h"
#include "matrix_s/cipher_context.h"

constexpr uint32_t MATRIXS_MC_HMAC_MD5 = 0;
constexpr uint32_t MATRIXS_MC_HMAC_SHA1 = 1;
constexpr uint32_t MATRIXS_MC_HMAC_SHA224 = 2;
constexpr uint32_t MATRIXS_MC_HMAC_SHA256 = 3;
constexpr uint32_t MATRIXS_MC_HMAC_SHA384 = 4;
constexpr uint32_t MATRIXS_MC_HMAC_SHA512 = 5;
constexpr uint32_t MATRIXS_MC_AES_CMAC = 16;
constexpr uint32_t MATRIXS_MC_AES_CBC_MAC = 32;
constexpr uint32_t MATRIXS_MC_DES_CBC_MAC = 33;
constexpr uint32_t MATRIXS_MC_DES3_CBC_MAC = 34;

constexpr uint32_t MATRIXS_MC_KEY_MAX = 144;

// A running digest chosen by its output size (16, 20, 28, 32, 48, 64).
struct matrixs_hash_context {
  uint32_t size;
  psDigestContext_t state;
};

// Dispatch on ctx->size; an unknown size does nothing.
void matrixs_hash_init(matrixs_hash_context *ctx);
void matrixs_hash_update(matrixs_hash_context *ctx, const unsigned char *data, uint32_t len);
void matrixs_hash_final(matrixs_hash_context *ctx, unsigned char *out);
// 1 for the six digest sizes, 0 otherwise.
int32_t matrixs_hash_size_ok(uint32_t size);

struct matrixs_hmac_state {
  unsigned char ipad[128];
  unsigned char opad[128];
  uint32_t block_size;
  matrixs_hash_context hash;
};

struct matrixs_cmac_state {
  uint32_t count;
  unsigned char buf[16];
  unsigned char K1[16];
  unsigned char K2[16];
  psAesKey_t schedule;
  uint32_t block_size;
  unsigned char X[16];
};

struct matrixs_cbcmac_state {
  uint32_t count;
  unsigned char buf[16];
  matrixs_cp_context cipher;
};

struct matrixs_mc_context {
  uint32_t type;
  uint32_t key_len;
  unsigned char key[MATRIXS_MC_KEY_MAX];
  union {
    matrixs_hmac_state hmac;
    matrixs_cmac_state cmac;
    matrixs_cbcmac_state cbcmac;
  };
};

// Zeroes the context and stores type and key: 0, or -1 for a null context
// or key. An HMAC key longer than the key field is stored as its digest
// (the value HMAC would use for it); other keys that long are refused.
int32_t matrixs_mc_setkey(matrixs_mc_context *ctx, uint32_t type, const unsigned char *key, uint32_t key_len);
// Prepares the MAC; the IV (at most 16 bytes) is used by CMAC and CBC-MAC.
int32_t matrixs_mc_starts(matrixs_mc_context *ctx, const unsigned char *iv, uint32_t iv_len);
int32_t matrixs_mc_update(matrixs_mc_context *ctx, const unsigned char *data, uint32_t len);
// Writes the MAC and its length: 0, or a negative error.
int32_t matrixs_mc_finish(matrixs_mc_context *ctx, unsigned char *out, uint32_t *out_len);

// CMAC subkeys K1 and K2 of an AES schedule (NIST SP 800-38B): 0.
int32_t psGenerateSubKey(const psAesKey_t *key, unsigned char K1[16], unsigned char K2[16]);
