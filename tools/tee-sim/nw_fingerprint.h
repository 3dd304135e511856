// The normal world's fingerprint commands: the one encoder and decoder of the
// requests the fingerprint application takes through the gate (driver 100),
// shared by `tee-sim fp` and the normal-world HAL.
//
// A request is the driver buffer {16-byte command header, data}: the header
// is four little-endian u32 {query class, query id, category, length}, and
// the data (`length` bytes) are the application's shared buffer: u32 command
// id, 12 bytes it never reads, then the command's payload. A main or test
// payload begins with the 56-byte head the application fills after every
// command (reset flag, mode, operation, result, the 10-slot operation queue);
// the command's own fields follow from payload byte 56. The driver's length
// word is 16 + length. The reply is the same layout: the header as the
// command left it, then its new `length` bytes of data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace teesim::fp {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kDriverId = 100;
inline constexpr size_t kHeaderBytes = 16;      // the command header, in the driver buffer
inline constexpr size_t kPrefixBytes = 16;      // command id and 12 unread bytes, in the data
inline constexpr size_t kPayloadHeadBytes = 56; // mode, operation, result, queue
inline constexpr size_t kFieldsAt = 56;         // a command's fields, from the payload start
inline constexpr size_t kQueueSlots = 10;
// The most data a request carries: the gate's bound (its dataspace less
// the header).
inline constexpr uint32_t kMaxData = 0x7FFF0;
// The shortest main or test command the application runs (prefix and head).
inline constexpr uint32_t kMinCommandData = kPrefixBytes + kPayloadHeadBytes;

enum class Category : uint32_t { Query = 0, Main = 1, User = 2, Test = 3, Dump = 4 };

// Main command ids the client sends.
enum class Cmd : uint32_t {
  DetectSensor = 1000,
  Init = 1001,
  InitFinished = 1005,
  PreEnroll = 1006,
  Enroll = 1007,
  PostEnroll = 1008,
  Cancel = 1009,
  Authenticate = 1010,
  GetAuthId = 1011,
  Save = 1012,
  Remove = 1013,
  SetActiveGroup = 1014,
  Enumerate = 1015,
  ScreenOn = 1017,
  ScreenOff = 1018,
  EsdCheck = 1019,
};

// Test command ids the client sends (with the engineering switch).
enum class TestCmd : uint32_t {
  FrrFarInit = 1036,
  FrrFarPlayBaseFrame = 1041,
  FrrFarPlayEnroll = 1042,
  FrrFarPlayAuthenticate = 1043,
  FrrFarCancel = 1045,
};

// Results the client acts on.
namespace result {
inline constexpr uint32_t kNotMatch = 1006;
inline constexpr uint32_t kPartial = 1011;      // too little of the finger on the sensor
inline constexpr uint32_t kImagerDirty = 1012;  // no usable image or feature
inline constexpr uint32_t kUnknownCommand = 1068;
} // namespace result

// Payload offsets of the fields the client reads and writes.
namespace at {
inline constexpr size_t kResetFlag = 0;
inline constexpr size_t kMode = 4;
inline constexpr size_t kOperation = 8;
inline constexpr size_t kResult = 12;
inline constexpr size_t kQueue = 16;
inline constexpr size_t kInitOtp = 92;       // INIT: the 32-byte OTP copy
inline constexpr size_t kInitOtpLength = 124; // INIT: its length, 0 for none
inline constexpr size_t kOtpBytes = 32;
// TEST_FRR_FAR_INIT: safe class, template slots, bio-assay flag.
inline constexpr size_t kFrrFarSafeClass = 64;
inline constexpr size_t kFrrFarSlots = 68;
inline constexpr size_t kFrrFarBioAssay = 72;
inline constexpr size_t kFrrFarInitBytes = 76;
// The play-back commands' FRR/FAR record: the payload itself, the frame
// (little-endian 16-bit pixels) at 76, ending before the image at 29644.
inline constexpr size_t kFrrFarFrame = 76;
inline constexpr size_t kFrrFarFrameEnd = 29644;
inline constexpr size_t kFrrFarIndex = 60;           // s32: last sample / matched index or -1
inline constexpr size_t kFrrFarMode = 44428;         // u32: 700 preprocess the frame, 701 the stored image
inline constexpr size_t kFrrFarQuality = 44508;      // s32 quality, then s32 valid area
inline constexpr size_t kFrrFarTimes = 44516;        // three u32 microseconds: preprocessing, feature, recognition
inline constexpr size_t kFrrFarRecordBytes = 44528;
inline constexpr uint32_t kFrrFarModePreprocess = 700;
inline constexpr size_t kFrrFarCancelBytes = 60;  // TEST_FRR_FAR_CANCEL
} // namespace at

