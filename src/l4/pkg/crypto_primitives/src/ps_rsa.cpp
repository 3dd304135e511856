// RSA over OpenSSL big numbers; PKCS #1 v1.5 block formatting.
#include "crypto_primitives/ps_rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto_primitives/ps_random.h"

namespace {

// Runs RSA on OpenSSL big numbers and builds, strips and compares PKCS #1 v1.5 blocks. psRsaCrypt
// does the bare exponentiation: encryption and signing hand it a padded block of key->size bytes,
// and decryption unpads what it returns. Private operations use the CRT values when key->optimized
// is set and all five are non-zero, and fall back to d otherwise; psRsaRecoverCrt can derive those
// values from N, e and d. Keys are stored as pstm_int and converted to BIGNUM for each operation,
// in owners that wipe the number when released.
struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn to_bn(const pstm_int &a) {
  // The extra byte keeps the buffer non-empty for a zero value. All of it is read back as one
  // big-endian number, where a leading zero changes nothing.
  std::vector<unsigned char> buf(pstm_unsigned_bin_size(&a) + 1);
  pstm_to_unsigned_bin_nr(&a, buf.data(), buf.size());
  Bn bn(BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr));
  // The bytes may be a private exponent or a factor, so the copy is wiped before the vector frees
  // it.
  OPENSSL_cleanse(buf.data(), buf.size());
  return bn;
}

bool crt_present(const psRsaKey_t *k) {
  // Zero stands for a missing value; crt_private needs all five.
  return !pstm_iszero(&k->p) && !pstm_iszero(&k->q) && !pstm_iszero(&k->dP) && !pstm_iszero(&k->dQ) &&
         !pstm_iszero(&k->qP);
}

// y = x^d mod N with the CRT values, constant-time exponentiations.
bool crt_private(const psRsaKey_t *key, const BIGNUM *x, BIGNUM *y, BN_CTX *ctx) {
  Bn p = to_bn(key->p), q = to_bn(key->q), dp = to_bn(key->dP), dq = to_bn(key->dQ), qp = to_bn(key->qP);
  Bn m1(BN_new()), m2(BN_new()), h(BN_new());
  if (!p || !q || !dp || !dq || !qp || !m1 || !m2 || !h) return false;
  BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
  BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
  Bn xp(BN_new()), xq(BN_new());
  // x is below N but can exceed p or q, so each half works on its own residue.
  if (!BN_mod(xp.get(), x, p.get(), ctx) || !BN_mod(xq.get(), x, q.get(), ctx)) return false;
  // Both half-size exponentiations in one call: where the processor has
  // the wide multiply-add instructions, libcrypto runs them side by side.
  if (!BN_mod_exp_mont_consttime_x2(m1.get(), xp.get(), dp.get(), p.get(), nullptr, m2.get(), xq.get(), dq.get(),
                                    q.get(), nullptr, ctx)) {
    return false;
  }
  // h = qInv (m1 - m2) mod p; y = m2 + h q
  if (!BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) || !BN_mod_mul(h.get(), h.get(), qp.get(), p.get(), ctx) ||
      !BN_mul(y, h.get(), q.get(), ctx) || !BN_add(y, y, m2.get())) {
    return false;
  }
  return true;
}

// Fixed headers that go in front of the raw hash, chosen by psDigestInfoPrefix. The longest is 19
// bytes, which sizes the buffer in psRsaPkcs1SignHash.
const unsigned char kDiMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kDiSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kDiSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const unsigned char kDiSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kDiSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kDiSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Constant-time unpadding of a block of type `bt` (1 or 2): the message
// offset, or -1.
int32_t unpad(const unsigned char *em, uint32_t k, unsigned char bt) {
  // Faults are collected in `bad` and not returned at once, so the running time does not tell
  // which byte was wrong.
  uint32_t bad = em[0] | (em[1] ^ bt);
  uint32_t found = 0, sep = 0;
  for (uint32_t i = 2; i < k; ++i) {
    const uint32_t is_zero = em[i] == 0;
    // 1 only at the first zero byte, so `sep` keeps that index and later zeros in the message are
    // ignored.
    const uint32_t first = is_zero & !found;
    sep |= first ? i : 0;
    found |= is_zero;
    // Type 1 padding must be all 0xff. `found` is updated first, so neither the separator nor the
    // message is tested.
    if (bt == 1) bad |= (!found) & (em[i] != 0xff);
  }
  bad |= !found;
  // Padding starts at index 2, so a separator at 10 leaves exactly eight bytes, 2 to 9, and the
  // message starts at 11.
  bad |= sep < 10;  // at least eight padding bytes
  return bad ? -1 : static_cast<int32_t>(sep + 1);
}

