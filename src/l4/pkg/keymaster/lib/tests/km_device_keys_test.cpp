// Device keys: random failures, the HUK cipher against OpenSSL's AES, the
// attestation-key copies with damaged ones skipped, and the unique id.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_rpmb_store.h"

namespace {

// Tests the keys tied to the device by preparing the fake level-1 blocks directly and comparing
// the keymaster's answers with values computed by OpenSSL. provision() lays down the enciphered
// key copies and the record in block 0; tests then flip bits in chosen copies and look at the key
// returned, the log and the rewritten record. The cipher here must match the one the keymaster
// applies under the HUK, or no provisioned copy would pass its hash check.
std::vector<uint8_t> openssl_ecb(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  // Without padding the output is as long as the input, so the input must be a multiple of 16
  // bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::vector<uint8_t> sha256(const std::vector<uint8_t> &in) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_sha256(), nullptr);
  return std::vector<uint8_t>(d, d + n);
}

class KmDeviceKeys : public ::testing::Test {
 protected:
  void SetUp() override { kmfake::reset(); }
  // Runs after each test, so paths that end in an error must close their storage connections too.
  void TearDown() override { EXPECT_EQ(0, kmfake::open_connections()); }
  uint8_t *block(uint32_t b) { return kmfake::l1_space().data() + b * 256; }
  // A copy fills two 256-byte blocks. Copy 1 sits in blocks 1 and 2, right after the record; the
  // others follow the formula, so copy 2 starts at block 8, copy 3 at 10 and copy 20 at 44.
  uint32_t copy_block(uint32_t n) { return n == 1 ? 1 : 2 * (n + 2); }
  // Provisions the key: copies from..to enciphered with OpenSSL, ZeroKMSTR
  // with the clear key's hash and the copy numbers.
  std::vector<uint8_t> provision(uint32_t current, uint32_t last) {
    std::vector<uint8_t> clear(512);
    for (size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<uint8_t>(i * 31 + 7);
    auto enc = openssl_ecb(kmfake::huk(), clear);
    // All 20 copies are written whatever the arguments; current and last go only into the record.
    // This also repairs damage done earlier in the same test.
    for (uint32_t n = 1; n <= 20; ++n) memcpy(block(copy_block(n)), enc.data(), 512);
    ZeroKMSTR z{};
    km_put_u32le(z.bytes, 1);
    auto h = sha256(clear);
    // The hash is taken over the clear key, so a copy can be judged only after it has been
    // deciphered.
    memcpy(z.bytes + KM_ZERO_OFF_HASH, h.data(), 32);
    km_put_u32le(z.bytes + KM_ZERO_OFF_LAST, last);
    km_put_u32le(z.bytes + KM_ZERO_OFF_CURRENT, current);
    for (int i = 0; i < 16; ++i) z.bytes[KM_ZERO_OFF_UID + i] = static_cast<uint8_t>(0x90 + i);
    km_put_u32le(z.bytes + KM_ZERO_OFF_UID_LEN, 16);
    memcpy(block(0), z.bytes, sizeof(z.bytes));
    return clear;
  }
};

TEST_F(KmDeviceKeys, RandomFailureIsAnErrorAndLeavesNoBytes) {
  unsigned char buf[64];
  ASSERT_EQ(0, kmstr_generate_random(buf, sizeof(buf)));
  kmfake::set_random_fail(true);
  memset(buf, 0x55, sizeof(buf));
  EXPECT_EQ(-1, kmstr_generate_random(buf, sizeof(buf)));
  // The buffer was filled with 0x55 first, so the zeros show that it was wiped on failure and not
  // merely left alone.
  EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(buf, buf + 64));
  // Requests above the engine's 8192-byte limit are split.
  kmfake::set_random_fail(false);
  // 20000 bytes need at least three requests, for instance 8192 + 8192 + 3616.
  std::vector<uint8_t> large(20000);
  EXPECT_EQ(0, kmstr_generate_random(large.data(), static_cast<uint32_t>(large.size())));
}

TEST_F(KmDeviceKeys, HukCipherMatchesOpensslAndRoundTrips) {
  std::vector<uint8_t> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto orig = data;
  // The data is changed in place: mode 1 enciphers, mode 2 deciphers, and another mode is refused
  // with the buffer unchanged.
  ASSERT_EQ(0, kmstr_encrypt_data(data.data(), 512, 1));
  EXPECT_EQ(openssl_ecb(kmfake::huk(), orig), data);
  ASSERT_EQ(0, kmstr_encrypt_data(data.data(), 512, 2));
  EXPECT_EQ(orig, data);
  EXPECT_EQ(-1, kmstr_encrypt_data(data.data(), 512, 3));
  EXPECT_EQ(orig, data);
  unsigned char small[16];
  EXPECT_EQ(-1, kmstr_get_huk_by_sel(1, small, 16));
  EXPECT_TRUE(kmfake::logged("HUK buffer length MUST be 32.\n"));
  kmfake::set_huk_fail(true);
  EXPECT_NE(0, kmstr_encrypt_data(data.data(), 512, 1));
  EXPECT_TRUE(kmfake::logged("Failed to get HUK. return=-1\n"));
}

TEST_F(KmDeviceKeys, AttestationCopiesAreReadFromTheirBlocks) {
  provision(1, 20);
  // Covers the special place of copy 1, the first copy placed by the formula and the last copy.
  // provision() writes to memory directly, so the recorded calls are the keymaster's own.
  for (uint32_t n : {1u, 2u, 20u}) {
    kmfake::clear_l1_calls();
    unsigned char copy[512];
    ASSERT_EQ(0, kmstr_get_attk(n, copy, 512));
    ASSERT_EQ(2u, kmfake::l1_calls().size());
    EXPECT_EQ(copy_block(n), kmfake::l1_calls()[0].block);
    EXPECT_EQ(copy_block(n) + 1, kmfake::l1_calls()[1].block);
  }
  unsigned char copy[512];
  // Copy numbers end at 20, and the buffer length has to be the full 512 bytes.
  EXPECT_EQ(-1, kmstr_get_attk(21, copy, 512));
  EXPECT_EQ(-1, kmstr_get_attk(1, copy, 256));
}

TEST_F(KmDeviceKeys, DamagedCopiesAreSkippedAndTheRecordRewritten) {
  auto clear = provision(3, 5);
  block(copy_block(3))[7] ^= 1;
  // Byte 300 lies in the second block of copy 4, so damage there is covered as well as in the
  // first block, where copy 3 is hit.
  block(copy_block(4))[300] ^= 1;
  rsa_key key{};
  ASSERT_EQ(0, keymaster_get_attk_prikey(&key));
  // The clear key is the modulus in its first 256 bytes and the private exponent in the rest; no
  // public exponent is stored.
  EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + 256),
            std::vector<uint8_t>(key.modulus, key.modulus + key.modulus_length));
  EXPECT_EQ(std::vector<uint8_t>(clear.begin() + 256, clear.end()),
            std::vector<uint8_t>(key.private_exponent, key.private_exponent + key.private_exponent_length));
  EXPECT_EQ(nullptr, key.public_exponent);
  keymaster_rsa_key_release(&key);
  EXPECT_TRUE(kmfake::logged(">> private key number '3' HASH verify fail !!!.\n"));
  EXPECT_TRUE(kmfake::logged(">> private key number '4' HASH verify fail !!!.\n"));
  // Copies 3 and 4 fail, copy 5 passes, and its number is saved as current so that the next read
  // starts there.
  EXPECT_EQ(5u, km_get_u32le(block(0) + KM_ZERO_OFF_CURRENT));
}

