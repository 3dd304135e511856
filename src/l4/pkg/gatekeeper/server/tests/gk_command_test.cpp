// The command entry over the shared buffer: enrol, verify and delete-user
// through the zq_gk_struct layout, and every malformed request refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gatekeeper/failure_record.h"
#include "gatekeeper/gk_bytes.h"
#include "gk_command.h"
#include "gk_fakes.h"
#include "gk_test_util.h"

using gatekeeper::get_u32le;
using gatekeeper::put_u32le;
using namespace gksvc;

namespace {

// Runs the command entry directly on one 4 KiB buffer, with no IPC in between. The helpers write
// little-endian request words at bytes 0 to 23 and the variable data from byte 24, call the entry,
// and leave the reply in the same buffer. A handle therefore has to be copied out after enrolment
// before verify clears the buffer for its own request.
class GkCommand : public gktest::FakePlatform {
 protected:
  void SetUp() override {
    gktest::FakePlatform::SetUp();
    gkfake::clear_log();
    memset(&buf_, 0, sizeof(buf_));
  }
  uint32_t word(uint32_t at) const { return get_u32le(buf_.bytes + at); }
  void set(uint32_t at, uint32_t v) { put_u32le(buf_.bytes + at, v); }
  void put(uint32_t at, const std::string &s) { memcpy(buf_.bytes + at, s.data(), s.size()); }

  // Handle, current password and new password follow each other without padding. With a 58-byte
  // handle and a 6-byte current password they start at bytes 24, 82 and 88.
  int enroll(uint32_t command, uint32_t uid, const std::vector<uint8_t> &handle, const std::string &current,
             const std::string &fresh) {
    memset(&buf_, 0, sizeof(buf_));
    set(0, command);
    set(4, uid);
    set(8, static_cast<uint32_t>(handle.size()));
    set(12, static_cast<uint32_t>(current.size()));
    set(16, static_cast<uint32_t>(fresh.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!handle.empty()) memcpy(buf_.bytes + 24, handle.data(), handle.size());
    put(24 + static_cast<uint32_t>(handle.size()), current);
    put(24 + static_cast<uint32_t>(handle.size() + current.size()), fresh);
    return vesk_gatekeeper_invokeCommand(&buf_);
  }
  // The 58 handle bytes follow three reply words, at bytes 12 to 69. They are meaningful only
  // straight after a successful enrolment.
  std::vector<uint8_t> handle() const { return std::vector<uint8_t>(buf_.bytes + 12, buf_.bytes + 70); }
  // The 64-bit challenge takes words 8 and 12, low half first, which moves the handle and password
  // lengths to 16 and 20.
  int verify(uint32_t uid, uint64_t challenge, const std::vector<uint8_t> &h, const std::string &password) {
    memset(&buf_, 0, sizeof(buf_));
    set(0, GK_CMD_VERIFY);
    set(4, uid);
    set(8, static_cast<uint32_t>(challenge));
    set(12, static_cast<uint32_t>(challenge >> 32));
    set(16, static_cast<uint32_t>(h.size()));
    set(20, static_cast<uint32_t>(password.size()));
    memcpy(buf_.bytes + 24, h.data(), h.size());
    put(24 + static_cast<uint32_t>(h.size()), password);
    return vesk_gatekeeper_invokeCommand(&buf_);
  }
  zq_gk_struct buf_;
};

TEST_F(GkCommand, EnrolVerifyAndDeleteThroughTheBuffer) {
  ASSERT_EQ(0, enroll(0x101, 21, {}, "", "secret"));  // only the low byte selects
  ASSERT_EQ(58u, word(0));
  EXPECT_EQ(0u, word(4));
  EXPECT_EQ(0u, word(8));
  std::vector<uint8_t> h = handle();
  EXPECT_EQ(2, h[0]);
  // No password is left in the buffer.
  EXPECT_EQ(std::string::npos, std::string(reinterpret_cast<char *>(buf_.bytes), sizeof(buf_.bytes)).find("secret"));

  ASSERT_EQ(0, verify(21, 0xaabbccdd11223344ull, h, "secret"));
  // 69 is the token's size: 37 authenticated bytes and a 32-byte MAC, starting at byte 16 of the
  // reply.
  EXPECT_EQ(69u, word(0));
  EXPECT_EQ(0u, word(4));
  EXPECT_EQ(0u, word(8));
  // The challenge sits one byte into the token and so is unaligned; it comes back low word first.
  EXPECT_EQ(0x11223344u, get_u32le(buf_.bytes + 16 + 1));
  EXPECT_EQ(0xaabbccddu, get_u32le(buf_.bytes + 16 + 5));
  EXPECT_EQ(gktest::openssl_hmac(gkfake::token_key(), std::vector<uint8_t>(buf_.bytes + 16, buf_.bytes + 53), dir_),
            gktest::hex(buf_.bytes + 53, 32));

  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, verify(21, 1, h, "wrong"));
  EXPECT_EQ(0u, word(0));
  // Only the fifth reply is still in the buffer: code 2 means wait, and word 12 gives the wait in
  // milliseconds.
  EXPECT_EQ(2u, word(8));
  EXPECT_EQ(30000u, word(12));

