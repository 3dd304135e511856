// ECB and CBC over any 8- or 16-byte block function, and AES counter mode.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_aes.h"

// A block function: encrypts or decrypts one block from `in` to `out`
// (which may be the same) under the key schedule `key`.
using block_fn = void (*)(const unsigned char *in, unsigned char *out, const void *key);

// Block functions of the AES, DES and triple-DES schedules in this shape.
void aes_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);  // psAesKey_t
void aes_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);
void des_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);  // psDesKey_t
void des_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);
void des3_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);  // psDes3Key_t
void des3_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key);

// ECB: the block function over each block in turn. Callers pass whole
// blocks; a trailing partial block is not processed.
void ecb64_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block);
void ecb64_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block);
void ecb128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block);
void ecb128_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block);

// CBC with the chaining value in `ivec` (updated to the last ciphertext
// block). A final partial block of n bytes is encrypted as a whole block
// whose tail is the chaining value, so encryption writes a full block.
void cbc64_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                   unsigned char ivec[8], block_fn block);
void cbc64_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                   unsigned char ivec[8], block_fn block);
void cbc128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char ivec[16], block_fn block);
void cbc128_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char ivec[16], block_fn block);

// AES counter mode (NIST SP 800-38A): the whole 16-byte counter block is a
// big-endian number incremented after each key-stream block. The context
// holds a key schedule that points into itself: never copy it.
struct psAesCtr {
  psAesKey_t key;
  unsigned char counter[16];
  uint32_t offset;  // bytes of `stream` already used, 0-15
  unsigned char stream[16];
};

// Zeroes the context, keys it (16, 24 or 32 bytes) and loads the counter:
// 0, or -1 for a bad key or a null argument.
int32_t psAesInitCTR(psAesCtr *ctx, const unsigned char *key, uint32_t keylen, const unsigned char counter[16]);
// Loads a counter and a position inside its key-stream block: 0, or -1 for a
// null argument or an offset above 15.
int32_t psAesSetParamsCTR(psAesCtr *ctx, uint32_t offset, const unsigned char counter[16]);
// Xors the key stream over `len` bytes (encrypts and decrypts alike); the
// next call continues the stream. 0, or -1 for a null argument.
int32_t psAesEncryptCTR(psAesCtr *ctx, const unsigned char *in, unsigned char *out, uint32_t len);
