/* SHA-1, SHA-224 and SHA-256 message framing (buffering, bit count,
 * padding) around the engine's block compression. The contexts live in a
 * client-writable buffer, so each one is checked before it is used. */
#include <string.h>

#include "crypto_platform.h"
#include "le_bytes.h"

namespace {

// Splits messages that arrive in chunks into the 64-byte blocks the engine compresses. One set of
// init, update and final routines serves all three hashes, steered by a layout giving the number
// of state words and the field offsets; SHA-224 uses the SHA-256 layout with its own starting
// words. update and final unpack the context into a local sha_state, check and change that copy,
// and write it back only on success, so an engine failure leaves the caller's context as it was. A
// context must go through init first.
struct sha_layout {
  unsigned state_words;
  unsigned bits_lo, bits_hi, block, count;
  bool has_digest_len;
};

constexpr sha_layout kSha1 = {5, SHA1_CTX_BITS_LO, SHA1_CTX_BITS_HI, SHA1_CTX_BLOCK, SHA1_CTX_COUNT, false};
constexpr sha_layout kSha256 = {8, SHA256_CTX_BITS_LO, SHA256_CTX_BITS_HI, SHA256_CTX_BLOCK, SHA256_CTX_COUNT,
                                true};

constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
constexpr uint32_t kSha224Init[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                     0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};

// SHA-1 uses only h[0] to h[4]. count is the number of bytes waiting in block; between calls it
// equals the message length modulo 64.
struct sha_state {
  uint32_t h[8];
  uint64_t bits;
  uint8_t block[SHA_BLOCK_SIZE];
  uint32_t count;
  uint32_t digest_len;
};

/* Unpacks a context; false when it cannot be one of ours (a buffered count
 * outside the block, a count that disagrees with the bit count, or an
 * unknown digest length). */
bool load(const sha_layout &l, const uint8_t *ctx, sha_state &s) {
  for (unsigned i = 0; i < l.state_words; ++i)
    s.h[i] = get_le32(ctx + 4 * i);
  s.bits = (uint64_t)get_le32(ctx + l.bits_lo) | ((uint64_t)get_le32(ctx + l.bits_hi) << 32);
  memcpy(s.block, ctx + l.block, SHA_BLOCK_SIZE);
  s.count = get_le32(ctx + l.count);
  s.digest_len = l.has_digest_len ? get_le32(ctx + SHA256_CTX_DIGEST_LEN) : (uint32_t)SHA1_DIGEST_SIZE;
  // After 100 bytes, for example, bits is 800 and count must be 100 % 64 = 36. The bound on count
  // also keeps later writes to block inside its 64 bytes.
  if (s.count >= SHA_BLOCK_SIZE || (s.bits & 7) != 0 || ((s.bits >> 3) % SHA_BLOCK_SIZE) != s.count)
    return false;
  if (l.has_digest_len && s.digest_len != SHA224_DIGEST_SIZE && s.digest_len != SHA256_DIGEST_SIZE)
    return false;
  return true;
}

void store(const sha_layout &l, const sha_state &s, uint8_t *ctx) {
  for (unsigned i = 0; i < l.state_words; ++i)
    put_le32(ctx + 4 * i, s.h[i]);
  put_le32(ctx + l.bits_lo, (uint32_t)s.bits);
  put_le32(ctx + l.bits_hi, (uint32_t)(s.bits >> 32));
  memcpy(ctx + l.block, s.block, SHA_BLOCK_SIZE);
  put_le32(ctx + l.count, s.count);
  if (l.has_digest_len)
    put_le32(ctx + SHA256_CTX_DIGEST_LEN, s.digest_len);
}

int compress(const sha_layout &l, uint32_t *h, const uint8_t *data, uint32_t len) {
  return l.state_words == 5 ? crypto_platform_sha1(h, data, len) : crypto_platform_sha256(h, data, len);
}

int init(const sha_layout &l, uint8_t *ctx, const uint32_t *iv, uint32_t digest_len) {
  sha_state s;
  memset(&s, 0, sizeof(s));
  memcpy(s.h, iv, 4 * l.state_words);
  s.digest_len = digest_len;
  store(l, s, ctx);
  return CRYPTO_OK;
}

int update(const sha_layout &l, uint8_t *ctx, const uint8_t *data, uint32_t len) {
  sha_state s;
  if (!load(l, ctx, s))
    return CRYPTO_ERR_CONTEXT;
  if (len == 0)
    return CRYPTO_OK;
  // Widened before the multiplication, because 8 * len no longer fits 32 bits once len reaches
  // 0x20000000.
  s.bits += 8 * (uint64_t)len;
  if (s.count > 0) {
    // With 60 bytes waiting and 200 arriving, 4 complete the block, 192 go to the engine straight
    // from data and the last 4 are kept.
    uint32_t take = SHA_BLOCK_SIZE - s.count < len ? SHA_BLOCK_SIZE - s.count : len;
    memcpy(s.block + s.count, data, take);
    s.count += take;
    data += take;
    len -= take;
    if (s.count == SHA_BLOCK_SIZE) {
      int r = compress(l, s.h, s.block, SHA_BLOCK_SIZE);
      if (r != CRYPTO_OK)
        return r;
      s.count = 0;
    }
  }
  uint32_t whole = len & ~(uint32_t)(SHA_BLOCK_SIZE - 1);
  if (whole > 0) {
    int r = compress(l, s.h, data, whole);
    if (r != CRYPTO_OK)
      return r;
    data += whole;
    len -= whole;
  }
  if (len > 0) {
    // count is 0 here: a block left unfilled above has used up len, so a tail starts a fresh block
    // and is shorter than 64 bytes.
    memcpy(s.block + s.count, data, len);
    s.count += len;
  }
  store(l, s, ctx);
  return CRYPTO_OK;
}

int final(const sha_layout &l, uint8_t *ctx, uint8_t *digest) {
  sha_state s;
  if (!load(l, ctx, s))
    return CRYPTO_ERR_CONTEXT;
  // load has limited count to 63, so the marker byte still fits.
  s.block[s.count++] = 0x80;
  // The last 8 bytes are reserved for the bit count. 55 waiting bytes become 56 with the marker
  // and fit in one block; 56 become 57, so this block is zero-filled and compressed, and the bit
  // count goes into a second one.
  if (s.count > SHA_BLOCK_SIZE - 8) {
    memset(s.block + s.count, 0, SHA_BLOCK_SIZE - s.count);
    int r = compress(l, s.h, s.block, SHA_BLOCK_SIZE);
    if (r != CRYPTO_OK)
      return r;
    s.count = 0;
  }
  memset(s.block + s.count, 0, SHA_BLOCK_SIZE - 8 - s.count);
  // The message length goes in big-endian, high word first, unlike the little-endian words of the
  // context.
  put_be32(s.block + 56, (uint32_t)(s.bits >> 32));
  put_be32(s.block + 60, (uint32_t)s.bits);
  int r = compress(l, s.h, s.block, SHA_BLOCK_SIZE);
  if (r != CRYPTO_OK)
    return r;
  // SHA-224 writes all eight words as well, so digest needs room for 32 bytes there too.
  for (unsigned i = 0; i < l.state_words; ++i)
    put_be32(digest + 4 * i, s.h[i]);
  // Clearing count and bits together keeps them in agreement, so the stored context still passes
  // load.
  memset(s.block, 0, SHA_BLOCK_SIZE);
  s.count = 0;
  s.bits = 0;
  store(l, s, ctx);
  return CRYPTO_OK;
}

} // namespace

int crypto_sha1_init(uint8_t *ctx) { return init(kSha1, ctx, kSha1Init, SHA1_DIGEST_SIZE); }
int crypto_sha1_update(uint8_t *ctx, const uint8_t *data, uint32_t len) { return update(kSha1, ctx, data, len); }
int crypto_sha1_final(uint8_t *ctx, uint8_t *digest) { return final(kSha1, ctx, digest); }

int crypto_sha256_init(uint8_t *ctx) { return init(kSha256, ctx, kSha256Init, SHA256_DIGEST_SIZE); }
int crypto_sha224_init(uint8_t *ctx) { return init(kSha256, ctx, kSha224Init, SHA224_DIGEST_SIZE); }
int crypto_sha256_update(uint8_t *ctx, const uint8_t *data, uint32_t len) {
  return update(kSha256, ctx, data, len);
}
int crypto_sha256_final(uint8_t *ctx, uint8_t *digest) { return final(kSha256, ctx, digest); }
