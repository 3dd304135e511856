// Enrolment, verification and throttling over the fakes: handle signatures
// and token MACs checked with the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gatekeeper/gatekeeper.h"
#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/km_link.h"
#include "gk_fakes.h"
#include "gk_test_util.h"

using namespace gatekeeper;

namespace {

ByteBlock text(const std::string &s) {
  return ByteBlock(reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()));
}
// Builds a new block from the same bytes, so a test can give a handle to a request and go on using
// its own.
ByteBlock copy(const ByteBlock &b) { return ByteBlock(b.data(), b.length()); }

class GateKeeperTest : public gktest::FakePlatform {
 protected:
  // Without a current handle the request carries an empty block, which asks for a first enrolment.
  // The error is passed on only when asked for, while the retry time is kept in last_retry_ each
  // time. On failure the returned handle is expected to be empty.
  ByteBlock enroll(uint32_t uid, const std::string &password, const ByteBlock *current = nullptr,
                   const std::string &current_password = "", uint32_t *error = nullptr) {
    // The new password comes before the current one in this constructor; both are blocks, so
    // swapping them would still compile.
    EnrollRequest req(uid, current ? copy(*current) : ByteBlock(), text(password), text(current_password));
    EnrollResponse resp;
    gk_.EnrollPassword(req, &resp);
    if (error) *error = resp.error;
    last_retry_ = resp.retry_timeout;
    return std::move(resp.enrolled_password_handle);
  }
  // The result points into resp_ and lives only until the next call, which replaces the response.
  // Read what is needed from it before verifying again.
  VerifyResponse *verify(uint32_t uid, const ByteBlock &handle, const std::string &password, uint64_t challenge = 7) {
    VerifyRequest req(uid, challenge, copy(handle), text(password));
    resp_ = std::make_unique<VerifyResponse>();
    gk_.VerifyPassword(req, resp_.get());
    return resp_.get();
  }
  // Reads the count through the record itself and not through a response. For a uid without a slot
  // this read takes one, so it is not free of side effects.
  uint32_t stored_count(uint32_t uid) {
    failure_entry e{};
    EXPECT_EQ(1, FailureRecordRead(uid, &e));
    return e.failure_counter;
  }
  GateKeeper gk_;
  std::unique_ptr<VerifyResponse> resp_;
  uint32_t last_retry_ = 0;
};

// Checks the 58-byte handle field by field: version at 0, secure user id at 1, flags at 9, salt at
// 17, signature at 25 and a last byte at 57, so 1 + 8 + 8 + 8 + 32 + 1.
TEST_F(GateKeeperTest, EnrolmentMakesASignedHandleAndVerificationATokenOpensslAccepts) {
  uint32_t error = 9;
  ByteBlock h = enroll(1, "hunter2", nullptr, "", &error);
  ASSERT_EQ(0u, error);
  ASSERT_EQ(58u, h.length());
  EXPECT_EQ(2, h.data()[0]);
  EXPECT_EQ(1u, get_u64le(h.data() + 9));  // flags
  EXPECT_EQ(1, h.data()[57]);
  EXPECT_EQ(1u, gkfake::last_sign_flag());  // enrolling
  // The signature covers everything in front of it, 25 bytes, and then the password, which is not
  // itself part of the handle.
  std::vector<uint8_t> signed_bytes(h.data(), h.data() + 25);
  for (char c : std::string("hunter2")) signed_bytes.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(gktest::openssl_hmac(gkfake::password_key(), signed_bytes, dir_), gktest::hex(h.data() + 25, 32));

  gkfake::set_clock_ms(0x01020304);
  VerifyResponse *r = verify(1, h, "hunter2", 0x1122334455667788ull);
  ASSERT_EQ(0u, r->error);
  EXPECT_EQ(0u, gkfake::last_sign_flag());
  EXPECT_EQ(0, r->request_reenroll);
  ASSERT_EQ(69u, r->auth_token.length());
  const uint8_t *t = r->auth_token.data();
  EXPECT_EQ(0, t[0]);
  EXPECT_EQ(0x1122334455667788ull, get_u64le(t + 1));
  EXPECT_EQ(get_u64le(h.data() + 1), get_u64le(t + 9));
  EXPECT_EQ(0u, get_u64le(t + 17));
  // These two fields are stored high byte first, unlike the challenge and ids before them, so they
  // are compared as hex text. A clock of 0x01020304 ms must appear as 0000000001020304.
  EXPECT_EQ("00000001", gktest::hex(t + 25, 4));
  EXPECT_EQ("0000000001020304", gktest::hex(t + 29, 8));
  // The MAC covers the first 37 bytes, 1 + 8 + 8 + 8 + 4 + 8, and fills the remaining 32 of the
  // 69.
  EXPECT_EQ(gktest::openssl_hmac(gkfake::token_key(), std::vector<uint8_t>(t, t + 37), dir_), gktest::hex(t + 37, 32));
}

