// Model of an eMMC replay-protected memory block (RPMB) partition: the
// standard 512-byte authenticated data frames, kept in a state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

namespace nwsim {

namespace rpmb {
inline constexpr size_t kFrameSize = 512;
inline constexpr size_t kBlockSize = 256;
// Frame fields (multi-byte fields big-endian).
inline constexpr size_t kKeyMac = 196;       // 32 bytes
inline constexpr size_t kData = 228;         // 256 bytes
inline constexpr size_t kNonce = 484;        // 16 bytes
inline constexpr size_t kWriteCounter = 500; // u32
inline constexpr size_t kAddress = 504;      // u16
inline constexpr size_t kBlockCount = 506;   // u16
inline constexpr size_t kResult = 508;       // u16
inline constexpr size_t kType = 510;         // u16
inline constexpr size_t kMacInputLen = kFrameSize - kData;  // 284 bytes per frame
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 16;

// Request types; a response carries the request type shifted left by 8.
inline constexpr uint16_t kReqProgramKey = 0x0001;
inline constexpr uint16_t kReqReadCounter = 0x0002;
inline constexpr uint16_t kReqAuthWrite = 0x0003;
inline constexpr uint16_t kReqAuthRead = 0x0004;
inline constexpr uint16_t kReqResultRead = 0x0005;

// Result codes.
inline constexpr uint16_t kOk = 0x0000;
inline constexpr uint16_t kGeneralFailure = 0x0001;
inline constexpr uint16_t kAuthFailure = 0x0002;
inline constexpr uint16_t kCounterFailure = 0x0003;
inline constexpr uint16_t kAddressFailure = 0x0004;
inline constexpr uint16_t kWriteFailure = 0x0005;
inline constexpr uint16_t kReadFailure = 0x0006;
inline constexpr uint16_t kKeyNotProgrammed = 0x0007;
inline constexpr uint16_t kCounterExpired = 0x0080;  // flag added to the result

inline constexpr uint32_t kMaxFramesPerRequest = 32;
}  // namespace rpmb

// The device. Frames travel through two operations, as an RPMB driver's
// ioctls carry them: `write_request` takes n request frames (program key or
// authenticated write) and answers with the result frame in frame 0;
// `read_request` takes one request frame in frame 0 (read counter or
// authenticated read) and answers with n response frames.
// State file: a 512-byte header (magic "RPMBIMG1", u32 LE version 1, block
// count, write counter, key-programmed flag, 32-byte key) followed by the
// blocks. Created with mode 0600; a file that does not match is refused.
class RpmbDevice {
 public:
  static constexpr uint32_t kDefaultBlocks = 16384;  // 4 MiB

  // Opens or creates the state file; throws std::runtime_error with the
  // reason when it cannot be used.
  explicit RpmbDevice(const std::filesystem::path& state_file,
                      uint32_t blocks = kDefaultBlocks);
  ~RpmbDevice();
  RpmbDevice(const RpmbDevice&) = delete;
  RpmbDevice& operator=(const RpmbDevice&) = delete;

  // frames.size() must be n x 512 with 1 <= n <= 32 (std::invalid_argument).
  void write_request(std::span<uint8_t> frames);
  void read_request(std::span<uint8_t> frames);

  // Provisioning path: programs the key exactly as a key-programming frame.
  uint16_t program_key(std::span<const uint8_t, rpmb::kKeyLen> key);

  uint32_t write_counter() const;
  bool key_programmed() const;
  uint32_t blocks() const { return _blocks; }
  // The largest authenticated write the device takes, in bytes.
  uint32_t max_write_bytes() const { return rpmb::kMaxFramesPerRequest * rpmb::kBlockSize; }

 private:
  uint16_t do_program_key(const uint8_t* key);
  uint16_t do_auth_write(std::span<uint8_t> frames, size_t n);
  void do_auth_read(std::span<uint8_t> frames, size_t n);
  void do_read_counter(std::span<uint8_t> frames);
  void mac_frames(const uint8_t* frames, size_t n, uint8_t* mac_out) const;
  bool persist_header();

  mutable std::mutex _mu;
  int _fd = -1;
  uint32_t _blocks = 0;
  uint32_t _counter = 0;
  bool _key_programmed = false;
  uint8_t _key[rpmb::kKeyLen] = {};
};

// HMAC-SHA256 over a list of byte ranges.
void hmac_sha256(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts,
                 uint8_t out[32]);

}  // namespace nwsim
