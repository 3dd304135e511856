// DSA over mbedTLS big numbers.
#include "matrix_s/dsa.h"

#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

#include "crypto_primitives/ps_digest.h"
#include "crypto_primitives/ps_trace.h"
#include "matrix_s/default_drbg.h"

namespace {

// Generates DSA parameters and keys, signs hashes and verifies signatures. Callers hold their
// numbers as pstm_int; load turns them into mbedTLS numbers kept in Mpi, the arithmetic runs
// there, and store turns the results back. dsa_generate_params comes first, dsa_generate_key
// derives a key pair from its p, q and g, and dsa_sign and dsa_verify need both. The two _der
// functions wrap signing and verifying with an ASN.1 SEQUENCE of r and s. Randomness comes from
// default_drbg_random, driven by the generator the caller passes through.
constexpr int kPrimeRounds = 64;

// An mbedTLS number that frees itself.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  // A copy would share the same limbs and free them twice.
  Mpi(const Mpi &) = delete;
  Mpi &operator=(const Mpi &) = delete;
  // Gives the inner number, so &x can be passed straight to an mbedTLS call.
  mbedtls_mpi *operator&() { return &v; }
};

int load(mbedtls_mpi *dst, const pstm_int &src) {
  // The extra byte keeps the buffer non-empty for a number of size 0. The bytes may be those of
  // the private x, so they are wiped whether or not the read succeeds.
  std::vector<unsigned char> b(pstm_unsigned_bin_size(&src) + 1);
  pstm_to_unsigned_bin_nr(&src, b.data(), b.size());
  int rc = mbedtls_mpi_read_binary(dst, b.data(), b.size());
  mbedtls_platform_zeroize(b.data(), b.size());
  return rc;
}

int32_t store(pstm_int *dst, const mbedtls_mpi *src, psPool_t *pool) {
  // mbedTLS reports size 0 for the number zero; the spare byte lets it be written as a single zero
  // byte.
  std::vector<unsigned char> b(mbedtls_mpi_size(src) + 1);
  if (mbedtls_mpi_write_binary(src, b.data(), b.size()) != 0) return DSA_ERR_FAILURE;
  // dst is cleared before it is set up again, so it must have been through pstm_init already, and
  // a failure below leaves it without its old value.
  pstm_clear(dst);
  int32_t rc = pstm_init_for_read_unsigned_bin(pool, dst, b.size());
  if (rc == PS_SUCCESS) rc = pstm_read_unsigned_bin(dst, b.data(), static_cast<int32_t>(b.size()));
  mbedtls_platform_zeroize(b.data(), b.size());
  return rc == PS_SUCCESS ? 0 : DSA_ERR_MEM;
}

// Draws a number below 2^bits by filling whole bytes and masking the surplus high bits of the
// first, most significant one. For bits = 163 that is 21 bytes, with b[0] masked by 0xff >> 5 =
// 0x07. Zero can come out, so callers that need a nonzero value test for it.
int random_mpi(mbedtls_mpi *n, uint32_t bits, void *generator) {
  std::vector<unsigned char> b((bits + 7) / 8);
  int rc = default_drbg_random(generator, b.data(), b.size());
  if (rc != 0) return rc;
  if (bits % 8) b[0] &= static_cast<unsigned char>(0xff >> (8 - bits % 8));
  rc = mbedtls_mpi_read_binary(n, b.data(), b.size());
  mbedtls_platform_zeroize(b.data(), b.size());
  return rc;
}

// Hash of a number written as `len` big-endian bytes.
int hash_mpi(const mbedtls_mpi *x, uint32_t len, uint32_t hsize, unsigned char *out) {
  // Leading zeros are hashed too, so the width is part of the input; a number that needs more than
  // len bytes makes the write fail.
  std::vector<unsigned char> b(len);
  if (mbedtls_mpi_write_binary(x, b.data(), len) != 0) return -1;
  return dsa_hash(b.data(), len, out, hsize) > 0 ? 0 : -1;
}