TEST_F(GateKeeperTest, RetryTimeoutRule) {
  // The rows sit on both sides of each change in the rule: nothing below 5, a wait at 5, nothing
  // from 6 to 9, and a wait from 10 on. The largest count shows that the rule holds up to the end
  // of the range.
  const std::pair<uint32_t, uint32_t> table[] = {{0, 0},      {1, 0},      {4, 0},      {5, 30000},
                                                 {6, 0},      {9, 0},      {10, 30000}, {11, 30000},
                                                 {12, 30000}, {100, 30000}, {UINT32_MAX, 30000}};
  for (auto [n, t] : table) {
    failure_entry e{0, 0, n};
    EXPECT_EQ(t, gk_.RetryTimeout(&e)) << n;
  }
}

// The fifth failure starts a wait of 30000 ms. After 10000 ms there are 20000 left, and after
// 20000 more the next try is judged again.
TEST_F(GateKeeperTest, FiveWrongPasswordsThrottleForThirtySeconds) {
  ByteBlock h = enroll(3, "right");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(1u, verify(3, h, "wrong")->error) << i;
  VerifyResponse *r = verify(3, h, "wrong");
  EXPECT_EQ(2u, r->error);
  EXPECT_EQ(30000u, r->retry_timeout);
  // Within the 30 s: refused with the time left, without asking the keymaster.
  gkfake::advance_clock_ms(10000);
  // Taken before the refused try, so the comparison after it shows that no command was sent.
  int calls = gkfake::keymaster_calls();
  r = verify(3, h, "right");
  EXPECT_EQ(2u, r->error);
  EXPECT_EQ(20000u, r->retry_timeout);
  EXPECT_EQ(calls, gkfake::keymaster_calls());
  // A try refused during the wait is not counted, or the sixth wrong password below would leave 7.
  EXPECT_EQ(5u, stored_count(3));
  gkfake::advance_clock_ms(20000);
  EXPECT_EQ(1u, verify(3, h, "wrong")->error);  // the sixth
  EXPECT_EQ(6u, stored_count(3));
}

TEST_F(GateKeeperTest, EleventhAndLaterFailuresAlwaysWaitThirtySeconds) {
  ByteBlock h = enroll(4, "right");
  for (int n = 1; n <= 14; ++n) {
    VerifyResponse *r = verify(4, h, "wrong");
    // Waits are due at 5 and 10 and then at 11, 12, 13 and 14, where the second condition takes
    // over.
    const bool wait = n % 5 == 0 || n > 10;
    EXPECT_EQ(wait ? 2u : 1u, r->error) << n;
    if (wait) {
      EXPECT_EQ(30000u, r->retry_timeout) << n;
    }
    // Moves past a full wait each round. Otherwise the next try would be refused by the standing
    // wait and the count would stop growing.
    gkfake::advance_clock_ms(30000);
  }
}

