// The gatekeeper's request and response classes (enrol and verify) and
// their flat byte form: error, user id, then the payload, or the retry
// timeout for error 2.
#pragma once

#include <cstdint>
#include <utility>

#include "gatekeeper/byte_block.h"

namespace gatekeeper {

enum gk_error : uint32_t {
  ERROR_NONE = 0,
  ERROR_INVALID = 1,
  ERROR_RETRY = 2,
  ERROR_UNKNOWN = 3,
};

class GateKeeperMessage {
 public:
  GateKeeperMessage() = default;
  explicit GateKeeperMessage(uint32_t uid) : user_id(uid) {}
  GateKeeperMessage(const GateKeeperMessage &) = delete;
  GateKeeperMessage &operator=(const GateKeeperMessage &) = delete;
  virtual ~GateKeeperMessage() = default;

  virtual uint32_t PayloadSize() const { return 0; }
  // Writes PayloadSize() bytes at `buffer`.
  virtual void WritePayload(uint8_t * /*buffer*/) const {}
  // Reads the payload from [buffer, end): 0, or 1 when it is malformed.
  virtual uint32_t ReadPayload(const uint8_t * /*buffer*/, const uint8_t * /*end*/) { return 0; }

  uint32_t WireSize() const;
  // The number of bytes written, 0 when [buffer, end) is too small.
  uint32_t WriteTo(uint8_t *buffer, const uint8_t *end) const;
  // The message's error after reading, 1 when the buffer is too short.
  uint32_t ReadFrom(const uint8_t *buffer, const uint8_t *end);

  void SetRetry(uint32_t timeout_ms) {
    error = ERROR_RETRY;
    retry_timeout = timeout_ms;
  }

  uint32_t error = ERROR_NONE;
  uint32_t user_id = 0;
  uint32_t retry_timeout = 0;
};

class EnrollRequest : public GateKeeperMessage {
 public:
  EnrollRequest() = default;
  EnrollRequest(uint32_t uid, ByteBlock current_handle, ByteBlock new_password, ByteBlock current_password);
  uint32_t PayloadSize() const override;
  void WritePayload(uint8_t *buffer) const override;
  uint32_t ReadPayload(const uint8_t *buffer, const uint8_t *end) override;

  ByteBlock password_handle;
  ByteBlock enrolled_password;
  ByteBlock provided_password;
};

class EnrollResponse : public GateKeeperMessage {
 public:
  EnrollResponse() = default;
  EnrollResponse(uint32_t uid, ByteBlock handle);
  void SetEnrolledPasswordHandle(ByteBlock handle) { enrolled_password_handle = std::move(handle); }
  uint32_t PayloadSize() const override;
  void WritePayload(uint8_t *buffer) const override;
  uint32_t ReadPayload(const uint8_t *buffer, const uint8_t *end) override;

  ByteBlock enrolled_password_handle;
};

class VerifyRequest : public GateKeeperMessage {
 public:
  VerifyRequest() = default;
  VerifyRequest(uint32_t uid, uint64_t challenge, ByteBlock handle, ByteBlock password);
  uint32_t PayloadSize() const override;
  void WritePayload(uint8_t *buffer) const override;
  uint32_t ReadPayload(const uint8_t *buffer, const uint8_t *end) override;

  uint64_t challenge = 0;
  ByteBlock password_handle;
  ByteBlock provided_password;
};

class VerifyResponse : public GateKeeperMessage {
 public:
  VerifyResponse() = default;
  VerifyResponse(uint32_t uid, ByteBlock token);
  void SetVerificationToken(ByteBlock token) { auth_token = std::move(token); }
  uint32_t PayloadSize() const override;
  void WritePayload(uint8_t *buffer) const override;
  uint32_t ReadPayload(const uint8_t *buffer, const uint8_t *end) override;

  ByteBlock auth_token;
  uint8_t request_reenroll = 0;
};

}  // namespace gatekeeper
