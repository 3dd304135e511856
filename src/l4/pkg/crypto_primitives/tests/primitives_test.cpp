// The crypto primitives against OpenSSL: digests, HMAC, raw RSA and
// PKCS #1 v1.5 blocks, ECDSA on the NIST curves, big-number conversions.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_primitives/ps_digest.h"
#include "crypto_primitives/ps_ecc.h"
#include "crypto_primitives/ps_random.h"
#include "crypto_primitives/ps_rsa.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Test data depends only on the generator's seed and the order of calls, so a failing case can be
// repeated.
Bytes rnd(std::mt19937 &g, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = static_cast<unsigned char>(g());
  return b;
}

// Moves an OpenSSL number over as big-endian bytes and initialises dst itself, sized to the value.
void set_num(pstm_int *dst, const BIGNUM *bn) {
  Bytes b(BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  pstm_init_for_read_unsigned_bin(nullptr, dst, b.size());
  pstm_read_unsigned_bin(dst, b.data(), b.size());
}

// Reports the byte count on success and -1 on failure, as the psSetPrngSource callback is expected
// to.
int32_t prng(unsigned char *buf, uint32_t len, void *) { return RAND_bytes(buf, len) == 1 ? int32_t(len) : -1; }

TEST(Primitives, DigestsAndHmacMatchOpenSsl) {
  std::mt19937 g(1);
  const EVP_MD *mds[] = {EVP_md5(), EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
  // Runs parallel to mds: the same index pairs a digest with its output size, such as 28 with
  // SHA-224.
  const uint32_t sizes[] = {16, 20, 28, 32, 48, 64};
  for (int i = 0; i < 6; ++i) {
    // Both outputs start as 64 zero bytes and are compared whole. A 16-byte MD5 must therefore
    // leave the other 48 bytes untouched.
    Bytes msg = rnd(g, 300), ours(64), theirs(64);
    unsigned int n = 0;
    ASSERT_EQ(psDigestBySize(sizes[i], msg.data(), msg.size(), ours.data()), int32_t(sizes[i]));
    EVP_Digest(msg.data(), msg.size(), theirs.data(), &n, mds[i], nullptr);
    EXPECT_EQ(ours, theirs);
  }
  // Streaming SHA-256 equals the one-shot form; "abc" is FIPS 180-4's example.
  psSha256_t s;
  unsigned char out[32];
  psSha256Init(&s);
  // The message is split between two calls, so state has to carry over inside one hash block.
  psSha256Update(&s, reinterpret_cast<const unsigned char *>("ab"), 2);
  psSha256Update(&s, reinterpret_cast<const unsigned char *>("c"), 1);
  EXPECT_EQ(psSha256Final(&s, out), 32);
  EXPECT_EQ(out[0], 0xba);
  EXPECT_EQ(out[31], 0xad);
  Bytes key = rnd(g, 32), msg = rnd(g, 100), ours(32), theirs(32);
  unsigned int n = 0;
  ASSERT_EQ(psHmacSha2(key.data(), 32, msg.data(), 100, ours.data(), 32), 32);
  HMAC(EVP_sha256(), key.data(), 32, msg.data(), 100, theirs.data(), &n);
  EXPECT_EQ(ours, theirs);
  // The last argument is the output size; 20, the size of SHA-1, is refused.
  EXPECT_EQ(psHmacSha2(key.data(), 32, msg.data(), 100, ours.data(), 20), PS_ARG_FAIL);
}

TEST(Primitives, BignumRoundTrip) {
  // Two leading zero bytes, which carry no value and must not count towards the size.
  const Bytes v = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  pstm_int a;
  ASSERT_EQ(pstm_init_for_read_unsigned_bin(nullptr, &a, v.size()), 0);
  ASSERT_EQ(pstm_read_unsigned_bin(&a, v.data(), v.size()), 0);
  EXPECT_EQ(pstm_unsigned_bin_size(&a), 5);
  // The value is 0x0102030405: four full bytes give 32 bits, and the top byte 0x01 adds one.
  EXPECT_EQ(pstm_count_bits(&a), 33);
  Bytes out(5), padded(8);
  pstm_to_unsigned_bin(nullptr, &a, out.data());
  // The plain conversion writes the shortest form, so the two leading zeros do not come back.
  EXPECT_EQ(out, Bytes(v.begin() + 2, v.end()));
  // This form fills a fixed width and pads on the left: five value bytes in eight leave three
  // zeros. A width of 4, tried below, is too small and is refused.
  EXPECT_EQ(pstm_to_unsigned_bin_nr(&a, padded.data(), 8), 0);
  EXPECT_EQ(padded, (Bytes{0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pstm_to_unsigned_bin_nr(&a, padded.data(), 4), PS_LIMIT_FAIL);
  pstm_clear(&a);
}

// Shares one OpenSSL key across the suite, since generating a 2048-bit key is slow, and copies its
// numbers into a new key_ for each test. A test may thus change key_, as by setting optimized,
// without affecting the next.
class RsaPrimitives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pkey_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(pkey_); }
  void SetUp() override {
    psRsaInitKey(nullptr, &key_);
    const struct {
      const char *name;
      pstm_int *dst;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, &key_.N},          {OSSL_PKEY_PARAM_RSA_E, &key_.e},
                 {OSSL_PKEY_PARAM_RSA_D, &key_.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key_.p},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, &key_.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key_.dP},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key_.dQ}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key_.qP}};
    // All eight numbers are copied, so the tests can use both the plain private operation and the
    // CRT one.
    for (const auto &p : parts) {
      BIGNUM *bn = nullptr;
      EVP_PKEY_get_bn_param(pkey_, p.name, &bn);
      set_num(p.dst, bn);
      BN_free(bn);
    }
    // 2048 bits are 256 bytes. The size is set by hand because the key is built number by number.
    key_.size = 256;
  }
  void TearDown() override { psRsaClearKey(&key_); }
  // Does the same operation in OpenSSL as a reference: public key when enc is true, private key
  // otherwise.
  Bytes ossl(bool enc, const Bytes &in, int pad) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey_, nullptr);
    enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, pad);
    size_t n = 256;
    Bytes out(n);
    int ok = enc ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                 : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(c);
    // n now holds the real length, such as 60 for an unpadded message. A failure gives an empty
    // vector, which cannot equal a non-empty expected value.
    out.resize(ok == 1 ? n : 0);
    return out;
  }
  static EVP_PKEY *pkey_;
  psRsaKey_t key_{};
};
EVP_PKEY *RsaPrimitives::pkey_ = nullptr;

