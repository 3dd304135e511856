// The command entry on a guard-paged shared buffer: dispatch rules, the
// secure-world commands 29-31 and 101 (checked with python3's hmac), bounds,
// and a seeded random driver.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "km_test_util.h"
#include "kmcore/km_authtoken.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"

namespace {

using kmtest::GuardedBuffer;

class KmEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    // Most tests here need the secure world, since commands 29, 30, 31 and 101 are refused to the
    // other one.
    keymaster_set_client_world(KM_CLIENT_SECURE_WORLD);
    buf.clear();
  }
  // The client world outlives the fixture, so it is put back for whichever test runs next.
  void TearDown() override { keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD); }
  // Comparisons of snapshots see stray writes in the first n bytes only, 4096 unless told
  // otherwise.
  std::vector<uint8_t> snapshot(size_t n = 4096) { return std::vector<uint8_t>(buf.data(), buf.data() + n); }
  // Asks for the token key and copies it from the payload at 104. It clears the shared buffer
  // first, so callers must fetch the key before they lay out their own message. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<uint8_t> token_key() {
    buf.clear();
    buf.put32(KM_MSG_COMMAND, KM_CMD_GET_HMAC_KEY);
    vesk_keymaster_invokeCommand(buf.msg());
    EXPECT_EQ(0u, buf.get32(KM_MSG_RESULT));
    EXPECT_EQ(32u, buf.get32(KM_MSG_WORD(0)));
    return std::vector<uint8_t>(buf.data() + 104, buf.data() + 136);
  }
  GuardedBuffer buf;
};

TEST_F(KmEntry, NopLeavesMessageAndUnknownCommandsReportAnError) {
  // A non-zero pattern makes a stray clear visible as well as a stray write.
  for (uint32_t i = 0; i < 4096; ++i) buf.data()[i] = static_cast<uint8_t>(i * 7);
  buf.put32(KM_MSG_COMMAND, KM_CMD_NOP);
  auto before = snapshot();
  // The call returns -1, but even the result word must stay as it was.
  EXPECT_EQ(-1, vesk_keymaster_invokeCommand(buf.msg()));
  EXPECT_EQ(before, snapshot());

  for (uint32_t cmd : {12u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(cmd);
    buf.put32(KM_MSG_COMMAND, cmd);
    // Taken anew in each round, because the previous round left its error in the result word.
    before = snapshot();
    EXPECT_EQ(-1, vesk_keymaster_invokeCommand(buf.msg()));
    EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_UNIMPLEMENTED), buf.get32(KM_MSG_RESULT));
    // The result word is the one permitted change, so it is patched into the expected image before
    // the whole is compared.
    km_hdr_put_u32(before.data(), KM_MSG_RESULT, static_cast<uint32_t>(KM_ERROR_UNIMPLEMENTED));
    EXPECT_EQ(before, snapshot());
  }
  EXPECT_TRUE(kmfake::logged("keymaster cmd err command=100\n"));
}

TEST_F(KmEntry, AbortWithZeroAndUnknownHandles) {
  buf.put32(KM_MSG_COMMAND, KM_CMD_ABORT);
  // SetUp cleared the buffer, so the handle is zero here. That gives -1, while the unknown
  // non-zero handle below gets the invalid-handle error.
  EXPECT_EQ(-1, vesk_keymaster_invokeCommand(buf.msg()));
  EXPECT_EQ(0xFFFFFFFFu, buf.get32(KM_MSG_RESULT));
  km_hdr_put_u64(buf.data(), KM_MSG_WORD(0), 0x1122334455667788ull);
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, vesk_keymaster_invokeCommand(buf.msg()));
  EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_INVALID_OPERATION_HANDLE), buf.get32(KM_MSG_RESULT));
}

TEST_F(KmEntry, HmacKeyIsStablePerBoot) {
  auto k1 = token_key();
  auto k2 = token_key();
  EXPECT_EQ(k1, k2);
  EXPECT_NE(std::vector<uint8_t>(32, 0), k1);
}

