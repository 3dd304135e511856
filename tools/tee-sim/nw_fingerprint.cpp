/*
 * Turns fingerprint commands into driver buffers and driver buffers back into checked replies. The
 * builders create zeroed data and a matching header, the put methods fill fields and grow the data
 * when needed, and wire() joins header and data for sending. On the way back decode() accepts the
 * length word only if that many bytes arrived, and the Reply readers all end in data_bytes(),
 * which holds the bounds check. Anything that does not fit throws FpFormatError.
 */
#include "nw_fingerprint.h"

#include <algorithm>
#include <cstdio>

#include "nw/byte_order.h"
#include "pv_platform/pv_names.h"

namespace teesim::fp {

namespace {

using nwsim::load_le32;
using nwsim::store_le32;

// Only grows, never shortens, and fills the new bytes with zeros. The limit is tested before the
// resize, so an oversized request throws without allocating; an end of exactly kMaxData is
// allowed.
void ensure(Bytes &data, size_t end) {
  if (end > kMaxData)
    throw FpFormatError("a command longer than " + std::to_string(kMaxData) + " bytes");
  if (data.size() < end)
    data.resize(end, 0);
}

std::string hex32(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

} // namespace

// The buffer's size follows `data`, while the length word is copied from the header as it stands.
// The two can differ for a request made by raw().
Bytes Request::wire() const {
  Bytes out(kHeaderBytes + data.size());
  store_le32(out.data(), header.query_class);
  store_le32(out.data() + 4, header.query_id);
  store_le32(out.data() + 8, header.category);
  store_le32(out.data() + 12, header.length);
  std::copy(data.begin(), data.end(), out.begin() + kHeaderBytes);
  return out;
}

void Request::put_u8(size_t offset, uint8_t v) { put_bytes(offset, std::span<const uint8_t>(&v, 1)); }

void Request::put_u32(size_t offset, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  put_bytes(offset, b);
}

void Request::put_u64(size_t offset, uint64_t v) {
  uint8_t b[8];
  store_le32(b, static_cast<uint32_t>(v));
  store_le32(b + 4, static_cast<uint32_t>(v >> 32));
  put_bytes(offset, b);
}

// All put methods come through here, so the length is updated in one place. `bytes` must not point
// into this request's own data, because growing it can move the storage.
void Request::put_bytes(size_t offset, std::span<const uint8_t> bytes) {
  // Offsets count from the payload, after the 16-byte prefix: four bytes at offset 60 need 16 + 60
  // + 4 = 80 data bytes.
  ensure(data, kPrefixBytes + offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(kPrefixBytes + offset));
  // Recomputed on each write, which also replaces a length given to raw() that differed from the
  // data.
  header.length = static_cast<uint32_t>(data.size());
}

Request command(Category category, uint32_t command_id, size_t payload_bytes) {
  Request r;
  // Raises a small payload to the 56-byte head, so asking for 0 still gives 72 data bytes, the
  // minimum the application runs; asking for 134 gives 150.
  ensure(r.data, kPrefixBytes + std::max(payload_bytes, kPayloadHeadBytes));
  store_le32(r.data.data(), command_id);
  r.header.category = static_cast<uint32_t>(category);
  r.header.length = static_cast<uint32_t>(r.data.size());
  return r;
}

Request user_command(uint32_t command_id, size_t payload_bytes) {
  Request r;
  // No minimum applies here: a payload of 0 leaves just the 16-byte prefix.
  ensure(r.data, kPrefixBytes + payload_bytes);
  store_le32(r.data.data(), command_id);
  r.header.category = static_cast<uint32_t>(Category::User);
  r.header.length = static_cast<uint32_t>(r.data.size());
  return r;
}

Request query(uint32_t query_class, uint32_t query_id, uint32_t length) {
  Request r;
  // The length counts from data byte 0, with no prefix or command id added.
  ensure(r.data, length);
  r.header = {query_class, query_id, static_cast<uint32_t>(Category::Query), length};
  return r;
}

Request raw(const Header &header, Bytes data) {
  if (data.size() > kMaxData)
    throw FpFormatError("a command longer than " + std::to_string(kMaxData) + " bytes");
  Request r;
  // The header is kept untouched, even when its length word disagrees with the data, so callers
  // can send such a request on purpose.
  r.header = header;
  r.data = std::move(data);
  return r;
}

uint8_t Reply::u8(size_t offset) const { return bytes(offset, 1)[0]; }

uint32_t Reply::u32(size_t offset) const { return load_le32(bytes(offset, 4).data()); }

uint64_t Reply::u64(size_t offset) const {
  const auto b = bytes(offset, 8);
  return uint64_t{load_le32(b.data())} | (uint64_t{load_le32(b.data() + 4)} << 32);
}

std::span<const uint8_t> Reply::bytes(size_t offset, size_t n) const {
  // Tested before the prefix is added: an offset near the top of size_t would wrap to a small
  // number and pass the check in data_bytes().
  if (offset > kMaxData)
    throw FpFormatError("payload byte " + std::to_string(offset) + " is beyond any reply");
  return data_bytes(kPrefixBytes + offset, n);
}

uint32_t Reply::data_u32(size_t offset) const { return load_le32(data_bytes(offset, 4).data()); }

std::span<const uint8_t> Reply::data_bytes(size_t offset, size_t n) const {
  // Comparing `n` with what is left avoids the overflow that `offset + n` could have. With 72
  // bytes, offset 70 and n 4, only 2 are left, so it throws.
  if (offset > data.size() || n > data.size() - offset)
    throw FpFormatError("the reply's " + std::to_string(data.size()) + " data bytes end before byte " +
                        std::to_string(offset + n));
  // The span is a view into `data`, valid only while this reply lives and its data are unchanged.
  return std::span<const uint8_t>(data).subspan(offset, n);
}

PayloadHead Reply::head() const {
  PayloadHead h;
  h.reset_flag = u8(at::kResetFlag);
  h.mode = u32(at::kMode);
  h.operation = u32(at::kOperation);
  h.result = u32(at::kResult);
  // Slot i lies at 16 + 4 * i, so the tenth ends at byte 56, where the head ends.
  for (size_t i = 0; i < kQueueSlots; ++i)
    h.queue[i] = u32(at::kQueue + 4 * i);
  return h;
}

Reply decode(std::span<const uint8_t> buffer) {
  if (buffer.size() < kHeaderBytes)
    throw FpFormatError("a reply of " + std::to_string(buffer.size()) + " bytes has no command header");
  Reply r;
  r.header = {load_le32(buffer.data()), load_le32(buffer.data() + 4), load_le32(buffer.data() + 8),
              load_le32(buffer.data() + 12)};
  // The header check above keeps the subtraction from going below zero. A 100-byte buffer allows a
  // length up to 84; bytes beyond the stated length are ignored.
  if (r.header.length > kMaxData || r.header.length > buffer.size() - kHeaderBytes)
    throw FpFormatError("the reply's data length " + std::to_string(r.header.length) + " exceeds the " +
                        std::to_string(buffer.size() - kHeaderBytes) + " data bytes returned");
  r.data.assign(buffer.begin() + kHeaderBytes, buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes) +
                                                   static_cast<std::ptrdiff_t>(r.header.length));
  return r;
}

const char *result_name(uint32_t result) { return pv_strerror(result); }
const char *mode_name(uint32_t mode) { return pv_strmode(mode); }
const char *operation_name(uint32_t operation) { return pv_stroperation(operation); }

std::vector<std::string> describe(const Reply &reply, Category sent) {
  std::vector<std::string> lines;
  const Header &h = reply.header;
  lines.push_back("header: class " + std::to_string(h.query_class) + " id " + std::to_string(h.query_id) +
                  " category " + std::to_string(h.category) + " (" + hex32(h.category) + ") length " +
                  std::to_string(h.length));
  // Decided by the category that was sent, not by the reply's header, which the command may have
  // changed.
  if (sent != Category::Main && sent != Category::Test)
    return lines;
  // Tested first because head() would throw on shorter data, and a short reply should still be
  // described.
  if (reply.data.size() < kMinCommandData) {
    lines.push_back("payload: " + std::to_string(reply.data.size()) + " data bytes, no payload head");
    return lines;
  }
  const PayloadHead p = reply.head();
  lines.push_back("mode: " + std::to_string(p.mode) + " " + mode_name(p.mode));
  lines.push_back("operation: " + std::to_string(p.operation) + " " + operation_name(p.operation));
  lines.push_back("result: " + std::to_string(p.result) + " " + result_name(p.result));
  std::string q = "queue:";
  for (uint32_t v : p.queue)
    q += " " + std::to_string(v);
  lines.push_back(q);
  lines.push_back("reset_flag: " + std::to_string(p.reset_flag));
  return lines;
}

} // namespace teesim::fp
