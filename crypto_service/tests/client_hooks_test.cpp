// The client's argument checks and the crypto library's clock hooks, which
// need no service.
#include <gtest/gtest.h>

#include <crypto_primitives/ps_platform.h>
#include <zqcommon/crypto_client.h>

namespace {

// Checks what the client library answers without a service: the millisecond difference of two
// psTime_t values, and the codes for arguments it turns down itself.
TEST(CryptoClientHooks, DiffMsecsBorrowsASecond) {
  struct Case {
    psTime_t then, now;
    int32_t ms;
  };
  // In the first case the microseconds fall by 800000 while the seconds rise by 2, giving 2000 -
  // 800 = 1200 ms. Fractions are cut off: 999 us gives 0 and 1999 us gives 1.
  for (const Case &c : {Case{{10, 900000}, {12, 100000}, 1200}, Case{{10, 100000}, {12, 900000}, 2800},
                        Case{{5, 0}, {5, 999}, 0}, Case{{5, 1000}, {5, 2999}, 1}})
    EXPECT_EQ(psDiffMsecs(c.then, c.now, nullptr), c.ms) << c.then.sec << "." << c.then.usec;
}

TEST(CryptoClientHooks, BadArgumentsFailBeforeAnyCall) {
  uint8_t key[32] = {0}, buf[4] = {1, 2, 3, 4};
  tvm_aes_key record{};
  EXPECT_EQ(TVM_AES_set_encrypt_key(key, 160, &record), -2);
  EXPECT_EQ(TVM_AES_set_decrypt_key(key, 0, &record), -2);
  EXPECT_EQ(TVM_AES_set_encrypt_key(key, 128, nullptr), -1);
  EXPECT_EQ(TVM_AES_encrypt(nullptr, buf, &record), -1);
  EXPECT_EQ(TVM_RAND_Generate(buf, 0), TVM_ERR_ARG);
  EXPECT_EQ(TVM_RAND_Generate(buf, 8193), TVM_ERR_ARG);
  // The refused counts wrote nothing to the buffer.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(tvm_tls_open("random_client"), 0);
  EXPECT_EQ(tvm_tls_close(), 0);
  EXPECT_EQ(osdepTimeOpen() | osdepEntropyOpen() | osdepTraceOpen(), 0);
}

} // namespace