// The leftmost min(N/8, hash length) bytes of the hash as a number.
int leftmost(mbedtls_mpi *z, const mbedtls_mpi *q, const unsigned char *hash, uint32_t hash_len) {
  // A 256-bit q takes the first 32 bytes of a 64-byte hash, while a 20-byte hash is used whole.
  const uint32_t nbytes = static_cast<uint32_t>(mbedtls_mpi_bitlen(q) / 8);
  return mbedtls_mpi_read_binary(z, hash, hash_len < nbytes ? hash_len : nbytes);
}

}  // namespace

// n must be initialised beforehand because store clears it. The top bit is not forced to 1, so the
// result may be shorter than bits.
int32_t dsa_random_bits(psPool_t *pool, pstm_int *n, uint32_t bits, void *generator) {
  if (n == nullptr || bits == 0) return DSA_ERR_ARG;
  Mpi v;
  if (random_mpi(&v, bits, generator) != 0) return DSA_ERR_FAILURE;
  return store(n, &v, pool);
}

// A size that is not listed selects SHA-1, which is also how the 20-byte digests for a 160-bit q
// are made. hash_mpi takes a result above 0 as success.
int32_t dsa_hash(const unsigned char *data, uint32_t len, unsigned char *out, uint32_t size) {
  switch (size) {
    case SHA224_HASHLEN: case SHA256_HASHLEN: case SHA384_HASHLEN: case SHA512_HASHLEN:
      return psDigestBySize(size, data, len, out);
    default:
      return psDigestBySize(SHA1_HASHLEN, data, len, out);
  }
}