// Four failures are one short of the wait, so if the right password did not clear them, the wrong
// one after it would be the fifth and answer 2 instead of 1.
TEST_F(GateKeeperTest, CorrectPasswordClearsTheCount) {
  ByteBlock h = enroll(5, "right");
  for (int i = 0; i < 4; ++i) verify(5, h, "wrong");
  EXPECT_EQ(4u, stored_count(5));
  EXPECT_EQ(0u, verify(5, h, "right")->error);
  EXPECT_EQ(0u, stored_count(5));
  EXPECT_EQ(1u, verify(5, h, "wrong")->error);
  EXPECT_EQ(1u, stored_count(5));
}

TEST_F(GateKeeperTest, AlteredUserIdDoesNotResetTheCount) {
  ByteBlock h = enroll(6, "right");
  for (int i = 0; i < 4; ++i) verify(6, h, "wrong");
  ByteBlock forged = copy(h);
  // Byte 1 is the first byte of the secure user id. Failures are counted under the uid of the
  // request, so the altered handle still adds to the four of user 6.
  forged.data()[1] ^= 0xff;
  EXPECT_EQ(2u, verify(6, forged, "guess")->error);  // the fifth failure
  gkfake::advance_clock_ms(30000);
  EXPECT_EQ(1u, verify(6, h, "wrong")->error);
  EXPECT_EQ(6u, stored_count(6));
}

// The stored time of 5000000 lies ahead of the restarted clock at 2000, so no elapsed time can be
// worked out. The full 30000 ms are asked for again and run from the new clock, which lets the
// right password through at 32000.
TEST_F(GateKeeperTest, RestartedClockStartsTheWaitAgain) {
  gkfake::set_clock_ms(5000000);
  ByteBlock h = enroll(7, "right");
  for (int i = 0; i < 5; ++i) verify(7, h, "wrong");
  // A restart: the secure clock is back near zero, the record survives.
  gkfake::set_clock_ms(2000);
  VerifyResponse *r = verify(7, h, "right");
  EXPECT_EQ(2u, r->error);
  EXPECT_EQ(30000u, r->retry_timeout);
  gkfake::advance_clock_ms(30000);
  EXPECT_EQ(0u, verify(7, h, "right")->error);
}

TEST_F(GateKeeperTest, OldHandleVersionsVerifyWithoutRecordsAndAskForReenrolment) {
  ByteBlock v1;
  // The fourth number is the handle version; the two ids before it are arbitrary.
  ASSERT_TRUE(gk_.CreatePasswordHandle(&v1, 0x55, 0x77, 0, 1, text("pw")));
  VerifyResponse *r = verify(8, v1, "pw");
  EXPECT_EQ(0u, r->error);
  EXPECT_EQ(1, r->request_reenroll);
  // Nothing was enrolled in this test, so the missing file shows that verifying a version 1 handle
  // neither read nor created the record.
  EXPECT_FALSE(std::filesystem::exists(gkfake::file_path(GK_FAILURE_RECORD_FILE)));
  ByteBlock v3;
  ASSERT_TRUE(gk_.CreatePasswordHandle(&v3, 0x55, 0x77, 0, 3, text("pw")));
  // Version 3 is newer than the version 2 that enrolment makes, and is refused although the
  // password matches.
  EXPECT_EQ(1u, verify(8, v3, "pw")->error);
}

TEST_F(GateKeeperTest, ReenrolmentKeepsTheSecureUserIdOnlyWithTheCurrentPassword) {
  ByteBlock h = enroll(9, "old");
  const uint64_t sid = get_u64le(h.data() + 1);
  uint32_t error = 9;
  ByteBlock next = enroll(9, "new", &h, "old", &error);
  ASSERT_EQ(0u, error);
  EXPECT_EQ(sid, get_u64le(next.data() + 1));
  EXPECT_NE(gktest::hex(h.data() + 17, 8), gktest::hex(next.data() + 17, 8));  // fresh salt
  EXPECT_EQ(0u, verify(9, next, "new")->error);
  // A wrong current password counts like a failed verification, so the fifth one answers with a
  // wait and no handle is returned.
  for (int n = 1; n <= 5; ++n) {
    ByteBlock none = enroll(9, "other", &next, "bad", &error);
    EXPECT_EQ(n == 5 ? 2u : 1u, error) << n;
    EXPECT_TRUE(none.empty());
  }
  EXPECT_EQ(5u, stored_count(9));
  // Without a current handle the enrolment goes through even with the count at 5, but under a new
  // secure user id, so it does not take over the old identity.
  ByteBlock fresh = enroll(9, "fresh", nullptr, "", &error);
  ASSERT_EQ(0u, error);
  EXPECT_NE(sid, get_u64le(fresh.data() + 1));
  EXPECT_EQ(5u, stored_count(9));  // only a proven password clears
}

