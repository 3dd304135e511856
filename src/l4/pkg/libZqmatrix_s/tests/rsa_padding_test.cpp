// RSA paddings interoperating with OpenSSL in both directions.
#include "matrix_s/rsa_padding.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "openssl_keys.h"

namespace {

// Checks OAEP, PKCS#1 v1.5 and PSS padding by letting one side produce what the other consumes, in
// both directions. One 2048-bit OpenSSL key serves the whole suite, and SetUp copies it into a
// fresh library context for each test. The helpers ossl, ossl_sign and ossl_verify wrap the
// OpenSSL side with SHA-256 and, for PSS, 32-byte salts, so the library context has to use the
// same hash. Each test also covers sizes or contents that must be refused.
class RsaPadding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkey_ = EVP_RSA_gen(2048);
    ASSERT_NE(pkey_, nullptr);
  }
  static void TearDownTestSuite() { EVP_PKEY_free(pkey_); }
  void SetUp() override {
    rsa_from_evp(pkey_, &ctx_.rsa);
    // OAEP and PSS take their hash from the context, and it has to agree with the EVP_sha256 set
    // in the OpenSSL helpers.
    ctx_.hash.size = SHA256_HASHLEN;
  }
  void TearDown() override { psRsaClearKey(&ctx_.rsa); }

  // OpenSSL encrypt / decrypt / sign / verify with the given padding setup.
  Bytes ossl(bool enc, const Bytes &in, int padding, const Bytes &label = {}) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey_, nullptr);
    enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, padding);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
      if (!label.empty()) {
        // OpenSSL takes ownership of the label and frees it with the context, so it needs a heap
        // copy of its own; the vector's memory must not be handed over.
        auto *l = static_cast<unsigned char *>(OPENSSL_memdup(label.data(), label.size()));
        EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, label.size());
      }
    }
    // Capacity on entry, actual length on return; 512 bytes exceed the 256 of this key.
    size_t n = 512;
    Bytes out(n);
    int ok = enc ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                 : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(c);
    out.resize(ok == 1 ? n : 0);
    // A failure returns a two-byte marker instead of an empty result, so it cannot be taken for an
    // empty message.
    return ok == 1 ? out : Bytes{0xde, 0xad};
  }

  Bytes ossl_sign(const Bytes &hash, int padding) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey_, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, padding);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    // The salt length is fixed at 32 bytes to match the value that the tests pass to the library.
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
    size_t n = 256;
    Bytes sig(n);
    EXPECT_EQ(EVP_PKEY_sign(c, sig.data(), &n, hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(c);
    return sig;
  }

  bool ossl_verify(const Bytes &hash, const Bytes &sig, int padding) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey_, nullptr);
    EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, padding);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
    int ok = EVP_PKEY_verify(c, sig.data(), sig.size(), hash.data(), hash.size());
    EVP_PKEY_CTX_free(c);
    // OpenSSL returns 0 for a wrong signature and may return negative values for other errors, so
    // only 1 counts as success.
    return ok == 1;
  }

  static EVP_PKEY *pkey_;
  matrixs_rsa_context ctx_{};
  // The fixture is built anew for each test, so every test starts with the same random sequence,
  // whatever ran before.
  std::mt19937 rng_{5};
};
EVP_PKEY *RsaPadding::pkey_ = nullptr;

TEST_F(RsaPadding, OaepBothWaysAndSizeLimit) {
  const Bytes label = {'k', 'm'};
  // 190 is the longest OAEP message here: 256 - 2 * 32 - 2. One byte more is refused below.
  Bytes msg = random_bytes(rng_, 190), ct(256);
  ASSERT_EQ(rsa_oaep_encrypt(&ctx_, RSA_MODE_PUBLIC, msg.data(), 190, label.data(), 2, ct.data(), nullptr), 0);
  EXPECT_EQ(ossl(false, ct, RSA_PKCS1_OAEP_PADDING, label), msg);
  Bytes big(191);
  EXPECT_EQ(rsa_oaep_encrypt(&ctx_, RSA_MODE_PUBLIC, big.data(), 191, nullptr, 0, ct.data(), nullptr),
            RSA_ERR_BAD_INPUT);

  Bytes theirs = ossl(true, Bytes(msg.begin(), msg.begin() + 40), RSA_PKCS1_OAEP_PADDING, label);
  Bytes out(256);
  uint32_t olen = out.size();
  ASSERT_EQ(rsa_oaep_decrypt(&ctx_, RSA_MODE_PRIVATE, theirs.data(), 256, label.data(), 2, out.data(), &olen), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + olen), Bytes(msg.begin(), msg.begin() + 40));
  // One byte less than the 40-byte message needs, so decryption must report the size and not
  // truncate.
  olen = 39;
  EXPECT_EQ(rsa_oaep_decrypt(&ctx_, RSA_MODE_PRIVATE, theirs.data(), 256, label.data(), 2, out.data(), &olen),
            RSA_ERR_OUTPUT_TOO_LARGE);
  // The length is also an output, so it is set again after the failed call.
  olen = 256;
  const Bytes wrong = {'x'};
  // The label's hash is part of the padded block, so a wrong label shows up as invalid padding.
  EXPECT_EQ(rsa_oaep_decrypt(&ctx_, RSA_MODE_PRIVATE, theirs.data(), 256, wrong.data(), 1, out.data(), &olen),
            RSA_ERR_INVALID_PADDING);
}