// Type 2 padding must hold no zero byte, since unpad takes the first zero as the end of the
// padding.
int32_t random_nonzero(unsigned char *buf, uint32_t len, psRandomFn rng) {
  auto fill = [&](unsigned char *p, uint32_t n) -> bool {
    // A caller's generator succeeds with any non-negative result, while psGetPrng has to return
    // the full count.
    if (rng != nullptr) return rng(p, n) >= 0;
    return psGetPrng(p, n) == static_cast<int32_t>(n);
  };
  if (!fill(buf, len)) return PS_FAILURE;
  for (uint32_t i = 0; i < len; ++i) {
    int tries = 0;
    while (buf[i] == 0) {
      // Zero bytes are redrawn one at a time; after 100 redraws of the same byte a source stuck at
      // zero ends in failure, not an endless loop.
      if (++tries > 100 || !fill(buf + i, 1)) return PS_FAILURE;
    }
  }
  return PS_SUCCESS;
}

}  // namespace

namespace {

bool from_bn(pstm_int *dst, const BIGNUM *src, psPool_t *pool) {
  const int n = BN_num_bytes(src);
  // Zero has no significant bytes in OpenSSL, so it is stored as a single 0x00.
  std::vector<unsigned char> b(static_cast<size_t>(n > 0 ? n : 1));
  BN_bn2binpad(src, b.data(), static_cast<int>(b.size()));
  // The old value is released before dst is set up again, so dst must already be initialised.
  pstm_clear(dst);
  int32_t rc = pstm_init_for_read_unsigned_bin(pool, dst, static_cast<uint32_t>(b.size()));
  if (rc == PS_SUCCESS) rc = pstm_read_unsigned_bin(dst, b.data(), static_cast<int32_t>(b.size()));
  OPENSSL_cleanse(b.data(), b.size());
  return rc == PS_SUCCESS;
}

// A factor of N from e and d: with d e - 1 = 2^t r (r odd), some g^(2^i r)
// is a square root of 1 other than +-1, and gcd(that - 1, N) is a factor.
Bn factor_of(const BIGNUM *N, const BIGNUM *e, const BIGNUM *d, BN_CTX *ctx) {
  Bn k(BN_new()), r(BN_new()), y(BN_new()), x(BN_new()), nm1(BN_new()), g(BN_new()), f(BN_new());
  if (!k || !r || !y || !x || !nm1 || !g || !f) return nullptr;
  // k = d e - 1 is even and non-zero for a matching pair with e above 1. Refusing zero also
  // matters for the loop below, which would find no set bit.
  if (!BN_mul(k.get(), d, e, ctx) || !BN_sub_word(k.get(), 1) || BN_is_zero(k.get()) || BN_is_odd(k.get()))
    return nullptr;
  int t = 0;
  while (!BN_is_bit_set(k.get(), t)) ++t;
  // For N = 33, e = 3, d = 7, k is 20 = 2^2 * 5, giving t = 2 and r = 5.
  if (!BN_rshift(r.get(), k.get(), t) || !BN_copy(nm1.get(), N) || !BN_sub_word(nm1.get(), 1)) return nullptr;
  // The exponent comes from d: the exponentiation runs in constant time.
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  static const BN_ULONG kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};
  // For N = 33, base 2 gives 32 = N - 1 and is skipped; base 3 gives 12, which squares to itself
  // and runs out; base 5 gives 23, whose square is 1, and gcd(22, 33) = 11 is the factor.
  for (BN_ULONG base : kBases) {
    if (!BN_set_word(g.get(), base) ||
        !BN_mod_exp_mont_consttime(y.get(), g.get(), r.get(), N, ctx, nullptr))
      return nullptr;
    // From 1 or N - 1, squaring leads only to 1 through a trivial root, so this base cannot split
    // N.
    if (BN_is_one(y.get()) || BN_cmp(y.get(), nm1.get()) == 0) continue;
    for (int i = 0; i < t; ++i) {
      if (!BN_mod_sqr(x.get(), y.get(), N, ctx)) return nullptr;
      if (BN_is_one(x.get())) {
        // y is a non-trivial square root of 1.
        if (!BN_sub_word(y.get(), 1) || !BN_gcd(f.get(), y.get(), N, ctx)) return nullptr;
        if (!BN_is_one(f.get()) && BN_cmp(f.get(), N) != 0) return f;
        break;
      }
      // After N - 1 the next square is 1 by a trivial root, so the next base is tried. Past this
      // test y is again neither 1 nor N - 1.
      if (BN_cmp(x.get(), nm1.get()) == 0) break;
      if (!BN_copy(y.get(), x.get())) return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

int32_t psRsaRecoverCrt(psRsaKey_t *key) {
  if (key == nullptr || pstm_iszero(&key->N) || pstm_iszero(&key->e) || pstm_iszero(&key->d)) return PS_ARG_FAIL;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn N = to_bn(key->N), e = to_bn(key->e), d = to_bn(key->d);
  if (!ctx || !N || !e || !d) return PS_FAILURE;
  Bn p = factor_of(N.get(), e.get(), d.get(), ctx.get());
  Bn q(BN_new()), rem(BN_new()), pm1(BN_new()), qm1(BN_new()), dp(BN_new()), dq(BN_new()), qp(BN_new());
  if (!p || !q || !rem || !pm1 || !qm1 || !dp || !dq || !qp) return PS_FAILURE;
  // A remainder would mean p does not divide N.
  if (!BN_div(q.get(), rem.get(), N.get(), p.get(), ctx.get()) || !BN_is_zero(rem.get())) return PS_FAILURE;
  // Swapped before the rest is derived, because dP, dQ and qP depend on which factor is called p.
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // With p = 11, q = 3, d = 7: dP = 7 mod 10 = 7, dQ = 7 mod 2 = 1, and qP = 4 because 3 * 4 = 12
  // is 1 mod 11.
  if (!BN_copy(pm1.get(), p.get()) || !BN_sub_word(pm1.get(), 1) || !BN_copy(qm1.get(), q.get()) ||
      !BN_sub_word(qm1.get(), 1) || !BN_mod(dp.get(), d.get(), pm1.get(), ctx.get()) ||
      !BN_mod(dq.get(), d.get(), qm1.get(), ctx.get()) ||
      BN_mod_inverse(qp.get(), q.get(), p.get(), ctx.get()) == nullptr)
    return PS_FAILURE;
  // The key is first written here, so any earlier failure leaves it unchanged.
  if (!from_bn(&key->p, p.get(), key->pool) || !from_bn(&key->q, q.get(), key->pool) ||
      !from_bn(&key->dP, dp.get(), key->pool) || !from_bn(&key->dQ, dq.get(), key->pool) ||
      !from_bn(&key->qP, qp.get(), key->pool))
    return PS_FAILURE;
  // Set last, once all five values are stored, since it switches psRsaCrypt to the CRT path.
  key->optimized = 1;
  return PS_SUCCESS;
}

int32_t psRsaInitKey(psPool_t *pool, psRsaKey_t *key) {
  if (key == nullptr) return PS_ARG_FAIL;
  // Overwrites the numbers without releasing them, so a key in use goes through psRsaClearKey
  // first. size stays 0 until the caller sets it.
  std::memset(key, 0, sizeof *key);
  for (pstm_int *n : {&key->e, &key->d, &key->N, &key->qP, &key->dP, &key->dQ, &key->p, &key->q}) pstm_init(pool, n);
  key->pool = pool;
  return PS_SUCCESS;
}

void psRsaClearKey(psRsaKey_t *key) {
  if (key == nullptr) return;
  for (pstm_int *n : {&key->e, &key->d, &key->N, &key->qP, &key->dP, &key->dQ, &key->p, &key->q}) pstm_clear(n);
  // With size 0, psRsaCrypt refuses the cleared key.
  key->size = 0;
  key->optimized = 0;
}

int32_t psRsaCrypt(psPool_t *, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen, unsigned char *out,
                   uint32_t *outlen, int32_t type, void *) {
  if (key == nullptr || in == nullptr || out == nullptr || outlen == nullptr) return PS_ARG_FAIL;
  if (type != PS_PUBKEY && type != PS_PRIVKEY) return PS_ARG_FAIL;
  const uint32_t k = key->size;
  // size must cover the modulus so that any result below N fits in k bytes. Input may be shorter
  // than k and is read as a big-endian number.
  if (k == 0 || inlen > k || static_cast<uint32_t>(pstm_unsigned_bin_size(&key->N)) > k) return PS_ARG_FAIL;
  if (*outlen < k) return PS_LIMIT_FAIL;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn N = to_bn(key->N), x(BN_bin2bn(in, static_cast<int>(inlen), nullptr)), y(BN_new());
  if (!ctx || !N || !x || !y || BN_is_zero(N.get())) return PS_FAILURE;
  // A value of N or more would be reduced by the exponentiation and could not be recovered.
  if (BN_cmp(x.get(), N.get()) >= 0) return PS_ARG_FAIL;
  bool ok;
  if (type == PS_PUBKEY) {
    Bn e = to_bn(key->e);
    // The public exponent is no secret, so the ordinary exponentiation is enough.
    ok = e && !BN_is_zero(e.get()) && BN_mod_exp(y.get(), x.get(), e.get(), N.get(), ctx.get());
  } else if (key->optimized && crt_present(key)) {
    ok = crt_private(key, x.get(), y.get(), ctx.get());
  } else {
    Bn d = to_bn(key->d);
    if (!d || BN_is_zero(d.get())) return PS_ARG_FAIL;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    ok = BN_mod_exp_mont_consttime(y.get(), x.get(), d.get(), N.get(), ctx.get(), nullptr);
  }
  // Pads with leading zeros to exactly k bytes: a 255-byte result under a 256-byte key gets out[0]
  // = 0. unpad depends on this fixed layout.
  if (!ok || BN_bn2binpad(y.get(), out, static_cast<int>(k)) != static_cast<int>(k)) return PS_FAILURE;
  *outlen = k;
  return PS_SUCCESS;
}

int32_t psRsaEncryptPub(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                        unsigned char *out, uint32_t outlen, psRandomFn rng) {
  if (key == nullptr || in == nullptr || out == nullptr) return PS_ARG_FAIL;
  const uint32_t k = key->size;
  // The 11 bytes are three fixed ones plus at least eight of padding. k is tested first because k
  // - 11 is unsigned and would wrap.
  if (k < 11 || inlen > k - 11) return PS_ARG_FAIL;
  if (outlen < k) return PS_LIMIT_FAIL;
  std::vector<unsigned char> em(k);
  em[0] = 0x00;
  em[1] = 0x02;
  // For k = 256 and a 32-byte message, 221 random bytes fill 2 to 222, the zero sits at 223 and
  // the message starts at 224.
  if (random_nonzero(em.data() + 2, k - inlen - 3, rng) != PS_SUCCESS) return PS_FAILURE;
  em[k - inlen - 1] = 0x00;
  std::memcpy(em.data() + k - inlen, in, inlen);
  uint32_t olen = outlen;
  return psRsaCrypt(pool, key, em.data(), k, out, &olen, PS_PUBKEY, nullptr);
}

namespace {
int32_t decrypt_block(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                      unsigned char *out, uint32_t outlen, int32_t type, unsigned char bt) {
  if (key == nullptr || in == nullptr || out == nullptr) return PS_ARG_FAIL;
  const uint32_t k = key->size;
  // The input must be a full block; a shorter one is refused, not extended with zeros.
  if (k < 11 || inlen != k) return PS_ARG_FAIL;
  std::vector<unsigned char> em(k);
  uint32_t olen = k;
  int32_t rc = psRsaCrypt(pool, key, in, inlen, em.data(), &olen, type, nullptr);
  if (rc != PS_SUCCESS) return rc;
  const int32_t off = unpad(em.data(), k, bt);
  int32_t result;
  if (off < 0) {
    result = PS_FAILURE;
  } else if (k - off > outlen) {
    result = PS_LIMIT_FAIL;
  } else {
    std::memcpy(out, em.data() + off, k - off);
    // The result is the message length, which is 0 when the separator is the last byte of the
    // block.
    result = static_cast<int32_t>(k - off);
  }
  // em holds the recovered message, so it is wiped whether or not it was copied out.
  OPENSSL_cleanse(em.data(), em.size());
  return result;
}
}  // namespace

int32_t psRsaDecryptPriv(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                         unsigned char *out, uint32_t outlen, void *) {
  // Block type 2 is the randomly padded form that psRsaEncryptPub builds.
  return decrypt_block(pool, key, in, inlen, out, outlen, PS_PRIVKEY, 2);
}

int32_t psRsaDecryptPub(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                        unsigned char *out, uint32_t outlen, void *) {
  // Block type 1 is the 0xff-padded form that privRsaEncryptSignedElement builds.
  return decrypt_block(pool, key, in, inlen, out, outlen, PS_PUBKEY, 1);
}

int32_t privRsaEncryptSignedElement(psPool_t *pool, const psRsaKey_t *key, const unsigned char *in, uint32_t inlen,
                                    unsigned char *out, uint32_t outlen, void *) {
  if (key == nullptr || in == nullptr || out == nullptr) return PS_ARG_FAIL;
  const uint32_t k = key->size;
  if (k < 11 || inlen > k - 11) return PS_ARG_FAIL;
  if (outlen < k) return PS_LIMIT_FAIL;
  // Filling with 0xff first leaves the padding in place once the rest is written: for k = 256 and
  // 51 input bytes it covers 2 to 203, with the zero at 204. Nothing is random, so equal input
  // gives an equal signature.
  std::vector<unsigned char> em(k, 0xff);
  em[0] = 0x00;
  em[1] = 0x01;
  em[k - inlen - 1] = 0x00;
  std::memcpy(em.data() + k - inlen, in, inlen);
  uint32_t olen = outlen;
  return psRsaCrypt(pool, key, em.data(), k, out, &olen, PS_PRIVKEY, nullptr);
}

// An unlisted length gives null and a prefix length of 0; prefixLen itself may be null.
const unsigned char *psDigestInfoPrefix(uint32_t hashLen, uint32_t *prefixLen) {
  const unsigned char *p = nullptr;
  uint32_t n = 0;
  switch (hashLen) {
    case 16: p = kDiMd5; n = sizeof kDiMd5; break;
    case 20: p = kDiSha1; n = sizeof kDiSha1; break;
    case 28: p = kDiSha224; n = sizeof kDiSha224; break;
    case 32: p = kDiSha256; n = sizeof kDiSha256; break;
    case 48: p = kDiSha384; n = sizeof kDiSha384; break;
    case 64: p = kDiSha512; n = sizeof kDiSha512; break;
    default: break;
  }
  if (prefixLen != nullptr) *prefixLen = n;
  return p;
}

int32_t psRsaPkcs1SignHash(psPool_t *pool, const psRsaKey_t *key, int32_t sigAlg, const unsigned char *hash,
                           uint32_t hashLen, unsigned char *out, uint32_t outlen) {
  uint32_t want;
  switch (sigAlg) {
    case OID_SHA1_RSA_SIG: want = 20; break;
    case OID_SHA256_RSA_SIG: want = 32; break;
    case OID_SHA384_RSA_SIG: want = 48; break;
    default: return PS_UNSUPPORTED_FAIL;
  }
  // Tying the length to the algorithm also guarantees that the prefix lookup below finds an entry.
  if (hash == nullptr || hashLen != want) return PS_ARG_FAIL;
  uint32_t plen = 0;
  const unsigned char *prefix = psDigestInfoPrefix(hashLen, &plen);
  unsigned char di[19 + 64];
  std::memcpy(di, prefix, plen);
  std::memcpy(di + plen, hash, hashLen);
  // For SHA-256 this signs 19 + 32 = 51 bytes, so the key needs a size of at least 62.
  return privRsaEncryptSignedElement(pool, key, di, plen + hashLen, out, outlen, nullptr);
}

int32_t x509ConfirmSignature(const unsigned char *hash, uint32_t hashLen, const unsigned char *digestInfo,
                             uint32_t digestInfoLen) {
  uint32_t plen = 0;
  const unsigned char *prefix = psDigestInfoPrefix(hashLen, &plen);
  if (prefix == nullptr || hash == nullptr || digestInfo == nullptr) return PS_FAILURE;
  // The length must match exactly, so extra bytes after the hash are refused and both comparisons
  // stay inside digestInfo.
  if (digestInfoLen != plen + hashLen) return PS_FAILURE;
  if (CRYPTO_memcmp(digestInfo, prefix, plen) != 0 || CRYPTO_memcmp(digestInfo + plen, hash, hashLen) != 0) {
    return PS_FAILURE;
  }
  return PS_SUCCESS;
}
