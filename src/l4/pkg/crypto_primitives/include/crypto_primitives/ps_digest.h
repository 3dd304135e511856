// Message digests MD5, SHA-1, SHA-224/256/384/512 and HMAC-SHA-2.
#pragma once

#include <cstdint>

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "crypto_primitives/ps_status.h"

constexpr uint32_t MD5_HASHLEN = 16;
constexpr uint32_t SHA1_HASHLEN = 20;
constexpr uint32_t SHA224_HASHLEN = 28;
constexpr uint32_t SHA256_HASHLEN = 32;
constexpr uint32_t SHA384_HASHLEN = 48;
constexpr uint32_t SHA512_HASHLEN = 64;

// The states are plain records: they may be copied and freed without a call.
struct psMd5_t { mbedtls_md5_context c; };
struct psSha1_t { mbedtls_sha1_context c; };
struct psSha256_t { mbedtls_sha256_context c; };  // also SHA-224
struct psSha512_t { mbedtls_sha512_context c; };  // also SHA-384

// A running digest of any of the kinds above.
union psDigestContext_t {
  psMd5_t md5;
  psSha1_t sha1;
  psSha256_t sha256;
  psSha512_t sha512;
};

// Init and Update return 0 or PS_FAILURE; Final writes the digest and returns
// its length, or a negative code.
int32_t psMd5Init(psMd5_t *ctx);
int32_t psMd5Update(psMd5_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psMd5Final(psMd5_t *ctx, unsigned char *hash);
int32_t psSha1Init(psSha1_t *ctx);
int32_t psSha1Update(psSha1_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psSha1Final(psSha1_t *ctx, unsigned char *hash);
int32_t psSha224Init(psSha256_t *ctx);
int32_t psSha224Update(psSha256_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psSha224Final(psSha256_t *ctx, unsigned char *hash);
int32_t psSha256Init(psSha256_t *ctx);
int32_t psSha256Update(psSha256_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psSha256Final(psSha256_t *ctx, unsigned char *hash);
int32_t psSha384Init(psSha512_t *ctx);
int32_t psSha384Update(psSha512_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psSha384Final(psSha512_t *ctx, unsigned char *hash);
int32_t psSha512Init(psSha512_t *ctx);
int32_t psSha512Update(psSha512_t *ctx, const unsigned char *buf, uint32_t len);
int32_t psSha512Final(psSha512_t *ctx, unsigned char *hash);

// One-shot digest selected by its output size (16, 20, 28, 32, 48, 64):
// the digest length, or PS_ARG_FAIL for another size.
int32_t psDigestBySize(uint32_t size, const unsigned char *buf, uint32_t len, unsigned char *hash);

// HMAC (FIPS 198-1) with SHA-256, SHA-384 or SHA-512 chosen by `hashSize`
// (32, 48, 64): writes hashSize bytes to `hash` and returns hashSize, or
// PS_ARG_FAIL.
int32_t psHmacSha2(const unsigned char *key, uint32_t keyLen, const unsigned char *buf, uint32_t len,
                   unsigned char *hash, uint32_t hashSize);
