// RSA keys, the raw RSA function and PKCS #1 v1.5 block types 1 and 2.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_bignum.h"
#include "crypto_primitives/ps_status.h"

constexpr int32_t PS_PUBKEY = 1;
constexpr int32_t PS_PRIVKEY = 2;

// Algorithm identifiers of keys and signatures.
constexpr int32_t OID_RSA_KEY_ALG = 645;
constexpr int32_t OID_MD5_RSA_SIG = 648;
constexpr int32_t OID_SHA1_RSA_SIG = 649;
constexpr int32_t OID_SHA256_RSA_SIG = 655;
constexpr int32_t OID_SHA384_RSA_SIG = 656;
constexpr int32_t OID_SHA512_RSA_SIG = 657;
constexpr int32_t OID_ECDSA_KEY_ALG = 518;

struct psRsaKey_t {
  pstm_int e, d, N, qP, dP, dQ, p, q;
  uint32_t size;      // modulus length in bytes
  int32_t optimized;  // 1: private operations use the CRT values
  psPool_t *pool;
};

int32_t psRsaInitKey(psPool_t *pool, psRsaKey_t *key);
// Wipes and frees every number of the key.
void psRsaClearKey(psRsaKey_t *key);

// Recovers the prime factors p > q of N from N, e and d, and from them dP,
// dQ and qP (q^-1 mod p); the key's private operations then take the
// Chinese-remainder path (optimized = 1). PS_SUCCESS, PS_ARG_FAIL when the
// key has no N, e or d, or PS_FAILURE when N, e and d do not belong together.
int32_t psRsaRecoverCrt(psRsaKey_t *key);

// Raw RSA: in^e (PS_PUBKEY) or in^d (PS_PRIVKEY) mod N. The input (at most
// key->size bytes) must be below N; the output is key->size bytes and
// *outlen (capacity on entry) receives that length. Private operations run
// in constant time.
int32_t psRsaCrypt(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                   unsigned char *out, uint32_t *outlen, int32_t type, void *data);

// PKCS #1 v1.5 encryption (block type 2, random non-zero padding from `rng`,
// or from the process source when null); `outlen` must hold key->size.
int32_t psRsaEncryptPub(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                        unsigned char *out, uint32_t outlen, psRandomFn rng);
// PKCS #1 v1.5 decryption of a key->size-byte block (type 2): the message
// length, or a negative code.
int32_t psRsaDecryptPriv(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                         unsigned char *out, uint32_t outlen, void *data);
// Recovers the data of a type-1 block (a PKCS #1 v1.5 signature): its
// length, or a negative code.
int32_t psRsaDecryptPub(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                        unsigned char *out, uint32_t outlen, void *data);
// Type-1 padding of `in` and the private operation.
int32_t privRsaEncryptSignedElement(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                                    unsigned char *out, uint32_t outlen, void *data);
// PKCS #1 v1.5 signature of a digest for the signature algorithms
// OID_SHA1_RSA_SIG, OID_SHA256_RSA_SIG and OID_SHA384_RSA_SIG
// (PS_UNSUPPORTED_FAIL for any other); writes key->size bytes.
int32_t psRsaPkcs1SignHash(psPool_t *pool, const psRsaKey_t *key, int32_t sigAlg, const unsigned char *hash,
                           uint32_t hashLen, unsigned char *out, uint32_t outlen);
// The DER DigestInfo prefix for a digest of `hashLen` bytes (16, 20, 28,
// 32, 48, 64), or null.
const unsigned char *psDigestInfoPrefix(uint32_t hashLen, uint32_t *prefixLen);
// 0 when `digestInfo` is the DigestInfo of `hash` (a digest of 16 to 64
// bytes), PS_FAILURE otherwise.
int32_t x509ConfirmSignature(const unsigned char *hash, uint32_t hashLen, const unsigned char *digestInfo,
                             uint32_t digestInfoLen);