TEST_F(KmEntry, SecureWorldCommandsAreRefusedToTheNormalWorld) {
  keymaster_set_client_world(KM_CLIENT_NORMAL_WORLD);
  for (uint32_t cmd : {29u, 30u, 31u, 101u}) {
    SCOPED_TRACE(cmd);
    buf.clear();
    buf.put32(KM_MSG_COMMAND, cmd);
    // The guard value is in place for each command, so the refusal must come from the client's
    // world and not from a missing guard.
    buf.put32(KM_MSG_RESULT, KM_FIRST_BOOT_GUARD);
    EXPECT_EQ(-1, vesk_keymaster_invokeCommand(buf.msg()));
    EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_UNIMPLEMENTED), buf.get32(KM_MSG_RESULT));
    // No key or signature bytes may reach the payload of a refused command.
    EXPECT_EQ(std::vector<uint8_t>(200, 0), std::vector<uint8_t>(buf.data() + 104, buf.data() + 304));
  }
}

TEST_F(KmEntry, TokenMacMatchesPythonHmacAndChangesOnlyTheMac) {
  auto key = token_key();
  buf.clear();
  // The pattern also covers the command word, so the command has to be written after it.
  for (uint32_t i = 0; i < 4096; ++i) buf.data()[i] = static_cast<uint8_t>(i * 13 + 1);
  buf.put32(KM_MSG_COMMAND, KM_CMD_AUTHTOKEN_MAC);
  auto before = snapshot();
  vesk_keymaster_invokeCommand(buf.msg());
  auto after = snapshot();
  // The token starts at 16: 37 bytes are authenticated, up to 53, and the 32-byte MAC follows, up
  // to 85, making 69 bytes in all.
  std::vector<uint8_t> maced(buf.data() + 16, buf.data() + 53);
  std::vector<uint8_t> mac(buf.data() + 53, buf.data() + 85);
  EXPECT_EQ(kmtest::python_hmac_sha256(key, maced), mac);
  for (size_t i = 0; i < after.size(); ++i) {
    // Everything else must match, the result word included: this command leaves no status there.
    if (i >= 53 && i < 85) continue;
    ASSERT_EQ(before[i], after[i]) << "byte " << i;
  }
}

TEST_F(KmEntry, TokenCheckAcceptsMintedTokenAndRejectsEveryBitFlip) {
  buf.clear();
  buf.put32(KM_MSG_COMMAND, KM_CMD_AUTHTOKEN_MAC);
  for (uint32_t i = 0; i < 37; ++i) buf.data()[16 + i] = static_cast<uint8_t>(i + 1);
  vesk_keymaster_invokeCommand(buf.msg());
  std::vector<uint8_t> token(buf.data() + 16, buf.data() + 16 + AUTH_TOKEN_SIZE);

  // Wraps the token in a set of one parameter. The vector is taken by value because the parameter
  // needs a writable pointer, and the copy lives until checkToken returns.
  auto check = [](std::vector<uint8_t> t) {
    keymaster_key_param_t p{};
    p.tag = KM_TAG_AUTH_TOKEN;
    p.blob.data = t.data();
    p.blob.data_length = static_cast<uint32_t>(t.size());
    keymaster_key_param_set_t set{&p, 1};
    return checkToken(&set, nullptr, 0);
  };
  EXPECT_EQ(0, check(token));
  // Each flip starts from a fresh copy, so exactly one bit differs. Bit 10, for example, is byte 1
  // with mask 4. The walk covers the authenticated bytes and the MAC alike.
  for (size_t bit = 0; bit < token.size() * 8; ++bit) {
    auto t = token;
    t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_EQ(-1, check(t)) << "bit " << bit;
  }
  // The authenticated bytes and MAC are intact here; one extra zero at the end is enough for
  // refusal, so the length must match exactly.
  auto longer = token;
  longer.push_back(0);
  EXPECT_EQ(-1, check(longer));
  EXPECT_EQ(-1, checkToken(nullptr, nullptr, 0));
}

