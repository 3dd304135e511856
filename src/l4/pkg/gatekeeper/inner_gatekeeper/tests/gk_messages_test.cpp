// Flat byte forms of the enrol and verify messages.
#include <gtest/gtest.h>

#include <vector>

#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_messages.h"

using namespace gatekeeper;

namespace {

// Serialises into a buffer of exactly the announced size and checks that WriteTo fills all of it,
// so WireSize and WriteTo cannot drift apart unnoticed.
std::vector<uint8_t> flat(const GateKeeperMessage &m) {
  std::vector<uint8_t> out(m.WireSize());
  EXPECT_EQ(out.size(), m.WriteTo(out.data(), out.data() + out.size()));
  return out;
}

ByteBlock block(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return ByteBlock(v.data(), static_cast<uint32_t>(v.size()));
}

}  // namespace

// The response starts with a 3-byte handle, but a retry answer carries the timeout in its place:
// error, user id and timeout, 4 bytes each.
TEST(GkMessages, RetryFormIsTwelveBytesWithoutPayload) {
  EnrollResponse r(9, block({1, 2, 3}));
  r.SetRetry(30000);
  std::vector<uint8_t> f = flat(r);
  ASSERT_EQ(12u, f.size());
  EXPECT_EQ(2u, get_u32le(f.data()));
  EXPECT_EQ(9u, get_u32le(f.data() + 4));
  EXPECT_EQ(30000u, get_u32le(f.data() + 8));
  EnrollResponse back;
  // ReadFrom returns the error word of the message, so 2 means that a retry answer was read, not
  // that parsing failed.
  EXPECT_EQ(2u, back.ReadFrom(f.data(), f.data() + f.size()));
  EXPECT_EQ(30000u, back.retry_timeout);
}

// The size is 8 for the header, 4 for the token length, 69 for the token and 1 for the flag.
TEST(GkMessages, VerifyResponseWithTokenAndFlagIs82Bytes) {
  std::vector<uint8_t> token(69);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i);
  VerifyResponse r(5, ByteBlock(token.data(), 69));
  r.request_reenroll = 1;
  std::vector<uint8_t> f = flat(r);
  ASSERT_EQ(82u, f.size());
  EXPECT_EQ(0u, get_u32le(f.data()));
  EXPECT_EQ(5u, get_u32le(f.data() + 4));
  EXPECT_EQ(69u, get_u32le(f.data() + 8));
  EXPECT_EQ(token, std::vector<uint8_t>(f.begin() + 12, f.begin() + 81));
  EXPECT_EQ(1, f[81]);
  // One byte short: nothing written.
  std::vector<uint8_t> small(81, 0xee);
  // The 0xee filling makes a partial write visible; a failed write must leave the buffer untouched
  // and return 0.
  EXPECT_EQ(0u, r.WriteTo(small.data(), small.data() + small.size()));
  EXPECT_EQ(std::vector<uint8_t>(81, 0xee), small);
  VerifyResponse back;
  ASSERT_EQ(0u, back.ReadFrom(f.data(), f.data() + f.size()));
  EXPECT_EQ(token, std::vector<uint8_t>(back.auth_token.data(), back.auth_token.data() + 69));
  EXPECT_EQ(1, back.request_reenroll);
}

// Each block has a 4-byte length in front. For the enrol request the data therefore starts at 8 +
// 4 = 12, then at 12 + 3 + 4 = 19, then at 19 + 3 + 4 = 26.
TEST(GkMessages, RequestsRoundTripInTheirPayloadOrder) {
  EnrollRequest e(3, block({0xaa}), block({'n', 'e', 'w'}), block({'o', 'l', 'd'}));
  std::vector<uint8_t> f = flat(e);
  // new password, current password, current handle
  ASSERT_EQ(8u + 7 + 7 + 5, f.size());
  EXPECT_EQ('n', f[12]);
  EXPECT_EQ('o', f[19]);
  EXPECT_EQ(0xaa, f[26]);
  EnrollRequest eb;
  ASSERT_EQ(0u, eb.ReadFrom(f.data(), f.data() + f.size()));
  EXPECT_EQ(3u, eb.user_id);
  EXPECT_EQ(3u, eb.enrolled_password.length());
  EXPECT_EQ(1u, eb.password_handle.length());

  VerifyRequest v(4, 0x1122334455667788ull, block({1, 2}), block({'p'}));
  f = flat(v);
  // Header, challenge without a length word, then the blocks of 2 and 1 bytes with theirs.
  ASSERT_EQ(8u + 8 + 6 + 5, f.size());
  EXPECT_EQ(0x1122334455667788ull, get_u64le(f.data() + 8));
  VerifyRequest vb;
  ASSERT_EQ(0u, vb.ReadFrom(f.data(), f.data() + f.size()));
  EXPECT_EQ(0x1122334455667788ull, vb.challenge);
  EXPECT_EQ('p', vb.provided_password.data()[0]);
}

TEST(GkMessages, MalformedBuffersAnswerOne) {
  struct tcase {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<tcase> cases = {
      {"shorter than the error word", {0, 0}},
      {"error word without user id", {1, 0, 0, 0}},
      {"header without payload", {0, 0, 0, 0, 1, 0, 0, 0}},
      {"block longer than the rest", {0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'a', 'b'}},
      {"challenge cut short", {0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}},
  };
  // Both request types read the same bytes. The last case cuts the challenge for one and the first
  // length word for the other, and both must answer 1.
  for (const tcase &c : cases) {
    VerifyRequest v;
    EnrollRequest e;
    EXPECT_EQ(1u, v.ReadFrom(c.bytes.data(), c.bytes.data() + c.bytes.size())) << c.what;
    EXPECT_EQ(1u, e.ReadFrom(c.bytes.data(), c.bytes.data() + c.bytes.size())) << c.what;
  }
  // A token without the flag byte after it.
  std::vector<uint8_t> no_flag = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'x'};
  // The token block is complete with length 1 and one byte, so only the missing flag can cause the
  // error.
  VerifyResponse r;
  EXPECT_EQ(1u, r.ReadFrom(no_flag.data(), no_flag.data() + no_flag.size()));
}