TEST_F(KmDeviceKeys, AllCopiesDamagedOrOutOfOrderFail) {
  provision(3, 5);
  for (uint32_t n = 3; n <= 5; ++n) block(copy_block(n))[0] ^= 1;
  rsa_key key{};
  EXPECT_EQ(-1, keymaster_get_attk_prikey(&key));
  // On failure nothing is handed over, so there is no key to release.
  EXPECT_EQ(nullptr, key.modulus);
  EXPECT_TRUE(kmfake::logged(">> failure invoke key number '5' all fail !!!.\n"));
  // last below current: the copy is still checked against the hash.
  provision(4, 2);
  block(copy_block(4))[0] ^= 1;
  EXPECT_EQ(-1, keymaster_get_attk_prikey(&key));
}

TEST_F(KmDeviceKeys, UniqueId) {
  unsigned char id[16];
  EXPECT_EQ(-1, keymaster_get_unique_id(id, 32));
  memset(id, 0xFF, sizeof(id));
  // With an empty store the call still succeeds and gives 16 zero bytes, so the return code alone
  // does not tell whether the device has an id.
  EXPECT_EQ(0, keymaster_get_unique_id(id, 16));
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(id, id + 16));
  provision(1, 1);
  ASSERT_EQ(0, keymaster_get_unique_id(id, 16));
  EXPECT_EQ(0x90, id[0]);
  EXPECT_EQ(0x9F, id[15]);
}

}  // namespace