  memset(&buf_, 0, sizeof(buf_));
  set(0, GK_CMD_DELETE_USER);
  set(4, 21);
  EXPECT_EQ(0, vesk_gatekeeper_invokeCommand(&buf_));
  // The buffer is sent again without being refilled, so the command and user words must have
  // outlived the first deletion.
  EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_invokeCommand(&buf_));  // already gone
  EXPECT_TRUE(gkfake::logged("DeleteUser is wrong!!"));
}

TEST_F(GkCommand, EmptyNewPasswordIsInvalid) {
  // The entry returns 0 because the request is well formed; the failure shows only as length 0 and
  // error 1 in the reply.
  ASSERT_EQ(0, enroll(GK_CMD_ENROLL, 1, {}, "", ""));
  EXPECT_EQ(0u, word(0));
  EXPECT_EQ(1u, word(4));
}

TEST_F(GkCommand, MalformedRequestsAreRefused) {
  struct tcase {
    const char *what;
    uint32_t command, w2, w3, w4, w5;
  };
  // w2 to w5 go to bytes 8 to 20, so for verify w2 and w3 are the challenge. The wrapping rows
  // have small 32-bit sums: 58 + 0xffffffff + 0x30 gives 105, and 58 + 0xfffffff0 gives 42. A
  // check on the sum alone would let them through.
  const tcase cases[] = {
      {"enrol handle of 57 bytes", 1, 57, 0, 4, 0},
      {"enrol handle of 59 bytes", 1, 59, 0, 4, 0},
      {"enrol lengths wrapping u32", 1, 58, 0xffffffffu, 0x30, 0},
      {"enrol new password over the cap", 1, 0, 0, 1025, 0},
      {"enrol current password over the cap", 1, 58, 1025, 4, 0},
      {"verify handle of 0 bytes", 2, 0, 0, 0, 4},
      {"verify handle of 57 bytes", 2, 0, 0, 57, 4},
      {"verify password wrapping u32", 2, 0, 0, 58, 0xfffffff0u},
      {"verify password over the cap", 2, 0, 0, 58, 1025},
  };
  for (const tcase &c : cases) {
    // The 0xee fill makes the later zero and one checks prove that the refusal wrote those reply
    // words.
    memset(&buf_, 0xee, sizeof(buf_));
    set(0, c.command);
    set(4, 1);
    set(8, c.w2);
    set(12, c.w3);
    set(16, c.w4);
    set(20, c.w5);
    EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_invokeCommand(&buf_)) << c.what;
    EXPECT_EQ(0u, word(0)) << c.what;
    // The error word is at byte 4 in an enrol reply but at byte 8 in a verify reply.
    EXPECT_EQ(1u, word(c.command == 1 ? 4 : 8)) << c.what;
  }
  // Nothing reached the keymaster or the record file.
  EXPECT_EQ(0, gkfake::keymaster_calls());
  EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_invokeCommand(nullptr));
  EXPECT_TRUE(gkfake::logged("[GK] import addr is NULL!!"));
  memset(&buf_, 0, sizeof(buf_));
  set(0, 4);
  EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_invokeCommand(&buf_));
  EXPECT_TRUE(gkfake::logged("[GK] cmd is wrong!!4"));
  EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_enroll(nullptr, &buf_));
  zq_gk_request copy{};
  EXPECT_EQ(GK_EINVAL, vesk_gatekeeper_enroll(&copy, nullptr));
}

}  // namespace
