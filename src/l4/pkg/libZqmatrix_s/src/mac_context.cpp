// MAC context: HMAC (RFC 2104), AES-CMAC (SP 800-38B) and CBC-MAC.
#include "matrix_s/mac_context.h"

#include <cstring>

#include "crypto_primitives/ps_trace.h"

// Computes message authentication codes over data fed in pieces: HMAC on six digests, AES-CMAC,
// and CBC-MAC on AES, DES or triple DES. The matrixs_hash functions dispatch on the digest length
// in ctx->size, and HMAC is built on them. A MAC runs setkey, starts, any number of updates, then
// finish; the type stored by setkey picks the branch in each later call. The block modes share one
// buffering scheme in update, which holds back the last block because finish must treat it
// differently. The key stays in the context, so calling starts again begins a new message under
// the same key.
void matrixs_hash_init(matrixs_hash_context *ctx) {
  switch (ctx->size) {
    case MD5_HASHLEN: psMd5Init(&ctx->state.md5); break;
    case SHA1_HASHLEN: psSha1Init(&ctx->state.sha1); break;
    case SHA224_HASHLEN: psSha224Init(&ctx->state.sha256); break;
    case SHA256_HASHLEN: psSha256Init(&ctx->state.sha256); break;
    case SHA384_HASHLEN: psSha384Init(&ctx->state.sha512); break;
    case SHA512_HASHLEN: psSha512Init(&ctx->state.sha512); break;
    default: break;
  }
}

// The size must be the one given to init, because it also selects which state is live. SHA-224
// runs on the sha256 state and SHA-384 on the sha512 state. An unknown size is silently ignored
// here and in the sibling calls.
void matrixs_hash_update(matrixs_hash_context *ctx, const unsigned char *data, uint32_t len) {
  switch (ctx->size) {
    case MD5_HASHLEN: psMd5Update(&ctx->state.md5, data, len); break;
    case SHA1_HASHLEN: psSha1Update(&ctx->state.sha1, data, len); break;
    case SHA224_HASHLEN: psSha224Update(&ctx->state.sha256, data, len); break;
    case SHA256_HASHLEN: psSha256Update(&ctx->state.sha256, data, len); break;
    case SHA384_HASHLEN: psSha384Update(&ctx->state.sha512, data, len); break;
    case SHA512_HASHLEN: psSha512Update(&ctx->state.sha512, data, len); break;
    default: break;
  }
}

// Writes exactly ctx->size bytes, so out must have room for the chosen digest. With an unknown
// size out is left unwritten, which is why callers test matrixs_hash_size_ok first.
void matrixs_hash_final(matrixs_hash_context *ctx, unsigned char *out) {
  switch (ctx->size) {
    case MD5_HASHLEN: psMd5Final(&ctx->state.md5, out); break;
    case SHA1_HASHLEN: psSha1Final(&ctx->state.sha1, out); break;
    case SHA224_HASHLEN: psSha224Final(&ctx->state.sha256, out); break;
    case SHA256_HASHLEN: psSha256Final(&ctx->state.sha256, out); break;
    case SHA384_HASHLEN: psSha384Final(&ctx->state.sha512, out); break;
    case SHA512_HASHLEN: psSha512Final(&ctx->state.sha512, out); break;
    default: break;
  }
}

int32_t matrixs_hash_size_ok(uint32_t size) {
  switch (size) {
    case MD5_HASHLEN: case SHA1_HASHLEN: case SHA224_HASHLEN:
    case SHA256_HASHLEN: case SHA384_HASHLEN: case SHA512_HASHLEN:
      return 1;
    default:
      return 0;
  }
}