// Builds q from a hashed seed, searches for a p with p = 1 mod 2q, then derives g. N is first
// rounded up to a hash length, so 200 becomes 224. params is written only when all three numbers
// are found; earlier failures leave it untouched.
int32_t dsa_generate_params(psPool_t *pool, dsa_params *params, uint32_t L, uint32_t N, void *generator) {
  if (params == nullptr) return DSA_ERR_ARG;
  if (N <= 160) N = 160;
  else if (N <= 224) N = 224;
  else if (N <= 256) N = 256;
  else if (N <= 384) N = 384;
  else if (N <= 512) N = 512;
  else return DSA_ERR_ARG;
  if (L < 512 || L > 4096 || L <= N) return DSA_ERR_ARG;
  const uint32_t outlen = N;  // the hash has N bits
  const uint32_t hsize = N / 8;
  // W is put together from n + 1 hashes, the last cut to b bits, giving L - 1 bits in all. L =
  // 2048 and N = 256 give n = 7 and b = 255, and 7 * 256 + 255 = 2047.
  const uint32_t n = (L + outlen - 1) / outlen - 1;
  const uint32_t b = L - 1 - n * outlen;
  const uint32_t seedlen = N / 8;

  Mpi seed, U, q, p, W, V, X, c, t, two_q, h, e, g, pm1;
  unsigned char dig[64];
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (random_mpi(&seed, N, generator) != 0) return DSA_ERR_FAILURE;
    // q = 2^(N-1) + U + 1 - (U mod 2), U = Hash(seed) mod 2^(N-1)
    if (hash_mpi(&seed, seedlen, hsize, dig) != 0 || mbedtls_mpi_read_binary(&U, dig, hsize) != 0) return DSA_ERR_FAILURE;
    // U is reduced below 2^(N-1) first, so the addition cannot carry and q has exactly N bits;
    // setting bit 0 makes it odd.
    if (mbedtls_mpi_lset(&t, 1) != 0 || mbedtls_mpi_shift_l(&t, N - 1) != 0 || mbedtls_mpi_mod_mpi(&U, &U, &t) != 0 ||
        mbedtls_mpi_add_mpi(&q, &t, &U) != 0 || mbedtls_mpi_set_bit(&q, 0, 1) != 0) {
      return DSA_ERR_FAILURE;
    }
    if (mbedtls_mpi_is_prime_ext(&q, kPrimeRounds, default_drbg_random, generator) != 0) continue;
    if (mbedtls_mpi_mul_int(&two_q, &q, 2) != 0) return DSA_ERR_FAILURE;
    uint32_t offset = 1;
    // offset advances by n + 1 so that each counter hashes fresh values: the first uses seed + 1
    // to seed + n + 1, the second starts at seed + n + 2. After 4 * L misses the outer loop draws
    // a new seed.
    for (uint32_t counter = 0; counter < 4 * L; ++counter, offset += n + 1) {
      if (mbedtls_mpi_lset(&W, 0) != 0) return DSA_ERR_FAILURE;
      for (uint32_t j = 0; j <= n; ++j) {
        // V_j = Hash((seed + offset + j) mod 2^seedlen)
        if (mbedtls_mpi_add_int(&V, &seed, offset + j) != 0 || mbedtls_mpi_lset(&t, 1) != 0 ||
            mbedtls_mpi_shift_l(&t, seedlen * 8) != 0 || mbedtls_mpi_mod_mpi(&V, &V, &t) != 0 ||
            hash_mpi(&V, seedlen, hsize, dig) != 0 || mbedtls_mpi_read_binary(&V, dig, hsize) != 0) {
          return DSA_ERR_FAILURE;
        }
        if (j == n) {
          // Trimming the topmost piece keeps W below 2^(L-1), so adding 2^(L-1) later sets the top
          // bit without a carry.
          if (mbedtls_mpi_lset(&t, 1) != 0 || mbedtls_mpi_shift_l(&t, b) != 0 || mbedtls_mpi_mod_mpi(&V, &V, &t) != 0) {
            return DSA_ERR_FAILURE;
          }
        }
        if (mbedtls_mpi_shift_l(&V, j * outlen) != 0 || mbedtls_mpi_add_mpi(&W, &W, &V) != 0) return DSA_ERR_FAILURE;
      }
      // X = W + 2^(L-1); p = X - (X mod 2q - 1)
      if (mbedtls_mpi_lset(&t, 1) != 0 || mbedtls_mpi_shift_l(&t, L - 1) != 0 || mbedtls_mpi_add_mpi(&X, &W, &t) != 0 ||
          mbedtls_mpi_mod_mpi(&c, &X, &two_q) != 0 || mbedtls_mpi_sub_int(&c, &c, 1) != 0 ||
          mbedtls_mpi_sub_mpi(&p, &X, &c) != 0) {
        return DSA_ERR_FAILURE;
      }
      // t still holds 2^(L-1); taking c away can drop p below it and make it too short. As a small
      // case of the step above, q = 11 and X = 100 give 100 mod 22 = 12, c = 11 and p = 89 = 4 *
      // 22 + 1.
      if (mbedtls_mpi_cmp_mpi(&p, &t) < 0) continue;
      if (mbedtls_mpi_is_prime_ext(&p, kPrimeRounds, default_drbg_random, generator) != 0) continue;
      // g = h^((p-1)/q) mod p, h random in [2, q], until g != 1.
      if (mbedtls_mpi_sub_int(&pm1, &p, 1) != 0 || mbedtls_mpi_div_mpi(&e, nullptr, &pm1, &q) != 0) return DSA_ERR_FAILURE;
      // q divides p - 1, so g^q = h^(p-1) = 1 mod p, and since q is prime any g other than 1 has
      // order exactly q.
      for (int tries = 0; tries < 100; ++tries) {
        if (random_mpi(&h, N, generator) != 0) return DSA_ERR_FAILURE;
        if (mbedtls_mpi_cmp_int(&h, 2) < 0 || mbedtls_mpi_cmp_mpi(&h, &q) > 0) continue;
        if (mbedtls_mpi_exp_mod(&g, &h, &e, &p, nullptr) != 0) return DSA_ERR_FAILURE;
        if (mbedtls_mpi_cmp_int(&g, 1) != 0) {
          // All three numbers are initialised before the first store, so dsa_params_clear can run
          // on them whichever store fails.
          params->pool = pool;
          pstm_init(pool, &params->p);
          pstm_init(pool, &params->q);
          pstm_init(pool, &params->g);
          if (store(&params->p, &p, pool) != 0 || store(&params->q, &q, pool) != 0 || store(&params->g, &g, pool) != 0) {
            dsa_params_clear(params);
            return DSA_ERR_MEM;
          }
          return 0;
        }
      }
      return DSA_ERR_FAILURE;
    }
  }
  return DSA_ERR_FAILURE;
}