TEST_F(GateKeeperTest, BadRequestsAndPlatformFailures) {
  uint32_t error = 0;
  enroll(10, "", nullptr, "", &error);
  EXPECT_EQ(1u, error);
  ByteBlock h = enroll(10, "pw");
  // One byte less than the 58 of a full handle.
  ByteBlock short_handle(h.data(), 57);
  EXPECT_EQ(1u, verify(10, short_handle, "pw")->error);
  EXPECT_EQ(1u, verify(10, h, "")->error);
  enroll(10, std::string(GK_MAX_PASSWORD_LENGTH + 1, 'x'), nullptr, "", &error);
  EXPECT_EQ(1u, error);

  // A keymaster that fails: no handle, and never a token without its MAC;
  // "retry later", never a wrong password.
  gkfake::set_keymaster_down(true);
  enroll(10, "pw2", nullptr, "", &error);
  EXPECT_EQ(2u, error);
  EXPECT_EQ(GK_UNAVAILABLE_RETRY_MS, last_retry_);
  VerifyResponse *r = verify(10, h, "pw");
  EXPECT_EQ(2u, r->error);
  EXPECT_TRUE(r->auth_token.empty());
  gkfake::set_keymaster_down(false);
  // The transport works again but the keymaster reports an error, the second way a command can
  // fail. The caller must see the same answer for both.
  gkfake::set_keymaster_result(-38);
  r = verify(10, h, "pw");
  EXPECT_EQ(2u, r->error);
  EXPECT_TRUE(r->auth_token.empty());
  EXPECT_TRUE(gkfake::logged("keymaster command 31 failed. Error:-38"));
  gkfake::set_keymaster_result(0);
  // Neither the malformed requests nor the keymaster failures above were counted as wrong
  // passwords.
  EXPECT_EQ(0u, stored_count(10));
}

TEST_F(GateKeeperTest, AnOutageIsNotAWrongPassword) {
  ByteBlock h = enroll(12, "right");
  // Puts the count at 1, so the checks below can tell an untouched count from one that was cleared
  // or raised.
  verify(12, h, "wrong");
  // Six tries of the right password with the keymaster away: each is
  // "retry later", none is counted, and none throttles the next.
  gkfake::set_keymaster_down(true);
  for (int i = 0; i < 6; ++i) {
    VerifyResponse *r = verify(12, h, "right");
    EXPECT_EQ(2u, r->error) << i;
    EXPECT_EQ(GK_UNAVAILABLE_RETRY_MS, r->retry_timeout) << i;
  }
  EXPECT_EQ(1u, stored_count(12));
  // A change of password meanwhile does not read as a wrong password either.
  uint32_t error = 0;
  enroll(12, "next", &h, "right", &error);
  EXPECT_EQ(2u, error);
  EXPECT_EQ(1u, stored_count(12));
  gkfake::set_keymaster_down(false);

  // The record's storage away: the same, and the record is left as it was.
  const std::vector<uint8_t> before = gktest::read_file(gkfake::file_path(GK_FAILURE_RECORD_FILE));
  gkfake::set_open_fail(true);
  VerifyResponse *r = verify(12, h, "right");
  EXPECT_EQ(2u, r->error);
  EXPECT_EQ(GK_UNAVAILABLE_RETRY_MS, r->retry_timeout);
  gkfake::set_open_fail(false);
  // The whole file is compared, so a changed digest, slot or entry would show as well as a changed
  // count.
  EXPECT_EQ(before, gktest::read_file(gkfake::file_path(GK_FAILURE_RECORD_FILE)));

  EXPECT_EQ(0u, verify(12, h, "right")->error);
  EXPECT_EQ(0u, stored_count(12));
}

