// Secondary RSA implementation over libgcrypt.
#include "matrix_s/rsa_alt.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "crypto_primitives/ps_trace.h"
#include "matrix_s/default_drbg.h"

namespace {

// Generates RSA keys with libgcrypt numbers and applies the bare RSA function, on numbers or on
// fixed-length big-endian buffers, with no padding of its own. Generation draws two primes from
// the default generator, derives the exponents and tries the key on a random value before
// returning it. The finished key can be exported as bytes or converted into a pstm key record. A
// secret key owns its six numbers until rsa_alt_free_secret_key releases them, and the
// number-level operations hand a newly allocated result to the caller.
std::once_flag g_gcrypt_once;

void init_library() {
  // Concurrent first callers wait here until setup is complete. The version check has to come
  // before other libgcrypt use, and the secure memory pool, from which gcry_mpi_snew allocates,
  // must be set up before initialization is declared finished.
  std::call_once(g_gcrypt_once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Reads the bytes as an unsigned big-endian number. The caller releases the result; null means the
// scan failed.
gcry_mpi_t mpi_from_bytes(const unsigned char *buf, size_t len) {
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, buf, len, nullptr) != 0) return nullptr;
  return m;
}

// A prime of exactly `bits` bits searched upwards from a random odd start
// drawn from the default generator.
gcry_mpi_t random_prime(uint32_t bits) {
  std::vector<unsigned char> b((bits + 7) / 8);
  // Each attempt starts from fresh random bytes. A failed draw ends the search at once, while an
  // attempt without a usable prime merely leads to the next one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (matrixCryptoGetPrngData(b.data(), static_cast<uint32_t>(b.size()), nullptr) != static_cast<int32_t>(b.size())) {
      return nullptr;
    }
    const uint32_t top = (bits - 1) % 8;  // bit index of the top bit in b[0]
    // Clears the bits above the wanted size and sets the top one. For 512 bits top is 7 and the
    // mask 0xff keeps the whole byte; for 65 bits there are 9 bytes, top is 0 and only the lowest
    // bit of b[0] survives.
    b[0] &= static_cast<unsigned char>((2u << top) - 1);
    b[0] |= static_cast<unsigned char>(1u << top);
    if (top > 0) {
      b[0] |= static_cast<unsigned char>(1u << (top - 1));  // top two bits: p q has the full size
    } else {
      // Here the top bit sits alone in b[0], so the second highest bit is the first bit of the
      // next byte.
      b[1] |= 0x80;
    }
    // An odd start together with steps of 2 keeps every candidate odd.
    b.back() |= 1;
    gcry_mpi_t p = mpi_from_bytes(b.data(), b.size());
    for (int step = 0; p != nullptr && step < 20000; ++step) {
      if (gcry_prime_check(p, 0) == 0) {
        // Counting upwards can carry into an extra bit. A prime that has grown too long is dropped
        // and a new start is drawn.
        if (gcry_mpi_get_nbits(p) == bits) return p;
        break;
      }
      gcry_mpi_add_ui(p, p, 2);
    }
    gcry_mpi_release(p);
  }
  return nullptr;
}

bool algo_ok(int algo) { return algo >= RSA_ALT_ALGO_RSA && algo <= RSA_ALT_ALGO_RSA_S; }

// Encrypts and decrypts a random value below n.
bool key_test(const rsa_alt_secret_key *sk) {
  // Taking (nbits - 1) / 8 bytes keeps the value below n without a comparison: a 1024-bit modulus
  // gives 127 bytes, at most 1016 bits.
  const unsigned nbits = gcry_mpi_get_nbits(sk->n);
  // A test value below n from the default generator.
  std::vector<unsigned char> r((nbits - 1) / 8);
  if (r.empty() || matrixCryptoGetPrngData(r.data(), static_cast<uint32_t>(r.size()), nullptr) !=
                       static_cast<int32_t>(r.size())) {
    return false;
  }
  // Makes the leading byte nonzero, so the test value cannot be 0, which would survive any
  // exponent.
  r[0] |= 0x01;
  gcry_mpi_t t = mpi_from_bytes(r.data(), r.size()), c = gcry_mpi_new(nbits), back = gcry_mpi_new(nbits);
  if (t == nullptr) {
    gcry_mpi_release(c);
    gcry_mpi_release(back);
    return false;
  }
  gcry_mpi_powm(c, t, sk->e, sk->n);
  gcry_mpi_powm(back, c, sk->d, sk->n);
  // Besides the round trip, the encrypted value must differ from the input; otherwise exponents
  // that change nothing would pass.
  const bool ok = gcry_mpi_cmp(t, back) == 0 && gcry_mpi_cmp(t, c) != 0;
  gcry_mpi_release(t);
  gcry_mpi_release(c);
  gcry_mpi_release(back);
  return ok;
}

