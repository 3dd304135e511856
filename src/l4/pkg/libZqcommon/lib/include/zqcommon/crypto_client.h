/* Crypto-engine client: random bytes, SHA-1/224/256 and AES blocks from the
 * "TZ_crypto" service, one short connection per call (or one the program
 * keeps, zq_crypto_keep_connections) under the named
 * semaphores "harware_random" and "harware_crypto"; and the crypto
 * library's time and entropy hooks. */
#ifndef ZQCOMMON_CRYPTO_CLIENT_H
#define ZQCOMMON_CRYPTO_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_CRYPTO_KIND_CRYPTO = 0, /* digests and AES */
  ZQ_CRYPTO_KIND_RANDOM = 1, /* random numbers */
  ZQ_CRYPTO_MAX_PIECE = 8192,
  ZQ_CRYPTO_BUF_SIZE = 0x3000,
  TVM_SHA1_CTX_SIZE = 96,
  TVM_SHA256_CTX_SIZE = 112,
  TVM_SHA1_DIGEST_SIZE = 20,
  TVM_SHA224_DIGEST_SIZE = 28,
  TVM_SHA256_DIGEST_SIZE = 32,
  TVM_AES_BLOCK_SIZE = 16,
  TVM_ERR_ARG = -22 /* null buffer or a count outside 1..8192 */
};

/* One connection: where its buffer is attached here, the buffer's
 * dataspace, the service's handle and the connection's gate. */
typedef struct zq_crypto_conn {
  uintptr_t buffer;
  uint32_t dataspace;
  uint32_t handle;
  uint32_t gate;
} zq_crypto_conn;

/* AES key record: the schedule area the service fills, and the round count
 * (10, 12, 14) that tells the key length. */
typedef struct tvm_aes_key {
  uint8_t schedule[240];
  uint32_t rounds;
} tvm_aes_key;

/* Creates the two named semaphores once: 0, -2 ("harware_random" failed),
 * -3 ("harware_crypto" failed). */
int init_crypto_context(void);

/* A program that calls the engine often may keep one connection per kind
 * open between calls (still one call at a time under the kind's semaphore);
 * its buffer is zeroed after every call, and a failed call closes it.
 * Turning it off closes the kept connections. */
void zq_crypto_keep_connections(int keep);

int zq_crypto_open(zq_crypto_conn *conn, uint32_t kind);
int zq_crypto_operation(uint32_t handle, uint32_t gate, uint32_t opcode);
int zq_crypto_close(zq_crypto_conn *conn);

/* 0 when the operation ran, else the failing step's result. */
int TVM_RAND_Generate(uint8_t *buffer, uint32_t count);

/* ctx: the caller's 96-byte (SHA-1) or 112-byte (SHA-224/256) context. */
int TVM_SHA1_Init(uint8_t *ctx);
int TVM_SHA1_Update(uint8_t *ctx, const uint8_t *data, uint32_t length);
int TVM_SHA1_Final(uint8_t *digest, uint8_t *ctx);
int TVM_SHA224_Init(uint8_t *ctx);
int TVM_SHA224_Update(uint8_t *ctx, const uint8_t *data, uint32_t length);
int TVM_SHA224_Final(uint8_t *digest, uint8_t *ctx);
int TVM_SHA256_Init(uint8_t *ctx);
int TVM_SHA256_Update(uint8_t *ctx, const uint8_t *data, uint32_t length);
int TVM_SHA256_Final(uint8_t *digest, uint8_t *ctx);

/* -1 for a null key or record, -2 for bits other than 128, 192, 256. */
int TVM_AES_set_encrypt_key(const uint8_t *key, uint32_t bits, tvm_aes_key *record);
int TVM_AES_set_decrypt_key(const uint8_t *key, uint32_t bits, tvm_aes_key *record);
/* One 16-byte block. */
int TVM_AES_encrypt(const uint8_t *in, uint8_t *out, const tvm_aes_key *record);
int TVM_AES_decrypt(const uint8_t *in, uint8_t *out, const tvm_aes_key *record);

/* The random device's open and close: nothing to do. */
int tvm_tls_open(const char *name);
int tvm_tls_close(void);
int tvm_tls_get_commmem(void **mem);
int tvm_tls_comm(void *request, uint32_t length);

/* Crypto-library platform hooks without work here. psGetTime, psDiffMsecs
 * and psGetEntropy are declared by the crypto library's platform header. */
int osdepTimeOpen(void);
void osdepTimeClose(void);
int osdepEntropyOpen(void);
void osdepEntropyClose(void);
int osdepTraceOpen(void);
void osdepTraceClose(void);

#ifdef __cplusplus
}
#endif

#endif