TEST_F(RsaPrimitives, RawAndCrtAgreeWithOpenSsl) {
  std::mt19937 g(3);
  Bytes m = rnd(g, 256);
  // A 2048-bit N has its top bit set, so its first byte is at least 0x80 and a block starting with
  // 0x01 is below it.
  m[0] = 0x01;  // below N
  Bytes ct(256), back(256), crt(256);
  // n carries the room in the output buffer into the call, so it is set again before the calls
  // that follow.
  uint32_t n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &key_, m.data(), 256, ct.data(), &n, PS_PUBKEY, nullptr), 0);
  EXPECT_EQ(ct, ossl(true, m, RSA_NO_PADDING));
  n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &key_, ct.data(), 256, back.data(), &n, PS_PRIVKEY, nullptr), 0);
  EXPECT_EQ(back, m);
  // Switches the private operation to the CRT path, which must give the same plaintext as the
  // plain exponent did.
  key_.optimized = 1;
  n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &key_, ct.data(), 256, crt.data(), &n, PS_PRIVKEY, nullptr), 0);
  EXPECT_EQ(crt, m);
  // Input at or above N, too long, or too little output room.
  Bytes ff(256, 0xff);
  n = 256;
  EXPECT_EQ(psRsaCrypt(nullptr, &key_, ff.data(), 256, ct.data(), &n, PS_PUBKEY, nullptr), PS_ARG_FAIL);
  Bytes longer(257, 1);
  EXPECT_EQ(psRsaCrypt(nullptr, &key_, longer.data(), 257, ct.data(), &n, PS_PUBKEY, nullptr), PS_ARG_FAIL);
  // One byte less than the modulus: the result has a fixed width, so this is refused whatever its
  // value.
  n = 255;
  EXPECT_EQ(psRsaCrypt(nullptr, &key_, m.data(), 256, ct.data(), &n, PS_PUBKEY, nullptr), PS_LIMIT_FAIL);
}

