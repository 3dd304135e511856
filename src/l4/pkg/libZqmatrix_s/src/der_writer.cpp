// Backward DER writer and SubjectPublicKeyInfo writers.
#include "matrix_s/der_writer.h"

#include <cstring>
#include <vector>

#include "der_check.h"

namespace {

// Builds DER from the end of a buffer towards its start, so each length is known when its header
// is written. A writer puts its bytes just below *p, moves *p down and returns the count, which
// DER_CHK adds to the local len for the enclosing element. Callers therefore write the last
// element first, and within an element the value, then the length, then the tag. The bounds check
// sits in der_write_raw, through which the other writers pass. After an error *p may already have
// moved, so the partial output has to be discarded.
const unsigned char kOidRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const unsigned char kOidMd5Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04};
const unsigned char kOidSha1Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};
const unsigned char kOidSha256Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
const unsigned char kOidSha384Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c};
const unsigned char kOidSha512Rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d};
const unsigned char kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

// Name attribute type OIDs 2.5.4.n.
const unsigned char kOidAttr[] = {0x55, 0x04, 0x00};

int32_t write_attr(unsigned char **p, const unsigned char *start, const x509_name_attr &a, unsigned char type) {
  // An absent attribute adds nothing and is not an error.
  if (a.value == nullptr) return 0;
  uint32_t len = 0;
  const uint32_t n = static_cast<uint32_t>(std::strlen(a.value));
  DER_CHK(der_write_raw(p, start, reinterpret_cast<const unsigned char *>(a.value), n));
  DER_CHK(der_write_len(p, start, n));
  DER_CHK(der_write_tag(p, start, static_cast<unsigned char>(a.tag)));
  unsigned char oid[sizeof kOidAttr];
  std::memcpy(oid, kOidAttr, sizeof oid);
  // The last OID byte selects the attribute: type 3 gives 55 04 03.
  oid[2] = type;
  DER_CHK(der_write_oid(p, start, oid, sizeof oid));
  DER_CHK(der_write_sequence(p, start, len));
  // By now len includes the sequence header. A two-letter value takes 4 bytes, its OID 5 and the
  // header 2, so the set holds 11 bytes and the whole attribute takes 13.
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x31));
  return static_cast<int32_t>(len);
}

}  // namespace

int32_t der_write_raw(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t len) {
  if (p == nullptr || *p == nullptr || start == nullptr || (buf == nullptr && len != 0)) return DER_ERR_ARG;
  // The pointer order is tested first, because a negative distance would turn into a huge unsigned
  // one. A refused write leaves *p alone.
  if (*p < start || static_cast<uint32_t>(*p - start) < len) return DER_ERR_LIMIT;
  *p -= len;
  // memmove allows the source to overlap the target, as when data already lies in the same buffer.
  if (len) std::memmove(*p, buf, len);
  return static_cast<int32_t>(len);
}

int32_t der_write_len(unsigned char **p, const unsigned char *start, uint32_t len) {
  unsigned char b[3];
  uint32_t n;
  // DER demands the shortest form: 127 becomes 7F, 200 becomes 81 C8 and 300 becomes 82 01 2C.
  if (len < 0x80) {
    b[0] = static_cast<unsigned char>(len);
    n = 1;
  } else if (len <= 0xff) {
    b[0] = 0x81;
    b[1] = static_cast<unsigned char>(len);
    n = 2;
  } else if (len <= 0xffff) {
    b[0] = 0x82;
    b[1] = static_cast<unsigned char>(len >> 8);
    b[2] = static_cast<unsigned char>(len);
    n = 3;
  } else {
    return DER_ERR_FAILURE;  // beyond what this writer encodes
  }
  return der_write_raw(p, start, b, n);
}

int32_t der_write_tag(unsigned char **p, const unsigned char *start, unsigned char tag) {
  return der_write_raw(p, start, &tag, 1);
}

int32_t der_write_bigint(psPool_t *pool, unsigned char **p, const unsigned char *start, const pstm_int *x) {
  if (x == nullptr) return DER_ERR_ARG;
  // The magnitude alone is written below, so a negative number would lose its sign.
  if (x->sign == PSTM_NEG) return DER_ERR_ARG;
  uint32_t len = 0;
  const int32_t n = pstm_unsigned_bin_size(x);
  // Zero has no magnitude bytes but still needs one content byte; the spare zero gives 02 01 00.
  std::vector<unsigned char> b(n > 0 ? n : 1, 0);
  if (n > 0 && pstm_to_unsigned_bin(pool, x, b.data()) != PS_SUCCESS) return DER_ERR_ARG;
  DER_CHK(der_write_raw(p, start, b.data(), b.size()));
  // DER integers are signed, so a set top bit needs a zero byte in front. The value 0x80 becomes
  // 02 02 00 80, and len already counts the extra byte when the length is written.
  if (b[0] & 0x80) DER_CHK(der_write_tag(p, start, 0x00));
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x02));
  return static_cast<int32_t>(len);
}