// Right-aligns the number in exactly len bytes. The first print call only measures: a 125-byte
// value with len 128 gets three leading zeros, and a value longer than len is an error.
int to_bytes(gcry_mpi_t m, unsigned char *out, uint32_t len) {
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m) != 0 || n > len) return RSA_ALT_ERR_GENERAL;
  std::memset(out, 0, len);
  return gcry_mpi_print(GCRYMPI_FMT_USG, out + (len - n), n, &n, m) == 0 ? RSA_ALT_OK : RSA_ALT_ERR_GENERAL;
}

int32_t to_pstm(gcry_mpi_t m, pstm_int *dst, psPool_t *pool) {
  unsigned char *buf = nullptr;
  size_t n = 0;
  // The library allocates buf, so it is returned with gcry_free. It is wiped first because private
  // key parts pass through it.
  if (gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m) != 0) return PS_FAILURE;
  int32_t rc = pstm_init_for_read_unsigned_bin(pool, dst, static_cast<uint32_t>(n));
  if (rc == PS_SUCCESS) rc = pstm_read_unsigned_bin(dst, buf, static_cast<int32_t>(n));
  std::memset(buf, 0, n);
  gcry_free(buf);
  return rc;
}

// One length serves for both input and output, so a result needing more than len bytes fails in
// to_bytes. An input not below n is refused, since reduction would lose its value.
int byte_op(uint32_t len, const unsigned char *in, unsigned char *out, gcry_mpi_t exp, gcry_mpi_t n) {
  if (in == nullptr || out == nullptr || len == 0 || len > RSA_ALT_MAX_BYTES) return RSA_ALT_ERR_GENERAL;
  gcry_mpi_t x = mpi_from_bytes(in, len);
  if (x == nullptr) return RSA_ALT_ERR_GENERAL;
  int rc = RSA_ALT_ERR_GENERAL;
  if (gcry_mpi_cmp(x, n) < 0) {
    // Secure memory is used because with the private exponent the result can be plaintext.
    gcry_mpi_t y = gcry_mpi_snew(gcry_mpi_get_nbits(n));
    gcry_mpi_powm(y, x, exp, n);
    rc = to_bytes(y, out, len);
    gcry_mpi_release(y);
  }
  gcry_mpi_release(x);
  return rc;
}

void print_hex(const char *label, const unsigned char *b, size_t n) {
  psTraceCrypto("%s:", label);
  for (size_t i = 0; i < n; ++i) psTraceCrypto(" %02x", b[i]);
  psTraceCrypto("\n");
}

}  // namespace

