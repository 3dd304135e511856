// DSA: parameters, keys and DER signatures checked against OpenSSL.
#include "matrix_s/dsa.h"

#include <gtest/gtest.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "crypto_primitives/ps_trace.h"
#include "fake_entropy.h"
#include "openssl_keys.h"

namespace {

// Checks DSA parameters, keys and DER signatures in both directions between this library and
// OpenSSL. The fixture generates one parameter set and key for the whole suite in kp_, and the
// tests read it without changing it. to_evp rebuilds that pair as an OpenSSL key, which then
// checks the parameters, verifies signatures made here and makes signatures to be verified here. A
// failed conversion yields null, so callers assert on the result before using it.
EVP_PKEY *to_evp(const dsa_keypair &kp) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *p = bn_of(kp.params.p), *q = bn_of(kp.params.q), *g = bn_of(kp.params.g), *y = bn_of(kp.key.y),
         *x = bn_of(kp.key.x);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x);
  // The builder refers to the pushed BIGNUMs until this call, so they are freed only afterwards.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM *b : {p, q, g, y, x}) BN_free(b);
  return pkey;
}

class Dsa : public ::testing::Test {
 protected:
  // Runs once per suite because searching for a 1024-bit prime p with a 160-bit q is slow.
  // Parameters come first, since the key is derived from them.
  static void SetUpTestSuite() {
    fake_entropy_seed(77);
    ASSERT_EQ(dsa_generate_params(nullptr, &kp_.params, 1024, 160, nullptr), 0);
    ASSERT_EQ(dsa_generate_key(nullptr, &kp_.key, &kp_.params, nullptr), 0);
  }
  static void TearDownTestSuite() {
    dsa_key_clear(&kp_.key);
    dsa_params_clear(&kp_.params);
  }
  // Static, because the test framework builds a new fixture object for each test while the key
  // must outlive them all.
  static dsa_keypair kp_;
};
dsa_keypair Dsa::kp_{};

TEST_F(Dsa, ParametersHaveTheRequestedShape) {
  // An exact bit count means the top bit is set: p is at least 2^1023 and q at least 2^159.
  EXPECT_EQ(pstm_count_bits(&kp_.params.p), 1024);
  EXPECT_EQ(pstm_count_bits(&kp_.params.q), 160);
  // OpenSSL's own parameter and key check.
  EVP_PKEY *pkey = to_evp(kp_);
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_param_check(c), 1);
  EXPECT_EQ(EVP_PKEY_public_check(c), 1);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pkey);
  dsa_params bad{};
  EXPECT_EQ(dsa_generate_params(nullptr, &bad, 2048, 513, nullptr), DSA_ERR_ARG);
}

TEST_F(Dsa, SignaturesInteroperateWithOpenSsl) {
  const std::string text = "DSA message";
  Bytes hash(32);
  dsa_hash(reinterpret_cast<const unsigned char *>(text.data()), text.size(), hash.data(), 32);
  EVP_PKEY *pkey = to_evp(kp_);
  ASSERT_NE(pkey, nullptr);
  ScratchDir dir("dsa");
  FILE *f = std::fopen(dir.file("pub.pem").c_str(), "w");
  PEM_write_PUBKEY(f, pkey);
  std::fclose(f);
  dir.write("msg", Bytes(text.begin(), text.end()));
  // Several signatures, so that r or s with the top bit set occur.
  for (int i = 0; i < 8; ++i) {
    // 64 bytes are enough for a 160-bit q: r and s take at most 20 bytes, a zero byte for the sign
    // and a 2-byte header each, so 2 * 23 plus the outer 2 gives 48.
    Bytes sig(64);
    // Holds the buffer capacity on entry and the signature length on return, so it is set again in
    // each round.
    uint32_t slen = sig.size();
    ASSERT_EQ(dsa_sign_der(&kp_, hash.data(), 32, sig.data(), &slen, nullptr), 0);
    sig.resize(slen);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(c);
    EXPECT_EQ(EVP_PKEY_verify(c, sig.data(), sig.size(), hash.data(), 32), 1);
    EVP_PKEY_CTX_free(c);
    // The command-line tool runs for the first signature only, as starting a process is slow. It
    // hashes the message itself, so it also confirms that dsa_hash gave SHA-256.
    if (i == 0) {
      dir.write("sig.der", sig);
      EXPECT_EQ(dir.run("openssl dgst -sha256 -verify " + dir.file("pub.pem") + " -signature " +
                        dir.file("sig.der") + " " + dir.file("msg")),
                0);
    }
    EXPECT_EQ(dsa_verify_der(&kp_, hash.data(), 32, sig.data(), sig.size()), 0);
    // DSA uses only the leftmost 160 bits of the digest here, bytes 0 to 19. The flipped bit must
    // lie there to matter; a change in byte 20 or later would still verify.
    hash[5] ^= 1;
    EXPECT_NE(dsa_verify_der(&kp_, hash.data(), 32, sig.data(), sig.size()), 0);
    // Flipping the bit back restores the digest for the next round and for the loop below.
    hash[5] ^= 1;
  }
  // OpenSSL's signatures verify here.
  for (int i = 0; i < 4; ++i) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(c);
    size_t n = 128;
    Bytes sig(n);
    ASSERT_EQ(EVP_PKEY_sign(c, sig.data(), &n, hash.data(), 32), 1);
    sig.resize(n);
    EVP_PKEY_CTX_free(c);
    EXPECT_EQ(dsa_verify_der(&kp_, hash.data(), 32, sig.data(), sig.size()), 0);
    // Trailing bytes or a wrong outer length are malformed.
    Bytes longer = sig;
    longer.push_back(0);
    // The outer length no longer matches the buffer, one byte too many here and one too few below.
    // Both count as malformed encoding, not as a failed signature.
    EXPECT_EQ(dsa_verify_der(&kp_, hash.data(), 32, longer.data(), longer.size()), DSA_ERR_BAD_DER);
    EXPECT_EQ(dsa_verify_der(&kp_, hash.data(), 32, sig.data(), sig.size() - 1), DSA_ERR_BAD_DER);
  }
  EVP_PKEY_free(pkey);
}

TEST_F(Dsa, PublicOnlyKeyCannotSign) {
  std::string trace;
  // The sink captures the local trace by reference, so the old sink has to be put back before this
  // test returns.
  auto old = ps_set_trace_sink([&](const std::string &l) { trace += l; });
  dsa_key pub = kp_.key;
  // Only the type changes; the private value is still in the copied record, so the refusal rests
  // on the type alone.
  pub.type = 1;
  pstm_int r, s;
  pstm_init(nullptr, &r);
  pstm_init(nullptr, &s);
  Bytes hash(20, 3);
  EXPECT_EQ(dsa_sign(nullptr, &pub, &kp_.params, hash.data(), 20, &r, &s, nullptr), DSA_ERR_ARG);
  // Comparing the whole trace also shows that nothing else was logged.
  EXPECT_EQ(trace, "Bad private key format for DSA premaster\n");
  ps_set_trace_sink(old);
}

}  // namespace