// Writes only the header and returns its size, not that of the content. For 9 content bytes it
// writes 30 09 and returns 2, so callers add both parts.
int32_t der_write_sequence(unsigned char **p, const unsigned char *start, uint32_t content_len) {
  uint32_t len = 0;
  DER_CHK(der_write_len(p, start, content_len));
  DER_CHK(der_write_tag(p, start, 0x30));
  return static_cast<int32_t>(len);
}

int32_t der_write_null(unsigned char **p, const unsigned char *start) {
  const unsigned char n[2] = {0x05, 0x00};
  return der_write_raw(p, start, n, 2);
}

// Takes the encoded content bytes of the OID, without tag and length.
int32_t der_write_oid(unsigned char **p, const unsigned char *start, const unsigned char *oid, uint32_t oid_len) {
  if (oid == nullptr || oid_len == 0) return DER_ERR_FAILURE;
  uint32_t len = 0;
  DER_CHK(der_write_raw(p, start, oid, oid_len));
  DER_CHK(der_write_len(p, start, oid_len));
  DER_CHK(der_write_tag(p, start, 0x06));
  return static_cast<int32_t>(len);
}

// par_len counts parameter bytes that the caller has already written at *p; zero asks for a NULL
// instead. With a 9-byte OID and no parameters the result is 2 + 11 + 2 = 15 bytes.
int32_t der_write_algorithm_identifier(unsigned char **p, const unsigned char *start, const unsigned char *oid,
                                       uint32_t oid_len, uint32_t par_len) {
  uint32_t len = 0;
  if (par_len == 0) {
    DER_CHK(der_write_null(p, start));
  } else {
    len += par_len;
  }
  DER_CHK(der_write_oid(p, start, oid, oid_len));
  DER_CHK(der_write_sequence(p, start, len));
  // The caller has counted its own parameters already, so they are taken off again, although the
  // sequence length includes them.
  return static_cast<int32_t>(len - (par_len == 0 ? 0 : par_len));
}

int32_t der_write_bool(unsigned char **p, const unsigned char *start, int32_t value) {
  // DER allows only 0xff for true, so any nonzero value is mapped to it.
  const unsigned char b[3] = {0x01, 0x01, static_cast<unsigned char>(value ? 0xff : 0x00)};
  return der_write_raw(p, start, b, 3);
}

int32_t der_write_small_int(unsigned char **p, const unsigned char *start, int32_t value) {
  if (value < 0 || value > 255) return DER_ERR_ARG;
  uint32_t len = 0;
  const unsigned char v = static_cast<unsigned char>(value);
  DER_CHK(der_write_raw(p, start, &v, 1));
  // Same sign rule as for big numbers: 200 becomes 02 02 00 C8.
  if (v & 0x80) DER_CHK(der_write_tag(p, start, 0x00));
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x02));
  return static_cast<int32_t>(len);
}

int32_t der_write_bitstring(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t bits) {
  uint32_t len = 0;
  const uint32_t bytes = (bits + 7) / 8;
  // Ten bits take 2 bytes and leave 6 unused. This count is itself a content byte, so the length
  // written is 3; an empty string becomes 03 01 00.
  const unsigned char unused = static_cast<unsigned char>(bytes * 8 - bits);
  DER_CHK(der_write_raw(p, start, buf, bytes));
  DER_CHK(der_write_raw(p, start, &unused, 1));
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x03));
  return static_cast<int32_t>(len);
}

int32_t der_write_octet_string(unsigned char **p, const unsigned char *start, const unsigned char *buf, uint32_t n) {
  uint32_t len = 0;
  DER_CHK(der_write_raw(p, start, buf, n));
  DER_CHK(der_write_len(p, start, n));
  DER_CHK(der_write_tag(p, start, 0x04));
  return static_cast<int32_t>(len);
}

int32_t der_write_name(unsigned char **p, const unsigned char *start, const x509_name *name) {
  if (name == nullptr) return DER_ERR_ARG;
  uint32_t len = 0;
  // Written backwards, so the output lists the country first.
  DER_CHK(write_attr(p, start, name->common_name, 3));
  DER_CHK(write_attr(p, start, name->org_unit, 11));
  DER_CHK(write_attr(p, start, name->organisation, 10));
  DER_CHK(write_attr(p, start, name->locality, 7));
  DER_CHK(write_attr(p, start, name->state, 8));
  DER_CHK(write_attr(p, start, name->country, 6));
  // With no attribute present this yields the empty sequence 30 00.
  DER_CHK(der_write_sequence(p, start, len));
  return static_cast<int32_t>(len);
}

