// X.509 certificate writer over the backward DER writer.
#include "matrix_s/x509_writer.h"

#include <cstring>
#include <vector>

#include "der_check.h"

#include "crypto_primitives/ps_digest.h"

namespace {

// Builds a signed X.509 certificate by writing DER from the end of a buffer towards its start. The
// write helpers move the cursor down and return the bytes they added or a negative error; DER_CHK
// adds that count to the local len or returns early. Fields therefore go in last to first, and a
// header follows its contents once their length is known. The entry point encodes the TBS part,
// hashes and signs it, then assembles everything in a second buffer.
constexpr uint32_t kWorkArea = 3072;

// Wraps `content_len` bytes already written in an explicit context tag.
int32_t write_ctx(unsigned char **p, const unsigned char *start, unsigned char tag, uint32_t content_len) {
  // Counts the header alone: 3 content bytes give a return of 2, and the caller adds content_len
  // itself.
  uint32_t len = 0;
  DER_CHK(der_write_len(p, start, content_len));
  DER_CHK(der_write_tag(p, start, tag));
  return static_cast<int32_t>(len);
}

// Extension { OID, critical, OCTET STRING { value } } around `value_len`
// bytes already written.
int32_t write_extension(unsigned char **p, const unsigned char *start, unsigned char oid_last, bool critical,
                        uint32_t value_len) {
  // Starts at value_len because the SEQUENCE must cover the value too; it is subtracted on return
  // since the caller has already counted it. A non-critical 22-byte value gains 2 bytes of OCTET
  // STRING header, 5 of OID and 2 of SEQUENCE header, so 9 is returned.
  uint32_t len = value_len;
  DER_CHK(der_write_len(p, start, value_len));
  DER_CHK(der_write_tag(p, start, 0x04));
  if (critical) DER_CHK(der_write_bool(p, start, 1));
  const unsigned char oid[3] = {0x55, 0x1d, oid_last};  // 2.5.29.n
  DER_CHK(der_write_oid(p, start, oid, 3));
  DER_CHK(der_write_sequence(p, start, len));
  return static_cast<int32_t>(len - value_len);
}

// A negative path_len leaves the constraint out, while 0 is written. cA goes in second so that it
// comes first in the output, and is omitted when basic_ca is 0 because DER leaves out default
// values.
int32_t write_basic_constraints(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  if (d->path_len >= 0) DER_CHK(der_write_small_int(p, start, d->path_len));
  if (d->basic_ca) DER_CHK(der_write_bool(p, start, 1));
  DER_CHK(der_write_sequence(p, start, len));
  DER_CHK(write_extension(p, start, 19, d->critical & X509_CRIT_BASIC_CONSTRAINTS, len));
  return static_cast<int32_t>(len);
}

// elen sizes one name for its tag header, len sums them for the SEQUENCE. A null bytes pointer is
// accepted just for an empty name.
int32_t write_san(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  // Written in list order, so the output carries them in reverse.
  for (uint32_t i = 0; i < d->san_count; ++i) {
    const x509_san_entry &e = d->san[i];
    if (e.tag > 8 || (e.bytes == nullptr && e.len != 0)) return DER_ERR_FAILURE;
    uint32_t elen = 0;
    int32_t r;
    if ((r = der_write_raw(p, start, e.bytes, e.len)) < 0) return r;
    elen += r;
    // otherName nests twice: an inner [0] around the value, then the OID in front, then an outer
    // [0] around both. The value must already be a complete DER element.
    if (e.tag == 0) {
      if ((r = write_ctx(p, start, 0xa0, elen)) < 0) return r;
      elen += r;
      if ((r = der_write_oid(p, start, e.oid, e.oid_len)) < 0) return r;
      elen += r;
      if ((r = write_ctx(p, start, 0xa0, elen)) < 0) return r;
      elen += r;
    } else {
      // Directory names (4) are constructed; the others are strings.
      const unsigned char tag = static_cast<unsigned char>((e.tag == 4 ? 0xa0 : 0x80) | e.tag);
      if ((r = write_ctx(p, start, tag, elen)) < 0) return r;
      elen += r;
    }
    len += elen;
  }
  DER_CHK(der_write_sequence(p, start, len));
  DER_CHK(write_extension(p, start, 17, d->critical & X509_CRIT_SUBJECT_ALT_NAME, len));
  return static_cast<int32_t>(len);
}

int32_t write_ski(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  DER_CHK(der_write_octet_string(p, start, d->ski, d->ski_len));
  DER_CHK(write_extension(p, start, 14, d->critical & X509_CRIT_SUBJECT_KEY_ID, len));
  return static_cast<int32_t>(len);
}

// Serial [2], issuer [1] and key id [0] are written in that order so that the output has ascending
// tags. In each block s + r is the full size of the part, r being its last header.
int32_t write_aki(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  if (d->aki_serial != nullptr) {
    uint32_t s = 0;
    int32_t r = der_write_raw(p, start, d->aki_serial, d->aki_serial_len);
    if (r < 0) return r;
    s += r;
    if ((r = write_ctx(p, start, 0x82, s)) < 0) return r;
    len += s + r;
  }
  if (d->aki_issuer != nullptr) {
    // [1] GeneralNames { directoryName [4] Name }
    uint32_t s = 0;
    int32_t r = der_write_name(p, start, d->aki_issuer);
    if (r < 0) return r;
    s += r;
    if ((r = write_ctx(p, start, 0xa4, s)) < 0) return r;
    s += r;
    if ((r = write_ctx(p, start, 0xa1, s)) < 0) return r;
    len += s + r;
  }
  if (d->aki_key_id != nullptr) {
    uint32_t s = 0;
    int32_t r = der_write_raw(p, start, d->aki_key_id, d->aki_key_id_len);
    if (r < 0) return r;
    s += r;
    if ((r = write_ctx(p, start, 0x80, s)) < 0) return r;
    len += s + r;
  }
  DER_CHK(der_write_sequence(p, start, len));
  DER_CHK(write_extension(p, start, 35, d->critical & X509_CRIT_AUTHORITY_KEY_ID, len));
  return static_cast<int32_t>(len);
}

// Bits count from the top of key_usage: 0xa0 has its last set bit at i = 2, so nbits is 3 and five
// zeros are dropped. The ninth bit, decipherOnly, does not fit in that byte; its flag travels in
// d->critical and forces nbits to 9.
int32_t write_key_usage(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  unsigned char bits[2] = {d->key_usage, 0};
  uint32_t nbits = 0;
  if (d->critical & X509_KEY_USAGE_DECIPHER_ONLY) {
    bits[1] = 0x80;
    nbits = 9;
  } else {
    // DER drops trailing zero bits of a named bit list.
    for (uint32_t i = 0; i < 8; ++i) {
      if (d->key_usage & (0x80 >> i)) nbits = i + 1;
    }
  }
  uint32_t len = 0;
  DER_CHK(der_write_bitstring(p, start, bits, nbits));
  DER_CHK(write_extension(p, start, 15, d->critical & X509_CRIT_KEY_USAGE, len));
  return static_cast<int32_t>(len);
}

int32_t write_eku(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  // Bit n selects purpose 1.3.6.1.5.5.7.3.n. Counting down makes the output ascend: 0x06 writes 2
  // first, then 1 in front of it.
  for (int n = 9; n >= 1; --n) {
    if (!(d->ext_key_usage & (1u << n))) continue;
    const unsigned char oid[8] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, static_cast<unsigned char>(n)};
    DER_CHK(der_write_oid(p, start, oid, sizeof oid));
  }
  DER_CHK(der_write_sequence(p, start, len));
  DER_CHK(write_extension(p, start, 37, d->critical & X509_CRIT_EXT_KEY_USAGE, len));
  return static_cast<int32_t>(len);
}