// From N, e and d alone the factors and CRT values are those OpenSSL made,
// and the private operation gives the same result; a d of another key is
// refused and leaves the key on its plain path.
TEST_F(RsaPrimitives, CrtValuesRecoveredFromTheExponents) {
  // Numbers are compared as their shortest byte strings.
  auto bytes_of = [](const pstm_int &a) {
    Bytes b(static_cast<size_t>(pstm_unsigned_bin_size(&a)));
    pstm_to_unsigned_bin(nullptr, &a, b.data());
    return b;
  };
  // Taken from OpenSSL's key as the reference; bare below is given none of these values.
  const Bytes p = bytes_of(key_.p), q = bytes_of(key_.q), dp = bytes_of(key_.dP), dq = bytes_of(key_.dQ),
              qp = bytes_of(key_.qP);
  psRsaKey_t bare{};
  psRsaInitKey(nullptr, &bare);
  pstm_copy(&key_.N, &bare.N);
  pstm_copy(&key_.e, &bare.e);
  pstm_copy(&key_.d, &bare.d);
  bare.size = 256;
  ASSERT_EQ(psRsaRecoverCrt(&bare), PS_SUCCESS);
  EXPECT_EQ(bare.optimized, 1);
  // OpenSSL keeps p > q as well; either way the pair must be the same.
  const Bytes rp = bytes_of(bare.p), rq = bytes_of(bare.q);
  EXPECT_TRUE((rp == p && rq == q) || (rp == q && rq == p));
  // With the factors swapped, dP and dQ trade places and qP is the inverse of the other prime, a
  // different number. The values are therefore compared only when the order matches.
  if (rp == p) {
    EXPECT_EQ(bytes_of(bare.dP), dp);
    EXPECT_EQ(bytes_of(bare.dQ), dq);
    EXPECT_EQ(bytes_of(bare.qP), qp);
  }
  std::mt19937 g(5);
  Bytes m = rnd(g, 256);
  m[0] = 0x02;
  Bytes ct(256), back(256);
  uint32_t n = 256;
  // Encrypts with the full key and decrypts with the recovered one. As optimized is now set on
  // bare, a wrong CRT value would show up in the result.
  ASSERT_EQ(psRsaCrypt(nullptr, &key_, m.data(), 256, ct.data(), &n, PS_PUBKEY, nullptr), 0);
  n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &bare, ct.data(), 256, back.data(), &n, PS_PRIVKEY, nullptr), 0);
  EXPECT_EQ(back, m);
  psRsaClearKey(&bare);

  // d of another key: no factor is found.
  EVP_PKEY *other = EVP_RSA_gen(2048);
  BIGNUM *od = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(other, OSSL_PKEY_PARAM_RSA_D, &od), 1);
  psRsaKey_t wrong{};
  psRsaInitKey(nullptr, &wrong);
  pstm_copy(&key_.N, &wrong.N);
  pstm_copy(&key_.e, &wrong.e);
  set_num(&wrong.d, od);
  wrong.size = 256;
  EXPECT_EQ(psRsaRecoverCrt(&wrong), PS_FAILURE);
  // Stays 0, so a failed recovery does not switch the key to CRT values it lacks.
  EXPECT_EQ(wrong.optimized, 0);
  BN_free(od);
  EVP_PKEY_free(other);
  psRsaClearKey(&wrong);
  // No numbers are loaded, which is reported as a bad argument, unlike the failed search above.
  psRsaKey_t empty{};
  psRsaInitKey(nullptr, &empty);
  EXPECT_EQ(psRsaRecoverCrt(&empty), PS_ARG_FAIL);
}

TEST_F(RsaPrimitives, Pkcs1BlocksBothWays) {
  // Encryption padding is random, so the source must be set before psRsaEncryptPub.
  psSetPrngSource(prng);
  std::mt19937 g(4);
  Bytes msg = rnd(g, 60), ct(256), out(256);
  ASSERT_EQ(psRsaEncryptPub(nullptr, &key_, msg.data(), 60, ct.data(), 256, nullptr), 0);
  // Random padding makes two ciphertexts of one message differ, so they cannot be compared.
  // Instead each library decrypts what the other encrypted.
  EXPECT_EQ(ossl(false, ct, RSA_PKCS1_PADDING), msg);
  Bytes theirs = ossl(true, msg, RSA_PKCS1_PADDING);
  EXPECT_EQ(psRsaDecryptPriv(nullptr, &key_, theirs.data(), 256, out.data(), 256, nullptr), 60);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 60), msg);
  // One byte less room than the 60-byte message needs.
  EXPECT_EQ(psRsaDecryptPriv(nullptr, &key_, theirs.data(), 256, out.data(), 59, nullptr), PS_LIMIT_FAIL);
  // A SHA-256 signature block recovered with the public key.
  Bytes hash = rnd(g, 32), sig(256);
  ASSERT_EQ(psRsaPkcs1SignHash(nullptr, &key_, OID_SHA256_RSA_SIG, hash.data(), 32, sig.data(), 256), 0);
  int32_t n = psRsaDecryptPub(nullptr, &key_, sig.data(), 256, out.data(), 256, nullptr);
  // The recovered block is the DigestInfo: a 19-byte SHA-256 header and the 32-byte hash.
  ASSERT_EQ(n, 51);
  EXPECT_EQ(x509ConfirmSignature(hash.data(), 32, out.data(), 51), 0);
  // One flipped bit makes the hash differ from the one inside the block.
  hash[0] ^= 1;
  EXPECT_EQ(x509ConfirmSignature(hash.data(), 32, out.data(), 51), PS_FAILURE);
  // The signer refuses this algorithm id; out merely supplies 64 bytes to stand as the hash.
  EXPECT_EQ(psRsaPkcs1SignHash(nullptr, &key_, OID_SHA512_RSA_SIG, out.data(), 64, sig.data(), 256),
            PS_UNSUPPORTED_FAIL);
  // ct was made with the public key, so applying the public key again does not give a signature
  // block.
  EXPECT_EQ(psRsaDecryptPub(nullptr, &key_, ct.data(), 256, out.data(), 256, nullptr), PS_FAILURE);
  psSetPrngSource(nullptr);
}

