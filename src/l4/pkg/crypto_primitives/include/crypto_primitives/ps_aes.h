// AES and DES / triple-DES block functions (one block per call).
#pragma once

#include <cstdint>

#include <mbedtls/aes.h>
#include <mbedtls/des.h>

#include "crypto_primitives/ps_status.h"

constexpr uint32_t AES_BLOCKLEN = 16;
constexpr uint32_t DES_BLOCKLEN = 8;
constexpr uint32_t DES_KEYLEN = 8;
constexpr uint32_t DES3_KEYLEN = 24;

// AES key schedule for both directions. The library's schedule points into
// the record itself: build it in place and never copy a keyed record.
struct psAesKey_t {
  mbedtls_aes_context enc;
  mbedtls_aes_context dec;
  uint32_t keylen;
};

// Builds both schedules for a 16, 24 or 32-byte key: 0, or PS_ARG_FAIL for a
// null argument or another key length.
int32_t psAesInitKey(const unsigned char *key, uint32_t keylen, psAesKey_t *ctx);
void psAesEncryptBlock(const unsigned char *in, unsigned char *out, const psAesKey_t *ctx);
void psAesDecryptBlock(const unsigned char *in, unsigned char *out, const psAesKey_t *ctx);
// Wipes the schedules.
void psAesClearKey(psAesKey_t *ctx);

struct psDesKey_t {
  mbedtls_des_context enc;
  mbedtls_des_context dec;
};

struct psDes3Key_t {
  mbedtls_des3_context enc;
  mbedtls_des3_context dec;
};

// Single DES (8-byte key) and three-key triple DES (24-byte key): 0, or
// PS_ARG_FAIL for a null argument or a wrong key length.
int32_t psDesInitKey(const unsigned char *key, uint32_t keylen, psDesKey_t *ctx);
void psDesEncryptBlock(const unsigned char *in, unsigned char *out, const psDesKey_t *ctx);
void psDesDecryptBlock(const unsigned char *in, unsigned char *out, const psDesKey_t *ctx);
int32_t psDes3InitKey(const unsigned char *key, uint32_t keylen, psDes3Key_t *ctx);
void psDes3EncryptBlock(const unsigned char *in, unsigned char *out, const psDes3Key_t *ctx);
void psDes3DecryptBlock(const unsigned char *in, unsigned char *out, const psDes3Key_t *ctx);