int32_t write_extensions(unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  if (d->basic_ca >= 0) DER_CHK(write_basic_constraints(p, start, d));
  if (d->san_count > 0) DER_CHK(write_san(p, start, d));
  if (d->ski != nullptr) DER_CHK(write_ski(p, start, d));
  if (d->aki_key_id != nullptr || d->aki_issuer != nullptr || d->aki_serial != nullptr) DER_CHK(write_aki(p, start, d));
  if (d->key_usage != 0 || (d->critical & X509_KEY_USAGE_DECIPHER_ONLY)) DER_CHK(write_key_usage(p, start, d));
  if (d->ext_key_usage & 0x3fe) DER_CHK(write_eku(p, start, d));
  // Extensions may not be an empty SEQUENCE, so the [3] element is left out when nothing was
  // requested.
  if (len == 0) return 0;
  DER_CHK(der_write_sequence(p, start, len));
  DER_CHK(write_ctx(p, start, 0xa3, len));
  return static_cast<int32_t>(len);
}

// Text and tag go out as given, so the caller must pair them: 0x17 for UTCTime, 0x18 for
// GeneralizedTime.
int32_t write_time(unsigned char **p, const unsigned char *start, const char *t, uint16_t tag) {
  if (t == nullptr) return DER_ERR_FAILURE;
  uint32_t len = 0;
  const uint32_t n = static_cast<uint32_t>(std::strlen(t));
  DER_CHK(der_write_raw(p, start, reinterpret_cast<const unsigned char *>(t), n));
  DER_CHK(der_write_len(p, start, n));
  DER_CHK(der_write_tag(p, start, static_cast<unsigned char>(tag)));
  return static_cast<int32_t>(len);
}

