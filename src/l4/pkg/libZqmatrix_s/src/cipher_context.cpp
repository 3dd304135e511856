// Cipher context over the block modes and the AES / DES block functions.
#include "matrix_s/cipher_context.h"

#include <openssl/modes.h>

#include <cstring>

#include "ctr_mode.h"

namespace {

// Keeps one cipher operation in a context and runs it through the block modes. The order is
// setkey, which only stores the raw keys, then starts, which builds the schedules and loads the
// IV, then updates of whole blocks, then finish. The IV, counter position and XTS tweak live in
// the context and move on with the data, so each call continues where the previous one ended.
// Counter mode, ciphertext stealing and XTS accept a partial last block only in finish. A nonzero
// low four bits of the kind selects the 16-byte AES block size, otherwise the DES size applies.
bool is_aes_kind(uint32_t kind) { return (kind & 0x0f) != 0; }
uint32_t block_size(uint32_t kind) { return is_aes_kind(kind) ? AES_BLOCKLEN : DES_BLOCKLEN; }

// Multiplies the tweak by x in GF(2^128), little-endian byte order.
void xts_mul_x(unsigned char T[16]) {
  unsigned carry = 0;
  for (int i = 0; i < 16; ++i) {
    // The top bit of each byte moves into the next one: 0x80 in byte 0 becomes 0x01 in byte 1.
    unsigned next = T[i] >> 7;
    T[i] = static_cast<unsigned char>((T[i] << 1) | carry);
    carry = next;
  }
  // A bit shifted out of byte 15 is x^128, which reduces to x^7 + x^2 + x + 1, or 0x87. A tweak
  // whose only set bit is 0x80 in byte 15 thus becomes 0x87 in byte 0.
  if (carry) T[0] ^= 0x87;
}

// The result is built in the work buffer, so in and out may be the same block.
void xts_block(matrixs_xts_state *x, const unsigned char *in, unsigned char *out, const unsigned char T[16]) {
  for (int i = 0; i < 16; ++i) x->work[i] = in[i] ^ T[i];
  x->data_block(x->work, x->work, x->data_key);
  for (int i = 0; i < 16; ++i) out[i] = x->work[i] ^ T[i];
}

// Whole blocks; T moves on after each.
int32_t xts_update(matrixs_xts_state *x, const unsigned char *in, unsigned char *out, uint32_t len) {
  // Refused before any block is processed, so the tweak stays where it was.
  if (len % 16 != 0) return -1;
  for (uint32_t off = 0; off < len; off += 16) {
    xts_block(x, in + off, out + off, x->T);
    xts_mul_x(x->T);
  }
  return 0;
}

// Whole blocks, then ciphertext stealing for a trailing partial block.
int32_t xts_final(matrixs_xts_state *x, const unsigned char *in, unsigned char *out, uint32_t len, bool decrypt) {
  // Stealing needs one whole block to borrow from. Empty input is refused too, so after updates
  // the caller must keep back at least 16 bytes for the finish.
  if (len < 16) return -1;
  const uint32_t tail = len % 16;
  if (tail == 0) return xts_update(x, in, out, len);
  // For 37 bytes tail is 5 and head is 16: one block goes the normal way and the last 21 bytes are
  // handled together.
  const uint32_t head = len - tail - 16;  // blocks before the last whole one
  xts_update(x, in, out, head);
  const unsigned char *last_in = in + head;
  unsigned char *last_out = out + head;
  unsigned char cur[16], next[16], cc[16], pp[16];
  std::memcpy(cur, x->T, 16);
  std::memcpy(next, cur, 16);
  xts_mul_x(next);
  // Encrypting steals with the current tweak first; decrypting mirrors it.
  xts_block(x, last_in, cc, decrypt ? next : cur);
  // The short input piece must be saved before the output is written, because an in-place call
  // overwrites it two lines further on.
  std::memcpy(pp, last_in + 16, tail);
  // Fills the block with the end of the first result. With a tail of 5, bytes 5 to 15 of cc are
  // used here and bytes 0 to 4 become the short output piece.
  std::memcpy(pp + tail, cc + tail, 16 - tail);
  std::memcpy(last_out + 16, cc, tail);
  xts_block(x, pp, last_out, decrypt ? cur : next);
  // Two tweaks were used, so the stored one moves two steps on.
  std::memcpy(x->T, next, 16);
  xts_mul_x(x->T);
  return 0;
}

// The CBC function that the ciphertext-stealing routines drive.
void cts_cbc_adapter(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                     unsigned char ivec[16], int enc) {
  // The OpenSSL routines pass only a flag, so it has to select both the chaining direction and the
  // matching block function. The narrowing of len loses nothing, as the lengths start out as
  // 32-bit values.
  if (enc) {
    cbc128_encrypt(in, out, static_cast<uint32_t>(len), key, ivec, aes_encrypt_block_fn);
  } else {
    cbc128_decrypt(in, out, static_cast<uint32_t>(len), key, ivec, aes_decrypt_block_fn);
  }
}

// A missing IV is accepted and leaves the zero IV in place; only a present one of another size
// fails.
bool iv_ok(const unsigned char *iv, uint32_t iv_len, uint32_t want) {
  return iv == nullptr || iv_len == 0 || iv_len == want;
}

}  // namespace

