/* The operations of one TZ_crypto channel, run on its 12 KiB buffer. */
#ifndef CRYPTO_SERVICE_CRYPTO_CHANNEL_OPS_H
#define CRYPTO_SERVICE_CRYPTO_CHANNEL_OPS_H

#include <stdint.h>

#include "crypto_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel opcodes. */
enum {
  CRYPTO_OP_RANDOM = 1,
  CRYPTO_OP_SHA1_INIT = 17,
  CRYPTO_OP_SHA1_UPDATE = 18,
  CRYPTO_OP_SHA1_FINAL = 19,
  CRYPTO_OP_SHA224_INIT = 20,
  CRYPTO_OP_SHA224_UPDATE = 21,
  CRYPTO_OP_SHA224_FINAL = 22,
  CRYPTO_OP_SHA256_INIT = 23,
  CRYPTO_OP_SHA256_UPDATE = 24,
  CRYPTO_OP_SHA256_FINAL = 25,
  CRYPTO_OP_AES_SET_ENC_KEY = 32,
  CRYPTO_OP_AES_SET_DEC_KEY = 33,
  CRYPTO_OP_AES_ENCRYPT = 34,
  CRYPTO_OP_AES_DECRYPT = 35
};

/* Channel buffer layout (byte offsets). */
enum {
  CRYPTO_CHANNEL_BUF_SIZE = 0x3000,
  CRYPTO_RANDOM_COUNT = 0,
  CRYPTO_RANDOM_DATA = 4,
  CRYPTO_SHA1_LEN = 96,
  CRYPTO_SHA1_DATA = 100,
  CRYPTO_SHA1_DIGEST = 96,
  CRYPTO_SHA256_LEN = 112,
  CRYPTO_SHA256_DATA = 116,
  CRYPTO_SHA256_DIGEST = 112,
  CRYPTO_AES_KEY_BITS = 244,
  CRYPTO_AES_KEY = 248,
  CRYPTO_AES_IN = 244,
  CRYPTO_AES_OUT = 260,
  CRYPTO_MAX_PIECE = 8192
};

/* Results as the channel answers them. */
enum {
  CRYPTO_CHANNEL_OK = 0,
  CRYPTO_CHANNEL_REFUSED = -38, /* unknown opcode, bad length, bad context */
  CRYPTO_CHANNEL_FAILED = -5    /* the engine or the TRNG failed */
};

/* Runs one opcode on the channel buffer with the driver's operations. */
int crypto_channel_run(const crypto_driver_ops *ops, uint8_t *buf, uint32_t opcode);

#ifdef __cplusplus
}
#endif

#endif