// Whatever sk held is overwritten without being released, so pass an empty structure. A size
// outside the limits returns before sk is touched.
int rsa_alt_generate(uint32_t bits, rsa_alt_secret_key *sk) {
  if (sk == nullptr || bits < 128 || bits > 8192) return RSA_ALT_ERR_GENERAL;
  init_library();
  std::memset(sk, 0, sizeof *sk);
  // Both primes get bits / 2 bits, so an odd size is rounded up: 1023 yields a 1024-bit modulus.
  if (bits & 1) ++bits;
  psTraceCrypto("[%s][%d] -------%d------\n", __func__, __LINE__, static_cast<int>(bits));
  gcry_mpi_t p = nullptr, q = nullptr, n = gcry_mpi_new(bits);
  for (int tries = 0;; ++tries) {
    // Releases the pair rejected in the previous round; on the first round both are still null,
    // which the release accepts.
    gcry_mpi_release(p);
    gcry_mpi_release(q);
    p = random_prime(bits / 2);
    q = random_prime(bits / 2);
    if (p == nullptr || q == nullptr || tries > 16) {
      gcry_mpi_release(p);
      gcry_mpi_release(q);
      gcry_mpi_release(n);
      return RSA_ALT_ERR_GENERAL;
    }
    if (gcry_mpi_cmp(p, q) == 0) continue;
    // Keeps p below q, the order that goes with u being the inverse of p modulo q.
    if (gcry_mpi_cmp(p, q) > 0) std::swap(p, q);
    gcry_mpi_mul(n, p, q);
    // With the top two bits set each prime is at least 0.75 times its power of two, so the product
    // is at least 0.5625 of the full range and has the wanted length.
    if (gcry_mpi_get_nbits(n) == bits) break;
  }
  // phi = (p-1)(q-1), f = phi / gcd(p-1, q-1)
  gcry_mpi_t t1 = gcry_mpi_snew(bits), t2 = gcry_mpi_snew(bits), phi = gcry_mpi_snew(bits), g = gcry_mpi_snew(bits),
             f = gcry_mpi_snew(bits), e = gcry_mpi_new(32), d = gcry_mpi_snew(bits), u = gcry_mpi_snew(bits);
  gcry_mpi_sub_ui(t1, p, 1);
  gcry_mpi_sub_ui(t2, q, 1);
  gcry_mpi_mul(phi, t1, t2);
  gcry_mpi_gcd(g, t1, t2);
  // Dividing by the gcd gives the least common multiple of p-1 and q-1, a smaller modulus that
  // still yields a valid d. For p = 7 and q = 11, phi is 60, g is 2 and f is 30.
  gcry_mpi_div(f, nullptr, phi, g, -1);
  // e: 41, then 257, then 65537 and on by 2, until it is prime to phi.
  const unsigned firsts[] = {41, 257, 65537};
  bool found = false;
  for (unsigned cand : firsts) {
    gcry_mpi_set_ui(e, cand);
    // The call returns true when the gcd is 1. The gcd itself lands in t1, which is free for reuse
    // because p-1 is no longer needed.
    if (gcry_mpi_gcd(t1, e, phi)) {
      found = true;
      break;
    }
  }
  while (!found) {
    gcry_mpi_add_ui(e, e, 2);
    found = gcry_mpi_gcd(t1, e, phi);
  }
  // With f = 30 from the small example and e = 41, d is 11, as 41 * 11 = 451 = 15 * 30 + 1.
  gcry_mpi_invm(d, e, f);
  gcry_mpi_invm(u, p, q);
  // From here sk owns these six numbers, so the failure path below releases them through the
  // structure; only the temporaries are released by hand.
  sk->n = n;
  sk->e = e;
  sk->d = d;
  sk->p = p;
  sk->q = q;
  sk->u = u;
  for (gcry_mpi_t m : {t1, t2, phi, g, f}) gcry_mpi_release(m);
  if (!key_test(sk)) {
    rsa_alt_free_secret_key(sk);
    return RSA_ALT_ERR_BAD_SECKEY;
  }
  psTraceCrypto("[%s][%d] rsa_check_secret_key is valid!\n", __func__, __LINE__);
  return RSA_ALT_OK;
}

// The lower size cap compared with rsa_alt_generate comes from the fixed arrays in the output
// record. Only n, e and d are exported.
int rsa_alt_generate_bytes(rsa_alt_key_bytes *out, uint32_t bits) {
  if (out == nullptr || bits > RSA_ALT_MAX_BYTES * 8) return RSA_ALT_ERR_GENERAL;
  rsa_alt_secret_key sk;
  int rc = rsa_alt_generate(bits, &sk);
  if (rc != RSA_ALT_OK) return rc;
  size_t n = 0;
  std::memset(out, 0, sizeof *out);
  const struct {
    gcry_mpi_t m;
    unsigned char *buf;
    uint32_t *len;
  } parts[] = {{sk.n, out->n, &out->n_len}, {sk.e, out->e, &out->e_len}, {sk.d, out->d, &out->d_len}};
  // Numbers are written without leading zeros, so each stored length is the number's own byte
  // count. One failed part sets the error code but the loop goes on, and the secret key is
  // released either way.
  for (const auto &p : parts) {
    if (gcry_mpi_print(GCRYMPI_FMT_USG, p.buf, RSA_ALT_MAX_BYTES, &n, p.m) != 0) rc = RSA_ALT_ERR_GENERAL;
    *p.len = static_cast<uint32_t>(n);
  }
  rsa_alt_free_secret_key(&sk);
  return rc;
}

// Clearing the pointers makes a second call harmless. The structure must have been filled or
// zeroed before, as every field is passed to the release.
void rsa_alt_free_secret_key(rsa_alt_secret_key *sk) {
  if (sk == nullptr) return;
  for (gcry_mpi_t *m : {&sk->n, &sk->e, &sk->d, &sk->p, &sk->q, &sk->u}) {
    gcry_mpi_release(*m);
    *m = nullptr;
  }
}