int32_t dsa_generate_key(psPool_t *pool, dsa_key *key, const dsa_params *params, void *generator) {
  if (key == nullptr || params == nullptr) return DSA_ERR_ARG;
  Mpi p, q, g, x, y;
  if (load(&p, params->p) != 0 || load(&q, params->q) != 0 || load(&g, params->g) != 0) return DSA_ERR_FAILURE;
  // With q at 0 or 1 no x satisfies 0 < x < q, and the loop below could only run out of tries.
  if (mbedtls_mpi_cmp_int(&q, 1) <= 0 || mbedtls_mpi_cmp_int(&p, 3) < 0) return DSA_ERR_ARG;
  const uint32_t qbits = static_cast<uint32_t>(mbedtls_mpi_bitlen(&q));
  // Drawing again, rather than reducing mod q, avoids favouring small values of x. Because qbits
  // is the exact length of q, about half of the draws or more fall in range.
  for (int tries = 0;; ++tries) {
    if (tries > 1000 || random_mpi(&x, qbits, generator) != 0) return DSA_ERR_FAILURE;
    if (mbedtls_mpi_cmp_int(&x, 0) > 0 && mbedtls_mpi_cmp_mpi(&x, &q) < 0) break;
  }
  if (mbedtls_mpi_exp_mod(&y, &g, &x, &p, nullptr) != 0) return DSA_ERR_FAILURE;
  pstm_init(pool, &key->x);
  pstm_init(pool, &key->y);
  if (store(&key->x, &x, pool) != 0 || store(&key->y, &y, pool) != 0) {
    dsa_key_clear(key);
    return DSA_ERR_MEM;
  }
  // Set only after both numbers are stored; dsa_sign refuses a key of another type.
  key->type = DSA_PRIVATE;
  return 0;
}

