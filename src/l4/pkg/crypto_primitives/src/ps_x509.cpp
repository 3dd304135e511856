// Certificate and PKCS #8 parsing over OpenSSL.
#include "crypto_primitives/ps_x509.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Limit for both parsers. It also keeps the size well inside the long and int32_t casts below.
constexpr uint32_t kMaxInput = 64 * 1024;

void set_num(pstm_int *dst, const BIGNUM *bn, psPool_t *pool) {
  // The spare byte keeps the buffer non-empty for zero, where BN_num_bytes gives 0. BN_bn2binpad
  // fills it with a leading zero: 65537 needs three bytes and becomes 00 01 00 01.
  std::vector<unsigned char> b(BN_num_bytes(bn) + 1);
  BN_bn2binpad(bn, b.data(), static_cast<int>(b.size()));
  pstm_init_for_read_unsigned_bin(pool, dst, b.size());
  pstm_read_unsigned_bin(dst, b.data(), static_cast<int32_t>(b.size()));
  // The number may be a private exponent or a prime, so the bytes are wiped before the vector
  // releases them.
  OPENSSL_cleanse(b.data(), b.size());
}

// Fails only when a required parameter cannot be read. A missing optional one leaves dst untouched
// and counts as success.
bool get_bn(EVP_PKEY *pkey, const char *name, pstm_int *dst, psPool_t *pool, bool required) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return !required;
  set_num(dst, bn, pool);
  // OpenSSL allocated bn because it was null on entry, so it is released here, with clearing since
  // it may be private.
  BN_clear_free(bn);
  return true;
}

// Matches the group name under either of its two spellings, so "prime256v1" and "P-256" give the
// same id. An unnamed or unlisted group gives 0.
uint16_t curve_id_of(EVP_PKEY *pkey) {
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return 0;
  const struct {
    const char *name;
    uint16_t id;
  } names[] = {{"prime192v1", IANA_SECP192R1}, {"P-192", IANA_SECP192R1}, {"secp224r1", IANA_SECP224R1},
               {"P-224", IANA_SECP224R1},      {"prime256v1", IANA_SECP256R1}, {"P-256", IANA_SECP256R1},
               {"secp384r1", IANA_SECP384R1},  {"P-384", IANA_SECP384R1}, {"secp521r1", IANA_SECP521R1},
               {"P-521", IANA_SECP521R1}};
  for (const auto &n : names) {
    if (std::strcmp(group, n.name) == 0) return n.id;
  }
  return 0;
}

// Fills `out` from an OpenSSL key: RSA or EC, with the private parts when
// `priv` is set.
int32_t from_evp(EVP_PKEY *pkey, psPubKey_t *out, psPool_t *pool, bool priv) {
  // After this an unsupported key leaves with type still 0, the value clear_key also leaves
  // behind.
  std::memset(out, 0, sizeof *out);
  out->pool = pool;
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    out->type = PS_RSA;
    psRsaKey_t *k = &out->key.rsa;
    psRsaInitKey(pool, k);
    bool ok = get_bn(pkey, OSSL_PKEY_PARAM_RSA_N, &k->N, pool, true) &&
              get_bn(pkey, OSSL_PKEY_PARAM_RSA_E, &k->e, pool, true);
    if (ok && priv) {
      // Only d is required. The factors and CRT values are optional, so a key that carries just N,
      // e and d still loads.
      ok = get_bn(pkey, OSSL_PKEY_PARAM_RSA_D, &k->d, pool, true) &&
           get_bn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &k->p, pool, false) &&
           get_bn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &k->q, pool, false) &&
           get_bn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, &k->dP, pool, false) &&
           get_bn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, &k->dQ, pool, false) &&
           get_bn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k->qP, pool, false);
    }
    // Modulus length in bytes, for example 256 for a 2048-bit key.
    k->size = static_cast<uint32_t>(pstm_unsigned_bin_size(&k->N));
    out->keysize = k->size;
    if (!ok) {
      psRsaClearKey(k);
      return PS_FAILURE;
    }
    return PS_SUCCESS;
  }
  if (EVP_PKEY_is_a(pkey, "EC")) {
    const psEccCurve_t *curve = nullptr;
    // The curve is resolved before type is set, so an unknown curve returns with no key numbers
    // initialised.
    if (getEccParamById(curve_id_of(pkey), &curve) != PS_SUCCESS) return PS_UNSUPPORTED_FAIL;
    out->type = PS_ECC;
    psEccKey_t *k = &out->key.ecc;
    psEccInitKey(pool, k, curve);
    // OpenSSL gives plain x and y; z = 1 expresses the same point in projective coordinates.
    bool ok = get_bn(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &k->pubkey.x, pool, true) &&
              get_bn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &k->pubkey.y, pool, true) &&
              pstm_set(&k->pubkey.z, 1) == PS_SUCCESS;
    if (ok && priv) ok = get_bn(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &k->k, pool, true);
    k->type = priv ? PS_ECC_PRIVKEY : PS_ECC_PUBKEY;
    out->keysize = curve->size;
    if (!ok) {
      psEccClearKey(k);
      return PS_FAILURE;
    }
    return PS_SUCCESS;
  }
  return PS_UNSUPPORTED_FAIL;
}

