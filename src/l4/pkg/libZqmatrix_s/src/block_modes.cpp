// ECB, CBC and counter mode over a block function.
#include "matrix_s/block_modes.h"

#include <cstring>

#include "crypto_primitives/ps_trace.h"
#include "ctr_mode.h"

// Gives the AES, DES and 3DES single-block calls one signature with an untyped key, so that the
// same mode loops can serve each cipher. Nothing checks the cast, so the key must be the schedule
// type that the chosen block function expects. The loops take the block size as an argument, and
// the thin 64 and 128 wrappers fix it at 8 or 16 bytes. CBC and counter mode write their chaining
// state back to the caller's buffers, which lets a message continue over several calls.
void aes_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psAesEncryptBlock(in, out, static_cast<const psAesKey_t *>(key));
}
void aes_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psAesDecryptBlock(in, out, static_cast<const psAesKey_t *>(key));
}
void des_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psDesEncryptBlock(in, out, static_cast<const psDesKey_t *>(key));
}
void des_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psDesDecryptBlock(in, out, static_cast<const psDesKey_t *>(key));
}
void des3_encrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psDes3EncryptBlock(in, out, static_cast<const psDes3Key_t *>(key));
}
void des3_decrypt_block_fn(const unsigned char *in, unsigned char *out, const void *key) {
  psDes3DecryptBlock(in, out, static_cast<const psDes3Key_t *>(key));
}

namespace {

// Bytes after the last whole block are neither read nor written: 40 bytes with 16-byte blocks give
// 32 bytes of output. The cipher context refuses such lengths before it gets here. The direction
// depends only on the block function passed in.
void ecb_run(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block,
             uint32_t bs) {
  if (!psAssert(in && out && key)) return;
  // Two blocks a pass, then the odd one.
  while (len >= 2 * bs) {
    block(in, out, key);
    block(in + bs, out + bs, key);
    in += 2 * bs;
    out += 2 * bs;
    len -= 2 * bs;
  }
  if (len >= bs) block(in, out, key);
}

void cbc_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, unsigned char *ivec,
                 block_fn block, uint32_t bs) {
  if (!psAssert(in && out && key && ivec)) return;
  // Sixteen bytes hold the larger of the two block sizes in use, so bs must not exceed 16.
  unsigned char iv[16];
  std::memcpy(iv, ivec, bs);
  while (len > 0) {
    uint32_t n = 0;
    for (; n < bs && n < len; ++n) out[n] = in[n] ^ iv[n];
    // A short last block is filled up with the IV bytes, which equals padding the input with
    // zeros. A whole block is still written: 20 input bytes with 16-byte blocks produce 32, so out
    // needs room for the rounded-up length.
    for (; n < bs; ++n) out[n] = iv[n];
    block(out, out, key);
    std::memcpy(iv, out, bs);
    if (len <= bs) break;
    len -= bs;
    in += bs;
    out += bs;
  }
  // Hands back the last ciphertext block as the next IV; with zero length the IV comes back
  // unchanged.
  std::memcpy(ivec, iv, bs);
}

void cbc_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, unsigned char *ivec,
                 block_fn block, uint32_t bs) {
  if (!psAssert(in && out && key && ivec)) return;
  unsigned char tmp[16];
  while (len > 0) {
    // Reads a whole ciphertext block even when fewer than bs bytes remain, so in must be readable
    // up to the block boundary. Only the remaining len bytes are written.
    block(in, tmp, key);
    uint32_t n = 0;
    // Reading in[n] before writing out[n] keeps in-place use correct.
    for (; n < bs && n < len; ++n) {
      unsigned char c = in[n];
      out[n] = tmp[n] ^ ivec[n];
      ivec[n] = c;
    }
    if (len <= bs) {
      // Completes the IV with the ciphertext bytes that had no output, so it again holds one full
      // block.
      for (; n < bs; ++n) ivec[n] = in[n];
      break;
    }
    len -= bs;
    in += bs;
    out += bs;
  }
}

}  // namespace