// The caller must initialise r and s, since store clears them. If storing s fails, r has already
// been replaced.
int32_t dsa_sign(psPool_t *pool, const dsa_key *key, const dsa_params *params, const unsigned char *hash,
                 uint32_t hash_len, pstm_int *r, pstm_int *s, void *generator) {
  if (key == nullptr || params == nullptr || hash == nullptr || r == nullptr || s == nullptr) return DSA_ERR_ARG;
  if (key->type != DSA_PRIVATE) {
    psTraceCrypto("Bad private key format for DSA premaster\n");
    return DSA_ERR_ARG;
  }
  Mpi p, q, g, x, k, kinv, vr, vs, z, t;
  if (load(&p, params->p) != 0 || load(&q, params->q) != 0 || load(&g, params->g) != 0 || load(&x, key->x) != 0 ||
      leftmost(&z, &q, hash, hash_len) != 0) {
    return DSA_ERR_FAILURE;
  }
  if (mbedtls_mpi_cmp_int(&q, 1) <= 0) return DSA_ERR_ARG;
  const uint32_t qbits = static_cast<uint32_t>(mbedtls_mpi_bitlen(&q));
  for (int tries = 0; tries < 1000; ++tries) {
    // Each attempt needs a new k: two signatures made with the same k and key are enough to solve
    // for x.
    if (random_mpi(&k, qbits, generator) != 0) return DSA_ERR_FAILURE;
    if (mbedtls_mpi_cmp_int(&k, 0) <= 0 || mbedtls_mpi_cmp_mpi(&k, &q) >= 0) continue;
    // r = (g^k mod p) mod q; s = k^-1 (z + x r) mod q
    if (mbedtls_mpi_exp_mod(&vr, &g, &k, &p, nullptr) != 0 || mbedtls_mpi_mod_mpi(&vr, &vr, &q) != 0 ||
        mbedtls_mpi_inv_mod(&kinv, &k, &q) != 0 || mbedtls_mpi_mul_mpi(&t, &x, &vr) != 0 ||
        mbedtls_mpi_add_mpi(&t, &t, &z) != 0 || mbedtls_mpi_mul_mpi(&t, &t, &kinv) != 0 ||
        mbedtls_mpi_mod_mpi(&vs, &t, &q) != 0) {
      return DSA_ERR_FAILURE;
    }
    // A zero r would remove x from s, and a zero s has no inverse for dsa_verify, so either calls
    // for another k. With p = 23, q = 11, g = 4, x = 3, k = 2 and z = 5, r = 16 mod 11 = 5 and s =
    // 6 * (5 + 15) mod 11 = 10.
    if (mbedtls_mpi_cmp_int(&vr, 0) == 0 || mbedtls_mpi_cmp_int(&vs, 0) == 0) continue;
    if (store(r, &vr, pool) != 0 || store(s, &vs, pool) != 0) return DSA_ERR_MEM;
    return 0;
  }
  return DSA_ERR_FAILURE;
}

int32_t dsa_verify(psPool_t *, const dsa_key *key, const dsa_params *params, const unsigned char *hash,
                   uint32_t hash_len, const pstm_int *r, const pstm_int *s) {
  if (key == nullptr || params == nullptr || hash == nullptr || r == nullptr || s == nullptr) return DSA_ERR_ARG;
  Mpi p, q, g, y, vr, vs, w, z, u1, u2, v1, v2;
  if (load(&p, params->p) != 0 || load(&q, params->q) != 0 || load(&g, params->g) != 0 || load(&y, key->y) != 0 ||
      load(&vr, *r) != 0 || load(&vs, *s) != 0 || leftmost(&z, &q, hash, hash_len) != 0) {
    return DSA_ERR_FAILURE;
  }
  // Besides bounding r and s, this ensures that q is at least 2 before it serves as a modulus.
  if (mbedtls_mpi_cmp_int(&vr, 0) <= 0 || mbedtls_mpi_cmp_mpi(&vr, &q) >= 0 || mbedtls_mpi_cmp_int(&vs, 0) <= 0 ||
      mbedtls_mpi_cmp_mpi(&vs, &q) >= 0) {
    return DSA_ERR_FAILURE;
  }
  // v = (g^(z w) y^(r w) mod p) mod q, w = s^-1 mod q
  if (mbedtls_mpi_inv_mod(&w, &vs, &q) != 0 || mbedtls_mpi_mul_mpi(&u1, &z, &w) != 0 ||
      mbedtls_mpi_mod_mpi(&u1, &u1, &q) != 0 || mbedtls_mpi_mul_mpi(&u2, &vr, &w) != 0 ||
      mbedtls_mpi_mod_mpi(&u2, &u2, &q) != 0 || mbedtls_mpi_exp_mod(&v1, &g, &u1, &p, nullptr) != 0 ||
      mbedtls_mpi_exp_mod(&v2, &y, &u2, &p, nullptr) != 0 || mbedtls_mpi_mul_mpi(&v1, &v1, &v2) != 0 ||
      mbedtls_mpi_mod_mpi(&v1, &v1, &p) != 0 || mbedtls_mpi_mod_mpi(&v1, &v1, &q) != 0) {
    return DSA_ERR_FAILURE;
  }
  // For the numbers worked in dsa_sign, y = 18 and w = 10, so u1 = u2 = 6; the powers are 2 and 8,
  // their product is 16, and 16 mod 11 = 5 equals r. A mismatch returns the same code as a failed
  // calculation.
  return mbedtls_mpi_cmp_mpi(&v1, &vr) == 0 ? 0 : DSA_ERR_FAILURE;
}