int32_t matrixs_cp_setkey(matrixs_cp_context *ctx, uint32_t kind, const unsigned char *key, uint32_t key_len,
                          const unsigned char *key2, uint32_t key2_len) {
  if (ctx == nullptr || key == nullptr) return MATRIXS_ERR_SETUP;
  // Checks only that the keys fit their buffers. Whether a length suits the cipher is decided by
  // the key set-up in matrixs_cp_starts.
  if (key_len > MATRIXS_CP_KEY_MAX || (key2 != nullptr && key2_len > MATRIXS_CP_KEY_MAX)) return MATRIXS_ERR_SETUP;
  // Clears schedules and chaining state of an earlier key, so matrixs_cp_starts must run again
  // before data is processed.
  std::memset(ctx, 0, sizeof *ctx);
  ctx->kind = kind;
  ctx->key_len = key_len;
  std::memcpy(ctx->key, key, key_len);
  if (key2 != nullptr) {
    ctx->key2_len = key2_len;
    std::memcpy(ctx->key2, key2, key2_len);
  }
  return 0;
}

// Can be called again to begin a new message under the same key, since the raw keys stay in the
// context.
int32_t matrixs_cp_starts(matrixs_cp_context *ctx, const unsigned char *iv, uint32_t iv_len) {
  if (ctx == nullptr) return MATRIXS_ERR_SETUP;
  const bool have_iv = iv != nullptr && iv_len != 0;
  switch (ctx->kind) {
    case MATRIXS_CP_AES_ECB:
    case MATRIXS_CP_AES_CBC:
    case MATRIXS_CP_AES_CTR:
    case MATRIXS_CP_AES_CTS:
    case MATRIXS_CP_AES_XTS:
      std::memset(ctx->iv, 0, sizeof ctx->iv);
      // ECB has no IV; the chaining modes refuse one of the wrong size
      // rather than silently running with a zero IV.
      if (ctx->kind != MATRIXS_CP_AES_ECB && !iv_ok(iv, iv_len, 16)) return MATRIXS_ERR_BAD_INPUT;
      if (have_iv && iv_len == 16) std::memcpy(ctx->iv, iv, 16);
      if (ctx->kind == MATRIXS_CP_AES_CTR) {
        std::memset(ctx->ctr_block, 0, sizeof ctx->ctr_block);
        // Zero marks the key-stream block as used up, so the first byte generates a new one from
        // the IV.
        ctx->ctr_num = 0;
      }
      if (psAesInitKey(ctx->key, ctx->key_len, &ctx->schedule.aes) != PS_SUCCESS) return MATRIXS_ERR_BAD_INPUT;
      if (ctx->kind == MATRIXS_CP_AES_XTS) {
        if (psAesInitKey(ctx->key2, ctx->key2_len, &ctx->schedule2) != PS_SUCCESS) return MATRIXS_ERR_BAD_INPUT;
        // These pointers lead into the context itself. A context copied to another address would
        // still use the schedules of the old one until it is started again.
        ctx->xts.data_key = &ctx->schedule.aes;
        ctx->xts.tweak_key = &ctx->schedule2;
        ctx->xts.tweak_block = aes_encrypt_block_fn;
        ctx->xts.data_block = aes_encrypt_block_fn;
        // The first tweak is the encrypted IV for both directions; only data_block is switched
        // later for decryption.
        ctx->xts.tweak_block(ctx->iv, ctx->xts.T, ctx->xts.tweak_key);
      }
      return 0;
    case MATRIXS_CP_DES_ECB:
    case MATRIXS_CP_DES_CBC:
    case MATRIXS_CP_DES3_ECB:
    case MATRIXS_CP_DES3_CBC: {
      // Applies to the ECB kinds as well, unlike the AES branch, which ignores an IV of the wrong
      // size for ECB.
      if (!iv_ok(iv, iv_len, 8)) return MATRIXS_ERR_BAD_INPUT;
      std::memset(ctx->iv, 0, sizeof ctx->iv);
      if (have_iv) std::memcpy(ctx->iv, iv, 8);
      const bool single = ctx->kind == MATRIXS_CP_DES_ECB || ctx->kind == MATRIXS_CP_DES_CBC;
      int32_t rc = single ? psDesInitKey(ctx->key, ctx->key_len, &ctx->schedule.des)
                          : psDes3InitKey(ctx->key, ctx->key_len, &ctx->schedule.des3);
      return rc == PS_SUCCESS ? 0 : MATRIXS_ERR_BAD_INPUT;
    }
    default:
      return MATRIXS_ERR_SETUP;
  }
}