int32_t write_tbs(psPool_t *pool, unsigned char **p, const unsigned char *start, const x509_cert_desc *d) {
  uint32_t len = 0;
  DER_CHK(write_extensions(p, start, d));
  DER_CHK(x509_write_publickey(pool, p, start, d->subject_key, d->key_alg));
  DER_CHK(der_write_name(p, start, d->subject));
  uint32_t v = 0;
  int32_t r;
  if ((r = write_time(p, start, d->not_after, d->not_after_tag)) < 0) return r;
  v += r;
  if ((r = write_time(p, start, d->not_before, d->not_before_tag)) < 0) return r;
  v += r;
  if ((r = der_write_sequence(p, start, v)) < 0) return r;
  len += v + r;
  DER_CHK(der_write_name(p, start, d->issuer));
  DER_CHK(der_write_alg_id(p, start, d->sig_alg));
  // The serial is written as raw INTEGER contents with no leading zero added, so one whose top bit
  // is set must arrive with 0x00 in front to stay positive.
  uint32_t s = 0;
  if ((r = der_write_raw(p, start, d->serial, d->serial_len)) < 0) return r;
  s += r;
  if ((r = der_write_len(p, start, s)) < 0) return r;
  s += r;
  if ((r = der_write_tag(p, start, 0x02)) < 0) return r;
  len += s + r;
  uint32_t ver = 0;
  if ((r = der_write_small_int(p, start, d->version)) < 0) return r;
  ver += r;
  if ((r = write_ctx(p, start, 0xa0, ver)) < 0) return r;
  len += ver + r;
  DER_CHK(der_write_sequence(p, start, len));
  return static_cast<int32_t>(len);
}

// Returns the digest length, which the caller hands to the signer. An unlisted algorithm fails
// here, before any signing.
int32_t digest_for(int32_t sig_alg, const unsigned char *data, uint32_t len, unsigned char *hash) {
  switch (sig_alg) {
    case OID_MD5_RSA_SIG: return psDigestBySize(MD5_HASHLEN, data, len, hash);
    case OID_SHA1_RSA_SIG: return psDigestBySize(SHA1_HASHLEN, data, len, hash);
    case OID_SHA256_RSA_SIG: return psDigestBySize(SHA256_HASHLEN, data, len, hash);
    case OID_SHA384_RSA_SIG: return psDigestBySize(SHA384_HASHLEN, data, len, hash);
    case OID_SHA512_RSA_SIG: return psDigestBySize(SHA512_HASHLEN, data, len, hash);
    default: return DER_ERR_FAILURE;
  }
}

}  // namespace

// Returns the certificate length even when out is null or cap is too small, and copies nothing
// then. A caller can ask for the size first, at the cost of a full signature, and must compare the
// result with cap.
int32_t x509_write_certificate(psPool_t *pool, const x509_cert_desc *d, const psRsaKey_t *signer, unsigned char *out,
                               uint32_t cap) {
  if (d == nullptr || signer == nullptr || d->issuer == nullptr || d->subject == nullptr || d->serial == nullptr ||
      d->serial_len == 0) {
    return DER_ERR_FAILURE;
  }
  if (d->path_len > 127) return DER_ERR_FAILURE;
  if (signer->size == 0 || signer->size > 512) return DER_ERR_FAILURE;
  std::vector<unsigned char> work(kWorkArea);
  unsigned char *const start = work.data();
  unsigned char *p = start + work.size();
  int32_t tbs_len = write_tbs(pool, &p, start, d);
  if (tbs_len < 0) return tbs_len;
  // Points into work, which must stay alive and unchanged until the TBS is copied below, since the
  // certificate has to carry the very bytes that were hashed.
  const unsigned char *tbs = p;

  unsigned char hash[64];
  int32_t hlen = digest_for(d->sig_alg, tbs, static_cast<uint32_t>(tbs_len), hash);
  if (hlen < 0) return hlen;
  std::vector<unsigned char> sig(signer->size);
  // A signature the signer cannot make yields no certificate at all.
  int32_t rc = psRsaPkcs1SignHash(pool, signer, d->sig_alg, hash, static_cast<uint32_t>(hlen), sig.data(), sig.size());
  if (rc != PS_SUCCESS) return rc;

  // signatureValue and signatureAlgorithm go in front of the TBS: move the
  // TBS to the end of a second area and write the rest around it.
  std::vector<unsigned char> cert(kWorkArea);
  unsigned char *const cstart = cert.data();
  unsigned char *q = cstart + cert.size();
  uint32_t len = 0;
  DER_CHK(der_write_bitstring(&q, cstart, sig.data(), static_cast<uint32_t>(sig.size()) * 8));
  DER_CHK(der_write_alg_id(&q, cstart, d->sig_alg));
  DER_CHK(der_write_raw(&q, cstart, tbs, static_cast<uint32_t>(tbs_len)));
  DER_CHK(der_write_sequence(&q, cstart, len));
  if (out != nullptr && cap >= len) std::memcpy(out, q, len);
  return static_cast<int32_t>(len);
}