// *out_len is the capacity of out on entry and the signature length on success. A failed
// signature, a failed encoding and a short buffer all return DSA_ERR_SIGN and leave *out_len
// alone.
int32_t dsa_sign_der(const dsa_keypair *kp, const unsigned char *hash, uint32_t hash_len, unsigned char *out,
                     uint32_t *out_len, void *generator) {
  if (kp == nullptr || out == nullptr || out_len == nullptr) return DSA_ERR_ARG;
  pstm_int r, s;
  pstm_init(nullptr, &r);
  pstm_init(nullptr, &s);
  int32_t result = DSA_ERR_SIGN;
  if (dsa_sign(nullptr, &kp->key, &kp->params, hash, hash_len, &r, &s, generator) == 0) {
    Mpi vr, vs;
    // A 64-byte number takes at most 67 bytes as an INTEGER, including a leading zero byte; two of
    // them plus a 3-byte sequence header make 137, within the 148 here.
    unsigned char buf[2 * 70 + 8];
    unsigned char *p = buf + sizeof buf;
    size_t len = 0;
    int w;
    // The ASN.1 writers fill the buffer from its end backwards, hence s before r and the contents
    // before length and tag. p finishes on the first byte of the signature, and each w joins len
    // only after testing non-negative.
    if (load(&vr, r) == 0 && load(&vs, s) == 0 && (w = mbedtls_asn1_write_mpi(&p, buf, &vs)) >= 0 &&
        (len += w, (w = mbedtls_asn1_write_mpi(&p, buf, &vr)) >= 0) &&
        (len += w, (w = mbedtls_asn1_write_len(&p, buf, len)) >= 0) &&
        (len += w, (w = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) >= 0)) {
      len += w;
      if (len <= *out_len) {
        std::memcpy(out, p, len);
        *out_len = static_cast<uint32_t>(len);
        result = 0;
      }
    }
  }
  pstm_clear(&r);
  pstm_clear(&s);
  return result;
}

int32_t dsa_verify_der(const dsa_keypair *kp, const unsigned char *hash, uint32_t hash_len, const unsigned char *sig,
                       uint32_t sig_len) {
  if (kp == nullptr || sig == nullptr) return DSA_ERR_ARG;
  // The parser takes a non-const cursor, which it advances without writing to the signature.
  unsigned char *p = const_cast<unsigned char *>(sig);
  const unsigned char *end = sig + sig_len;
  size_t len = 0;
  Mpi vr, vs;
  // Each INTEGER is read with its own length; nothing may follow.
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
      p + len != end || mbedtls_asn1_get_mpi(&p, end, &vr) != 0 || mbedtls_asn1_get_mpi(&p, end, &vs) != 0 ||
      p != end) {
    return DSA_ERR_BAD_DER;
  }
  pstm_int r, s;
  pstm_init(nullptr, &r);
  pstm_init(nullptr, &s);
  int32_t rc = DSA_ERR_FAILURE;
  if (store(&r, &vr, nullptr) == 0 && store(&s, &vs, nullptr) == 0) {
    rc = dsa_verify(nullptr, &kp->key, &kp->params, hash, hash_len, &r, &s);
  }
  pstm_clear(&r);
  pstm_clear(&s);
  return rc;
}

void dsa_params_clear(dsa_params *params) {
  if (params == nullptr) return;
  pstm_clear(&params->p);
  pstm_clear(&params->q);
  pstm_clear(&params->g);
}

void dsa_key_clear(dsa_key *key) {
  if (key == nullptr) return;
  pstm_clear(&key->x);
  pstm_clear(&key->y);
  key->type = 0;
}