namespace {

int32_t run_blocks(matrixs_cp_context *ctx, int32_t dir, const unsigned char *in, uint32_t len, unsigned char *out) {
  const bool enc = dir == MATRIXS_CP_DIR_ENCRYPT;
  if (dir != MATRIXS_CP_DIR_ENCRYPT && dir != MATRIXS_CP_DIR_DECRYPT) return MATRIXS_ERR_BAD_INPUT;
  // This one address is passed for AES, DES and 3DES alike, so each schedule member has to begin
  // at the start of schedule.
  const void *ks = &ctx->schedule;
  switch (ctx->kind) {
    case MATRIXS_CP_AES_ECB:
      (enc ? ecb128_encrypt : ecb128_decrypt)(in, out, len, ks, enc ? aes_encrypt_block_fn : aes_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_DES_ECB:
      (enc ? ecb64_encrypt : ecb64_decrypt)(in, out, len, ks, enc ? des_encrypt_block_fn : des_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_DES3_ECB:
      (enc ? ecb64_encrypt : ecb64_decrypt)(in, out, len, ks, enc ? des3_encrypt_block_fn : des3_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_AES_CBC:
      if (enc) cbc128_encrypt(in, out, len, ks, ctx->iv, aes_encrypt_block_fn);
      else cbc128_decrypt(in, out, len, ks, ctx->iv, aes_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_DES_CBC:
      if (enc) cbc64_encrypt(in, out, len, ks, ctx->iv, des_encrypt_block_fn);
      else cbc64_decrypt(in, out, len, ks, ctx->iv, des_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_DES3_CBC:
      if (enc) cbc64_encrypt(in, out, len, ks, ctx->iv, des3_encrypt_block_fn);
      else cbc64_decrypt(in, out, len, ks, ctx->iv, des3_decrypt_block_fn);
      return 0;
    case MATRIXS_CP_AES_CTR:
      ctr128_encrypt(in, out, len, ks, ctx->iv, ctx->ctr_block, &ctx->ctr_num, aes_encrypt_block_fn);
      return 0;
    case MATRIXS_CP_AES_CTS:
      // Whole blocks encrypt as plain CBC; decryption needs the last two
      // blocks together and runs only in the finish.
      if (!enc) return MATRIXS_ERR_BAD_INPUT;
      // With whole blocks there is nothing to steal, and ctx->iv is left ready for the blocks that
      // the finish handles.
      if (len != 0) CRYPTO_nistcts128_encrypt(in, out, len, ks, ctx->iv, cts_cbc_adapter);
      return 0;
    case MATRIXS_CP_AES_XTS:
      ctx->xts.data_block = enc ? aes_encrypt_block_fn : aes_decrypt_block_fn;
      return xts_update(&ctx->xts, in, out, len) == 0 ? 0 : MATRIXS_ERR_BAD_INPUT;
    default:
      return MATRIXS_ERR_SETUP;
  }
}

bool args_ok(const unsigned char *in, const unsigned char *out, const uint32_t *out_len, uint32_t in_len) {
  // *out_len is the output capacity on entry; the callers replace it with the number of bytes
  // written.
  return in != nullptr && out != nullptr && out_len != nullptr && *out_len >= in_len;
}

}  // namespace

int32_t matrixs_cp_update(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t in_len,
                          unsigned char *out, uint32_t *out_len) {
  if (ctx == nullptr || !args_ok(in, out, out_len, in_len)) return MATRIXS_ERR_BAD_INPUT;
  // Holds for counter mode too: 24 bytes pass for DES but are refused for each AES kind.
  if (in_len % block_size(ctx->kind) != 0) return MATRIXS_ERR_BAD_INPUT;
  int32_t rc = run_blocks(ctx, direction, in, in_len, out);
  *out_len = rc == 0 ? in_len : 0;
  return rc;
}

int32_t matrixs_cp_finish(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t in_len,
                          unsigned char *out, uint32_t *out_len) {
  if (ctx == nullptr) return MATRIXS_ERR_BAD_INPUT;
  switch (ctx->kind) {
    case MATRIXS_CP_AES_ECB:
    case MATRIXS_CP_AES_CBC:
    case MATRIXS_CP_DES_ECB:
    case MATRIXS_CP_DES_CBC:
    case MATRIXS_CP_DES3_ECB:
    case MATRIXS_CP_DES3_CBC:
      // No padding is added or removed, so the last piece must also be whole blocks.
      return matrixs_cp_update(ctx, direction, in, in_len, out, out_len);
    case MATRIXS_CP_AES_CTR:
    case MATRIXS_CP_AES_CTS:
    case MATRIXS_CP_AES_XTS:
      break;
    default:
      return MATRIXS_ERR_SETUP;
  }
  // Unlike update, this path takes a null input when the length is zero.
  if (out == nullptr || out_len == nullptr || *out_len < in_len || (in == nullptr && in_len != 0)) {
    return MATRIXS_ERR_BAD_INPUT;
  }
  if (direction != MATRIXS_CP_DIR_ENCRYPT && direction != MATRIXS_CP_DIR_DECRYPT) return MATRIXS_ERR_BAD_INPUT;
  const bool enc = direction == MATRIXS_CP_DIR_ENCRYPT;
  int32_t rc = 0;
  if (ctx->kind == MATRIXS_CP_AES_CTR) {
    ctr128_encrypt(in, out, in_len, &ctx->schedule, ctx->iv, ctx->ctr_block, &ctx->ctr_num, aes_encrypt_block_fn);
  } else if (ctx->kind == MATRIXS_CP_AES_CTS) {
    // The stealing form swaps the last two blocks and needs more than one.
    size_t done = in_len <= 16 ? 0
                  : enc ? CRYPTO_cts128_encrypt(in, out, in_len, &ctx->schedule, ctx->iv, cts_cbc_adapter)
                        : CRYPTO_cts128_decrypt(in, out, in_len, &ctx->schedule, ctx->iv, cts_cbc_adapter);
    // Between 1 and 16 bytes leave done at 0 and fail here, while an empty stealing finish matches
    // and succeeds.
    if (done != in_len) rc = MATRIXS_ERR_BAD_INPUT;
  } else {
    ctx->xts.data_block = enc ? aes_encrypt_block_fn : aes_decrypt_block_fn;
    if (xts_final(&ctx->xts, in, out, in_len, !enc) != 0) rc = MATRIXS_ERR_BAD_INPUT;
  }
  *out_len = rc == 0 ? in_len : 0;
  return rc;
}