void ecb64_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block) {
  ecb_run(in, out, len, key, block, 8);
}
void ecb64_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block) {
  ecb_run(in, out, len, key, block, 8);
}
void ecb128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block) {
  ecb_run(in, out, len, key, block, 16);
}
void ecb128_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key, block_fn block) {
  ecb_run(in, out, len, key, block, 16);
}

void cbc64_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                   unsigned char ivec[8], block_fn block) {
  cbc_encrypt(in, out, len, key, ivec, block, 8);
}
void cbc64_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                   unsigned char ivec[8], block_fn block) {
  cbc_decrypt(in, out, len, key, ivec, block, 8);
}
void cbc128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char ivec[16], block_fn block) {
  cbc_encrypt(in, out, len, key, ivec, block, 16);
}
void cbc128_decrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char ivec[16], block_fn block) {
  cbc_decrypt(in, out, len, key, ivec, block, 16);
}

void ctr128_increment(unsigned char counter[16]) {
  for (int i = 15; i >= 0; --i) {
    // Stops at the first byte that does not wrap: a counter ending in 00 FF ends in 01 00
    // afterwards.
    if (++counter[i] != 0) break;
  }
}

void ctr128_encrypt(const unsigned char *in, unsigned char *out, uint32_t len, const void *key,
                    unsigned char counter[16], unsigned char stream[16], uint32_t *num, block_fn block) {
  // With *num 14 and 20 bytes of input, 2 bytes use up the old block, 16 take a fresh one, and the
  // last 2 start another, leaving *num at 2.
  uint32_t n = *num & 15;
  uint32_t i = 0;
  // Use up a partly consumed key-stream block, then go a block at a time.
  for (; i < len && n != 0; ++i) {
    out[i] = in[i] ^ stream[n];
    n = (n + 1) & 15;
  }
  for (; len - i >= 16; i += 16) {
    block(counter, stream, key);
    // The counter moves on as soon as its block is made, so between calls it names the next block,
    // not the one in stream.
    ctr128_increment(counter);
    for (int j = 0; j < 16; ++j) out[i + j] = in[i + j] ^ stream[j];
  }
  for (; i < len; ++i) {
    if (n == 0) {
      block(counter, stream, key);
      ctr128_increment(counter);
    }
    out[i] = in[i] ^ stream[n];
    n = (n + 1) & 15;
  }
  *num = n;
}

int32_t psAesInitCTR(psAesCtr *ctx, const unsigned char *key, uint32_t keylen, const unsigned char counter[16]) {
  if (ctx == nullptr || key == nullptr || counter == nullptr) return PS_FAILURE;
  // The zeroed offset makes the first encryption call generate a key-stream block before using any
  // of stream.
  std::memset(ctx, 0, sizeof *ctx);
  if (psAesInitKey(key, keylen, &ctx->key) != PS_SUCCESS) return PS_FAILURE;
  std::memcpy(ctx->counter, counter, 16);
  return PS_SUCCESS;
}

int32_t psAesSetParamsCTR(psAesCtr *ctx, uint32_t offset, const unsigned char counter[16]) {
  if (ctx == nullptr || counter == nullptr || offset > 15) return PS_FAILURE;
  std::memcpy(ctx->counter, counter, 16);
  ctx->offset = offset;
  // With offset 0 nothing is prepared, because ctr128_encrypt makes the block itself. With offset
  // 5 the block must exist already, as bytes 5 to 15 are used first.
  if (offset != 0) {
    // Start inside the key-stream block of this counter.
    psAesEncryptBlock(ctx->counter, ctx->stream, &ctx->key);
    ctr128_increment(ctx->counter);
  }
  return PS_SUCCESS;
}

// Decrypts as well, since both directions xor the same key stream. Null buffers are accepted only
// with zero length.
int32_t psAesEncryptCTR(psAesCtr *ctx, const unsigned char *in, unsigned char *out, uint32_t len) {
  if (ctx == nullptr || ((in == nullptr || out == nullptr) && len != 0)) return PS_FAILURE;
  ctr128_encrypt(in, out, len, &ctx->key, ctx->counter, ctx->stream, &ctx->offset, aes_encrypt_block_fn);
  return PS_SUCCESS;
}