// Tests that n, e and d work together on a random value. The fields p, q and u are not looked at,
// so a mismatch there goes unnoticed.
int rsa_alt_check_secret_key(int algo, const rsa_alt_secret_key *sk) {
  if (!algo_ok(algo)) return RSA_ALT_ERR_PUBKEY_ALGO;
  if (sk == nullptr || sk->n == nullptr || sk->e == nullptr || sk->d == nullptr) return RSA_ALT_ERR_BAD_SECKEY;
  return key_test(sk) ? RSA_ALT_OK : RSA_ALT_ERR_BAD_SECKEY;
}

// The caller owns *result, and any number it held before is not released. Data must be below n, or
// decryption could not give it back.
int rsa_alt_encrypt(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_public_key *pk) {
  if (algo != RSA_ALT_ALGO_RSA && algo != RSA_ALT_ALGO_RSA_E) return RSA_ALT_ERR_PUBKEY_ALGO;
  if (result == nullptr || data == nullptr || pk == nullptr || gcry_mpi_cmp(data, pk->n) >= 0) return RSA_ALT_ERR_GENERAL;
  *result = gcry_mpi_new(gcry_mpi_get_nbits(pk->n));
  gcry_mpi_powm(*result, data, pk->e, pk->n);
  return RSA_ALT_OK;
}

// The result goes into secure memory because it is plaintext; otherwise this is the same private
// exponentiation as signing.
int rsa_alt_decrypt(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_secret_key *sk) {
  if (algo != RSA_ALT_ALGO_RSA && algo != RSA_ALT_ALGO_RSA_E) return RSA_ALT_ERR_PUBKEY_ALGO;
  if (result == nullptr || data == nullptr || sk == nullptr || gcry_mpi_cmp(data, sk->n) >= 0) return RSA_ALT_ERR_GENERAL;
  *result = gcry_mpi_snew(gcry_mpi_get_nbits(sk->n));
  gcry_mpi_powm(*result, data, sk->d, sk->n);
  return RSA_ALT_OK;
}

int rsa_alt_sign(int algo, gcry_mpi_t *result, gcry_mpi_t data, const rsa_alt_secret_key *sk) {
  if (algo != RSA_ALT_ALGO_RSA && algo != RSA_ALT_ALGO_RSA_S) return RSA_ALT_ERR_PUBKEY_ALGO;
  if (result == nullptr || data == nullptr || sk == nullptr || gcry_mpi_cmp(data, sk->n) >= 0) return RSA_ALT_ERR_GENERAL;
  *result = gcry_mpi_new(gcry_mpi_get_nbits(sk->n));
  gcry_mpi_powm(*result, data, sk->d, sk->n);
  return RSA_ALT_OK;
}

// Recovers the signed number and compares it whole. The hash argument must therefore be the exact
// number given to rsa_alt_sign, with any encoding already applied.
int rsa_alt_verify(int algo, gcry_mpi_t hash, gcry_mpi_t sig, const rsa_alt_public_key *pk) {
  if (algo != RSA_ALT_ALGO_RSA && algo != RSA_ALT_ALGO_RSA_S) return RSA_ALT_ERR_PUBKEY_ALGO;
  if (hash == nullptr || sig == nullptr || pk == nullptr) return RSA_ALT_ERR_GENERAL;
  gcry_mpi_t r = gcry_mpi_new(gcry_mpi_get_nbits(pk->n));
  gcry_mpi_powm(r, sig, pk->e, pk->n);
  const int rc = gcry_mpi_cmp(r, hash) == 0 ? RSA_ALT_OK : RSA_ALT_ERR_BAD_SIGN;
  gcry_mpi_release(r);
  return rc;
}

// Each output pointer may be null. The counts match the key structures: n and e for a public key,
// six numbers for a secret one. In usage, 1 stands for signing and 2 for encryption, so plain RSA
// reports 3.
const char *rsa_alt_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage) {
  if (npkey) *npkey = 2;
  if (nskey) *nskey = 6;
  if (nenc) *nenc = 1;
  if (nsig) *nsig = 1;
  switch (algo) {
    case RSA_ALT_ALGO_RSA: if (usage) *usage = 3; return "RSA";
    case RSA_ALT_ALGO_RSA_E: if (usage) *usage = 2; return "RSA-E";
    case RSA_ALT_ALGO_RSA_S: if (usage) *usage = 1; return "RSA-S";
    default: if (usage) *usage = 0; return nullptr;
  }
}