namespace {

// Both tables are indexed directly by the HMAC type number, so their order must follow the order
// of those types. A new HMAC type needs an entry in each.
constexpr uint32_t kDigestSize[] = {16, 20, 28, 32, 48, 64};
constexpr uint32_t kHashBlock[] = {64, 64, 64, 64, 128, 128};

bool is_hmac(uint32_t type) { return type <= MATRIXS_MC_HMAC_SHA512; }
// A range test: the DES type has to stay numbered between the AES and triple DES types.
bool is_cbcmac(uint32_t type) { return type >= MATRIXS_MC_AES_CBC_MAC && type <= MATRIXS_MC_DES3_CBC_MAC; }

uint32_t cbcmac_kind(uint32_t type) {
  return type == MATRIXS_MC_AES_CBC_MAC ? MATRIXS_CP_AES_CBC
         : type == MATRIXS_MC_DES_CBC_MAC ? MATRIXS_CP_DES_CBC
                                          : MATRIXS_CP_DES3_CBC;
}

// Shifts a 128-bit big-endian number left by one, pulling the top bit of each following byte into
// the current one. For example 40 80 at the front becomes 81 in the first byte. The bit leaving
// in[0] is lost, so the caller has to test it separately.
void shift_left_1(const unsigned char in[16], unsigned char out[16]) {
  for (int i = 0; i < 15; ++i) out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
  out[15] = static_cast<unsigned char>(in[15] << 1);
}

// One CBC step: the running value X absorbs the block and is encrypted in place.
void cmac_chain(matrixs_cmac_state *s, const unsigned char block[16]) {
  for (int i = 0; i < 16; ++i) s->X[i] ^= block[i];
  psAesEncryptBlock(s->X, s->X, &s->schedule);
}

int32_t hmac_starts(matrixs_mc_context *ctx) {
  matrixs_hmac_state *h = &ctx->hmac;
  const uint32_t bs = kHashBlock[ctx->type];
  // The size has to be set before any hash call, since it selects the algorithm.
  h->hash.size = kDigestSize[ctx->type];
  unsigned char k[128] = {0};
  // A key longer than the hash block is replaced by its digest, and a shorter one is zero-padded
  // by the initial value of k. With SHA-256 a 100-byte key becomes 32 digest bytes and 32 zeros.
  if (ctx->key_len > bs) {
    matrixs_hash_init(&h->hash);
    matrixs_hash_update(&h->hash, ctx->key, ctx->key_len);
    matrixs_hash_final(&h->hash, k);
  } else {
    std::memcpy(k, ctx->key, ctx->key_len);
  }
  for (uint32_t i = 0; i < bs; ++i) {
    h->ipad[i] = k[i] ^ 0x36;
    h->opad[i] = k[i] ^ 0x5c;
  }
  std::memset(k, 0, sizeof k);
  h->block_size = bs;
  // Restarts the hash, which may just have been used on the key, and absorbs the inner pad so that
  // updates can feed message bytes straight in. The outer pad waits for finish.
  matrixs_hash_init(&h->hash);
  matrixs_hash_update(&h->hash, h->ipad, bs);
  return 0;
}

int32_t cmac_starts(matrixs_mc_context *ctx, const unsigned char *iv, uint32_t iv_len) {
  matrixs_cmac_state *s = &ctx->cmac;
  std::memset(s->X, 0, 16);
  // An IV replaces the usual all-zero starting value, and only a full block of 16 bytes is
  // accepted. A null or empty IV keeps the zeros.
  if (iv != nullptr && iv_len != 0) {
    if (iv_len != 16) {
      psTraceCrypto("FAILED:  incorrect parameters\n");
      return -1;
    }
    std::memcpy(s->X, iv, 16);
  }
  int32_t rc = psAesInitKey(ctx->key, ctx->key_len, &s->schedule);
  if (rc != PS_SUCCESS) {
    psTraceCrypto("FAILED:  psAesInitKey returned %d\n", rc);
    return rc;
  }
  s->block_size = 16;
  s->count = 0;
  // Needs the key schedule built just above, as the subkeys come from encrypting a zero block.
  rc = psGenerateSubKey(&s->schedule, s->K1, s->K2);
  if (rc != 0) {
    psTraceCrypto("FAILED:  psGenerateSubKey returned %d\n", rc);
    return rc;
  }
  return 0;
}

int32_t cbcmac_starts(matrixs_mc_context *ctx, const unsigned char *iv, uint32_t iv_len) {
  matrixs_cbcmac_state *s = &ctx->cbcmac;
  if (iv != nullptr && iv_len > 16) return -1;
  s->count = 0;
  int32_t rc = matrixs_cp_setkey(&s->cipher, cbcmac_kind(ctx->type), ctx->key, ctx->key_len, nullptr, 0);
  if (rc != 0) return rc;
  unsigned char block[16] = {0};
  // An IV shorter than 16 bytes is extended with zeros. For the DES kinds only the first 8 bytes
  // of the block are passed on.
  if (iv != nullptr) std::memcpy(block, iv, iv_len);
  const uint32_t bs = ctx->type == MATRIXS_MC_AES_CBC_MAC ? 16 : 8;
  rc = matrixs_cp_starts(&s->cipher, block, bs);
  return rc < 0 ? rc : 0;
}

}  // namespace

