// Flat byte form of the gatekeeper's request and response classes.
#include "gatekeeper/gk_messages.h"

#include <cstring>
#include <utility>

#include "gatekeeper/gk_bytes.h"

namespace gatekeeper {

namespace {

// Turns the gatekeeper messages into flat little-endian bytes and back. The base class handles the
// header and decides by the error word what follows: a payload when there is no error, a timeout
// for a retry, nothing otherwise. Each message type supplies its payload's size, writer and
// reader, which must agree on field order. Variable data travels as blocks, a 4-byte length and
// then the bytes. Writers do no bounds checks of their own, as WriteTo compares the full size with
// the buffer first, while readers check every step.
constexpr uint32_t kHeaderSize = 8;  // error, user id
constexpr uint32_t kRetrySize = 12;  // error, user id, retry timeout

uint32_t block_size(const ByteBlock &b) { return 4 + b.length(); }

uint8_t *write_block(uint8_t *p, const ByteBlock &b) {
  put_u32le(p, b.length());
  // An empty block is just its zero length word; the test keeps memcpy away from a data pointer
  // that may be null.
  if (b.length() != 0) memcpy(p + 4, b.data(), b.length());
  return p + 4 + b.length();
}

// 0 with the block read and `p` advanced, 1 when the bytes do not hold it.
uint32_t read_block(const uint8_t *&p, const uint8_t *end, ByteBlock &out) {
  // Dropped first, so a failed or empty read does not leave the contents of an earlier message.
  out.release();
  if (end - p < 4) return 1;
  uint32_t length = get_u32le(p);
  p += 4;
  if (length == 0) return 0;
  // Compares with the bytes left instead of adding the length to p, which could run past the
  // address range. A length of 0xFFFFFFFF with 10 bytes left is refused.
  if (static_cast<uint64_t>(end - p) < length) return 1;
  out = ByteBlock(p, length);
  p += length;
  return 0;
}

}  // namespace

// A verify response with a 10-byte token takes 8 + 4 + 10 + 1 = 23 bytes, a retry 12, and other
// errors 8.
uint32_t GateKeeperMessage::WireSize() const {
  if (error == ERROR_NONE) return kHeaderSize + PayloadSize();
  if (error == ERROR_RETRY) return kRetrySize;
  return kHeaderSize;
}

uint32_t GateKeeperMessage::WriteTo(uint8_t *buffer, const uint8_t *end) const {
  uint32_t size = WireSize();
  // Nothing is written unless the whole message fits. The smallest message is 8 bytes, so a result
  // of 0 can only mean failure.
  if (buffer == nullptr || end < buffer || static_cast<uint64_t>(end - buffer) < size) return 0;
  put_u32le(buffer, error);
  put_u32le(buffer + 4, user_id);
  if (error == ERROR_NONE)
    WritePayload(buffer + kHeaderSize);
  else if (error == ERROR_RETRY)
    put_u32le(buffer + 8, retry_timeout);
  return size;
}

// Returns 0 only for an error-free message whose payload was read whole; otherwise the sender's
// error word, or 1 for malformed bytes. Bytes after the payload are ignored.
uint32_t GateKeeperMessage::ReadFrom(const uint8_t *buffer, const uint8_t *end) {
  // The user id is part of every form, so a header shorter than 8 bytes is
  // too short whatever its error word says.
  if (buffer == nullptr || end < buffer || end - buffer < static_cast<long>(kHeaderSize)) return 1;
  uint32_t err = get_u32le(buffer);
  if (err != ERROR_NONE) {
    error = err;
    user_id = get_u32le(buffer + 4);
    retry_timeout = 0;
    // A retry message that ends before its timeout word is still accepted, with a timeout of 0.
    if (err == ERROR_RETRY && end - buffer >= static_cast<long>(kRetrySize)) retry_timeout = get_u32le(buffer + 8);
    return error;
  }
  // Every payload here has at least a 4-byte length word, so an error-free message that is only a
  // header is cut short.
  if (end - buffer == static_cast<long>(kHeaderSize)) return 1;
  user_id = get_u32le(buffer + 4);
  error = ReadPayload(buffer + kHeaderSize, end);
  return error;
}

// The three blocks share one type, so swapped arguments compile without complaint. This order,
// current handle first, also differs from the order on the wire.
EnrollRequest::EnrollRequest(uint32_t uid, ByteBlock current_handle, ByteBlock new_password,
                             ByteBlock current_password)
    : GateKeeperMessage(uid),
      password_handle(std::move(current_handle)),
      enrolled_password(std::move(new_password)),
      provided_password(std::move(current_password)) {}

uint32_t EnrollRequest::PayloadSize() const {
  return block_size(enrolled_password) + block_size(provided_password) + block_size(password_handle);
}

void EnrollRequest::WritePayload(uint8_t *buffer) const {
  // New password, current password, handle: ReadPayload must follow the same order, since the
  // blocks carry no tags.
  buffer = write_block(buffer, enrolled_password);
  buffer = write_block(buffer, provided_password);
  write_block(buffer, password_handle);
}

uint32_t EnrollRequest::ReadPayload(const uint8_t *buffer, const uint8_t *end) {
  if (read_block(buffer, end, enrolled_password) != 0) return 1;
  if (read_block(buffer, end, provided_password) != 0) return 1;
  return read_block(buffer, end, password_handle);
}

EnrollResponse::EnrollResponse(uint32_t uid, ByteBlock handle)
    : GateKeeperMessage(uid), enrolled_password_handle(std::move(handle)) {}

uint32_t EnrollResponse::PayloadSize() const { return block_size(enrolled_password_handle); }
void EnrollResponse::WritePayload(uint8_t *buffer) const { write_block(buffer, enrolled_password_handle); }
uint32_t EnrollResponse::ReadPayload(const uint8_t *buffer, const uint8_t *end) {
  return read_block(buffer, end, enrolled_password_handle);
}

VerifyRequest::VerifyRequest(uint32_t uid, uint64_t challenge_value, ByteBlock handle, ByteBlock password)
    : GateKeeperMessage(uid),
      challenge(challenge_value),
      password_handle(std::move(handle)),
      provided_password(std::move(password)) {}

uint32_t VerifyRequest::PayloadSize() const {
  // The leading 8 is the challenge, which has a fixed size and so no length word.
  return 8 + block_size(password_handle) + block_size(provided_password);
}

void VerifyRequest::WritePayload(uint8_t *buffer) const {
  put_u64le(buffer, challenge);
  buffer = write_block(buffer + 8, password_handle);
  write_block(buffer, provided_password);
}

uint32_t VerifyRequest::ReadPayload(const uint8_t *buffer, const uint8_t *end) {
  // Released up front because the short-challenge return below comes before read_block would empty
  // them.
  password_handle.release();
  provided_password.release();
  if (end - buffer < 8) return 1;
  challenge = get_u64le(buffer);
  buffer += 8;
  if (read_block(buffer, end, password_handle) != 0) return 1;
  return read_block(buffer, end, provided_password);
}

VerifyResponse::VerifyResponse(uint32_t uid, ByteBlock token)
    : GateKeeperMessage(uid), auth_token(std::move(token)) {}

// The extra byte is the re-enrol flag after the token.
uint32_t VerifyResponse::PayloadSize() const { return block_size(auth_token) + 1; }

void VerifyResponse::WritePayload(uint8_t *buffer) const {
  buffer = write_block(buffer, auth_token);
  *buffer = request_reenroll;
}

uint32_t VerifyResponse::ReadPayload(const uint8_t *buffer, const uint8_t *end) {
  if (read_block(buffer, end, auth_token) != 0) return 1;
  // The flag byte is required: a message that ends right after the token is refused, although
  // auth_token has been filled by then.
  if (end - buffer < 1) return 1;
  request_reenroll = *buffer;
  return 0;
}

}  // namespace gatekeeper
