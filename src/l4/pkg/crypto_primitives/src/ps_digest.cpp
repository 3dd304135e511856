// Message digests and HMAC over mbedTLS.
#include "crypto_primitives/ps_digest.h"

#include <mbedtls/md.h>

namespace {
// Hashes messages and computes SHA-2 HMACs with mbedTLS, either piece by piece through a context
// or in one call. Streaming use runs Init, then Update as often as needed, then Final; the
// one-shot calls pick the algorithm from the digest length alone. SHA-224 borrows the SHA-256
// context and SHA-384 the SHA-512 one, so Init and Final have to come from the same pair. A zero
// mbedTLS code turns into PS_SUCCESS, or into the digest length where digest bytes are written,
// and any other code turns into PS_FAILURE.
int32_t ok_or_fail(int rc) { return rc == 0 ? PS_SUCCESS : PS_FAILURE; }
// A Final call reports success as the byte count, for example 32 for SHA-256, so callers compare
// with the length and not with PS_SUCCESS.
int32_t len_or_fail(int rc, uint32_t len) { return rc == 0 ? static_cast<int32_t>(len) : PS_FAILURE; }

// SHA-224 and SHA-384 are the wider digest cut to their first `keep` bytes:
// finish into a full-width buffer, hand out the prefix.
template <class Ctx, uint32_t Full>
int32_t truncated_final(int (*finish)(Ctx *, unsigned char *), Ctx *c, unsigned char *hash, uint32_t keep) {
  // Full has to be at least `keep`: SHA-384 takes 48 of 64 bytes, SHA-224 takes 28 of 32.
  unsigned char full[Full];
  int rc = finish(c, full);
  for (uint32_t i = 0; i < keep; ++i) hash[i] = full[i];
  return len_or_fail(rc, keep);
}
}  // namespace

int32_t psMd5Init(psMd5_t *ctx) {
  // init zeroes the context and starts loads the initial hash state, so calling Init again drops
  // an unfinished message.
  mbedtls_md5_init(&ctx->c);
  return ok_or_fail(mbedtls_md5_starts_ret(&ctx->c));
}
int32_t psMd5Update(psMd5_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_md5_update_ret(&ctx->c, buf, len));
}
int32_t psMd5Final(psMd5_t *ctx, unsigned char *hash) {
  return len_or_fail(mbedtls_md5_finish_ret(&ctx->c, hash), MD5_HASHLEN);
}

int32_t psSha1Init(psSha1_t *ctx) {
  mbedtls_sha1_init(&ctx->c);
  return ok_or_fail(mbedtls_sha1_starts_ret(&ctx->c));
}
int32_t psSha1Update(psSha1_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_sha1_update_ret(&ctx->c, buf, len));
}
int32_t psSha1Final(psSha1_t *ctx, unsigned char *hash) {
  return len_or_fail(mbedtls_sha1_finish_ret(&ctx->c, hash), SHA1_HASHLEN);
}

int32_t psSha224Init(psSha256_t *ctx) {
  mbedtls_sha256_init(&ctx->c);
  // The 1 selects the SHA-224 starting state and psSha256Init passes 0; the update step is the
  // same for both.
  return ok_or_fail(mbedtls_sha256_starts_ret(&ctx->c, 1));
}
int32_t psSha224Update(psSha256_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_sha256_update_ret(&ctx->c, buf, len));
}
int32_t psSha224Final(psSha256_t *ctx, unsigned char *hash) {
  return truncated_final<mbedtls_sha256_context, SHA256_HASHLEN>(mbedtls_sha256_finish_ret, &ctx->c, hash,
                                                                 SHA224_HASHLEN);
}

int32_t psSha256Init(psSha256_t *ctx) {
  mbedtls_sha256_init(&ctx->c);
  return ok_or_fail(mbedtls_sha256_starts_ret(&ctx->c, 0));
}
int32_t psSha256Update(psSha256_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_sha256_update_ret(&ctx->c, buf, len));
}
int32_t psSha256Final(psSha256_t *ctx, unsigned char *hash) {
  return len_or_fail(mbedtls_sha256_finish_ret(&ctx->c, hash), SHA256_HASHLEN);
}

int32_t psSha384Init(psSha512_t *ctx) {
  mbedtls_sha512_init(&ctx->c);
  // The 1 selects SHA-384, whose starting state differs from SHA-512, so its result is not a
  // prefix of the SHA-512 digest of the same message.
  return ok_or_fail(mbedtls_sha512_starts_ret(&ctx->c, 1));
}
int32_t psSha384Update(psSha512_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_sha512_update_ret(&ctx->c, buf, len));
}
int32_t psSha384Final(psSha512_t *ctx, unsigned char *hash) {
  return truncated_final<mbedtls_sha512_context, SHA512_HASHLEN>(mbedtls_sha512_finish_ret, &ctx->c, hash,
                                                                 SHA384_HASHLEN);
}

int32_t psSha512Init(psSha512_t *ctx) {
  mbedtls_sha512_init(&ctx->c);
  return ok_or_fail(mbedtls_sha512_starts_ret(&ctx->c, 0));
}
int32_t psSha512Update(psSha512_t *ctx, const unsigned char *buf, uint32_t len) {
  return ok_or_fail(mbedtls_sha512_update_ret(&ctx->c, buf, len));
}
int32_t psSha512Final(psSha512_t *ctx, unsigned char *hash) {
  return len_or_fail(mbedtls_sha512_finish_ret(&ctx->c, hash), SHA512_HASHLEN);
}

namespace {
// The six lengths all differ, so a length names one algorithm: 28 gives SHA-224, 32 gives SHA-256.
// An unlisted length gives null.
const mbedtls_md_info_t *md_by_size(uint32_t size) {
  switch (size) {
    case MD5_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    case SHA1_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case SHA224_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case SHA256_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case SHA384_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case SHA512_HASHLEN: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
  }
}
}  // namespace

int32_t psDigestBySize(uint32_t size, const unsigned char *buf, uint32_t len, unsigned char *hash) {
  const mbedtls_md_info_t *md = md_by_size(size);
  // A null buf is accepted with len 0, because the empty message has a digest too.
  if (md == nullptr || hash == nullptr || (buf == nullptr && len != 0)) return PS_ARG_FAIL;
  return len_or_fail(mbedtls_md(md, buf, len, hash), size);
}

int32_t psHmacSha2(const unsigned char *key, uint32_t keyLen, const unsigned char *buf, uint32_t len,
                   unsigned char *hash, uint32_t hashSize) {
  // MD5, SHA-1 and SHA-224 lengths are refused here although md_by_size knows them.
  if (hashSize != SHA256_HASHLEN && hashSize != SHA384_HASHLEN && hashSize != SHA512_HASHLEN) {
    return PS_ARG_FAIL;
  }
  // The key pointer must be non-null even when keyLen is 0.
  if (key == nullptr || hash == nullptr || (buf == nullptr && len != 0)) return PS_ARG_FAIL;
  return len_or_fail(mbedtls_md_hmac(md_by_size(hashSize), key, keyLen, buf, len, hash), hashSize);
}