// Encrypts the zero block to get L, then doubles it once for K1 and again for K2 in the 128-bit
// field. When the bit shifted out was 1, the last byte is reduced with 0x87. The tests look at the
// value before each shift, hence L[0] for K1 and K1[0] for K2.
int32_t psGenerateSubKey(const psAesKey_t *key, unsigned char K1[16], unsigned char K2[16]) {
  unsigned char L[16] = {0};
  psAesEncryptBlock(L, L, key);
  shift_left_1(L, K1);
  if (L[0] & 0x80) K1[15] ^= 0x87;
  shift_left_1(K1, K2);
  if (K1[0] & 0x80) K2[15] ^= 0x87;
  std::memset(L, 0, sizeof L);
  return 0;
}

int32_t matrixs_mc_setkey(matrixs_mc_context *ctx, uint32_t type, const unsigned char *key, uint32_t key_len) {
  if (ctx == nullptr || key == nullptr) return -1;
  // Only HMAC can shrink an oversized key by hashing. The other types would overrun ctx->key, so
  // they are refused before the context is touched.
  if (key_len > MATRIXS_MC_KEY_MAX && !is_hmac(type)) return -1;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->type = type;
  if (key_len > MATRIXS_MC_KEY_MAX) {
    // Longer than any hash block: HMAC would hash it first anyway.
    matrixs_hash_context h;
    h.size = kDigestSize[type];
    matrixs_hash_init(&h);
    matrixs_hash_update(&h, key, key_len);
    matrixs_hash_final(&h, ctx->key);
    // The stored key is now the digest, which is no longer than the hash block, so hmac_starts
    // pads it and does not hash it a second time.
    ctx->key_len = h.size;
    std::memset(&h, 0, sizeof h);
  } else {
    ctx->key_len = key_len;
    std::memcpy(ctx->key, key, key_len);
  }
  return 0;
}

// Must follow setkey, as it reads the stored type and key. HMAC has no use for the IV and ignores
// it.
int32_t matrixs_mc_starts(matrixs_mc_context *ctx, const unsigned char *iv, uint32_t iv_len) {
  if (ctx == nullptr) return -1;
  if (is_hmac(ctx->type)) return hmac_starts(ctx);
  if (ctx->type == MATRIXS_MC_AES_CMAC) return cmac_starts(ctx, iv, iv_len);
  if (is_cbcmac(ctx->type)) return cbcmac_starts(ctx, iv, iv_len);
  return -1;
}

