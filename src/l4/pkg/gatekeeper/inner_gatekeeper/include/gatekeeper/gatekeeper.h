// The gatekeeper's password logic: enrolment into a password handle,
// verification with throttling, and minting of hardware auth tokens.
#pragma once

#include <cstdint>

#include "gatekeeper/byte_block.h"
#include "gatekeeper/failure_record.h"
#include "gatekeeper/gk_messages.h"

namespace gatekeeper {

// password_handle_t: 58 packed bytes, little-endian fields.
constexpr uint32_t HANDLE_SIZE = 58;
constexpr uint32_t HANDLE_OFF_VERSION = 0;
constexpr uint32_t HANDLE_OFF_USER_ID = 1;
constexpr uint32_t HANDLE_OFF_FLAGS = 9;
constexpr uint32_t HANDLE_OFF_SALT = 17;
constexpr uint32_t HANDLE_OFF_SIGNATURE = 25;
constexpr uint32_t HANDLE_OFF_HW_BACKED = 57;
constexpr uint32_t HANDLE_SIGNED_HEADER = 25;
constexpr uint8_t HANDLE_VERSION = 2;
constexpr uint64_t HANDLE_FLAG_THROTTLE_SECURE = 1;

// auth_token_t: 69 packed bytes.
constexpr uint32_t TOKEN_SIZE = 69;
constexpr uint32_t TOKEN_OFF_CHALLENGE = 1;
constexpr uint32_t TOKEN_OFF_USER_ID = 9;
constexpr uint32_t TOKEN_OFF_AUTHENTICATOR_ID = 17;
constexpr uint32_t TOKEN_OFF_AUTHENTICATOR_TYPE = 25;
constexpr uint32_t TOKEN_OFF_TIMESTAMP = 29;
constexpr uint32_t TOKEN_OFF_HMAC = 37;
constexpr uint32_t AUTHENTICATOR_PASSWORD = 1;

constexpr uint32_t GK_THROTTLE_TIMEOUT_MS = 30000;
// "Retry later": the keymaster or the record's storage could not be
// reached, so the password was not checked and nothing was counted.
constexpr uint32_t GK_UNAVAILABLE_RETRY_MS = 1000;

class GateKeeper {
 public:
  GateKeeper() = default;
  GateKeeper(const GateKeeper &) = delete;
  GateKeeper &operator=(const GateKeeper &) = delete;
  virtual ~GateKeeper() = default;

  virtual void FillRandom(void *buffer, uint32_t length);
  virtual uint64_t GetMillisecondsSinceBoot();
  virtual bool GetFailureRecord(uint32_t uid, uint64_t secure_user_id, failure_entry *entry, bool secure);
  virtual bool ClearFailureRecord(uint32_t uid, uint64_t secure_user_id, bool secure);
  virtual bool WriteFailureRecord(uint32_t uid, failure_entry *entry, bool secure);
  virtual uint32_t RetryTimeout(const failure_entry *entry);
  virtual bool IsBackedByHardware() { return true; }
  virtual bool CheckPassword(const ByteBlock &handle, const ByteBlock &password);

  void EnrollPassword(const EnrollRequest &request, EnrollResponse *response);
  void VerifyPassword(const VerifyRequest &request, VerifyResponse *response);

  bool ThrottleCheck(uint32_t uid, uint64_t now, failure_entry *entry, bool secure, GateKeeperMessage *response);
  bool CountFailure(uint32_t uid, uint64_t secure_user_id, uint64_t now, failure_entry *entry, bool secure);
  bool CreatePasswordHandle(ByteBlock *out, uint64_t salt, uint64_t secure_user_id, uint64_t flags,
                            uint8_t version, const ByteBlock &password);
  // True with the token in the holder; false (nothing held) when the
  // keymaster could not MAC it.
  bool MintAuthToken(TokenHolder *holder, uint32_t *length, uint64_t timestamp, uint64_t secure_user_id,
                     uint64_t authenticator_id, uint64_t challenge);
  static int SignatureDiffers(const uint8_t *a, const uint8_t *b);
  static void ReverseBytes(uint8_t *data, uint32_t length);

 private:
  enum class check_result { match, mismatch, link_failed };
  check_result Check(const ByteBlock &handle, const ByteBlock &password);
  // Checks password against handle as an attempt that counts: a throttled
  // handle's failure is counted before the check and taken back when the
  // keymaster could not be reached. True on a match; false with the response
  // set otherwise (throttled, retry later, or the wrong password).
  bool CountedCheck(uint32_t uid, uint64_t secure_user_id, uint64_t now, bool throttled, bool secure,
                    const ByteBlock &handle, const ByteBlock &password, GateKeeperMessage *response);
};

}  // namespace gatekeeper
