// Backward DER writer and the SubjectPublicKeyInfo writers for RSA and EC
// public keys. Every routine writes in front of the cursor *p, never below
// `start`, and returns the number of bytes it wrote or a negative code
// (-9 no room, -1 unsupported or too long, -6 bad number).
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_rsa.h"

constexpr int32_t DER_ERR_FAILURE = -1;
constexpr int32_t DER_ERR_ARG = -6;
constexpr int32_t DER_ERR_LIMIT = -9;

// String tags of name attributes.
constexpr uint16_t DER_TAG_UTF8_STRING = 0x0c;
constexpr uint16_t DER_TAG_PRINTABLE_STRING = 0x13;
constexpr uint16_t DER_TAG_IA5_STRING = 0x16;
constexpr uint16_t DER_TAG_UTC_TIME = 0x17;
constexpr uint16_t DER_TAG_GENERALIZED_TIME = 0x18;

// One attribute of a name: a zero-terminated string and its tag; a null
// string leaves the attribute out.
struct x509_name_attr {
  const char *value;
  uint16_t tag;
};

struct x509_name {
  x509_name_attr country;
  x509_name_attr state;
  x509_name_attr locality;
  x509_name_attr organisation;
  x509_name_attr org_unit;
  x509_name_attr common_name;
};

int32_t der_write_raw(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t len);
// Lengths up to 65535 (short form, 0x81 or 0x82 forms).
int32_t der_write_len(unsigned char **p, const unsigned char *start, uint32_t len);
int32_t der_write_tag(unsigned char **p, const unsigned char *start, unsigned char tag);
// INTEGER of a non-negative number (zero is 02 01 00).
int32_t der_write_bigint(psPool_t *pool, unsigned char **p, const unsigned char *start, const pstm_int *x);
// Length and SEQUENCE tag in front of `len` content bytes already written.
int32_t der_write_sequence(unsigned char **p, const unsigned char *start, uint32_t len);
int32_t der_write_null(unsigned char **p, const unsigned char *start);
int32_t der_write_oid(unsigned char **p, const unsigned char *start, const unsigned char *oid, uint32_t oid_len);
// AlgorithmIdentifier: NULL parameters when `par_len` is 0, else `par_len`
// parameter bytes already written.
int32_t der_write_algorithm_identifier(unsigned char **p, const unsigned char *start, const unsigned char *oid,
                                       uint32_t oid_len, uint32_t par_len);
// BOOLEAN (0xff for true).
int32_t der_write_bool(unsigned char **p, const unsigned char *start, int32_t value);
// One-byte INTEGER (0-255).
int32_t der_write_small_int(unsigned char **p, const unsigned char *start, int32_t value);
int32_t der_write_bitstring(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t bits);
int32_t der_write_octet_string(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t len);
int32_t der_write_name(unsigned char **p, const unsigned char *start, const x509_name *name);
// AlgorithmIdentifier with NULL parameters for an algorithm id of ps_rsa.h;
// -1 for an id not known.
int32_t der_write_alg_id(unsigned char **p, const unsigned char *start, int32_t alg);
// The OID contents of an algorithm id, or null.
const unsigned char *der_alg_oid(int32_t alg, uint32_t *len);

// SubjectPublicKeyInfo of an RSA public key (algorithm OID_RSA_KEY_ALG).
int32_t x509_write_publickey(psPool_t *pool, unsigned char **p, const unsigned char *start, const psRsaKey_t *key,
                             int32_t alg);
// SubjectPublicKeyInfo of an EC public key on key->curve, from X and Y as
// given (the caller pads them to the field size).
int32_t x509_export_ecc_key(psPool_t *pool, unsigned char **p, const unsigned char *start, const psEccKey_t *key,
                            void *unused, const unsigned char *x, uint32_t x_len, const unsigned char *y,
                            uint32_t y_len);
