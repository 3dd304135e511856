// Authenticated-encryption context: GCM and streaming CCM.
#include "matrix_s/ae_context.h"

#include <cstring>

#include "gcm128.h"

namespace {

// Runs AES-GCM and AES-CCM behind one set of entry points that pick the mode from ctx->kind. A
// message goes through setkey, starts, optional associated data, updates and one finish; all state
// between calls lives in the context. GCM work is handed to the gcm128 routines, while CCM is
// built here from single AES block encryptions. CCM needs the total message length at the start,
// because the first MAC block contains it, and the finish fails if the processed bytes do not add
// up to it.
constexpr uint64_t kMaxCcmBlocks = 1ULL << 61;

// Number of bytes of the CCM length field, from the flags byte.
uint32_t ccm_L(const matrixs_ccm_state *c) { return (c->nonce[0] & 7u) + 1; }

void ccm_encrypt_block(const psAesKey_t *k, const unsigned char in[16], unsigned char out[16]) {
  psAesEncryptBlock(in, out, k);
}

// Steps the big-endian counter in the last eight bytes only; the carry stops at the first byte
// that does not wrap to zero.
void ctr64_inc(unsigned char counter[16]) {
  for (int i = 15; i >= 8; --i) {
    if (++counter[i] != 0) break;
  }
}

// First data call: MAC B0 unless the associated data did, then turn the
// nonce block into the first counter block.
int32_t ccm_prepare(matrixs_cp_context *ctx) {
  // Later calls return at once through ccm_started, so both the block and finish paths can call
  // this unconditionally.
  matrixs_ccm_state *c = &ctx->ccm;
  if (c->ccm_started) return 0;
  c->ccm_flags_saved = c->nonce[0];
  // Bit 0x40 means associated data was absorbed, so cmac already covers B0 and must not be
  // overwritten.
  if (!(c->nonce[0] & 0x40)) {
    ccm_encrypt_block(&ctx->schedule.aes, c->nonce, c->cmac);
    c->blocks++;
  }
  const uint32_t L = ccm_L(c);
  // Counter blocks carry only L - 1 in the flags. The low three bits stay as they were, so ccm_L
  // still works after this.
  c->nonce[0] = static_cast<unsigned char>(L - 1);
  // The length field becomes the counter, starting at 1; counter value 0 is kept for masking the
  // tag.
  for (uint32_t i = 16 - L; i < 15; ++i) c->nonce[i] = 0;
  c->nonce[15] = 1;
  // Counts two AES calls per data block, MAC and keystream, plus one for the tag mask. For 20
  // bytes: (20 + 15) >> 3 is 4, and | 1 gives 5.
  c->blocks += ((static_cast<uint64_t>(c->ccm_msg_len) + 15) >> 3) | 1;
  if (c->blocks > kMaxCcmBlocks) return -1;
  c->ccm_started = 1;
  return 0;
}

// Whole 16-byte blocks of CCM data.
int32_t ccm_blocks(matrixs_cp_context *ctx, const unsigned char *in, unsigned char *out, uint32_t len, bool encrypt) {
  matrixs_ccm_state *c = &ctx->ccm;
  if (ccm_prepare(ctx) != 0) return -1;
  // Refuses data beyond the declared length before any of it is processed.
  if (static_cast<uint64_t>(c->ccm_done) + len > c->ccm_msg_len) return -1;
  unsigned char S[16];
  for (uint32_t off = 0; off + 16 <= len; off += 16) {
    ccm_encrypt_block(&ctx->schedule.aes, c->nonce, S);
    ctr64_inc(c->nonce);
    for (int i = 0; i < 16; ++i) {
      // The MAC runs over plaintext in both directions. The input byte is read before the output
      // byte is written, so in and out may be the same buffer.
      const unsigned char p = encrypt ? in[off + i] : static_cast<unsigned char>(in[off + i] ^ S[i]);
      c->cmac[i] ^= p;
      out[off + i] = encrypt ? static_cast<unsigned char>(p ^ S[i]) : p;
    }
    ccm_encrypt_block(&ctx->schedule.aes, c->cmac, c->cmac);
    c->ccm_done += 16;
  }
  return 0;
}

// The rest of the message and the tag (left in the first M bytes of cmac).
int32_t ccm_finish(matrixs_cp_context *ctx, const unsigned char *in, unsigned char *out, uint32_t len, bool encrypt) {
  matrixs_ccm_state *c = &ctx->ccm;
  // Needed here too: an empty message reaches the finish without any earlier data call.
  if (ccm_prepare(ctx) != 0) return -1;
  if (in != nullptr && out != nullptr && len != 0) {
    const uint32_t whole = len & ~15u;
    if (ccm_blocks(ctx, in, out, whole, encrypt) != 0) return -1;
    const uint32_t tail = len - whole;
    if (tail) {
      if (c->ccm_done + tail > c->ccm_msg_len) return -1;
      unsigned char S[16];
      ccm_encrypt_block(&ctx->schedule.aes, c->nonce, S);
      for (uint32_t i = 0; i < tail; ++i) {
        const unsigned char p = encrypt ? in[whole + i] : static_cast<unsigned char>(in[whole + i] ^ S[i]);
        // Bytes of cmac past the tail stay untouched, which equals padding the last block with
        // zeros.
        c->cmac[i] ^= p;
        out[whole + i] = encrypt ? static_cast<unsigned char>(p ^ S[i]) : p;
      }
      ccm_encrypt_block(&ctx->schedule.aes, c->cmac, c->cmac);
      c->ccm_done += tail;
    }
  }
  // B0 declared the message length; a shorter message has no valid tag.
  if (c->ccm_done != c->ccm_msg_len) return -1;
  const uint32_t L = ccm_L(c);
  for (uint32_t i = 15 - (L - 1); i < 16; ++i) c->nonce[i] = 0;  // A0
  unsigned char S0[16];
  ccm_encrypt_block(&ctx->schedule.aes, c->nonce, S0);
  for (int i = 0; i < 16; ++i) c->cmac[i] ^= S0[i];
  // Puts back the flags saved by ccm_prepare, but the length field is now zero, so the next
  // message must begin with ccm_starts.
  c->nonce[0] = c->ccm_flags_saved;
  c->ccm_started = 0;
  return 0;
}

// Builds B0 in c->nonce: flags, nonce, then the message length in L bytes. A 13-byte nonce leaves
// L = 2, and with M = 16 the flags are (7 << 3) | 1 = 0x39.
int32_t ccm_starts(matrixs_cp_context *ctx, const unsigned char *nonce, uint32_t nonce_len, uint32_t M,
                   uint32_t msg_len) {
  if (nonce == nullptr || nonce_len < 7 || nonce_len > 13) return MATRIXS_ERR_BAD_INPUT;
  if (M < 4 || M > 16 || (M & 1)) return MATRIXS_ERR_BAD_INPUT;
  const uint32_t L = 15 - nonce_len;
  // The length must fit in L bytes: L = 2 refuses 65536. From L = 4 up every 32-bit length fits,
  // and the test also avoids an undefined 64-bit shift at L = 8.
  if (L < 4 && (static_cast<uint64_t>(msg_len) >> (8 * L)) != 0) return MATRIXS_ERR_BAD_INPUT;
  matrixs_ccm_state *c = &ctx->ccm;
  std::memset(c, 0, sizeof *c);
  c->nonce[0] = static_cast<unsigned char>((((M - 2) / 2) << 3) | (L - 1));
  // The length goes in first and the nonce over the bytes in front of it,
  // so nonces longer than 7 bytes keep every byte.
  uint32_t v = msg_len;
  for (int i = 15; i >= 16 - static_cast<int>(L); --i) {
    c->nonce[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
  std::memcpy(c->nonce + 1, nonce, nonce_len);
  c->ccm_msg_len = msg_len;
  return 0;
}

int32_t ccm_aad(matrixs_cp_context *ctx, const unsigned char *aad, uint32_t alen) {
  matrixs_ccm_state *c = &ctx->ccm;
  // One call carries all associated data, before any message data.
  if (c->ccm_started || (c->nonce[0] & 0x40)) return -1;
  // The flag must be set before B0 is encrypted, since it is part of the authenticated block.
  c->nonce[0] |= 0x40;
  ccm_encrypt_block(&ctx->schedule.aes, c->nonce, c->cmac);
  c->blocks++;
  uint32_t i;
  // The length prefix shares the first block with the data. With alen = 20, two prefix bytes and
  // 14 data bytes fill block one, and the other 6 go into a zero-padded second block.
  if (alen < 0xff00) {
    c->cmac[0] ^= static_cast<unsigned char>(alen >> 8);
    c->cmac[1] ^= static_cast<unsigned char>(alen);
    i = 2;
  } else {
    c->cmac[0] ^= 0xff;
    c->cmac[1] ^= 0xfe;
    c->cmac[2] ^= static_cast<unsigned char>(alen >> 24);
    c->cmac[3] ^= static_cast<unsigned char>(alen >> 16);
    c->cmac[4] ^= static_cast<unsigned char>(alen >> 8);
    c->cmac[5] ^= static_cast<unsigned char>(alen);
    i = 6;
  }
  do {
    for (; i < 16 && alen; ++i, ++aad, --alen) c->cmac[i] ^= *aad;
    ccm_encrypt_block(&ctx->schedule.aes, c->cmac, c->cmac);
    c->blocks++;
    i = 0;
  } while (alen);
  return 0;
}

// *out_len is the output capacity on entry; callers overwrite it with the count produced.
bool data_given(const unsigned char *in, const unsigned char *out, const uint32_t *out_len, uint32_t len) {
  return in != nullptr && out != nullptr && out_len != nullptr && *out_len >= len;
}

}  // namespace

int32_t matrixs_ae_setkey(matrixs_cp_context *ctx, uint32_t kind, const unsigned char *key, uint32_t key_len) {
  return matrixs_cp_setkey(ctx, kind, key, key_len, nullptr, 0);
}

int32_t matrixs_ae_starts(matrixs_cp_context *ctx, const unsigned char *nonce, uint32_t nonce_len, uint32_t tag_len,
                          uint32_t param, uint32_t msg_len) {
  if (ctx == nullptr) return MATRIXS_ERR_SETUP;
  if (ctx->kind != MATRIXS_AE_AES_GCM && ctx->kind != MATRIXS_AE_AES_CCM) return MATRIXS_ERR_SETUP;
  // The schedule is rebuilt from the stored key for each message, before either mode uses it.
  if (psAesInitKey(ctx->key, ctx->key_len, &ctx->schedule.aes) != PS_SUCCESS) return MATRIXS_ERR_BAD_INPUT;
  if (ctx->kind == MATRIXS_AE_AES_GCM) {
    if (tag_len == 0 || tag_len > 16 || (nonce == nullptr && nonce_len != 0) || nonce_len == 0) {
      return MATRIXS_ERR_BAD_INPUT;
    }
    ctx->ae_tag_len = tag_len;
    gcm128_init(&ctx->gcm, &ctx->schedule.aes);
    gcm128_setiv(&ctx->gcm, &ctx->schedule.aes, nonce, nonce_len);
    return 0;
  }
  ctx->ccm_m = tag_len;
  ctx->ae_param = param;
  return ccm_starts(ctx, nonce, nonce_len, tag_len, msg_len);
}

int32_t matrixs_ae_update_add(matrixs_cp_context *ctx, const unsigned char *aad, uint32_t len) {
  if (ctx == nullptr) return -1;
  if (ctx->kind != MATRIXS_AE_AES_GCM && ctx->kind != MATRIXS_AE_AES_CCM) return -1;
  if (aad == nullptr || len == 0) return 0;
  if (ctx->kind == MATRIXS_AE_AES_GCM) return gcm128_aad(&ctx->gcm, aad, len);
  return ccm_aad(ctx, aad, len);
}

int32_t matrixs_ae_update(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t len,
                          unsigned char *out, uint32_t *out_len) {
  if (ctx == nullptr || !data_given(in, out, out_len, len)) return -1;
  if (direction != MATRIXS_CP_DIR_ENCRYPT && direction != MATRIXS_CP_DIR_DECRYPT) return -1;
  const bool enc = direction == MATRIXS_CP_DIR_ENCRYPT;
  int32_t rc;
  uint32_t produced = len;
  if (ctx->kind == MATRIXS_AE_AES_GCM) {
    rc = gcm128_crypt(&ctx->gcm, &ctx->schedule.aes, in, out, len, enc);
  } else if (ctx->kind == MATRIXS_AE_AES_CCM) {
    // CCM takes whole blocks only: for len = 20 it processes 16 and reports 16, and the caller
    // must pass the other 4 bytes again later.
    produced = len & ~15u;
    rc = ccm_blocks(ctx, in, out, produced, enc);
  } else {
    return -1;
  }
  if (rc == 0) *out_len = produced;
  return rc;
}

int32_t matrixs_ae_encrypt_finish(matrixs_cp_context *ctx, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len, unsigned char *tag, uint32_t *tag_len) {
  if (ctx == nullptr) return -1;
  uint32_t want;
  if (ctx->kind == MATRIXS_AE_AES_GCM) {
    if (data_given(in, out, out_len, len)) {
      if (gcm128_crypt(&ctx->gcm, &ctx->schedule.aes, in, out, len, true) != 0) return -1;
      *out_len = len;
    }
    want = ctx->ae_tag_len;
    if (tag == nullptr || tag_len == nullptr || *tag_len < want) return -1;
    unsigned char full[16];
    gcm128_tag(&ctx->gcm, full);
    std::memcpy(tag, full, want);
  } else if (ctx->kind == MATRIXS_AE_AES_CCM) {
    const bool given = data_given(in, out, out_len, len);
    // A null input makes ccm_finish skip the data step and produce the tag for what the updates
    // already processed.
    int32_t rc = ccm_finish(ctx, given ? in : nullptr, out, given ? len : 0, true);
    if (rc != 0) return rc;
    if (given) *out_len = len;
    want = ctx->ccm_m;
    if (tag == nullptr || tag_len == nullptr || *tag_len < want) return -1;
    std::memcpy(tag, ctx->ccm.cmac, want);
  } else {
    return -1;
  }
  *tag_len = want;
  return 0;
}

// Decrypts the last data and writes out the computed tag. No comparison is made here, so a return
// of 0 does not say that the tag matches.
int32_t matrixs_ae_decrypt_finish(matrixs_cp_context *ctx, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len, unsigned char *tag, uint32_t tag_len) {
  if (ctx == nullptr) return -1;
  const bool given = data_given(in, out, out_len, len);
  if (ctx->kind == MATRIXS_AE_AES_GCM) {
    if (given) {
      int32_t rc = gcm128_crypt(&ctx->gcm, &ctx->schedule.aes, in, out, len, false);
      if (rc != 0) return rc;
      *out_len = len;
    }
    if (tag != nullptr && tag_len != 0) {
      unsigned char full[16];
      gcm128_tag(&ctx->gcm, full);
      // The caller's tag_len sets how much of the GCM tag is copied, capped at the 16 bytes
      // available.
      std::memcpy(tag, full, tag_len < 16 ? tag_len : 16);
    }
    return 0;
  }
  if (ctx->kind == MATRIXS_AE_AES_CCM) {
    if (given) {
      int32_t rc = ccm_finish(ctx, in, out, len, false);
      if (rc != 0) return rc;
      *out_len = len;
    }
    // Without data the finish does not run: the MAC block is handed back as
    // it stands.
    if (tag != nullptr && tag_len != 0 && tag_len >= ctx->ccm_m) std::memcpy(tag, ctx->ccm.cmac, ctx->ccm_m);
    return 0;
  }
  return -1;
}
