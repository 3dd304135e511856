// The command entry and the enrol and verify command bodies over the
// shared buffer.
#include "gk_command.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "gatekeeper/gatekeeper.h"
#include "gatekeeper/gk_bytes.h"
#include "gatekeeper/gk_platform.h"
#include "gatekeeper/km_link.h"

namespace gksvc {

using gatekeeper::ByteBlock;
using gatekeeper::get_u32le;
using gatekeeper::put_u32le;

namespace {

constexpr const char *kTag = "GK";

// Enrol request words.
constexpr int kUid = 1;
// Words 2 to 4 are the lengths of the regions behind the header, in the same order as the regions
// lie there: handle, current password, new password.
constexpr int kEnrollHandleLength = 2;
constexpr int kEnrollCurrentLength = 3;
constexpr int kEnrollNewLength = 4;
// Verify request words.
constexpr int kChallengeLow = 2;
// The 64-bit challenge arrives as two words, the low half first.
constexpr int kChallengeHigh = 3;
constexpr int kVerifyHandleLength = 4;
constexpr int kVerifyPasswordLength = 5;

// The payload follows the reply header directly: three words, so 12 bytes, for enrolment and four
// words, so 16, for verification.
constexpr uint32_t kEnrollReplyHandle = 12;
constexpr uint32_t kVerifyReplyToken = 16;

// True when the request header and the regions behind it end inside the
// 4 KiB window (64-bit sums: no u32 length can wrap them).
bool fits(uint64_t a, uint64_t b, uint64_t c) { return GK_REQUEST_HEADER + a + b + c <= GK_CMD_BUFFER_LIMIT; }

// The reply overwrites the first request words in the same buffer, so after this call the request
// can be read only from the private copy.
void enroll_reply(zq_gk_struct *buffer, uint32_t length, uint32_t error, uint32_t timeout) {
  put_u32le(buffer->bytes + 0, length);
  put_u32le(buffer->bytes + 4, error);
  put_u32le(buffer->bytes + 8, timeout);
}

// The re-enrol word at +4 moves the error to +8, so the two reply layouts cannot be read
// interchangeably.
void verify_reply(zq_gk_struct *buffer, uint32_t length, uint32_t reenroll, uint32_t error, uint32_t timeout) {
  put_u32le(buffer->bytes + 0, length);
  put_u32le(buffer->bytes + 4, reenroll);
  put_u32le(buffer->bytes + 8, error);
  put_u32le(buffer->bytes + 12, timeout);
}

// Copies the request's regions out and wipes them in the shared buffer, so
// no password stays behind in it.
ByteBlock take(zq_gk_struct *buffer, uint32_t &offset, uint32_t length) {
  // The block must be made before the wipe. The offset is passed by reference and ends up behind
  // the region, so consecutive calls walk the regions in order.
  ByteBlock b(buffer->bytes + offset, length);
  OPENSSL_cleanse(buffer->bytes + offset, length);
  offset += length;
  return b;
}

}  // namespace

// Returns GK_EINVAL only for null arguments and refused lengths. A refusal by the gatekeeper
// itself still returns 0 and is told through the error word of the reply, so a caller must look at
// both.
int vesk_gatekeeper_enroll(const zq_gk_request *copy, zq_gk_struct *buffer) {
  if (copy == nullptr) {
    GK_LOG("zq_gk_struct is NULL!\n");
    return GK_EINVAL;
  }
  if (buffer == nullptr) {
    GK_LOG("addr is NULL!\n");
    return GK_EINVAL;
  }
  // Lengths are taken from the copy and not from the shared buffer, so the values checked here are
  // the ones used below even if the buffer changes meanwhile.
  const uint32_t handle_length = copy->words[kEnrollHandleLength];
  const uint32_t current_length = copy->words[kEnrollCurrentLength];
  const uint32_t new_length = copy->words[kEnrollNewLength];
  // A handle length of 0 means a first enrolment; otherwise it must be the full size. Besides the
  // limit on each password, the sum must fit, because the regions are read one after another from
  // the window.
  if ((handle_length != 0 && handle_length != gatekeeper::HANDLE_SIZE) ||
      current_length > gatekeeper::GK_MAX_PASSWORD_LENGTH || new_length > gatekeeper::GK_MAX_PASSWORD_LENGTH ||
      !fits(handle_length, current_length, new_length)) {
    GK_LOG("enroll lengths %u/%u/%u refused\n", handle_length, current_length, new_length);
    enroll_reply(buffer, 0, gatekeeper::ERROR_INVALID, 0);
    return GK_EINVAL;
  }
  uint32_t offset = GK_REQUEST_HEADER;
  // These calls must keep the order of the regions, since each one starts where the previous one
  // ended.
  ByteBlock handle = take(buffer, offset, handle_length);
  ByteBlock current = take(buffer, offset, current_length);
  ByteBlock fresh = take(buffer, offset, new_length);

  // The constructor wants the new password before the current one, the reverse of their order in
  // the buffer.
  gatekeeper::EnrollRequest request(copy->words[kUid], std::move(handle),
                                    std::move(fresh), std::move(current));
  gatekeeper::EnrollResponse response;
  gatekeeper::GateKeeper gk;
  gk.EnrollPassword(request, &response);

  // Handled apart from the other errors because it is the one answer that carries a timeout.
  if (response.error == gatekeeper::ERROR_RETRY) {
    enroll_reply(buffer, 0, gatekeeper::ERROR_RETRY, response.retry_timeout);
  } else if (response.error != gatekeeper::ERROR_NONE ||
             response.enrolled_password_handle.length() != gatekeeper::HANDLE_SIZE) {
    // Success with a handle of the wrong length is reported as ERROR_UNKNOWN, so the caller sees
    // ERROR_NONE only together with a complete handle.
    enroll_reply(buffer, 0, response.error != gatekeeper::ERROR_NONE ? response.error : gatekeeper::ERROR_UNKNOWN, 0);
  } else {
    enroll_reply(buffer, gatekeeper::HANDLE_SIZE, gatekeeper::ERROR_NONE, 0);
    memcpy(buffer->bytes + kEnrollReplyHandle, response.enrolled_password_handle.data(), gatekeeper::HANDLE_SIZE);
  }
  return 0;
}

// Works like the enrol body, with the same split between return value and error word, but has two
// regions and answers with a token.
int vesk_gatekeeper_verify(const zq_gk_request *copy, zq_gk_struct *buffer) {
  if (copy == nullptr || buffer == nullptr) return GK_EINVAL;
  const uint32_t handle_length = copy->words[kVerifyHandleLength];
  const uint32_t password_length = copy->words[kVerifyPasswordLength];
  // Unlike enrolment, an empty handle is refused here, as there would be nothing to verify
  // against.
  if (handle_length != gatekeeper::HANDLE_SIZE || password_length > gatekeeper::GK_MAX_PASSWORD_LENGTH ||
      !fits(handle_length, password_length, 0)) {
    GK_LOG("verify lengths %u/%u refused\n", handle_length, password_length);
    verify_reply(buffer, 0, 0, gatekeeper::ERROR_INVALID, 0);
    return GK_EINVAL;
  }
  uint32_t offset = GK_REQUEST_HEADER;
  ByteBlock handle = take(buffer, offset, handle_length);
  ByteBlock password = take(buffer, offset, password_length);
  // The high word is widened before the shift, which would otherwise push it out of 32 bits. High
  // 0x11223344 and low 0x55667788 give 0x1122334455667788.
  const uint64_t challenge =
      (static_cast<uint64_t>(copy->words[kChallengeHigh]) << 32) | copy->words[kChallengeLow];

  gatekeeper::VerifyRequest request(copy->words[kUid], challenge, std::move(handle),
                                    std::move(password));
  gatekeeper::VerifyResponse response;
  gatekeeper::GateKeeper gk;
  gk.VerifyPassword(request, &response);

  if (response.error == gatekeeper::ERROR_RETRY) {
    verify_reply(buffer, 0, 0, gatekeeper::ERROR_RETRY, response.retry_timeout);
  } else if (response.error != gatekeeper::ERROR_NONE || response.auth_token.length() != gatekeeper::TOKEN_SIZE) {
    // An answer without error but with a token of the wrong length also becomes ERROR_UNKNOWN, so
    // no partial token is sent.
    verify_reply(buffer, 0, 0, response.error != gatekeeper::ERROR_NONE ? response.error : gatekeeper::ERROR_UNKNOWN,
                 0);
  } else {
    verify_reply(buffer, gatekeeper::TOKEN_SIZE, response.request_reenroll, gatekeeper::ERROR_NONE, 0);
    memcpy(buffer->bytes + kVerifyReplyToken, response.auth_token.data(), gatekeeper::TOKEN_SIZE);
  }
  return 0;
}

// Reads the request words once into a private copy and chooses the body by command. The bodies
// write their own replies, so this function adds only the return value.
int vesk_gatekeeper_invokeCommand(zq_gk_struct *buffer) {
  if (buffer == nullptr) {
    GK_LOG("[%s] import addr is NULL!!\n", kTag);
    return GK_EINVAL;
  }
  zq_gk_request copy{};
  for (uint32_t i = 0; i < GK_REQUEST_WORDS; ++i) copy.words[i] = get_u32le(buffer->bytes + 4 * i);
  // Only the low byte selects the command; the upper 24 bits are ignored, so 0x105 would select
  // the same command as 0x05.
  const uint8_t command = static_cast<uint8_t>(copy.words[0] & 0xff);
  switch (command) {
    case GK_CMD_ENROLL:
      if (vesk_gatekeeper_enroll(&copy, buffer) != 0) {
        GK_LOG("vesk_gatekeeper_enroll is wrong!!\n");
        return GK_EINVAL;
      }
      return 0;
    case GK_CMD_VERIFY:
      if (vesk_gatekeeper_verify(&copy, buffer) != 0) {
        GK_LOG("vesk_gatekeeper_verify is wrong!!\n");
        return GK_EINVAL;
      }
      return 0;
    case GK_CMD_DELETE_USER:
      // DeleteUser answers 1 on success, where the two bodies above answer 0. Its outcome is told
      // by the return value alone; no reply is written to the buffer.
      if (gatekeeper::DeleteUser(copy.words[kUid]) != 1) {
        GK_LOG("DeleteUser is wrong!!\n");
        return GK_EINVAL;
      }
      return 0;
    default:
      GK_LOG("[%s] cmd is wrong!!%d\n", kTag, static_cast<int>(copy.words[0]));
      // Answered as an error, never with the request echoed: the error word
      // goes where either reply layout keeps it ({length, error, retry} and
      // {length, re-enrol, error, retry}).
      OPENSSL_cleanse(buffer->bytes, GK_CMD_BUFFER_LIMIT);
      // Has to come after the wipe, which would clear these words. The length word stays 0, so no
      // payload is announced.
      put_u32le(buffer->bytes + 4, gatekeeper::ERROR_UNKNOWN);
      put_u32le(buffer->bytes + 8, gatekeeper::ERROR_UNKNOWN);
      return GK_EINVAL;
  }
}

}  // namespace gksvc
