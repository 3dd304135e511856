// Secondary RSA: keys checked by OpenSSL, raw results equal OpenSSL's.
#include "matrix_s/rsa_alt.h"

#include <gtest/gtest.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "crypto_primitives/ps_trace.h"
#include "fake_entropy.h"
#include "openssl_keys.h"

namespace {

// Generates keys with the secondary RSA code and holds them against OpenSSL and against its own
// operations. The first test turns the generated record into an OpenSSL key, has it checked, and
// compares one raw private operation byte for byte. The second works on the number-level
// interface: sign, verify, encrypt and decrypt with one 512-bit key, then the algorithm limits,
// the byte-array variant and the self-test. Trace output is captured through a temporary sink,
// which is put back after use.
TEST(RsaAlt, KeyRecordPassesOpenSslCheckAndMatchesRawRsa) {
  fake_entropy_seed(9);
  std::string trace;
  auto old = ps_set_trace_sink([&](const std::string &l) { trace += l; });
  psRsaKey_t key;
  ASSERT_EQ(psRsaGenerateKeyPairAlt(nullptr, &key, 1023), 0);  // made even
  ps_set_trace_sink(old);
  EXPECT_NE(trace.find("-------1024------"), std::string::npos);
  EXPECT_NE(trace.find("rsa_check_secret_key is valid!"), std::string::npos);
  // 1024 bits are 128 bytes, which confirms that the odd request was rounded up.
  EXPECT_EQ(key.size, 128u);

  OSSL_PARAM *params = rsa_keypair_params(key);
  EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX *check = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_check(check), 1);  // includes the CRT values
  EVP_PKEY_CTX_free(check);

  // The CRT path of the crypto layer agrees with OpenSSL's raw RSA.
  Bytes m(128, 0x33), ours(128), theirs(128);
  // Raw RSA needs an input below the modulus. A 1024-bit n has a first byte of at least 0x80, so a
  // leading 0x01 ensures this.
  m[0] = 0x01;
  key.optimized = 1;
  uint32_t n = 128;
  ASSERT_EQ(psRsaCrypt(nullptr, &key, m.data(), 128, ours.data(), &n, PS_PRIVKEY, nullptr), 0);
  EVP_PKEY_CTX *sc = EVP_PKEY_CTX_new(pkey, nullptr);
  // Decryption without padding is the bare m^d mod n, the same operation as the private call
  // above.
  EVP_PKEY_decrypt_init(sc);
  EVP_PKEY_CTX_set_rsa_padding(sc, RSA_NO_PADDING);
  size_t tl = 128;
  ASSERT_EQ(EVP_PKEY_decrypt(sc, theirs.data(), &tl, m.data(), 128), 1);
  EXPECT_EQ(ours, theirs);
  EVP_PKEY_CTX_free(sc);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  psRsaClearKey(&key);
}

TEST(RsaAlt, OperationsAlgorithmsAndSelftest) {
  fake_entropy_seed(10);
  rsa_alt_secret_key sk;
  ASSERT_EQ(rsa_alt_generate(512, &sk), RSA_ALT_OK);
  // The public key reuses n and e from sk, so it must not be used once sk is freed below.
  rsa_alt_public_key pk{sk.n, sk.e};
  EXPECT_EQ(rsa_alt_check_secret_key(RSA_ALT_ALGO_RSA, &sk), RSA_ALT_OK);
  EXPECT_EQ(rsa_alt_check_secret_key(9, &sk), RSA_ALT_ERR_PUBKEY_ALGO);
  gcry_mpi_t h = gcry_mpi_set_ui(nullptr, 123456789), sig = nullptr, c = nullptr, back = nullptr;
  // Signing accepts the sign-only algorithm, while encryption with the same identifier is refused
  // below.
  ASSERT_EQ(rsa_alt_sign(RSA_ALT_ALGO_RSA_S, &sig, h, &sk), RSA_ALT_OK);
  EXPECT_EQ(rsa_alt_verify(RSA_ALT_ALGO_RSA, h, sig, &pk), RSA_ALT_OK);
  // A value that differs by one must not match the signature.
  gcry_mpi_t other = gcry_mpi_set_ui(nullptr, 123456788);
  EXPECT_EQ(rsa_alt_verify(RSA_ALT_ALGO_RSA, other, sig, &pk), RSA_ALT_ERR_BAD_SIGN);
  EXPECT_EQ(rsa_alt_encrypt(RSA_ALT_ALGO_RSA_S, &c, h, &pk), RSA_ALT_ERR_PUBKEY_ALGO);
  ASSERT_EQ(rsa_alt_encrypt(RSA_ALT_ALGO_RSA_E, &c, h, &pk), RSA_ALT_OK);
  ASSERT_EQ(rsa_alt_decrypt(RSA_ALT_ALGO_RSA, &back, c, &sk), RSA_ALT_OK);
  EXPECT_EQ(gcry_mpi_cmp(back, h), 0);
  for (gcry_mpi_t m : {h, sig, c, back, other}) gcry_mpi_release(m);
  int npk = 0, nsk = 0, usage = 0;
  EXPECT_STREQ(rsa_alt_get_info(RSA_ALT_ALGO_RSA_E, &npk, &nsk, nullptr, nullptr, &usage), "RSA-E");
  EXPECT_EQ(npk, 2);
  EXPECT_EQ(nsk, 6);
  EXPECT_EQ(usage, 2);
  EXPECT_EQ(rsa_alt_get_info(7, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  // 64 bytes of 0xff are 2^512 - 1, the largest 512-bit number, so no 512-bit modulus exceeds it.
  Bytes big(64, 0xff), out(64);
  EXPECT_EQ(rsa_alt_public_bytes(64, big.data(), out.data(), &pk), RSA_ALT_ERR_GENERAL);  // not below n
  rsa_alt_free_secret_key(&sk);
  rsa_alt_key_bytes kb;
  ASSERT_EQ(rsa_alt_generate_bytes(&kb, 512), RSA_ALT_OK);
  // The modulus fills 512 / 8 = 64 bytes.
  EXPECT_EQ(kb.n_len, 64u);
  std::string trace;
  auto old = ps_set_trace_sink([&](const std::string &l) { trace += l; });
  EXPECT_EQ(rsa_alt_selftest(), RSA_ALT_OK);
  ps_set_trace_sink(old);
  EXPECT_NE(trace.find("rsa_generate is valid!"), std::string::npos);
}

}  // namespace