TEST_F(KmEntry, PasswordSignatureMatchesPythonHmacUnderTheDerivedKey) {
  // The signing key is HMAC-SHA256(HUK, label), computed here with python3.
  const std::string label = "keymaster password signature key v1";
  // The label goes in without a terminating zero; the derived key depends on its exact bytes.
  auto key = kmtest::python_hmac_sha256(kmfake::huk(), std::vector<uint8_t>(label.begin(), label.end()));
  for (uint32_t password_length : {0u, 5u, 1000u}) {
    SCOPED_TRACE(password_length);
    buf.clear();
    buf.put32(KM_MSG_COMMAND, KM_CMD_PASSWORD_SIGN);
    buf.put32(KM_MSG_FLAG, 1);
    // The signed data is in two pieces: 25 bytes at 16 and the password at 104. The length sits
    // between them at 41, which is not a multiple of four, and the signature goes to 65.
    for (uint32_t i = 0; i < 25; ++i) buf.data()[16 + i] = static_cast<uint8_t>(0x40 + i);
    buf.put32(41, password_length);
    for (uint32_t i = 0; i < password_length; ++i) buf.data()[104 + i] = static_cast<uint8_t>('a' + i % 26);
    vesk_keymaster_invokeCommand(buf.msg());
    EXPECT_EQ(0u, buf.get32(KM_MSG_RESULT));
    // The expected input joins the two pieces, 25 + 5 = 30 bytes for the second case. The length
    // word itself is not part of it.
    std::vector<uint8_t> data(25 + password_length);
    memcpy(data.data(), buf.data() + 16, 25);
    if (password_length) memcpy(data.data() + 25, buf.data() + 104, password_length);
    EXPECT_EQ(kmtest::python_hmac_sha256(key, data), std::vector<uint8_t>(buf.data() + 65, buf.data() + 97));
  }
}

TEST_F(KmEntry, PasswordSignatureRefusesLengthsPastTheBufferAndHukFailure) {
  // The first value is one byte more than fits after 104. The second would wrap if added in 32
  // bits: 104 + 0xFFFFFFFF gives 103, which looks in range.
  for (uint32_t bad : {KM_TCI_BUFFER_SIZE - 103u, 0xFFFFFFFFu}) {
    buf.clear();
    buf.put32(KM_MSG_COMMAND, KM_CMD_PASSWORD_SIGN);
    buf.put32(41, bad);
    vesk_keymaster_invokeCommand(buf.msg());
    EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_INVALID_INPUT_LENGTH), buf.get32(KM_MSG_RESULT));
    // A refusal must leave the signature field untouched.
    EXPECT_EQ(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(buf.data() + 65, buf.data() + 97));
  }
  // The largest password that fits runs to the very end of the buffer.
  buf.clear();
  buf.put32(KM_MSG_COMMAND, KM_CMD_PASSWORD_SIGN);
  buf.put32(41, KM_TCI_BUFFER_SIZE - 104u);
  vesk_keymaster_invokeCommand(buf.msg());
  EXPECT_EQ(0u, buf.get32(KM_MSG_RESULT));

  kmfake::set_huk_fail(true);
  buf.clear();
  buf.put32(KM_MSG_COMMAND, KM_CMD_PASSWORD_SIGN);
  vesk_keymaster_invokeCommand(buf.msg());
  EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_UNKNOWN_ERROR), buf.get32(KM_MSG_RESULT));
  // The failed key derivation has to close what it opened.
  EXPECT_EQ(0, kmfake::open_connections());
}

TEST_F(KmEntry, FirstBootClearsIndexMapOnlyWithTheGuard) {
  auto &space = kmfake::l1_space();
  // Blocks are 256 bytes and the index map fills blocks 49 to 51, hence 768 bytes. Setting them
  // all to 1 makes a partial clear visible.
  memset(space.data() + 49 * 256, 1, 768);
  buf.put32(KM_MSG_COMMAND, KM_CMD_FIRST_TIME_BOOT);
  // A guard wrong in a single bit must change nothing. This case runs first, since the accepted
  // call erases the pattern it checks.
  buf.put32(KM_MSG_RESULT, KM_FIRST_BOOT_GUARD ^ 1u);
  vesk_keymaster_invokeCommand(buf.msg());
  EXPECT_EQ(std::vector<uint8_t>(768, 1), std::vector<uint8_t>(space.begin() + 49 * 256, space.begin() + 52 * 256));
  // Only the guard is written again; the command word is still in the buffer from the first call.
  buf.put32(KM_MSG_RESULT, KM_FIRST_BOOT_GUARD);
  vesk_keymaster_invokeCommand(buf.msg());
  EXPECT_EQ(std::vector<uint8_t>(768, 0), std::vector<uint8_t>(space.begin() + 49 * 256, space.begin() + 52 * 256));
  EXPECT_EQ(0, kmfake::open_connections());
}

