// ECC keys and ECDSA: key making and verification over mbedTLS, signing on
// OpenSSL's curve arithmetic.
#include "crypto_primitives/ps_ecc.h"

// The EC key API is the one that takes a precomputed (1 / k, r) pair, which
// keeps the deterministic nonce; it is deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/platform_util.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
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

// Each curve's names in the two libraries, in the order of kCurves.
const struct {
  mbedtls_ecp_group_id mbed;
  int nid;
} kLibIds[] = {
    {MBEDTLS_ECP_DP_SECP192R1, NID_X9_62_prime192v1}, {MBEDTLS_ECP_DP_SECP224R1, NID_secp224r1},
    {MBEDTLS_ECP_DP_SECP256R1, NID_X9_62_prime256v1}, {MBEDTLS_ECP_DP_SECP384R1, NID_secp384r1},
    {MBEDTLS_ECP_DP_SECP521R1, NID_secp521r1},
};
static_assert(std::size(kLibIds) == std::size(kCurves));

// The curve's index in kCurves, or -1.
int index_of(const psEccCurve_t *c) {
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    if (kCurves[i].curveId == c->curveId) return static_cast<int>(i);
  }
  return -1;
}

mbedtls_ecp_group_id group_of(const psEccCurve_t *c) {
  const int i = index_of(c);
  return i < 0 ? MBEDTLS_ECP_DP_NONE : kLibIds[i].mbed;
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

// An mbedTLS public key loaded from our key's point, for verification.
struct Keypair {
  mbedtls_ecp_keypair kp;
  Keypair() { mbedtls_ecp_keypair_init(&kp); }
  ~Keypair() { mbedtls_ecp_keypair_free(&kp); }
  Keypair(const Keypair &) = delete;
  Keypair &operator=(const Keypair &) = delete;
  int load_public(const psEccKey_t *key) {
    int rc = mbedtls_ecp_group_load(&kp.grp, group_of(key->curve));
    if (rc != 0) return rc;
    if ((rc = mpi_from(&kp.Q.X, key->pubkey.x)) != 0 || (rc = mpi_from(&kp.Q.Y, key->pubkey.y)) != 0) return rc;
    if ((rc = mbedtls_mpi_lset(&kp.Q.Z, 1)) != 0) return rc;
    return mbedtls_ecp_check_pubkey(&kp.grp, &kp.Q);
  }
};

// Signing runs on OpenSSL's constant-time curve arithmetic with a group built
// once per curve and process; the nonce stays the deterministic one of
// RFC 6979 (HMAC-DRBG over the private scalar and the hash, as mbedTLS draws
// it), so a key signs a hash exactly as it always did.
// Owners that free (and wipe) OpenSSL objects on every path.
struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
struct KeyFree {
  void operator()(EC_KEY *k) const { EC_KEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct SignCurve {
  EC_GROUP *group = nullptr;  // shared, only read after it is built
  BN_MONT_CTX *mont = nullptr;  // Montgomery form of the order, for 1 / k
  mbedtls_mpi order;          // the group order, for drawing the nonce
  size_t nbits = 0;           // bits of the order
  bool ok = false;
};

std::atomic<uint32_t> g_group_loads{0};

void build_curve(SignCurve &c, int nid) {
  mbedtls_mpi_init(&c.order);
  c.group = EC_GROUP_new_by_curve_name(nid);
  if (c.group == nullptr) return;
  g_group_loads.fetch_add(1);
  const BIGNUM *n = EC_GROUP_get0_order(c.group);
  std::vector<unsigned char> b(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, b.data());
  c.nbits = static_cast<size_t>(BN_num_bits(n));
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  c.mont = BN_MONT_CTX_new();
  c.ok = ctx && c.mont != nullptr && BN_MONT_CTX_set(c.mont, n, ctx.get()) == 1 &&
         mbedtls_mpi_read_binary(&c.order, b.data(), b.size()) == 0;
}

// The curve's signing group, built on first use; null for an unknown curve.
// Kept for the life of the process (never freed, so no signer can outlive it).
const SignCurve *sign_curve(const psEccCurve_t *curve) {
  static SignCurve curves[std::size(kCurves)];
  static std::once_flag once[std::size(kCurves)];
  const int i = index_of(curve);
  if (i < 0) return nullptr;
  std::call_once(once[i], build_curve, std::ref(curves[i]), kLibIds[i].nid);
  return curves[i].ok ? &curves[i] : nullptr;
}

// `bytes` big-endian bytes of x into a secret BIGNUM.
Bn secret_bn(const mbedtls_mpi &x, size_t bytes) {
  std::vector<unsigned char> b(bytes);
  Bn out;
  if (mbedtls_mpi_write_binary(&x, b.data(), b.size()) == 0) {
    out.reset(BN_secure_new());
    if (out && BN_bin2bn(b.data(), static_cast<int>(b.size()), out.get()) == nullptr) out.reset();
    if (out) BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  }
  mbedtls_platform_zeroize(b.data(), b.size());
  return out;
}

// The leftmost order-length bits of the hash, reduced once below the order
// (the hash as RFC 6979 feeds it to the nonce generator).
int hash_to_mpi(const SignCurve &c, const unsigned char *hash, size_t len, mbedtls_mpi *x) {
  const size_t nbytes = (c.nbits + 7) / 8;
  const size_t use = len > nbytes ? nbytes : len;
  int rc = mbedtls_mpi_read_binary(x, hash, use);
  if (rc == 0 && use * 8 > c.nbits) rc = mbedtls_mpi_shift_r(x, use * 8 - c.nbits);
  if (rc == 0 && mbedtls_mpi_cmp_mpi(x, &c.order) >= 0) rc = mbedtls_mpi_sub_mpi(x, x, &c.order);
  return rc;
}

// DER ECDSA-Sig-Value of the hash under private scalar `k` into `out`.
int32_t sign_der(const SignCurve &c, const pstm_int &k, const unsigned char *hash, uint32_t hashLen, unsigned char *out,
                 size_t cap, size_t *outLen) {
  const size_t nbytes = (c.nbits + 7) / 8;
  mbedtls_mpi d, h, nonce;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&h);
  mbedtls_mpi_init(&nonce);
  mbedtls_hmac_drbg_context drbg;
  mbedtls_hmac_drbg_init(&drbg);
  std::vector<unsigned char> seed(2 * nbytes);
  int32_t result = PS_FAILURE;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  std::unique_ptr<EC_KEY, KeyFree> eckey(EC_KEY_new());
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(c.group));
  Bn priv, x(BN_new()), r(BN_new()), kinv(BN_secure_new()), exp(BN_new());
  const BIGNUM *order = EC_GROUP_get0_order(c.group);
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(det_md_for(hashLen));
  // The private scalar must lie in [1, n - 1].
  if (mpi_from(&d, k) == 0 && mbedtls_mpi_cmp_int(&d, 1) >= 0 && mbedtls_mpi_cmp_mpi(&d, &c.order) < 0 && ctx &&
      eckey && point && x && r && kinv && exp && md != nullptr && (priv = secret_bn(d, nbytes)) &&
      EC_KEY_set_group(eckey.get(), c.group) == 1 && EC_KEY_set_private_key(eckey.get(), priv.get()) == 1 &&
      BN_sub(exp.get(), order, BN_value_one()) == 1 && BN_sub_word(exp.get(), 1) == 1 &&
      mbedtls_mpi_write_binary(&d, seed.data(), nbytes) == 0 && hash_to_mpi(c, hash, hashLen, &h) == 0 &&
      mbedtls_mpi_write_binary(&h, seed.data() + nbytes, nbytes) == 0 &&
      mbedtls_hmac_drbg_seed_buf(&drbg, md, seed.data(), seed.size()) == 0) {
    // A nonce giving r = 0 or s = 0 is passed over for the generator's next.
    for (int tries = 0; tries < 10 && result == PS_FAILURE; ++tries) {
      if (mbedtls_mpi_random(&nonce, 1, &c.order, mbedtls_hmac_drbg_random, &drbg) != 0) break;
      Bn kbn = secret_bn(nonce, nbytes);
      // r = x(k G) mod n; 1 / k = k^(n - 2) mod n, both in constant time.
      if (!kbn || EC_POINT_mul(c.group, point.get(), kbn.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(c.group, point.get(), x.get(), nullptr, ctx.get()) != 1 ||
          BN_nnmod(r.get(), x.get(), order, ctx.get()) != 1 ||
          BN_mod_exp_mont_consttime(kinv.get(), kbn.get(), exp.get(), order, ctx.get(), c.mont) != 1) {
        break;
      }
      if (BN_is_zero(r.get())) continue;
      std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_do_sign_ex(hash, static_cast<int>(hashLen), kinv.get(), r.get(),
                                                             eckey.get()));
      if (!s) {
        ERR_clear_error();
        continue;
      }
      const int n = i2d_ECDSA_SIG(s.get(), nullptr);
      if (n <= 0 || static_cast<size_t>(n) > cap) break;
      unsigned char *p = out;
      if (i2d_ECDSA_SIG(s.get(), &p) != n) break;
      *outLen = static_cast<size_t>(n);
      result = PS_SUCCESS;
    }
  }
  ERR_clear_error();
  mbedtls_platform_zeroize(seed.data(), seed.size());
  mbedtls_hmac_drbg_free(&drbg);
  mbedtls_mpi_free(&d);
  mbedtls_mpi_free(&h);
  mbedtls_mpi_free(&nonce);
  return result;
}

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
  const SignCurve *curve = sign_curve(key->curve);
  if (curve == nullptr) return PS_ARG_FAIL;
  // SEQUENCE { INTEGER r, INTEGER s } with at most 2 + 2 * 70 bytes.
  unsigned char der[160];
  size_t len = 0;
  const int32_t rc = sign_der(*curve, key->k, hash, hashLen, der, sizeof der, &len);
  if (rc != PS_SUCCESS) return rc;
  const uint32_t prefix = includeSize ? 2 : 0;
  if (len + prefix > sigCap) return PS_LIMIT_FAIL;
  if (includeSize) {
    sig[0] = static_cast<unsigned char>(len >> 8);
    sig[1] = static_cast<unsigned char>(len);
  }
  std::memcpy(sig + prefix, der, len);
  *sigLen = static_cast<uint32_t>(len + prefix);
  return PS_SUCCESS;
}

uint32_t psEccSignGroupLoads() { return g_group_loads.load(); }

int32_t psEcDsaValidateSignature(psPool_t *, const psEccKey_t *key, const unsigned char *sig, uint32_t sigLen,
                                 const unsigned char *hash, uint32_t hashLen, int32_t *status) {
  if (key == nullptr || sig == nullptr || hash == nullptr || status == nullptr || key->curve == nullptr) {
    return PS_ARG_FAIL;
  }
  *status = -1;
  Keypair kp;
  if (kp.load_public(key) != 0) return PS_ARG_FAIL;
  int rc = mbedtls_ecdsa_read_signature(&kp.kp, hash, hashLen, sig, sigLen);
  if (rc == 0) *status = 1;
  return PS_SUCCESS;
}