// Releases the numbers inside the key but not the struct, which is a heap block in psFreePubKey
// and part of the certificate in psX509FreeCert.
void clear_key(psPubKey_t *key) {
  if (key->type == PS_RSA) psRsaClearKey(&key->key.rsa);
  if (key->type == PS_ECC) psEccClearKey(&key->key.ecc);
  key->type = 0;
}

X509 *x509_of(const psX509Cert_t *c) { return static_cast<X509 *>(c->impl); }

// Only the five RSA PKCS #1 v1.5 algorithms are mapped. Others, ECDSA included, give 0 and do not
// make the parse fail.
int32_t sig_alg_of(X509 *x) {
  switch (X509_get_signature_nid(x)) {
    case NID_md5WithRSAEncryption: return OID_MD5_RSA_SIG;
    case NID_sha1WithRSAEncryption: return OID_SHA1_RSA_SIG;
    case NID_sha256WithRSAEncryption: return OID_SHA256_RSA_SIG;
    case NID_sha384WithRSAEncryption: return OID_SHA384_RSA_SIG;
    case NID_sha512WithRSAEncryption: return OID_SHA512_RSA_SIG;
    default: return 0;
  }
}

}  // namespace

int32_t pkcs8ParsePrivBin(psPool_t *pool, const unsigned char *buf, uint32_t size, const char *pass,
                          psPubKey_t **key) {
  if (buf == nullptr || key == nullptr || size == 0 || size > kMaxInput) return PS_ARG_FAIL;
  // Encrypted keys are not handled: a non-null password is refused, even an empty one. The
  // caller's pointer is not written on this path or the one above.
  if (pass != nullptr) return PS_UNSUPPORTED_FAIL;
  *key = nullptr;
  // The decoder advances p, so buf stays available for the check that the whole input was used.
  const unsigned char *p = buf;
  PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size));
  if (info == nullptr) return PS_FAILURE;
  // Trailing bytes mean the buffer was not one PrivateKeyInfo.
  EVP_PKEY *pkey = p == buf + size ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return PS_FAILURE;
  auto *k = static_cast<psPubKey_t *>(std::calloc(1, sizeof(psPubKey_t)));
  int32_t rc = k == nullptr ? PS_MEM_FAIL : from_evp(pkey, k, pool, true);
  EVP_PKEY_free(pkey);
  if (rc != PS_SUCCESS) {
    // from_evp has already cleared the numbers on failure, so only the struct is left; free also
    // accepts the null of a failed allocation.
    std::free(k);
    return rc;
  }
  *key = k;
  return PS_SUCCESS;
}

void psFreePubKey(psPubKey_t *key) {
  if (key == nullptr) return;
  clear_key(key);
  std::free(key);
}

