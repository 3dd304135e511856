// Parsing of X.509 certificates and PKCS #8 private keys, certificate
// authentication and chain validation.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_rsa.h"

constexpr int32_t PS_RSA = 1;
constexpr int32_t PS_ECC = 2;

// A public (or private) key of either kind.
struct psPubKey_t {
  int32_t type;  // PS_RSA or PS_ECC
  union {
    psRsaKey_t rsa;
    psEccKey_t ecc;
  } key;
  uint32_t keysize;  // bytes of the modulus or of a coordinate
  psPool_t *pool;
};

// Parses an unencrypted PKCS #8 PrivateKeyInfo (RSA or EC on a supported
// curve) into a new key; `pass` must be null. 0, or a negative code.
int32_t pkcs8ParsePrivBin(psPool_t *pool, const unsigned char *buf, uint32_t size, const char *pass,
                          psPubKey_t **key);
// Wipes and frees a key made by this module.
void psFreePubKey(psPubKey_t *key);

// Authentication-failure flags left by parsing.
constexpr uint32_t PS_CERT_AUTH_FAIL_DATE_FLAG = 0x1;       // outside its validity period now
constexpr uint32_t PS_CERT_AUTH_FAIL_EXTENSION_FLAG = 0x2;  // unknown critical or invalid extension

constexpr int32_t PS_CERT_AUTH_PASS = 1;
constexpr int32_t PS_CERT_AUTH_FAIL = -1;
constexpr int32_t PS_CERT_AUTH_FAIL_BC = -2;    // issuer is not a CA, or the path is too long
constexpr int32_t PS_CERT_AUTH_FAIL_DN = -3;    // issuer name does not match
constexpr int32_t PS_CERT_AUTH_FAIL_SIG = -4;   // signature does not verify
constexpr int32_t PS_CERT_AUTH_FAIL_KEY_USAGE = -5;

struct psX509Cert_t {
  psPubKey_t publicKey;
  uint32_t authFailFlags;
  int32_t authStatus;  // PS_CERT_AUTH_PASS once authenticated
  int32_t sigAlgorithm;  // OID_*_RSA_SIG, or 0 for others
  int32_t isCA;
  int32_t pathLen;  // -1 when unlimited
  psX509Cert_t *next;  // further certificates of the same buffer
  void *impl;
};

// Parses one DER certificate, or several back to back (chained through
// `next`). Returns the bytes parsed, or a negative code.
int32_t psX509ParseCert(psPool_t *pool, const unsigned char *buf, uint32_t size, psX509Cert_t **cert,
                        int32_t flags);
// Frees a certificate and those chained behind it.
void psX509FreeCert(psX509Cert_t *cert);
// Checks that `issuer` issued `subject`: names, CA flag, key usage and the
// signature. 0 (and subject->authStatus = PS_CERT_AUTH_PASS) or one of the
// PS_CERT_AUTH_FAIL codes. `foundIssuer` receives the issuer on success.
int32_t psX509AuthenticateCert(psPool_t *pool, psX509Cert_t *subject, psX509Cert_t *issuer,
                               psX509Cert_t **foundIssuer, void *hwCtx, void *poolUserPtr);
// Validates `chain` (leaf first, each issued by the next) up to `root`:
// every link authenticated, path lengths respected. 0 or a negative code.
int32_t psX509ValidateChain(psPool_t *pool, psX509Cert_t *chain, psX509Cert_t *root);
