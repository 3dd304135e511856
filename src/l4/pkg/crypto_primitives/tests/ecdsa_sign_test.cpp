// ECDSA signing: the deterministic nonce (RFC 6979) as mbedTLS draws it,
// a published vector, the private-scalar checks, and one curve group per
// process shared by concurrent signers.
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_random.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The source set with psSetPrngSource reports the number of bytes written, while the mbedTLS
// callback below reports 0 for success.
int32_t prng(unsigned char *buf, uint32_t len, void *) { return RAND_bytes(buf, len) == 1 ? int32_t(len) : -1; }
int mbed_rng(void *, unsigned char *buf, size_t len) { return RAND_bytes(buf, int(len)) == 1 ? 0 : -1; }

// Reads two digits per byte; an odd last digit would be dropped.
Bytes from_hex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Gives the shortest big-endian form, as bn_bytes does for OpenSSL numbers. Both sides therefore
// drop leading zero bytes, and r and s can be compared as plain vectors.
Bytes mpi_bytes(const mbedtls_mpi &x) {
  Bytes b(mbedtls_mpi_size(&x));
  mbedtls_mpi_write_binary(&x, b.data(), b.size());
  return b;
}

Bytes bn_bytes(const BIGNUM *x) {
  Bytes b(BN_num_bytes(x));
  BN_bn2bin(x, b.data());
  return b;
}

// A private key on `curve` holding only the scalar.
struct PrivKey {
  psEccKey_t key;
  // Loads the scalar without a range check, which lets a test build keys with zero or values
  // beyond the group order.
  PrivKey(const psEccCurve_t *curve, const Bytes &k) {
    psEccInitKey(nullptr, &key, curve);
    pstm_init_for_read_unsigned_bin(nullptr, &key.k, k.size());
    pstm_read_unsigned_bin(&key.k, k.data(), int32_t(k.size()));
    key.type = PS_ECC_PRIVKEY;
  }
  ~PrivKey() { psEccClearKey(&key); }
};

// r and s of our DER signature; empty when signing failed.
std::pair<Bytes, Bytes> sign_rs(const psEccKey_t &key, const Bytes &hash) {
  // Ample room: the largest case, P-521, needs at most 139 bytes, made of two integers of up to 68
  // bytes and a 3-byte sequence header.
  Bytes sig(256);
  uint32_t len = 0;
  // The last argument 0 leaves out the two-byte length prefix, so the DER starts at sig[0].
  if (psEccSignHashForkeymaster(nullptr, hash.data(), uint32_t(hash.size()), sig.data(), 256, &key, &len, 0) != 0) {
    return {};
  }
  const unsigned char *p = sig.data();
  ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, len);
  EXPECT_NE(s, nullptr);
  // d2i_ECDSA_SIG moved p past what it decoded, so equality shows that len covers exactly one
  // signature.
  EXPECT_EQ(p, sig.data() + len) << "trailing bytes after the DER";
  std::pair<Bytes, Bytes> out{bn_bytes(ECDSA_SIG_get0_r(s)), bn_bytes(ECDSA_SIG_get0_s(s))};
  ECDSA_SIG_free(s);
  return out;
}