// A request or reply that does not fit the layout above.
class FpFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Header {
  uint32_t query_class = 0;
  uint32_t query_id = 0;
  uint32_t category = 0;
  uint32_t length = 0; // bytes of data, prefix included
};

// The head of a main or test command's payload after the command ran.
struct PayloadHead {
  uint8_t reset_flag = 0;
  uint32_t mode = 0;
  uint32_t operation = 0;
  uint32_t result = 0;
  std::array<uint32_t, kQueueSlots> queue{};
};

// One request: the header and the shared buffer's data. The builders keep
// header.length equal to data.size(); raw() sends a header as given.
struct Request {
  Header header;
  Bytes data;

  // The driver buffer and the driver's length word.
  Bytes wire() const;
  uint32_t length_word() const { return static_cast<uint32_t>(kHeaderBytes + data.size()); }

  // The payload (data from byte 16); pads it with zeros to reach `offset + n`.
  void put_u8(size_t offset, uint8_t v);
  void put_u32(size_t offset, uint32_t v);
  void put_u64(size_t offset, uint64_t v);
  void put_bytes(size_t offset, std::span<const uint8_t> bytes);
};

// A main or test command: id, 12 zero bytes, a zeroed payload head, zeroed
// fields up to `payload_bytes` (at least the head). Throws FpFormatError
// past kMaxData.
Request command(Category category, uint32_t command_id, size_t payload_bytes);
inline Request main_command(Cmd id, size_t payload_bytes = kPayloadHeadBytes) {
  return command(Category::Main, static_cast<uint32_t>(id), payload_bytes);
}
inline Request test_command(TestCmd id, size_t payload_bytes = kPayloadHeadBytes) {
  return command(Category::Test, static_cast<uint32_t>(id), payload_bytes);
}
// A user command (no payload head): id, 12 zero bytes, a zeroed payload.
Request user_command(uint32_t command_id, size_t payload_bytes);
// A query of class and id, carrying `length` zeroed data bytes; category 0.
Request query(uint32_t query_class, uint32_t query_id, uint32_t length);
// Any request as given (the `send` command), its header words included;
// throws FpFormatError past kMaxData.
Request raw(const Header &header, Bytes data);

struct Reply {
  Header header;
  Bytes data; // header.length bytes

  // Payload fields (from data byte 16); reading past the data throws.
  uint8_t u8(size_t offset) const;
  uint32_t u32(size_t offset) const;
  uint64_t u64(size_t offset) const;
  std::span<const uint8_t> bytes(size_t offset, size_t n) const;
  // The same from data byte 0 (a query's answer starts there).
  uint32_t data_u32(size_t offset) const;
  std::span<const uint8_t> data_bytes(size_t offset, size_t n) const;
  // The payload head of a main or test command; throws when the data are
  // shorter than prefix and head.
  PayloadHead head() const;
};

// Parses a reply: the driver buffer's first bytes (`buffer`, at least the
// header) and the length word the driver returned. The data are header
// word 3 bytes from byte 16; a length beyond what came back, or beyond
// kMaxData, throws FpFormatError.
Reply decode(std::span<const uint8_t> buffer);

// Names for the client's output: "PV_SUCCESS", "PV_ERROR_...", the mode's and
// the operation's names, each with a catch-all for an unknown code.
const char *result_name(uint32_t result);
const char *mode_name(uint32_t mode);
const char *operation_name(uint32_t operation);

// Lines describing a reply: the header words, and for a main or test
// command the payload head (mode, operation, result with its name, queue).
std::vector<std::string> describe(const Reply &reply, Category sent);

} // namespace teesim::fp