int32_t matrixs_mc_update(matrixs_mc_context *ctx, const unsigned char *data, uint32_t len) {
  if (ctx == nullptr || (data == nullptr && len != 0)) return -1;
  if (is_hmac(ctx->type)) {
    matrixs_hash_update(&ctx->hmac.hash, data, len);
    return 0;
  }
  if (ctx->type != MATRIXS_MC_AES_CMAC && !is_cbcmac(ctx->type)) return -1;
  const bool cmac = ctx->type == MATRIXS_MC_AES_CMAC;
  uint32_t *count = cmac ? &ctx->cmac.count : &ctx->cbcmac.count;
  unsigned char *buf = cmac ? ctx->cmac.buf : ctx->cbcmac.buf;
  // This block size must agree with the one chosen in cbcmac_starts and in finish.
  const uint32_t bs = cmac || ctx->type == MATRIXS_MC_AES_CBC_MAC ? 16 : 8;
  auto chain = [&](const unsigned char *block) -> int32_t {
    if (cmac) {
      cmac_chain(&ctx->cmac, block);
      return 0;
    }
    // CBC-MAC needs only the chaining value inside the cipher state, so the ciphertext of each
    // block goes to scratch and is dropped.
    unsigned char scratch[16];
    uint32_t olen = sizeof scratch;
    return matrixs_cp_update(&ctx->cbcmac.cipher, MATRIXS_CP_DIR_ENCRYPT, block, bs, scratch, &olen);
  };
  // Returning here keeps a null data pointer with zero length away from the copies below.
  if (len == 0) return 0;
  // The last block of the message always stays buffered for the finish.
  if (*count > 0) {
    // Tops up the partial block. With 16-byte blocks, 10 bytes buffered and 30 arriving, 6
    // complete the buffer, 24 remain, one block of 16 is chained directly and 8 are buffered.
    uint32_t n = bs - *count < len ? bs - *count : len;
    std::memcpy(buf + *count, data, n);
    *count += n;
    data += n;
    len -= n;
    // Even a buffer that has just become full is kept, because more data may never come and finish
    // would then need it.
    if (len == 0) return 0;
    int32_t rc = chain(buf);
    if (rc != 0) return rc;
    *count = 0;
  }
  // The comparison is strict so that an exact multiple leaves a whole block behind: 32 bytes into
  // an empty 16-byte buffer chain one block and keep 16.
  while (len > bs) {
    int32_t rc = chain(data);
    if (rc != 0) return rc;
    data += bs;
    len -= bs;
  }
  std::memcpy(buf, data, len);
  *count = len;
  return 0;
}

// The output size is only reported, not checked, so out must hold the full MAC, up to 64 bytes for
// HMAC-SHA-512. Finishing consumes the running state; call starts before the next message.
int32_t matrixs_mc_finish(matrixs_mc_context *ctx, unsigned char *out, uint32_t *out_len) {
  if (ctx == nullptr || out == nullptr || out_len == nullptr) return -1;
  if (is_hmac(ctx->type)) {
    matrixs_hmac_state *h = &ctx->hmac;
    unsigned char inner[64];
    matrixs_hash_final(&h->hash, inner);
    // The same hash state is reused for the outer pass over opad and the inner digest, so inner
    // has to be taken out first.
    matrixs_hash_init(&h->hash);
    matrixs_hash_update(&h->hash, h->opad, h->block_size);
    matrixs_hash_update(&h->hash, inner, h->hash.size);
    matrixs_hash_final(&h->hash, out);
    *out_len = h->hash.size;
    return 0;
  }
  if (ctx->type == MATRIXS_MC_AES_CMAC) {
    matrixs_cmac_state *s = &ctx->cmac;
    unsigned char last[16] = {0};
    // A full last block is mixed with K1. A partial one gets 0x80, zeros and K2, so that a padded
    // message cannot collide with one that really ends in those bytes. An empty message takes the
    // second path with 0x80 at index 0.
    if (s->count == 16) {
      for (int i = 0; i < 16; ++i) last[i] = s->buf[i] ^ s->K1[i];
    } else {
      std::memcpy(last, s->buf, s->count);
      last[s->count] = 0x80;
      for (int i = 0; i < 16; ++i) last[i] ^= s->K2[i];
    }
    cmac_chain(s, last);
    std::memcpy(out, s->X, 16);
    *out_len = 16;
    return 0;
  }
  if (is_cbcmac(ctx->type)) {
    matrixs_cbcmac_state *s = &ctx->cbcmac;
    const uint32_t bs = ctx->type == MATRIXS_MC_AES_CBC_MAC ? 16 : 8;
    if (s->count > 0 && s->count < bs) {
      // Each fill byte holds the number of bytes added: 5 buffered bytes with an 8-byte block get
      // three bytes of 03. A complete block gets no padding.
      const unsigned char fill = static_cast<unsigned char>(bs - s->count);
      std::memset(s->buf + s->count, fill, fill);
    }
    unsigned char mac[16];
    uint32_t olen = sizeof mac;
    int32_t rc = matrixs_cp_finish(&s->cipher, MATRIXS_CP_DIR_ENCRYPT, s->buf, bs, mac, &olen);
    if (rc != 0) {
      *out_len = 0;
      return rc;
    }
    // The MAC is the last ciphertext block, copied out only after the cipher has succeeded.
    std::memcpy(out, mac, bs);
    *out_len = bs;
    return 0;
  }
  return -1;
}