// An unknown algorithm gives a null pointer and length 0, which der_write_alg_id turns into an
// error.
const unsigned char *der_alg_oid(int32_t alg, uint32_t *len) {
  const unsigned char *oid = nullptr;
  uint32_t n = 0;
  switch (alg) {
    case OID_RSA_KEY_ALG: oid = kOidRsaEncryption; n = sizeof kOidRsaEncryption; break;
    case OID_MD5_RSA_SIG: oid = kOidMd5Rsa; n = sizeof kOidMd5Rsa; break;
    case OID_SHA1_RSA_SIG: oid = kOidSha1Rsa; n = sizeof kOidSha1Rsa; break;
    case OID_SHA256_RSA_SIG: oid = kOidSha256Rsa; n = sizeof kOidSha256Rsa; break;
    case OID_SHA384_RSA_SIG: oid = kOidSha384Rsa; n = sizeof kOidSha384Rsa; break;
    case OID_SHA512_RSA_SIG: oid = kOidSha512Rsa; n = sizeof kOidSha512Rsa; break;
    default: break;
  }
  if (len != nullptr) *len = n;
  return oid;
}

int32_t der_write_alg_id(unsigned char **p, const unsigned char *start, int32_t alg) {
  uint32_t n = 0;
  const unsigned char *oid = der_alg_oid(alg, &n);
  if (oid == nullptr) return DER_ERR_FAILURE;
  return der_write_algorithm_identifier(p, start, oid, n, 0);
}

int32_t x509_write_publickey(psPool_t *pool, unsigned char **p, const unsigned char *start, const psRsaKey_t *key,
                             int32_t alg) {
  if (key == nullptr) return DER_ERR_ARG;
  // Only RSA keys live in this record; a key-less structure would not be a
  // valid SubjectPublicKeyInfo.
  if (alg != OID_RSA_KEY_ALG) return DER_ERR_FAILURE;
  uint32_t len = 0;
  // The exponent is written first so that the modulus comes first in the output.
  DER_CHK(der_write_bigint(pool, p, start, &key->e));
  DER_CHK(der_write_bigint(pool, p, start, &key->N));
  DER_CHK(der_write_sequence(p, start, len));
  const unsigned char no_unused = 0;
  // The key sequence is wrapped in a bit string, whose content starts with the count of unused
  // bits; len includes this byte.
  DER_CHK(der_write_raw(p, start, &no_unused, 1));
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x03));
  DER_CHK(der_write_alg_id(p, start, alg));
  DER_CHK(der_write_sequence(p, start, len));
  return static_cast<int32_t>(len);
}

int32_t x509_export_ecc_key(psPool_t *, unsigned char **p, const unsigned char *start, const psEccKey_t *key, void *,
                            const unsigned char *x, uint32_t x_len, const unsigned char *y, uint32_t y_len) {
  if (key == nullptr || x == nullptr || y == nullptr) return DER_ERR_ARG;
  const psEccCurve_t *curve = nullptr;
  // The OID is taken from the curve record found by id, not from the one in the key.
  if (key->curve == nullptr || getEccParamById(key->curve->curveId, &curve) != PS_SUCCESS) return DER_ERR_FAILURE;
  uint32_t len = 0;
  // The coordinates are copied as given, y first so that x precedes it. Nothing pads them, so both
  // must come at the full field width.
  DER_CHK(der_write_raw(p, start, y, y_len));
  DER_CHK(der_write_raw(p, start, x, x_len));
  const unsigned char lead[2] = {0x00, 0x04};  // no unused bits, uncompressed point
  DER_CHK(der_write_raw(p, start, lead, 2));
  DER_CHK(der_write_len(p, start, len));
  DER_CHK(der_write_tag(p, start, 0x03));
  // Counted apart from len, which already holds the bit string; the inner sequence must cover the
  // two OIDs only.
  uint32_t alg_len = 0;
  // The curve OID is the parameter of the algorithm and follows it in the output, so it is written
  // first.
  int32_t r = der_write_oid(p, start, curve->oid, curve->oidLen);
  if (r < 0) return r;
  alg_len += r;
  r = der_write_oid(p, start, kOidEcPublicKey, sizeof kOidEcPublicKey);
  if (r < 0) return r;
  alg_len += r;
  r = der_write_sequence(p, start, alg_len);
  if (r < 0) return r;
  // Adds both OIDs and their header. With 32-byte coordinates and an 8-byte curve OID, the bit
  // string takes 68 bytes and this part 10 + 9 + 2 = 21, so the outer header closes over 89 bytes.
  len += alg_len + r;
  DER_CHK(der_write_sequence(p, start, len));
  return static_cast<int32_t>(len);
}
