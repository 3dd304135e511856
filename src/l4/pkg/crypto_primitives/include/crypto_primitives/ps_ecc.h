// Elliptic-curve keys on the NIST prime curves and ECDSA.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_bignum.h"
#include "crypto_primitives/ps_status.h"

// Curve ids are the TLS named-curve numbers.
constexpr uint16_t IANA_SECP192R1 = 19;
constexpr uint16_t IANA_SECP224R1 = 21;
constexpr uint16_t IANA_SECP256R1 = 23;
constexpr uint16_t IANA_SECP384R1 = 24;
constexpr uint16_t IANA_SECP521R1 = 25;

struct psEccCurve_t {
  uint16_t curveId;
  uint8_t size;  // bytes of a coordinate
  const char *name;
  const unsigned char *oid;  // DER contents of the curve's object identifier
  uint8_t oidLen;
};

// 0 and the curve, or PS_FAILURE for an unknown id or size.
int32_t getEccParamById(uint16_t curveId, const psEccCurve_t **curve);
int32_t getEccParamBySize(uint32_t size, const psEccCurve_t **curve);

struct psEccPoint_t {
  pstm_int x, y, z;
};

constexpr int32_t PS_ECC_PUBKEY = 1;
constexpr int32_t PS_ECC_PRIVKEY = 2;

struct psEccKey_t {
  psEccPoint_t pubkey;
  pstm_int k;  // private scalar
  const psEccCurve_t *curve;
  int32_t type;  // PS_ECC_PUBKEY or PS_ECC_PRIVKEY
  psPool_t *pool;
};

int32_t psEccInitKey(psPool_t *pool, psEccKey_t *key, const psEccCurve_t *curve);
void psEccClearKey(psEccKey_t *key);
// Allocates a key and generates a pair on `curve` with randomness from
// `rng` (or the process source when null). Free with psEccFreeKey.
int32_t psEccMakeKeyEx(psPool_t *pool, psEccKey_t **key, const psEccCurve_t *curve, psRandomFn rng);
void psEccFreeKey(psEccKey_t **key);

// ECDSA signature (DER ECDSA-Sig-Value, deterministic nonce) of a hash with
// the private key; with `includeSize` the DER is preceded by its length as
// two big-endian bytes. 0, or a negative code.
int32_t psEccSignHashForkeymaster(psPool_t *pool, const unsigned char *hash, uint32_t hashLen, unsigned char *sig,
                                  uint32_t sigCap, const psEccKey_t *key, uint32_t *sigLen, int32_t includeSize);
// How many curve groups signing has built in this process: each curve's once,
// at its first signature, shared by every later one (and every thread).
uint32_t psEccSignGroupLoads();
// Checks a DER signature over a hash with the public key: 0 with *status 1
// (valid) or -1 (not valid); a negative code when the key is unusable.
int32_t psEcDsaValidateSignature(psPool_t *pool, const psEccKey_t *key, const unsigned char *sig, uint32_t sigLen,
                                 const unsigned char *hash, uint32_t hashLen, int32_t *status);