// The input, read as a number, must be below n. Buffers as long as the modulus always have room
// for the result.
int rsa_alt_public_bytes(uint32_t len, const unsigned char *in, unsigned char *out, const rsa_alt_public_key *pk) {
  if (pk == nullptr) return RSA_ALT_ERR_GENERAL;
  return byte_op(len, in, out, pk->e, pk->n);
}

int rsa_alt_secret_bytes(uint32_t len, const unsigned char *in, unsigned char *out, const rsa_alt_secret_key *sk) {
  if (sk == nullptr) return RSA_ALT_ERR_GENERAL;
  return byte_op(len, in, out, sk->d, sk->n);
}

int32_t psRsaGenerateKeyPairAlt(psPool_t *pool, psRsaKey_t *key, uint32_t bits) {
  if (key == nullptr) return PS_ARG_FAIL;
  rsa_alt_secret_key sk;
  if (rsa_alt_generate(bits, &sk) != RSA_ALT_OK) return PS_FAILURE;
  // The record is initialized only after generation has succeeded, so an earlier failure leaves
  // the caller's key as it was.
  psRsaInitKey(pool, key);
  const unsigned nb = gcry_mpi_get_nbits(sk.n);
  // The CRT values as the key record defines them.
  gcry_mpi_t dp = gcry_mpi_snew(nb), dq = gcry_mpi_snew(nb), qp = gcry_mpi_snew(nb), t = gcry_mpi_snew(nb);
  gcry_mpi_sub_ui(t, sk.p, 1);
  gcry_mpi_mod(dp, sk.d, t);
  gcry_mpi_sub_ui(t, sk.q, 1);
  gcry_mpi_mod(dq, sk.d, t);
  // The record wants the inverse of q modulo p, whereas sk.u is the inverse of p modulo q, so it
  // is computed anew and not copied.
  gcry_mpi_invm(qp, sk.q, sk.p);
  int32_t rc = PS_SUCCESS;
  const struct {
    gcry_mpi_t m;
    pstm_int *dst;
  } parts[] = {{sk.n, &key->N}, {sk.e, &key->e}, {sk.d, &key->d}, {sk.p, &key->p},
               {sk.q, &key->q}, {dp, &key->dP},  {dq, &key->dQ}, {qp, &key->qP}};
  for (const auto &p : parts) {
    // Conversion continues after a failure, and the partly filled record is cleared as a whole
    // further down.
    if (to_pstm(p.m, p.dst, pool) != PS_SUCCESS) rc = PS_FAILURE;
  }
  for (gcry_mpi_t m : {dp, dq, qp, t}) gcry_mpi_release(m);
  rsa_alt_free_secret_key(&sk);
  if (rc != PS_SUCCESS) {
    psRsaClearKey(key);
    return rc;
  }
  key->pool = pool;
  key->optimized = 0;
  // Size in bytes, rounded up: 1024 bits give 128, and 1026 bits give 129.
  key->size = (nb + 7) / 8;
  return PS_SUCCESS;
}

int rsa_alt_selftest() {
  unsigned char pattern[128], enc[128], dec[128];
  for (unsigned i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<unsigned char>(i);
  pattern[0] = 0;  // below any 1024-bit modulus
  print_hex("pattern", pattern, sizeof pattern);
  rsa_alt_secret_key sk;
  if (rsa_alt_generate(1024, &sk) != RSA_ALT_OK) return RSA_ALT_ERR_GENERAL;
  psTraceCrypto("[%s][%d] rsa_generate is valid!\n", __func__, __LINE__);
  // Borrows n and e from the secret key without copying them. It must not be released separately
  // or used once sk is freed.
  rsa_alt_public_key pk{sk.n, sk.e};
  int rc = rsa_alt_public_bytes(sizeof pattern, pattern, enc, &pk);
  // Undoes the public operation with the private one; the pattern must come back byte for byte,
  // including its leading zero, which to_bytes restores.
  if (rc == RSA_ALT_OK) rc = rsa_alt_secret_bytes(sizeof enc, enc, dec, &sk);
  if (rc == RSA_ALT_OK) {
    print_hex("public", enc, sizeof enc);
    print_hex("secret", dec, sizeof dec);
    if (std::memcmp(dec, pattern, sizeof pattern) != 0) rc = RSA_ALT_ERR_BAD_SECKEY;
  }
  rsa_alt_free_secret_key(&sk);
  return rc;
}
