// MAC context: RFC 2202 / 4231 HMAC, RFC 4493 CMAC, CBC-MAC, and OpenSSL.
#include "matrix_s/mac_context.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>

#include <string>

#include "crypto_primitives/ps_trace.h"
#include "test_util.h"

namespace {

// Runs a MAC with the data in random chunks.
Bytes run_mc(uint32_t type, const Bytes &key, const Bytes &msg, std::mt19937 &rng, const Bytes &iv = {}) {
  // The call order is setkey, starts, any number of updates, then finish. An empty iv is passed on
  // as a null pointer with length 0.
  matrixs_mc_context ctx;
  EXPECT_EQ(matrixs_mc_setkey(&ctx, type, key.data(), key.size()), 0);
  EXPECT_EQ(matrixs_mc_starts(&ctx, iv.empty() ? nullptr : iv.data(), iv.size()), 0);
  size_t pos = 0;
  while (pos < msg.size()) {
    // Chunks are 0 to 39 bytes long, so they straddle block boundaries, and empty updates are
    // exercised too. A zero draw makes no progress, but the loop goes on until the message is used
    // up.
    size_t n = std::min<size_t>(msg.size() - pos, rng() % 40);
    EXPECT_EQ(matrixs_mc_update(&ctx, msg.data() + pos, n), 0);
    pos += n;
  }
  // 64 bytes hold the longest result, HMAC-SHA512; olen then gives the real length.
  Bytes out(64);
  uint32_t olen = 0;
  EXPECT_EQ(matrixs_mc_finish(&ctx, out.data(), &olen), 0);
  out.resize(olen);
  return out;
}

// The table is indexed directly by the HMAC type number, so type must be 0 to 5 and the order has
// to match those constants.
const EVP_MD *md_of(uint32_t type) {
  const EVP_MD *mds[] = {EVP_md5(), EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
  return mds[type];
}

Bytes openssl_cmac(const Bytes &key, const Bytes &msg) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  // Any key length other than 16 or 24 selects AES-256, so callers pass only 16, 24 or 32 bytes.
  const char *cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  // OpenSSL takes a non-const pointer here, hence the cast; a length of 0 makes it measure the
  // string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), params);
  EVP_MAC_update(c, msg.data(), msg.size());
  Bytes out(16);
  size_t olen = 0;
  EVP_MAC_final(c, out.data(), &olen, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

TEST(MacContext, HmacRfcVectors) {
  std::mt19937 rng(1);
  // 131 bytes exceed both the 64-byte block of SHA-256 and the 128-byte block of SHA-512, so the
  // same key takes the hashing path for both.
  const Bytes key20(20, 0x0b), keyaa(131, 0xaa);
  const std::string hi = "Hi There";
  const Bytes msg(hi.begin(), hi.end());
  // RFC 2202 case 1 and RFC 4231 case 1.
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_MD5, Bytes(16, 0x0b), msg, rng)), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_SHA1, key20, msg, rng)), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_SHA224, key20, msg, rng)),
            "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22");
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_SHA256, key20, msg, rng)),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // RFC 4231 case 6: a 131-byte key is hashed first.
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Bytes bigmsg(big.begin(), big.end());
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_SHA256, keyaa, bigmsg, rng)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_HMAC_SHA512, keyaa, bigmsg, rng)),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
            "95e64f73f63f0aec8b915a985d786598");
}

TEST(MacContext, HmacDifferentialIncludingLongKeys) {
  std::mt19937 rng(4);
  // 240 rounds give each of the six hashes 40 random cases.
  for (int iter = 0; iter < 240; ++iter) {
    const uint32_t type = iter % 6;
    // Key lengths around the hash block and beyond the key field.
    const size_t klens[] = {2, 1, 32, 64, 65, 128, 129, 144, 145, 300};
    // The same length can take different paths: 65 bytes are hashed first for SHA-256 but only
    // zero-padded for SHA-512. Message lengths run from 0 to 299, so empty messages can occur.
    Bytes key = random_bytes(rng, klens[rng() % 10]), msg = random_bytes(rng, rng() % 300);
    Bytes expect(EVP_MAX_MD_SIZE);
    unsigned int elen = 0;
    HMAC(md_of(type), key.data(), key.size(), msg.data(), msg.size(), expect.data(), &elen);
    expect.resize(elen);
    ASSERT_EQ(run_mc(type, key, msg, rng), expect) << type << " " << key.size();
  }
}

TEST(MacContext, CmacRfc4493AndDifferential) {
  std::mt19937 rng(6);
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes msg = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445"
      "df4f9b17ad2b417be66c3710");
  // Lengths 16 and 64 end on a whole block and use the first CMAC subkey; 0 and 40 leave an
  // incomplete last block, which is padded and uses the second.
  const struct {
    size_t len;
    const char *mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto &c : cases) {
    EXPECT_EQ(tohex(run_mc(MATRIXS_MC_AES_CMAC, key, Bytes(msg.begin(), msg.begin() + c.len), rng)), c.mac);
  }
  for (int iter = 0; iter < 150; ++iter) {
    // Key lengths cycle through 16, 24 and 32 bytes, the three AES sizes.
    Bytes k = random_bytes(rng, 16 + 8 * (iter % 3)), m = random_bytes(rng, rng() % 100);
    ASSERT_EQ(run_mc(MATRIXS_MC_AES_CMAC, k, m, rng), openssl_cmac(k, m));
  }
}