int32_t psX509ParseCert(psPool_t *pool, const unsigned char *buf, uint32_t size, psX509Cert_t **cert, int32_t) {
  if (buf == nullptr || cert == nullptr || size == 0 || size > kMaxInput) return PS_ARG_FAIL;
  *cert = nullptr;
  // tail points at the link to fill next, which keeps the certificates in buffer order without
  // walking the list.
  psX509Cert_t *head = nullptr, **tail = &head;
  const unsigned char *p = buf, *end = buf + size;
  while (p < end) {
    const unsigned char *start = p;
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    // Requiring p to move forward guarantees that the loop ends.
    if (x == nullptr || p <= start) {
      X509_free(x);
      psX509FreeCert(head);
      return PS_FAILURE;
    }
    auto *c = static_cast<psX509Cert_t *>(std::calloc(1, sizeof(psX509Cert_t)));
    if (c == nullptr) {
      X509_free(x);
      psX509FreeCert(head);
      return PS_MEM_FAIL;
    }
    // The certificate owns x from here and joins the list before its key is read, so freeing head
    // on a later failure releases this one too.
    c->impl = x;
    *tail = c;
    tail = &c->next;
    EVP_PKEY *pub = X509_get0_pubkey(x);
    if (pub == nullptr || from_evp(pub, &c->publicKey, pool, false) != PS_SUCCESS) {
      psX509FreeCert(head);
      return PS_UNSUPPORTED_FAIL;
    }
    const uint32_t exflags = X509_get_extension_flags(x);
    // Extension and date problems do not stop the parse; they are recorded in authFailFlags.
    if (exflags & (EXFLAG_CRITICAL | EXFLAG_INVALID)) c->authFailFlags |= PS_CERT_AUTH_FAIL_EXTENSION_FLAG;
    // X509_cmp_current_time returns 0 on error, and both comparisons include 0, so an unreadable
    // date sets the flag as well.
    if (X509_cmp_current_time(X509_get0_notBefore(x)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(x)) <= 0) {
      c->authFailFlags |= PS_CERT_AUTH_FAIL_DATE_FLAG;
    }
    c->sigAlgorithm = sig_alg_of(x);
    c->isCA = X509_check_ca(x) != 0;
    // OpenSSL gives -1 when there is no path length limit, and psX509ValidateChain skips its depth
    // check for negative values.
    const long pl = X509_get_pathlen(x);
    c->pathLen = pl < 0 ? -1 : static_cast<int32_t>(pl);
  }
  *cert = head;
  return static_cast<int32_t>(size);
}

void psX509FreeCert(psX509Cert_t *cert) {
  while (cert != nullptr) {
    // The link must be read before the node is freed.
    psX509Cert_t *next = cert->next;
    clear_key(&cert->publicKey);
    X509_free(x509_of(cert));
    std::free(cert);
    cert = next;
  }
}

int32_t psX509AuthenticateCert(psPool_t *, psX509Cert_t *subject, psX509Cert_t *issuer, psX509Cert_t **foundIssuer,
                               void *, void *) {
  if (subject == nullptr || issuer == nullptr) return PS_ARG_FAIL;
  X509 *s = x509_of(subject), *i = x509_of(issuer);
  // The checks run from name to CA flag, key usage and signature, and the first failure decides
  // the code returned.
  if (X509_NAME_cmp(X509_get_issuer_name(s), X509_get_subject_name(i)) != 0) return PS_CERT_AUTH_FAIL_DN;
  if (!issuer->isCA) return PS_CERT_AUTH_FAIL_BC;
  // Key usage restricts the issuer only when the extension is present.
  if ((X509_get_extension_flags(i) & EXFLAG_KUSAGE) && !(X509_get_key_usage(i) & KU_KEY_CERT_SIGN)) {
    return PS_CERT_AUTH_FAIL_KEY_USAGE;
  }
  EVP_PKEY *key = X509_get0_pubkey(i);
  if (key == nullptr || X509_verify(s, key) != 1) return PS_CERT_AUTH_FAIL_SIG;
  subject->authStatus = PS_CERT_AUTH_PASS;
  if (foundIssuer != nullptr) *foundIssuer = issuer;
  return PS_SUCCESS;
}

// The chain runs from the leaf upwards: each certificate is checked against the next one, and the
// last against root.
int32_t psX509ValidateChain(psPool_t *pool, psX509Cert_t *chain, psX509Cert_t *root) {
  if (chain == nullptr || root == nullptr) return PS_ARG_FAIL;
  int32_t below = 0;  // CA certificates between the current issuer and the leaf
  for (psX509Cert_t *c = chain; c != nullptr; c = c->next) {
    psX509Cert_t *issuer = c->next != nullptr ? c->next : root;
    int32_t rc = psX509AuthenticateCert(pool, c, issuer, nullptr, nullptr, nullptr);
    if (rc != PS_SUCCESS) return rc;
    // For leaf, A, B and root, below is 0 when A is the issuer, 1 for B and 2 for root, so a root
    // with pathLen 1 fails this chain.
    if (c != chain) ++below;
    if (issuer->pathLen >= 0 && below > issuer->pathLen) return PS_CERT_AUTH_FAIL_BC;
  }
  return PS_SUCCESS;
}