// User 13 has one failure and user 14 none, and user 15 has never been seen. After the damage
// their old counts cannot be known, so all three must wait once.
TEST_F(GateKeeperTest, DamagedRecordStartsEveryUserAtTheThreshold) {
  const std::string path = gkfake::file_path(GK_FAILURE_RECORD_FILE);
  ByteBlock a = enroll(13, "a-pw");
  ByteBlock b = enroll(14, "b-pw");
  verify(13, a, "wrong");
  verify(14, b, "b-pw");
  const std::vector<uint8_t> good = gktest::read_file(path);
  std::vector<uint8_t> flipped = good;
  // Entries of 20 bytes start at 132, so offset 140 is byte 8 of the first one, where its
  // timestamp begins.
  flipped[140] ^= 0x10;  // inside an entry
  const std::vector<uint8_t> cut(good.begin(), good.begin() + 300);
  for (const auto &damaged : {flipped, cut}) {
    gktest::write_file(path, damaged);
    gkfake::clear_log();
    // Every user, whatever its count was: one wait, then normal verification.
    for (auto [uid, handle, password] : {std::tuple{13u, &a, "a-pw"}, std::tuple{14u, &b, "b-pw"},
                                          std::tuple{15u, &a, "a-pw"}}) {
      // User 15 borrows the handle of user 13. That does not matter here, as the wait is answered
      // before the password could count.
      VerifyResponse *r = verify(uid, *handle, password);
      EXPECT_EQ(2u, r->error) << uid;
      EXPECT_EQ(GK_THROTTLE_TIMEOUT_MS, r->retry_timeout) << uid;
    }
    EXPECT_TRUE(gkfake::logged("failure record damaged")) << damaged.size();
    // Three users read the record but only one rebuild is logged: the first read repairs the file
    // and the other two find it whole.
    EXPECT_EQ(1u, static_cast<unsigned>(std::count_if(gkfake::log_lines().begin(), gkfake::log_lines().end(),
                                                      [](const std::string &l) {
                                                        return l.find("rebuilt") != std::string::npos;
                                                      })));
    gkfake::advance_clock_ms(GK_THROTTLE_TIMEOUT_MS);
    EXPECT_EQ(0u, verify(13, a, "a-pw")->error);
    EXPECT_EQ(1u, verify(14, b, "wrong")->error);  // counted again, no wait
    // The rebuild set the count to 5, so one more failure makes 6, a count that carries no wait.
    EXPECT_EQ(6u, stored_count(14));
    EXPECT_EQ(0u, verify(14, b, "b-pw")->error);
  }
  // A user enrolled after the rebuild in a slot nobody had before it.
  ByteBlock c = enroll(16, "c-pw");
  // Even a correct first password meets the wait, because the rebuild marked the unused slots too.
  EXPECT_EQ(2u, verify(16, c, "c-pw")->error);
}

TEST_F(GateKeeperTest, SignatureCompareAndByteReversal) {
  uint8_t a[32] = {}, b[32] = {};
  EXPECT_EQ(0, GateKeeper::SignatureDiffers(a, b));
  // Only the last byte differs, so a compare that stopped short of 32 bytes would miss it.
  b[31] = 1;
  EXPECT_EQ(1, GateKeeper::SignatureDiffers(a, b));
  // An odd length, so the middle byte has no partner and must stay in place.
  uint8_t v[5] = {1, 2, 3, 4, 5};
  GateKeeper::ReverseBytes(v, 5);
  EXPECT_EQ("0504030201", gktest::hex(v, 5));
}

}  // namespace