TEST(MacContext, CbcMacPaddingAndWholeBlocks) {
  std::mt19937 rng(8);
  // SP 800-38A F.2.1 key, IV and plaintext: the MAC is the last CBC block.
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The message is exactly two blocks and the expected value is the second ciphertext block, so no
  // extra padding block may be added to whole-block input.
  EXPECT_EQ(tohex(run_mc(MATRIXS_MC_AES_CBC_MAC, key, msg, rng, iv)), "5086cb9b507219ee95db113a917678b2");
  // DES over 13 bytes: the last block carries three bytes of value 3.
  Bytes k8 = random_bytes(rng, 8), m13 = random_bytes(rng, 13);
  // The expected value is built by hand: 13 bytes plus three of padding make 16, two DES blocks.
  Bytes padded = m13;
  padded.insert(padded.end(), {3, 3, 3});
  Bytes mac = run_mc(MATRIXS_MC_DES_CBC_MAC, k8, m13, rng);
  ASSERT_EQ(mac.size(), 8u);
  matrixs_cp_context cp;
  matrixs_cp_setkey(&cp, MATRIXS_CP_DES_CBC, k8.data(), 8, nullptr, 0);
  // Started without an IV, as run_mc does above, so both chains begin from the same state.
  matrixs_cp_starts(&cp, nullptr, 0);
  Bytes ct(16);
  uint32_t olen = 16;
  matrixs_cp_update(&cp, 0, padded.data(), 16, ct.data(), &olen);
  // The MAC is the last ciphertext block, bytes 8 to 15.
  EXPECT_EQ(mac, Bytes(ct.begin() + 8, ct.end()));
}

TEST(MacContext, ErrorsAndTraceLines) {
  std::string trace;
  // The lambda refers to the local trace, so the previous sink is restored before the test ends.
  auto old = ps_set_trace_sink([&](const std::string &l) { trace += l; });
  Bytes key(16, 1), iv12(12, 0), iv17(17, 0);
  matrixs_mc_context ctx;
  EXPECT_EQ(matrixs_mc_setkey(nullptr, 3, key.data(), 16), -1);
  ASSERT_EQ(matrixs_mc_setkey(&ctx, MATRIXS_MC_AES_CMAC, key.data(), 16), 0);
  // An IV for AES has to be one 16-byte block; 12 bytes are refused here and 17 further down.
  EXPECT_EQ(matrixs_mc_starts(&ctx, iv12.data(), 12), -1);
  // The trace grows across all calls in this test, so each message is searched for instead of
  // compared with the whole text.
  EXPECT_NE(trace.find("FAILED:  incorrect parameters\n"), std::string::npos);
  // setkey accepts the 15-byte length; the key is rejected only when starts sets up the cipher.
  ASSERT_EQ(matrixs_mc_setkey(&ctx, MATRIXS_MC_AES_CMAC, key.data(), 15), 0);
  EXPECT_EQ(matrixs_mc_starts(&ctx, nullptr, 0), PS_ARG_FAIL);
  EXPECT_NE(trace.find("FAILED:  psAesInitKey returned -6\n"), std::string::npos);
  ASSERT_EQ(matrixs_mc_setkey(&ctx, MATRIXS_MC_AES_CBC_MAC, key.data(), 16), 0);
  EXPECT_EQ(matrixs_mc_starts(&ctx, iv17.data(), 17), -1);
  // A CBC-MAC whose cipher cannot be keyed reports the error.
  ASSERT_EQ(matrixs_mc_setkey(&ctx, MATRIXS_MC_DES_CBC_MAC, key.data(), 16), 0);
  // DES takes an 8-byte key, so the 16 bytes accepted by setkey fail here, and the cipher's own
  // error code is passed through.
  EXPECT_EQ(matrixs_mc_starts(&ctx, nullptr, 0), -0x4000);
  // An unknown type also passes setkey and is refused by starts, update and finish alike.
  ASSERT_EQ(matrixs_mc_setkey(&ctx, 7, key.data(), 16), 0);
  EXPECT_EQ(matrixs_mc_starts(&ctx, nullptr, 0), -1);
  EXPECT_EQ(matrixs_mc_update(&ctx, key.data(), 16), -1);
  unsigned char out[64];
  uint32_t olen = 0;
  EXPECT_EQ(matrixs_mc_finish(&ctx, out, &olen), -1);
  Bytes big(200, 9);
  // Here setkey itself refuses, because 200 bytes are too long for a CMAC key, whereas the HMAC
  // types accept even 300 bytes.
  EXPECT_EQ(matrixs_mc_setkey(&ctx, MATRIXS_MC_AES_CMAC, big.data(), 200), -1);
  ps_set_trace_sink(old);
  // 28 bytes is the SHA-224 digest length; 24 belongs to none of the hashes used here.
  EXPECT_EQ(matrixs_hash_size_ok(28), 1);
  EXPECT_EQ(matrixs_hash_size_ok(24), 0);
}

}  // namespace
