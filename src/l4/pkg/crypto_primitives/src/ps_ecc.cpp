// ECC keys and ECDSA over mbedTLS.
#include "crypto_primitives/ps_ecc.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_primitives/ps_random.h"

namespace {

const unsigned char kOid192[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01};
const unsigned char kOid224[] = {0x2b, 0x81, 0x04, 0x00, 0x21};
const unsigned char kOid256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kOid384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
const unsigned char kOid521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};

const psEccCurve_t kCurves[] = {
    {IANA_SECP192R1, 24, "secp192r1", kOid192, sizeof kOid192},
    {IANA_SECP224R1, 28, "secp224r1", kOid224, sizeof kOid224},
    {IANA_SECP256R1, 32, "secp256r1", kOid256, sizeof kOid256},
    {IANA_SECP384R1, 48, "secp384r1", kOid384, sizeof kOid384},
    {IANA_SECP521R1, 66, "secp521r1", kOid521, sizeof kOid521},
};

mbedtls_ecp_group_id group_of(const psEccCurve_t *c) {
  switch (c->curveId) {
    case IANA_SECP192R1: return MBEDTLS_ECP_DP_SECP192R1;
    case IANA_SECP224R1: return MBEDTLS_ECP_DP_SECP224R1;
    case IANA_SECP256R1: return MBEDTLS_ECP_DP_SECP256R1;
    case IANA_SECP384R1: return MBEDTLS_ECP_DP_SECP384R1;
    case IANA_SECP521R1: return MBEDTLS_ECP_DP_SECP521R1;
    default: return MBEDTLS_ECP_DP_NONE;
  }
}

int mpi_from(mbedtls_mpi *dst, const pstm_int &src) {
  std::vector<unsigned char> b(pstm_unsigned_bin_size(&src) + 1);
  pstm_to_unsigned_bin_nr(&src, b.data(), b.size());
  int rc = mbedtls_mpi_read_binary(dst, b.data(), b.size());
  mbedtls_platform_zeroize(b.data(), b.size());
  return rc;
}

int32_t mpi_to(pstm_int *dst, const mbedtls_mpi *src, psPool_t *pool) {
  std::vector<unsigned char> b(mbedtls_mpi_size(src) + 1);
  if (mbedtls_mpi_write_binary(src, b.data(), b.size()) != 0) return PS_FAILURE;
  int32_t rc = pstm_init_for_read_unsigned_bin(pool, dst, b.size());
  if (rc == PS_SUCCESS) rc = pstm_read_unsigned_bin(dst, b.data(), static_cast<int32_t>(b.size()));
  mbedtls_platform_zeroize(b.data(), b.size());
  return rc;
}

struct RngCtx {
  psRandomFn fn;
};

int rng_adapter(void *p, unsigned char *buf, size_t len) {
  auto *ctx = static_cast<RngCtx *>(p);
  const uint32_t n = static_cast<uint32_t>(len);
  if (ctx != nullptr && ctx->fn != nullptr) return ctx->fn(buf, n) < 0 ? MBEDTLS_ERR_ECP_RANDOM_FAILED : 0;
  return psGetPrng(buf, n) == static_cast<int32_t>(n) ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

mbedtls_md_type_t det_md_for(uint32_t hashLen) {
  switch (hashLen) {
    case 20: return MBEDTLS_MD_SHA1;
    case 28: return MBEDTLS_MD_SHA224;
    case 32: return MBEDTLS_MD_SHA256;
    case 48: return MBEDTLS_MD_SHA384;
    default: return MBEDTLS_MD_SHA512;
  }
}

// An mbedTLS key pair loaded from our key (public point, and d when asked).
struct Keypair {
  mbedtls_ecp_keypair kp;
  Keypair() { mbedtls_ecp_keypair_init(&kp); }
  ~Keypair() { mbedtls_ecp_keypair_free(&kp); }
  Keypair(const Keypair &) = delete;
  Keypair &operator=(const Keypair &) = delete;
  int load(const psEccKey_t *key, bool priv) {
    int rc = mbedtls_ecp_group_load(&kp.grp, group_of(key->curve));
    if (rc != 0) return rc;
    if (priv) return mpi_from(&kp.d, key->k);
    if ((rc = mpi_from(&kp.Q.X, key->pubkey.x)) != 0 || (rc = mpi_from(&kp.Q.Y, key->pubkey.y)) != 0) return rc;
    if ((rc = mbedtls_mpi_lset(&kp.Q.Z, 1)) != 0) return rc;
    return mbedtls_ecp_check_pubkey(&kp.grp, &kp.Q);
  }
};

}  // namespace

int32_t getEccParamById(uint16_t curveId, const psEccCurve_t **curve) {
  if (curve == nullptr) return PS_ARG_FAIL;
  for (const auto &c : kCurves) {
    if (c.curveId == curveId) {
      *curve = &c;
      return PS_SUCCESS;
    }
  }
  return PS_FAILURE;
}

int32_t getEccParamBySize(uint32_t size, const psEccCurve_t **curve) {
  if (curve == nullptr) return PS_ARG_FAIL;
  for (const auto &c : kCurves) {
    if (c.size == size) {
      *curve = &c;
      return PS_SUCCESS;
    }
  }
  return PS_FAILURE;
}

