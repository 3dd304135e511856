// X.509 v3 certificate writer: TBSCertificate with six optional extensions,
// signed with RSA PKCS #1 v1.5.
#pragma once

#include <cstdint>

#include "matrix_s/der_writer.h"

// Extension-critical flags; 0x8000 asks for the two-byte key usage
// (decipher only).
constexpr uint32_t X509_CRIT_BASIC_CONSTRAINTS = 0x2;
constexpr uint32_t X509_CRIT_KEY_USAGE = 0x4;
constexpr uint32_t X509_CRIT_SUBJECT_KEY_ID = 0x8;
constexpr uint32_t X509_CRIT_AUTHORITY_KEY_ID = 0x10;
constexpr uint32_t X509_CRIT_SUBJECT_ALT_NAME = 0x20;
constexpr uint32_t X509_CRIT_EXT_KEY_USAGE = 0x200;
constexpr uint32_t X509_KEY_USAGE_DECIPHER_ONLY = 0x8000;

// One subject alternative name: a GeneralName tag number and its bytes; tag
// 0 is an other-name whose OID is given too (the bytes are its DER value).
struct x509_san_entry {
  uint8_t tag;
  const unsigned char *bytes;
  uint32_t len;
  const unsigned char *oid;
  uint32_t oid_len;
};

struct x509_cert_desc {
  int32_t version;  // 2 for a version 3 certificate
  const unsigned char *serial;
  uint32_t serial_len;
  const x509_name *issuer;
  const x509_name *subject;
  int32_t sig_alg;  // OID_*_RSA_SIG
  int32_t key_alg;  // OID_RSA_KEY_ALG
  const char *not_before;
  uint16_t not_before_tag;
  const char *not_after;
  uint16_t not_after_tag;
  const psRsaKey_t *subject_key;
  int32_t basic_ca;  // -1 no basic constraints, else the CA flag
  int32_t path_len;  // -1 absent; above 127 refused
  const x509_san_entry *san;
  uint32_t san_count;
  const unsigned char *ski;
  uint32_t ski_len;
  const unsigned char *aki_key_id;
  uint32_t aki_key_id_len;
  const x509_name *aki_issuer;
  const unsigned char *aki_serial;
  uint32_t aki_serial_len;
  uint8_t key_usage;         // first key-usage byte (0x80 digitalSignature ... 0x01 encipherOnly)
  uint32_t ext_key_usage;    // bit n set: id-kp-n (1.3.6.1.5.5.7.3.n), n = 1..9; 0 absent
  uint32_t critical;         // X509_CRIT_* flags
};

// Builds and signs the certificate with `signer` (the issuer's private key).
// Returns its length (copied to `out` only when `cap` is at least that), or
// a negative error: -1 for a bad description, -10 for a signature algorithm
// the signer does not serve, -9 when it outgrows the work area.
int32_t x509_write_certificate(psPool_t *pool, const x509_cert_desc *desc, const psRsaKey_t *signer,
                               unsigned char *out, uint32_t cap);
