// AES and DES block functions over mbedTLS.
#include "crypto_primitives/ps_aes.h"

#include <mbedtls/platform_util.h>

// Expands a raw key once into separate encryption and decryption schedules, then transforms single
// blocks with whichever half matches the direction. Chaining and padding are left to the caller. A
// record must pass through its init function before a block call, and since the block functions
// return nothing, the init result is where a rejected key shows up.
int32_t psAesInitKey(const unsigned char *key, uint32_t keylen, psAesKey_t *ctx) {
  if (key == nullptr || ctx == nullptr) return PS_ARG_FAIL;
  if (keylen != 16 && keylen != 24 && keylen != 32) return PS_ARG_FAIL;
  // Both contexts are initialised before either is keyed, so the failure path can free both even
  // if the second was never set.
  mbedtls_aes_init(&ctx->enc);
  mbedtls_aes_init(&ctx->dec);
  ctx->keylen = 0;
  // mbedTLS takes the key length in bits: 16 bytes become 128.
  if (mbedtls_aes_setkey_enc(&ctx->enc, key, keylen * 8) != 0 ||
      mbedtls_aes_setkey_dec(&ctx->dec, key, keylen * 8) != 0) {
    psAesClearKey(ctx);
    return PS_ARG_FAIL;
  }
  ctx->keylen = keylen;
  return PS_SUCCESS;
}

// The library only reads the schedule; its interface is not const-qualified.
void psAesEncryptBlock(const unsigned char *in, unsigned char *out, const psAesKey_t *ctx) {
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&ctx->enc), MBEDTLS_AES_ENCRYPT, in, out);
}

void psAesDecryptBlock(const unsigned char *in, unsigned char *out, const psAesKey_t *ctx) {
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&ctx->dec), MBEDTLS_AES_DECRYPT, in, out);
}

void psAesClearKey(psAesKey_t *ctx) {
  if (ctx == nullptr) return;
  mbedtls_aes_free(&ctx->enc);
  mbedtls_aes_free(&ctx->dec);
  // Unlike a plain memset, this wipe is not dropped by the optimiser. It also resets keylen, so
  // the record must be keyed again before use.
  mbedtls_platform_zeroize(ctx, sizeof *ctx);
}

int32_t psDesInitKey(const unsigned char *key, uint32_t keylen, psDesKey_t *ctx) {
  if (key == nullptr || ctx == nullptr || keylen != DES_KEYLEN) return PS_ARG_FAIL;
  mbedtls_des_init(&ctx->enc);
  mbedtls_des_init(&ctx->dec);
  mbedtls_des_setkey_enc(&ctx->enc, key);
  mbedtls_des_setkey_dec(&ctx->dec, key);
  return PS_SUCCESS;
}

void psDesEncryptBlock(const unsigned char *in, unsigned char *out, const psDesKey_t *ctx) {
  mbedtls_des_crypt_ecb(const_cast<mbedtls_des_context *>(&ctx->enc), in, out);
}

void psDesDecryptBlock(const unsigned char *in, unsigned char *out, const psDesKey_t *ctx) {
  // Same library call as for encryption: DES runs the same rounds both ways, and the reversed
  // subkey order in dec makes it decrypt.
  mbedtls_des_crypt_ecb(const_cast<mbedtls_des_context *>(&ctx->dec), in, out);
}

int32_t psDes3InitKey(const unsigned char *key, uint32_t keylen, psDes3Key_t *ctx) {
  if (key == nullptr || ctx == nullptr || keylen != DES3_KEYLEN) return PS_ARG_FAIL;
  mbedtls_des3_init(&ctx->enc);
  mbedtls_des3_init(&ctx->dec);
  // The 24 bytes are three consecutive 8-byte keys, applied as encrypt, decrypt, encrypt.
  mbedtls_des3_set3key_enc(&ctx->enc, key);
  mbedtls_des3_set3key_dec(&ctx->dec, key);
  return PS_SUCCESS;
}

void psDes3EncryptBlock(const unsigned char *in, unsigned char *out, const psDes3Key_t *ctx) {
  mbedtls_des3_crypt_ecb(const_cast<mbedtls_des3_context *>(&ctx->enc), in, out);
}

void psDes3DecryptBlock(const unsigned char *in, unsigned char *out, const psDes3Key_t *ctx) {
  mbedtls_des3_crypt_ecb(const_cast<mbedtls_des3_context *>(&ctx->dec), in, out);
}