int32_t psEccInitKey(psPool_t *pool, psEccKey_t *key, const psEccCurve_t *curve) {
  if (key == nullptr) return PS_ARG_FAIL;
  std::memset(key, 0, sizeof *key);
  for (pstm_int *n : {&key->pubkey.x, &key->pubkey.y, &key->pubkey.z, &key->k}) pstm_init(pool, n);
  key->curve = curve;
  key->pool = pool;
  return PS_SUCCESS;
}

void psEccClearKey(psEccKey_t *key) {
  if (key == nullptr) return;
  for (pstm_int *n : {&key->pubkey.x, &key->pubkey.y, &key->pubkey.z, &key->k}) pstm_clear(n);
  key->type = 0;
}

int32_t psEccMakeKeyEx(psPool_t *pool, psEccKey_t **key, const psEccCurve_t *curve, psRandomFn rng) {
  if (key == nullptr || curve == nullptr || group_of(curve) == MBEDTLS_ECP_DP_NONE) return PS_ARG_FAIL;
  auto *k = static_cast<psEccKey_t *>(std::calloc(1, sizeof(psEccKey_t)));
  if (k == nullptr) return PS_MEM_FAIL;
  psEccInitKey(pool, k, curve);
  Keypair kp;
  RngCtx ctx{rng};
  int32_t rc = PS_FAILURE;
  if (mbedtls_ecp_gen_key(group_of(curve), &kp.kp, rng_adapter, &ctx) == 0 &&
      mpi_to(&k->pubkey.x, &kp.kp.Q.X, pool) == PS_SUCCESS && mpi_to(&k->pubkey.y, &kp.kp.Q.Y, pool) == PS_SUCCESS &&
      mpi_to(&k->pubkey.z, &kp.kp.Q.Z, pool) == PS_SUCCESS && mpi_to(&k->k, &kp.kp.d, pool) == PS_SUCCESS) {
    k->type = PS_ECC_PRIVKEY;
    rc = PS_SUCCESS;
  }
  if (rc != PS_SUCCESS) {
    psEccFreeKey(&k);
    return rc;
  }
  *key = k;
  return PS_SUCCESS;
}

void psEccFreeKey(psEccKey_t **key) {
  if (key == nullptr || *key == nullptr) return;
  psEccClearKey(*key);
  std::free(*key);
  *key = nullptr;
}

int32_t psEccSignHashForkeymaster(psPool_t *, const unsigned char *hash, uint32_t hashLen, unsigned char *sig,
                                  uint32_t sigCap, const psEccKey_t *key, uint32_t *sigLen, int32_t includeSize) {
  if (hash == nullptr || hashLen == 0 || sig == nullptr || key == nullptr || sigLen == nullptr || key->curve == nullptr) {
    return PS_ARG_FAIL;
  }
  Keypair kp;
  if (kp.load(key, true) != 0) return PS_ARG_FAIL;
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  int32_t result = PS_FAILURE;
  // A deterministic nonce (RFC 6979); the random source only blinds.
  if (mbedtls_ecdsa_sign_det_ext(&kp.kp.grp, &r, &s, &kp.kp.d, hash, hashLen, det_md_for(hashLen), rng_adapter,
                                 nullptr) == 0) {
    // SEQUENCE { INTEGER r, INTEGER s } with at most 2 + 2 * 70 bytes.
    unsigned char der[160];
    unsigned char *p = der + sizeof der;
    size_t len = 0;
    int w;
    if ((w = mbedtls_asn1_write_mpi(&p, der, &s)) >= 0 && (len += w, (w = mbedtls_asn1_write_mpi(&p, der, &r)) >= 0) &&
        (len += w, (w = mbedtls_asn1_write_len(&p, der, len)) >= 0) &&
        (len += w, (w = mbedtls_asn1_write_tag(&p, der, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) >= 0)) {
      len += w;
      const uint32_t prefix = includeSize ? 2 : 0;
      if (len + prefix > sigCap) {
        result = PS_LIMIT_FAIL;
      } else {
        if (includeSize) {
          sig[0] = static_cast<unsigned char>(len >> 8);
          sig[1] = static_cast<unsigned char>(len);
        }
        std::memcpy(sig + prefix, p, len);
        *sigLen = static_cast<uint32_t>(len + prefix);
        result = PS_SUCCESS;
      }
    }
  }
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  return result;
}

int32_t psEcDsaValidateSignature(psPool_t *, const psEccKey_t *key, const unsigned char *sig, uint32_t sigLen,
                                 const unsigned char *hash, uint32_t hashLen, int32_t *status) {
  if (key == nullptr || sig == nullptr || hash == nullptr || status == nullptr || key->curve == nullptr) {
    return PS_ARG_FAIL;
  }
  *status = -1;
  Keypair kp;
  if (kp.load(key, false) != 0) return PS_ARG_FAIL;
  int rc = mbedtls_ecdsa_read_signature(&kp.kp, hash, hashLen, sig, sigLen);
  if (rc == 0) *status = 1;
  return PS_SUCCESS;
}