TEST(EccPrimitives, SignVerifyAgainstOpenSslOnEveryCurve) {
  psSetPrngSource(prng);
  const struct {
    uint32_t size;
    // Sizes are field widths in bytes, rounded up: 521 bits take 66 bytes.
    const char *group;
  } curves[] = {{24, "prime192v1"}, {28, "secp224r1"}, {32, "prime256v1"}, {48, "secp384r1"}, {66, "secp521r1"}};
  std::mt19937 g(5);
  for (const auto &c : curves) {
    const psEccCurve_t *curve = nullptr;
    ASSERT_EQ(getEccParamBySize(c.size, &curve), 0);
    psEccKey_t *key = nullptr;
    ASSERT_EQ(psEccMakeKeyEx(nullptr, &key, curve, nullptr), 0);
    // 0x04 marks an uncompressed point, which is followed by x and y.
    Bytes point{0x04}, x(c.size), y(c.size), hash = rnd(g, 32);
    // Each coordinate is padded to the full field width, because the encoding has no separators. A
    // P-256 point is always 1 + 32 + 32 = 65 bytes, even when x starts with a zero byte.
    pstm_to_unsigned_bin_nr(&key->pubkey.x, x.data(), c.size);
    pstm_to_unsigned_bin_nr(&key->pubkey.y, y.data(), c.size);
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(c.group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *pub = nullptr;
    EVP_PKEY_fromdata_init(fc);
    // Builds an OpenSSL key from the curve name and the point alone, so it can verify but not
    // sign.
    ASSERT_EQ(EVP_PKEY_fromdata(fc, &pub, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(fc);

    // Our signature (with and without the length prefix) verifies in OpenSSL.
    Bytes sig(256);
    uint32_t slen = 0;
    ASSERT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 32, sig.data(), 256, key, &slen, 1), 0);
    // The prefix is the DER length, high byte first, while slen counts the prefix too; hence slen
    // - 2.
    ASSERT_EQ(uint32_t((sig[0] << 8) | sig[1]), slen - 2);
    Bytes der(sig.begin() + 2, sig.begin() + slen);
    EVP_PKEY_CTX *vc = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_verify_init(vc);
    // No digest is set on the context, so the 32 bytes are taken as the finished hash.
    EXPECT_EQ(EVP_PKEY_verify(vc, der.data(), der.size(), hash.data(), 32), 1) << c.group;
    EVP_PKEY_CTX_free(vc);

    // And ours accepts it with only the public part, refusing another hash.
    psEccKey_t pubkey;
    psEccInitKey(nullptr, &pubkey, curve);
    // Only the public coordinates are copied, so verification cannot lean on the private scalar.
    pstm_copy(&key->pubkey.x, &pubkey.pubkey.x);
    pstm_copy(&key->pubkey.y, &pubkey.pubkey.y);
    int32_t status = 0;
    // A return of 0 means the check was carried out. The verdict is in status, 1 for a match and
    // -1 for a mismatch, so both have to be tested.
    ASSERT_EQ(psEcDsaValidateSignature(nullptr, &pubkey, der.data(), der.size(), hash.data(), 32, &status), 0);
    EXPECT_EQ(status, 1);
    hash[0] ^= 1;
    ASSERT_EQ(psEcDsaValidateSignature(nullptr, &pubkey, der.data(), der.size(), hash.data(), 32, &status), 0);
    EXPECT_EQ(status, -1);
    psEccClearKey(&pubkey);
    EVP_PKEY_free(pub);
    // Takes the address of the pointer, matching psEccMakeKeyEx, which allocated the key.
    psEccFreeKey(&key);
  }
  const psEccCurve_t *none = nullptr;
  // No supported curve has a 20-byte field.
  EXPECT_EQ(getEccParamBySize(20, &none), PS_FAILURE);
  // Without a random source the key cannot be made.
  psSetPrngSource(nullptr);
  const psEccCurve_t *p256 = nullptr;
  getEccParamById(IANA_SECP256R1, &p256);
  psEccKey_t *key = nullptr;
  EXPECT_NE(psEccMakeKeyEx(nullptr, &key, p256, nullptr), 0);
  // The pointer stays null on failure, so the caller has nothing to free.
  EXPECT_EQ(key, nullptr);
}

}  // namespace