TEST_F(RsaPadding, Pkcs1EncryptionBothWaysAndNonZeroPadding) {
  Bytes msg = random_bytes(rng_, 100), ct(256);
  ASSERT_EQ(rsa_pkcs1_encrypt(&ctx_, RSA_MODE_PUBLIC, msg.data(), 100, ct.data(), nullptr), 0);
  EXPECT_EQ(ossl(false, ct, RSA_PKCS1_PADDING), msg);
  Bytes em(256);
  uint32_t olen = 256;
  // The raw private operation exposes the padded block, which OpenSSL's decryption would have
  // stripped.
  ASSERT_EQ(rsa_private(&ctx_, ct.data(), 256, em.data(), &olen), 0);
  EXPECT_EQ(em[0], 0);
  EXPECT_EQ(em[1], 2);
  // The padding runs from index 2 to 154; index 155 is the zero separator and the 100 message
  // bytes follow. A zero inside the padding would be taken for the separator and shift the
  // message.
  for (size_t i = 2; i < 256 - 101; ++i) EXPECT_NE(em[i], 0) << i;
  Bytes theirs = ossl(true, msg, RSA_PKCS1_PADDING), out(256);
  olen = 256;
  ASSERT_EQ(rsa_pkcs1_decrypt(&ctx_, RSA_MODE_PRIVATE, theirs.data(), 256, out.data(), &olen), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + olen), msg);
  // PKCS#1 v1.5 needs 11 bytes of overhead, so 245 bytes is the limit and 246 is one too many.
  Bytes big(246);
  EXPECT_EQ(rsa_pkcs1_encrypt(&ctx_, RSA_MODE_PUBLIC, big.data(), 246, ct.data(), nullptr), RSA_ERR_BAD_INPUT);
}

TEST_F(RsaPadding, PssBothWaysAndBadTrailer) {
  Bytes hash = random_bytes(rng_, 32), sig(256);
  // No salt is given, only its length, so the signer draws 32 bytes itself.
  ASSERT_EQ(rsa_pss_sign(&ctx_, RSA_MODE_PRIVATE, hash.data(), 32, nullptr, 32, sig.data(), nullptr), 0);
  EXPECT_TRUE(ossl_verify(hash, sig, RSA_PKCS1_PSS_PADDING));
  Bytes theirs = ossl_sign(hash, RSA_PKCS1_PSS_PADDING);
  EXPECT_EQ(rsa_pss_verify(&ctx_, RSA_MODE_PUBLIC, hash.data(), 32, nullptr, 32, theirs.data()), 0);
  Bytes other = hash;
  other[0] ^= 1;
  EXPECT_EQ(rsa_pss_verify(&ctx_, RSA_MODE_PUBLIC, other.data(), 32, nullptr, 32, theirs.data()),
            RSA_ERR_VERIFY_FAILED);
  // A given salt is used as is and checked on verification.
  Bytes salt = random_bytes(rng_, 32), wrong = salt;
  wrong[3] ^= 1;
  ASSERT_EQ(rsa_pss_sign(&ctx_, RSA_MODE_PRIVATE, hash.data(), 32, salt.data(), 32, sig.data(), nullptr), 0);
  EXPECT_EQ(rsa_pss_verify(&ctx_, RSA_MODE_PUBLIC, hash.data(), 32, salt.data(), 32, sig.data()), 0);
  EXPECT_EQ(rsa_pss_verify(&ctx_, RSA_MODE_PUBLIC, hash.data(), 32, wrong.data(), 32, sig.data()),
            RSA_ERR_VERIFY_FAILED);
  // A block that does not end in 0xbc.
  Bytes block(256, 0x11), bad(256);
  // The leading zero keeps the block below the modulus, as the raw operation requires.
  block[0] = 0;
  block[255] = 0xbb;
  uint32_t olen = 256;
  // Applying the private operation to a chosen block yields a signature that the public operation
  // turns back into exactly that block. The verifier therefore sees the wrong trailer and reports
  // padding, not a mismatch.
  ASSERT_EQ(rsa_private(&ctx_, block.data(), 256, bad.data(), &olen), 0);
  EXPECT_EQ(rsa_pss_verify(&ctx_, RSA_MODE_PUBLIC, hash.data(), 32, nullptr, 32, bad.data()),
            RSA_ERR_INVALID_PADDING);
}

TEST_F(RsaPadding, Pkcs1SignatureByteExactAndCommandLineVerify) {
  const std::string text = "message signed for the test";
  Bytes hash(32);
  psDigestBySize(32, reinterpret_cast<const unsigned char *>(text.data()), text.size(), hash.data());
  Bytes sig(256);
  ASSERT_EQ(rsa_pkcs1_sign(&ctx_, RSA_MODE_PRIVATE, hash.data(), 32, sig.data()), 0);
  // PKCS#1 v1.5 signatures involve no randomness, so both sides must produce identical bytes; the
  // PSS test can only cross-verify.
  EXPECT_EQ(sig, ossl_sign(hash, RSA_PKCS1_PADDING));
  EXPECT_EQ(rsa_pkcs1_verify(&ctx_, RSA_MODE_PUBLIC, hash.data(), 32, sig.data()), 0);
  Bytes other = hash;
  other[31] ^= 0x80;
  EXPECT_EQ(rsa_pkcs1_verify(&ctx_, RSA_MODE_PUBLIC, other.data(), 32, sig.data()), RSA_ERR_VERIFY_FAILED);

  ScratchDir dir("rsapad");
  FILE *f = std::fopen(dir.file("pub.pem").c_str(), "w");
  PEM_write_PUBKEY(f, pkey_);
  std::fclose(f);
  dir.write("msg.txt", Bytes(text.begin(), text.end()));
  dir.write("sig.bin", sig);
  // The tool hashes the message file itself, so this also confirms the digest computed above, not
  // just the signature over it.
  EXPECT_EQ(dir.run("openssl dgst -sha256 -verify " + dir.file("pub.pem") + " -signature " + dir.file("sig.bin") +
                    " " + dir.file("msg.txt")),
            0);
}

}  // namespace