TEST(KmBounds, RangesAreCheckedAgainstTheBuffer) {
  EXPECT_TRUE(km_msg_range_ok(104, 0));
  EXPECT_TRUE(km_msg_range_ok(104, KM_TCI_BUFFER_SIZE - 104));
  EXPECT_FALSE(km_msg_range_ok(104, KM_TCI_BUFFER_SIZE - 103));
  // A range may not begin inside the header, even when it would end at the payload's start.
  EXPECT_FALSE(km_msg_range_ok(103, 1));
  // An empty range exactly at the end is valid; one byte there is not.
  EXPECT_TRUE(km_msg_range_ok(KM_TCI_BUFFER_SIZE, 0));
  EXPECT_FALSE(km_msg_range_ok(KM_TCI_BUFFER_SIZE, 1));
  // The sum wraps to 0x10 in 32 bits, so a plain comparison of start plus length would let it
  // through.
  EXPECT_FALSE(km_msg_range_ok(0xFFFFFFF0u, 0x20));

  GuardedBuffer buf;
  km_payload_cursor_t c;
  km_payload_cursor_init(&c, buf.data());
  uint8_t *r = nullptr;
  EXPECT_EQ(0, km_payload_take(&c, 100, &r));
  EXPECT_EQ(buf.data() + 104, r);
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, km_payload_take(&c, 0xFFFFFFFFu, &r));
  // The refused take must not move the cursor: just the 104 header bytes and the 100 taken before
  // are gone.
  EXPECT_EQ(KM_TCI_BUFFER_SIZE - 204u, km_payload_remaining(&c));
  EXPECT_EQ(0, km_payload_take(&c, KM_TCI_BUFFER_SIZE - 204u, &r));
  EXPECT_EQ(0u, km_payload_remaining(&c));
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, km_payload_take(&c, 1, &r));
}

// A seeded random driver: random headers with lengths aimed at the buffer's
// edges, from both worlds. Run under ASan, any overrun faults on the guard page.
TEST_F(KmEntry, SeededRandomDriverFindsNoCrash) {
  // The fixed seed makes a failing run repeatable with the same build.
  std::mt19937 rng(20261221);
  const uint32_t commands[] = {0, 12, 13, 14, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 101, 102};
  const uint32_t edges[] = {0, 1, 4, 8, 69, 103, 104, KM_TCI_BUFFER_SIZE - 105, KM_TCI_BUFFER_SIZE - 104,
                            KM_TCI_BUFFER_SIZE, 0x7FFFFFFF, 0xFFFFFFFF};
  for (int iter = 0; iter < 3000; ++iter) {
    keymaster_set_client_world(rng() & 1 ? KM_CLIENT_SECURE_WORLD : KM_CLIENT_NORMAL_WORLD);
    // 26 words of 4 bytes fill the 104-byte header. About one word in four gets an edge value, the
    // rest are plain random.
    for (uint32_t w = 0; w < 26; ++w) buf.put32(4 * w, (rng() & 3) == 0 ? edges[rng() % 12] : rng());
    for (uint32_t i = 104; i < 104 + 512; ++i) buf.data()[i] = static_cast<uint8_t>(rng());
    // Written after the header loop, which would otherwise overwrite it with a random word.
    buf.put32(KM_MSG_COMMAND, commands[rng() % (sizeof(commands) / sizeof(commands[0]))]);
    // The answer is ignored, because a random request has no expected one; crashes and leftover
    // state are what count.
    vesk_keymaster_invokeCommand(buf.msg());
  }
  keymaster_handler_list_init();
  EXPECT_LE(keymaster_handler_count(), KM_MAX_OPERATIONS);
  EXPECT_EQ(0, kmfake::open_connections());
}

}  // namespace