TEST(EcdsaSign, PublishedP256Sha256Vector) {
  // RFC 6979, A.2.5: P-256, SHA-256, message "sample".
  const psEccCurve_t *p256 = nullptr;
  ASSERT_EQ(getEccParamById(IANA_SECP256R1, &p256), 0);
  PrivKey key(p256, from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
  Bytes hash(32);
  // The signer takes a digest, so the message is hashed here; 6 leaves out the string's
  // terminating null.
  SHA256(reinterpret_cast<const unsigned char *>("sample"), 6, hash.data());
  const auto [r, s] = sign_rs(key.key, hash);
  EXPECT_EQ(r, from_hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"));
  EXPECT_EQ(s, from_hex("F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
}

TEST(EcdsaSign, SameSignaturesAsTheMbedtlsDeterministicSigner) {
  psSetPrngSource(prng);
  const struct {
    uint16_t id;
    mbedtls_ecp_group_id grp;
  } curves[] = {{IANA_SECP192R1, MBEDTLS_ECP_DP_SECP192R1}, {IANA_SECP224R1, MBEDTLS_ECP_DP_SECP224R1},
                {IANA_SECP256R1, MBEDTLS_ECP_DP_SECP256R1}, {IANA_SECP384R1, MBEDTLS_ECP_DP_SECP384R1},
                {IANA_SECP521R1, MBEDTLS_ECP_DP_SECP521R1}};
  // Hash lengths: short, each digest, and raw data up to 512 bytes (longer
  // than the order, so the hash is cut to its leftmost bits).
  const struct {
    size_t len;
    // Lengths that match a digest use that digest, such as 20 for SHA-1. The others, 1, 66 and
    // 512, use SHA-512.
    mbedtls_md_type_t md;  // the nonce generator's digest, chosen by hash length
  } hashes[] = {{1, MBEDTLS_MD_SHA512},   {20, MBEDTLS_MD_SHA1},   {28, MBEDTLS_MD_SHA224},
                {32, MBEDTLS_MD_SHA256},  {48, MBEDTLS_MD_SHA384}, {64, MBEDTLS_MD_SHA512},
                {66, MBEDTLS_MD_SHA512},  {512, MBEDTLS_MD_SHA512}};
  // The fixed seed repeats the same hashes on each run, while the keys below are freshly random.
  std::mt19937 g(11);
  for (const auto &c : curves) {
    const psEccCurve_t *curve = nullptr;
    ASSERT_EQ(getEccParamById(c.id, &curve), 0);
    mbedtls_ecp_keypair kp;
    mbedtls_ecp_keypair_init(&kp);
    ASSERT_EQ(mbedtls_ecp_gen_key(c.grp, &kp, mbed_rng, nullptr), 0);
    // Both libraries sign with the same scalar, so any difference comes from the nonce or the
    // signing arithmetic.
    PrivKey key(curve, mpi_bytes(kp.d));
    for (const auto &h : hashes) {
      Bytes hash(h.len);
      for (auto &b : hash) b = static_cast<unsigned char>(g());
      hash[0] |= 0x80;  // a hash above the order once cut
      mbedtls_mpi r, s;
      mbedtls_mpi_init(&r);
      mbedtls_mpi_init(&s);
      // The random source serves only for blinding here. The nonce comes from the key and hash,
      // which is why r and s can be compared exactly.
      ASSERT_EQ(mbedtls_ecdsa_sign_det_ext(&kp.grp, &r, &s, &kp.d, hash.data(), hash.size(), h.md, mbed_rng, nullptr),
                0);
      const auto ours = sign_rs(key.key, hash);
      EXPECT_EQ(ours.first, mpi_bytes(r)) << curve->name << " hash " << h.len;
      EXPECT_EQ(ours.second, mpi_bytes(s)) << curve->name << " hash " << h.len;
      mbedtls_mpi_free(&r);
      mbedtls_mpi_free(&s);
    }
    mbedtls_ecp_keypair_free(&kp);
  }
  // Removes the source so that it does not carry over into tests that run later in this process.
  psSetPrngSource(nullptr);
}

TEST(EcdsaSign, RefusesScalarsOutsideTheGroupAndShortOutput) {
  const psEccCurve_t *p256 = nullptr;
  ASSERT_EQ(getEccParamById(IANA_SECP256R1, &p256), 0);
  const Bytes hash(32, 0x5a);
  Bytes sig(256);
  uint32_t len = 0;
  const std::string order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  // Zero, the order itself, and a 33-byte value above the order: a valid scalar lies from 1 to
  // order - 1.
  for (const std::string &k : {std::string("00"), order, std::string("FF") + order}) {
    PrivKey key(p256, from_hex(k));
    EXPECT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 32, sig.data(), 256, &key.key, &len, 1), PS_FAILURE) << k;
  }
  // The smallest valid scalar, so the lower bound is tested from both sides.
  PrivKey one(p256, from_hex("01"));
  EXPECT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 32, sig.data(), 256, &one.key, &len, 1), 0);
  // The nonce is deterministic, so signing the same hash again needs exactly this many bytes, and
  // need - 1 is one too few. The count includes the two-byte prefix asked for by the last
  // argument.
  const uint32_t need = len;
  EXPECT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 32, sig.data(), need - 1, &one.key, &len, 1),
            PS_LIMIT_FAIL);
  EXPECT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 0, sig.data(), 256, &one.key, &len, 1), PS_ARG_FAIL);
}

TEST(EcdsaSign, OneGroupPerCurveSharedByConcurrentSigners) {
  const psEccCurve_t *p256 = nullptr, *p384 = nullptr;
  ASSERT_EQ(getEccParamById(IANA_SECP256R1, &p256), 0);
  ASSERT_EQ(getEccParamById(IANA_SECP384R1, &p384), 0);
  PrivKey a(p256, from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
  PrivKey b(p384, from_hex("6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D8"
                           "96D5724E4C70A825F872C9EA60D2EDF5"));
  const Bytes hash(32, 0x33);
  // The counter covers the whole process and earlier tests may have built groups, so only the
  // difference is checked.
  const uint32_t before = psEccSignGroupLoads();
  // These signatures are the expected values for the threads, and they also make sure both groups
  // exist before any thread starts.
  const auto ref_a = sign_rs(a.key, hash), ref_b = sign_rs(b.key, hash);
  ASSERT_FALSE(ref_a.first.empty());
  ASSERT_FALSE(ref_b.first.empty());
  const uint32_t warm = psEccSignGroupLoads();
  EXPECT_LE(warm - before, 2u);  // at most one per curve, fewer when already built

  constexpr int kThreads = 4, kEach = 50;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads start with the P-256 key and odd ones with P-384, then each alternates, so
        // both groups are in use at once.
        const bool use_a = (i + t) % 2 == 0;
        if (sign_rs(use_a ? a.key : b.key, hash) != (use_a ? ref_a : ref_b)) ++mismatches[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // 200 more signatures built no group, and no curve was ever built twice.
  EXPECT_EQ(psEccSignGroupLoads(), warm);
  // Five is the number of curves used across this file's tests, so the bound holds whichever tests
  // ran before.
  EXPECT_LE(psEccSignGroupLoads(), 5u);
}

}  // namespace
