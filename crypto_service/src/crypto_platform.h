/* Crypto platform layer: the driver registry, the MT6753 driver's probe and
 * staging buffer, SHA framing around the engine's compression, raw-key AES
 * and true random words. */
#ifndef CRYPTO_SERVICE_CRYPTO_PLATFORM_H
#define CRYPTO_SERVICE_CRYPTO_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the platform operations. */
enum {
  CRYPTO_OK = 0,
  CRYPTO_ERR_GENERAL = -1,
  CRYPTO_ERR_ENGINE = -5,   /* engine or TRNG failure */
  CRYPTO_ERR_NODEV = -19,   /* a device lookup failed */
  CRYPTO_ERR_CONTEXT = -22  /* a context or key record that is not ours */
};

enum {
  CRYPTO_DRIVER_MAX = 2,
  CRYPTO_STAGING_SIZE = 0x200000,
  CRYPTO_PIECE_MAX = 0x200000,
  CRYPTO_TRNG_POLL_LIMIT = 1000000
};

/* SHA contexts, kept as bytes (little-endian words) wherever they live. */
enum {
  SHA1_CTX_SIZE = 96,
  SHA1_CTX_BITS_LO = 20,
  SHA1_CTX_BITS_HI = 24,
  SHA1_CTX_BLOCK = 28,
  SHA1_CTX_COUNT = 92,
  SHA256_CTX_SIZE = 112,
  SHA256_CTX_BITS_LO = 32,
  SHA256_CTX_BITS_HI = 36,
  SHA256_CTX_BLOCK = 40,
  SHA256_CTX_COUNT = 104,
  SHA256_CTX_DIGEST_LEN = 108,
  SHA1_DIGEST_SIZE = 20,
  SHA224_DIGEST_SIZE = 28,
  SHA256_DIGEST_SIZE = 32,
  SHA_BLOCK_SIZE = 64
};

/* AES key record: the raw key in bytes 0-31 and the round count (10, 12,
 * 14) as a little-endian word at byte 240, which says the key length. */
enum {
  AES_KEY_AREA_SIZE = 32,
  AES_KEY_RECORD_SIZE = 244,
  AES_KEY_RECORD_ROUNDS = 240,
  AES_BLOCK_SIZE = 16
};

/* One driver: its operations in slot order, probe first. */
typedef struct crypto_driver_ops {
  int (*probe)(void *arg);
  int (*sha1_init)(uint8_t *ctx);
  int (*sha1_update)(uint8_t *ctx, const uint8_t *data, uint32_t len);
  int (*sha1_final)(uint8_t *ctx, uint8_t *digest);
  int (*sha256_init)(uint8_t *ctx);
  int (*sha256_update)(uint8_t *ctx, const uint8_t *data, uint32_t len);
  int (*sha256_final)(uint8_t *ctx, uint8_t *digest);
  int (*sha224_init)(uint8_t *ctx);
  int (*sha224_update)(uint8_t *ctx, const uint8_t *data, uint32_t len);
  int (*sha224_final)(uint8_t *ctx, uint8_t *digest);
  int (*aes_set_encrypt_key)(const uint8_t *key, uint32_t bits, uint8_t *key_record);
  int (*aes_set_decrypt_key)(const uint8_t *key, uint32_t bits, uint8_t *key_record);
  int (*aes_encrypt)(const uint8_t *in, uint8_t *out, const uint8_t *key_record);
  int (*aes_decrypt)(const uint8_t *in, uint8_t *out, const uint8_t *key_record);
  int (*trng_word)(uint32_t *word, uint32_t *produced);
} crypto_driver_ops;

/* Adds a driver table; a third registration is ignored. */
void crypto_register_driver(const crypto_driver_ops *ops);
/* Registers the MT6753 driver (also done by static initialisation). */
void crypto_register_mt6753(void);
/* The first registered driver whose probe returns 0, or null. */
const crypto_driver_ops *crypto_probe(void *arg);

/* Creates the staging buffer and hands the register base to the engine
 * layer; 0 or -1. */
int crypto_platform_init(uintptr_t reg_base);
/* Frees the staging buffer again. */
void crypto_platform_release(void);
/* The staging buffer's address (null before init) and physical address. */
void *crypto_platform_staging(uint32_t *phys);

/* Block compression on the engine: len (a multiple of 64) bytes of data. */
int crypto_platform_sha1(uint32_t state[5], const uint8_t *data, uint32_t len);
int crypto_platform_sha256(uint32_t state[8], const uint8_t *data, uint32_t len);

/* SHA context operations (the driver table's SHA slots). */
int crypto_sha1_init(uint8_t *ctx);
int crypto_sha1_update(uint8_t *ctx, const uint8_t *data, uint32_t len);
int crypto_sha1_final(uint8_t *ctx, uint8_t *digest);
int crypto_sha256_init(uint8_t *ctx);
int crypto_sha224_init(uint8_t *ctx);
int crypto_sha256_update(uint8_t *ctx, const uint8_t *data, uint32_t len);
int crypto_sha256_final(uint8_t *ctx, uint8_t *digest);

/* AES over len bytes in 16-byte blocks (a last partial block is padded with
 * zeros and only its length copied out); mode 1 encrypts, 0 decrypts. */
int crypto_platform_aes(const uint8_t *in, uint8_t *out, uint32_t len, const uint8_t *key, uint32_t key_bits,
                        int mode);
/* AES-CBC over memory; iv is updated. */
int crypto_platform_aes_cbc(int mode, const uint8_t *key, uint32_t key_bits, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t len);
/* AES-CTR over memory; counter and *num (offset in the current counter
 * block) are updated as a stream cipher keeps them. */
int crypto_platform_aes_ctr(const uint8_t *key, uint32_t key_bits, uint8_t counter[16], uint32_t *num,
                            const uint8_t *in, uint8_t *out, uint32_t len);
/* Hardware-key AES over at most 32 bytes in memory. */
int crypto_platform_aes_pka(int mode, const uint8_t *in, uint8_t *out, uint32_t len);

/* AES key record operations (the driver table's AES slots). */
int crypto_aes_set_key(const uint8_t *key, uint32_t bits, uint8_t *key_record);
int crypto_aes_encrypt(const uint8_t *in, uint8_t *out, const uint8_t *key_record);
int crypto_aes_decrypt(const uint8_t *in, uint8_t *out, const uint8_t *key_record);

/* One 32-bit word from the TRNG; *produced is set to 4. */
int crypto_trng_word(uint32_t *word, uint32_t *produced);
/* Register bases of the TRNG and power windows (set by the probe). */
void crypto_platform_set_trng(uintptr_t trng_base, uintptr_t power_base);

#ifdef __cplusplus
}
#endif

#endif
