/*
 * Packs gatekeeper and keymaster messages into little-endian byte buffers, passes them to the
 * driver port and unpacks the replies into result structs. Enrol and verify check sizes first,
 * then fill a zeroed 4 KiB buffer with a 24-byte header and the variable-length fields back to
 * back, and send it through gk_exchange. In their results `refused` means nothing was sent, and
 * `delivered` means a long enough reply came back; until then `error` keeps its default. Both
 * kinds of request record their transport failure in the same `_last_failure`, so it describes the
 * latest one sent.
 */
#include "nw_client.h"

#include <openssl/crypto.h>

#include "driver_port.h"
#include "nw/normal_world.h"

namespace teesim {

namespace {

constexpr size_t kGkBuffer = kGkBufferBytes;
constexpr size_t kGkHeader = 24;
constexpr uint32_t kGkEnroll = 1, kGkVerify = 2, kGkDeleteUser = 3;
constexpr size_t kKmHeader = 8;
constexpr size_t kKmReplyBytes = 0x1000;

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01. The four bytes at `off` must
// already exist; nothing here grows or checks the buffer.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | b[off + i];
  return v;
}

// Writes into space that is already there and moves `off` past it, so successive calls pack fields
// without gaps. The vector must not grow here: a reallocation would leave an unwiped copy of a
// password behind.
void append(std::vector<uint8_t> &b, size_t &off, const uint8_t *p, size_t n) {
  std::copy(p, p + n, b.begin() + static_cast<std::ptrdiff_t>(off));
  off += n;
}

// Passwords never stay behind in a freed buffer.
struct Wiped {
  std::vector<uint8_t> bytes;
  explicit Wiped(size_t n) : bytes(n, 0) {}
  // OPENSSL_cleanse rather than memset, because a compiler may drop a plain clear of memory that
  // is about to be freed.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Why a gatekeeper request cannot be sent: a password past the service's
// limit, or a request past its buffer; empty when it can.
std::string gk_refusal(size_t total, std::initializer_list<size_t> passwords) {
  for (size_t p : passwords)
    if (p > kGkMaxPassword)
      return "password longer than " + std::to_string(kGkMaxPassword) + " bytes";
  // With two passwords of 1024 bytes and the 24-byte header, 2024 bytes remain for the handle, so
  // only an oversized handle can reach this test.
  if (total > kGkBuffer)
    return "request larger than the 4 KiB gatekeeper buffer";
  return {};
}

} // namespace

// `_own` is declared before `_port`, so it is initialised first and its pointer is ready here. The
// other constructor leaves `_own` empty and borrows the caller's port.
NwClient::NwClient(nwsim::NormalWorld &nw) : _own(std::make_shared<LocalDriverPort>(nw)), _port(_own.get()) {}

// Takes the request by value: this copy is wiped below right after sending, while the caller's own
// copy is wiped by Wiped.
std::optional<std::vector<uint8_t>> NwClient::gk_exchange(std::vector<uint8_t> request) {
  const nwsim::DriverReply r =
      _port->request(kDriverGatekeeper, request, static_cast<uint32_t>(request.size()), kGkBuffer);
  OPENSSL_cleanse(request.data(), request.size());
  note_failure(r);
  // The minimum of 24 + 69 = 93 bytes covers every fixed offset the callers read: enrol reads up
  // to byte 70 and verify up to byte 85.
  if (r.status != nwsim::NwStatus::Ok || r.data.size() < kGkHeader + kAuthTokenSize)
    return std::nullopt;
  return r.data;
}

void NwClient::note_failure(const nwsim::DriverReply &r) {
  _last_failure.clear();
  if (r.status == nwsim::NwStatus::Ok)
    return;
  _last_failure = nwsim::to_string(r.status);
  if (!r.note.empty())
    _last_failure += ": " + r.note;
}

GkEnrollResult NwClient::gk_enroll(uint32_t uid, const std::string &password,
                                   const std::vector<uint8_t> &current_handle,
                                   const std::string &current_password) {
  GkEnrollResult out;
  const size_t total = kGkHeader + current_handle.size() + current_password.size() + password.size();
  out.refused = gk_refusal(total, {password.size(), current_password.size()});
  if (!out.refused.empty())
    return out;
  Wiped req(kGkBuffer);
  put32(req.bytes, 0, kGkEnroll);
  put32(req.bytes, 4, uid);
  // The three lengths stand in the same order as the fields appended after the header; changing
  // one order means changing the other.
  put32(req.bytes, 8, static_cast<uint32_t>(current_handle.size()));
  put32(req.bytes, 12, static_cast<uint32_t>(current_password.size()));
  put32(req.bytes, 16, static_cast<uint32_t>(password.size()));
  size_t off = kGkHeader;
  append(req.bytes, off, current_handle.data(), current_handle.size());
  append(req.bytes, off, reinterpret_cast<const uint8_t *>(current_password.data()), current_password.size());
  append(req.bytes, off, reinterpret_cast<const uint8_t *>(password.data()), password.size());
  const auto rep = gk_exchange(req.bytes);
  if (!rep)
    return out;
  out.delivered = true;
  const uint32_t length = get32(*rep, 0);
  out.error = get32(*rep, 4);
  out.retry_timeout_ms = get32(*rep, 8);
  // The handle fills reply bytes 12 to 69. It is copied only when the length word is exactly 58,
  // so `handle` is either whole or empty.
  if (out.error == kGkOk && length == kPasswordHandleSize)
    out.handle.assign(rep->begin() + 12, rep->begin() + 12 + kPasswordHandleSize);
  else if (out.error == kGkOk)
    out.error = kGkUnknown; // success without a whole handle is no success
  return out;
}

GkVerifyResult NwClient::gk_verify(uint32_t uid, uint64_t challenge, const std::vector<uint8_t> &handle,
                                   const std::string &password) {
  GkVerifyResult out;
  const size_t total = kGkHeader + handle.size() + password.size();
  out.refused = gk_refusal(total, {password.size()});
  if (!out.refused.empty())
    return out;
  Wiped req(kGkBuffer);
  put32(req.bytes, 0, kGkVerify);
  put32(req.bytes, 4, uid);
  // The challenge travels as two words, low half first: 0x1122334455667788 puts 0x55667788 at 8
  // and 0x11223344 at 12.
  put32(req.bytes, 8, static_cast<uint32_t>(challenge));
  put32(req.bytes, 12, static_cast<uint32_t>(challenge >> 32));
  put32(req.bytes, 16, static_cast<uint32_t>(handle.size()));
  put32(req.bytes, 20, static_cast<uint32_t>(password.size()));
  size_t off = kGkHeader;
  append(req.bytes, off, handle.data(), handle.size());
  append(req.bytes, off, reinterpret_cast<const uint8_t *>(password.data()), password.size());
  const auto rep = gk_exchange(req.bytes);
  if (!rep)
    return out;
  out.delivered = true;
  const uint32_t length = get32(*rep, 0);
  // Verify has this extra word, so error, timeout and data each sit four bytes later than in an
  // enrol reply.
  out.request_reenroll = get32(*rep, 4) != 0;
  out.error = get32(*rep, 8);
  out.retry_timeout_ms = get32(*rep, 12);
  if (out.error == kGkOk && length == kAuthTokenSize)
    out.token.assign(rep->begin() + 16, rep->begin() + 16 + kAuthTokenSize);
  else if (out.error == kGkOk)
    out.error = kGkUnknown;
  return out;
}

bool NwClient::gk_delete_user(uint32_t uid) {
  std::vector<uint8_t> req(kGkBuffer, 0);
  put32(req, 0, kGkDeleteUser);
  put32(req, 4, uid);
  return gk_exchange(std::move(req)).has_value();
}

KmResult NwClient::km_request(uint32_t command, const std::vector<uint8_t> &payload) {
  KmResult out;
  // Bytes 4 to 7 stay zero in the request; the reply carries its result word there.
  std::vector<uint8_t> req(kKmHeader + payload.size(), 0);
  put32(req, 0, command);
  std::copy(payload.begin(), payload.end(), req.begin() + kKmHeader);
  const nwsim::DriverReply r =
      _port->request(kDriverKeymaster, req, static_cast<uint32_t>(req.size()), kKmReplyBytes);
  note_failure(r);
  if (r.status != nwsim::NwStatus::Ok || r.data.size() < kKmHeader)
    return out;
  out.delivered = true;
  // The word is read as unsigned and then taken as signed, so 0xFFFFFFFF becomes -1.
  out.result = static_cast<int32_t>(get32(r.data, 4));
  // Keeps the whole reply, so its payload still starts at offset 8.
  out.reply = r.data;
  return out;
}

} // namespace teesim
