/*
 * Answers RPMB request frames in place, backed by one state file that holds a header and then the
 * data blocks. The public calls take the mutex and hand over to the do_ methods, which expect it
 * to be held. A write passes through frame checks, MAC, counter and address before the file
 * changes, and the header is then rewritten with the new counter. Key, counter and key flag live
 * in members that mirror the header, and a failed header write rolls the members back.
 */
#include "nw/rpmb_device.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nw/byte_order.h"

namespace nwsim {

using namespace rpmb;

namespace {

constexpr char kMagic[8] = {'R', 'P', 'M', 'B', 'I', 'M', 'G', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 512;
constexpr size_t kHdrVersion = 8;
constexpr size_t kHdrBlocks = 12;
constexpr size_t kHdrCounter = 16;
constexpr size_t kHdrKeyFlag = 20;
constexpr size_t kHdrKey = 24;

// Continues after short writes and retries when a signal interrupts the call. A return of 0 counts
// as failure, so the loop cannot spin without progress.
bool pwrite_all(int fd, const uint8_t* p, size_t len, off_t off) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool pread_all(int fd, uint8_t* p, size_t len, off_t off) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a range that reaches past the end fails instead of returning
    // partly filled data.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("RPMB state file " + path.string() + ": " + why);
}

uint8_t* frame(std::span<uint8_t> frames, size_t k) { return frames.data() + k * kFrameSize; }

// Returns the number of frames, and throws before any frame is read or changed.
size_t frame_count(std::span<uint8_t> frames) {
  if (frames.empty() || frames.size() % kFrameSize != 0 ||
      frames.size() / kFrameSize > kMaxFramesPerRequest)
    throw std::invalid_argument("RPMB request must hold 1 to 32 frames");
  return frames.size() / kFrameSize;
}

}  // namespace

// Hashes the parts in order as if they were one contiguous message. Once a step fails, the ok
// chain skips the remaining ones and the function throws, so a normal return means that out holds
// a full 32-byte MAC.
void hmac_sha256(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts,
                 uint8_t out[32]) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  if (!mac) throw std::runtime_error("HMAC not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out, &len, 32) == 1 && len == 32;
  if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
}

RpmbDevice::RpmbDevice(const std::filesystem::path& state_file, uint32_t blocks) {
  // The frame's address field is 16 bits wide, so 65536 blocks is the most a request can reach.
  if (blocks == 0 || blocks > 65536) fail(state_file, "block count must be 1..65536");
  uint8_t hdr[kHeaderSize] = {};
  // The default of 16384 blocks gives 512 + 16384 * 256 = 4194816 bytes.
  const off_t full_size = static_cast<off_t>(kHeaderSize + size_t{blocks} * kBlockSize);
  // O_EXCL separates the two cases: success means that the file is new and needs a header, while
  // EEXIST leads to the checks of an existing image below. An existing file is therefore never
  // overwritten here.
  _fd = ::open(state_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (_fd >= 0) {
    // A new device: no key, counter 0, all blocks zero.
    std::memcpy(hdr, kMagic, sizeof kMagic);
    store_le32(hdr + kHdrVersion, kVersion);
    store_le32(hdr + kHdrBlocks, blocks);
    // Extending the file with ftruncate makes the blocks read as zeros, so only the header has to
    // be written.
    if (::ftruncate(_fd, full_size) != 0 || !pwrite_all(_fd, hdr, kHeaderSize, 0)) {
      // Saved first because close and unlink may change errno. The unlink keeps a half-made file
      // from being taken for an existing image at the next start.
      const int err = errno;
      ::close(_fd);
      ::unlink(state_file.c_str());
      fail(state_file, std::string("cannot create: ") + std::strerror(err));
    }
    _blocks = blocks;
    return;
  }
  if (errno != EEXIST) fail(state_file, std::string("cannot create: ") + std::strerror(errno));
  _fd = ::open(state_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (_fd < 0) fail(state_file, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  std::string why;
  // The order matters: the other header fields are interpreted only after magic and version have
  // matched. The first mismatch decides the reason reported.
  if (::fstat(_fd, &st) != 0 || !pread_all(_fd, hdr, kHeaderSize, 0)) {
    why = "cannot read header";
  } else if (std::memcmp(hdr, kMagic, sizeof kMagic) != 0 || load_le32(hdr + kHdrVersion) != kVersion) {
    why = "not an RPMB image of this format";
  } else if (load_le32(hdr + kHdrBlocks) != blocks) {
    why = "holds " + std::to_string(load_le32(hdr + kHdrBlocks)) + " blocks, expected " +
          std::to_string(blocks);
  } else if (st.st_size != full_size) {
    why = "size does not match its block count";
  } else if (load_le32(hdr + kHdrKeyFlag) > 1) {
    why = "corrupt header";
  }
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here.
  if (!why.empty()) {
    ::close(_fd);
    _fd = -1;
    fail(state_file, why);
  }
  _blocks = blocks;
  _counter = load_le32(hdr + kHdrCounter);
  _key_programmed = load_le32(hdr + kHdrKeyFlag) == 1;
  std::memcpy(_key, hdr + kHdrKey, kKeyLen);
}

RpmbDevice::~RpmbDevice() {
  // A plain memset of memory about to be released could be optimised away, whereas this call is
  // not.
  OPENSSL_cleanse(_key, sizeof _key);
  if (_fd >= 0) ::close(_fd);
}

// Rebuilds the whole header from the members, so callers change the members first and restore them
// when this returns false. The local copy contains the key and is wiped before returning.
bool RpmbDevice::persist_header() {
  uint8_t hdr[kHeaderSize] = {};
  std::memcpy(hdr, kMagic, sizeof kMagic);
  store_le32(hdr + kHdrVersion, kVersion);
  store_le32(hdr + kHdrBlocks, _blocks);
  store_le32(hdr + kHdrCounter, _counter);
  store_le32(hdr + kHdrKeyFlag, _key_programmed ? 1 : 0);
  std::memcpy(hdr + kHdrKey, _key, kKeyLen);
  const bool ok = pwrite_all(_fd, hdr, kHeaderSize, 0);
  OPENSSL_cleanse(hdr, sizeof hdr);
  return ok;
}

uint32_t RpmbDevice::write_counter() const {
  std::lock_guard lock(_mu);
  return _counter;
}

bool RpmbDevice::key_programmed() const {
  std::lock_guard lock(_mu);
  return _key_programmed;
}

// Covers bytes 228 to 511 of each frame, in frame order. The MAC field at 196 lies outside that
// range, so mac_out may point into one of the frames being hashed. Every covered field must be
// final before this call.
void RpmbDevice::mac_frames(const uint8_t* frames, size_t n, uint8_t* mac_out) const {
  std::vector<std::span<const uint8_t>> parts;
  for (size_t k = 0; k < n; ++k) parts.emplace_back(frames + k * kFrameSize + kData, kMacInputLen);
  hmac_sha256({_key, kKeyLen}, parts, mac_out);
}

// The lock is taken here and not in do_program_key, because write_request calls that method with
// the non-recursive mutex already held.
uint16_t RpmbDevice::program_key(std::span<const uint8_t, kKeyLen> key) {
  std::lock_guard lock(_mu);
  return do_program_key(key.data());
}

uint16_t RpmbDevice::do_program_key(const uint8_t* key) {
  // The key is one-time programmable.
  if (_key_programmed) return kGeneralFailure;
  std::memcpy(_key, key, kKeyLen);
  _key_programmed = true;
  // Without this rollback the device would act on a key that the state file may not hold, and
  // would refuse another attempt to program it.
  if (!persist_header()) {
    _key_programmed = false;
    OPENSSL_cleanse(_key, sizeof _key);
    return kWriteFailure;
  }
  return kOk;
}

void RpmbDevice::write_request(std::span<uint8_t> frames) {
  const size_t n = frame_count(frames);
  std::lock_guard lock(_mu);
  const uint16_t type = load_be16(frame(frames, 0) + kType);
  // The response is built apart from the request, whose fields are still needed, and replaces
  // frame 0 at the end. Request frames after the first are left as they were.
  uint8_t resp[kFrameSize] = {};
  uint16_t result = kGeneralFailure;
  if (type == kReqProgramKey) {
    // The new key travels in the field that otherwise holds the MAC.
    result = n == 1 ? do_program_key(frame(frames, 0) + kKeyMac) : kGeneralFailure;
  } else if (type == kReqAuthWrite) {
    result = do_auth_write(frames, n);
    // Read after do_auth_write, so a successful write reports the incremented value: a request
    // made with counter 7 is answered with 8.
    store_be32(resp + kWriteCounter, _counter);
    std::memcpy(resp + kAddress, frame(frames, 0) + kAddress, 2);
  }
  // The flag is combined with the result code, so kWriteFailure becomes 0x0085. It has to be set
  // before the MAC, which covers the result field.
  if (_counter == UINT32_MAX) result |= kCounterExpired;
  store_be16(resp + kResult, result);
  // An authenticated write, type 0x0003, is answered with 0x0300.
  store_be16(resp + kType, static_cast<uint16_t>(type << 8));
  if (type == kReqAuthWrite && _key_programmed) mac_frames(resp, 1, resp + kKeyMac);
  std::memcpy(frame(frames, 0), resp, kFrameSize);
}

// Validates the request completely before touching the file. The MAC is checked ahead of counter
// and address, so the results for those two are given only to a sender that knows the key.
uint16_t RpmbDevice::do_auth_write(std::span<uint8_t> frames, size_t n) {
  const uint8_t* first = frame(frames, 0);
  const uint32_t counter = load_be32(first + kWriteCounter);
  const uint16_t address = load_be16(first + kAddress);
  // Every frame of one request must describe the same request.
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* f = frame(frames, k);
    // The block count in each frame must equal the number of frames actually passed in, so a
    // truncated or extended request is refused.
    if (load_be16(f + kType) != kReqAuthWrite || load_be32(f + kWriteCounter) != counter ||
        load_be16(f + kAddress) != address || load_be16(f + kBlockCount) != n)
      return kGeneralFailure;
  }
  if (!_key_programmed) return kKeyNotProgrammed;
  uint8_t mac[32];
  mac_frames(frames.data(), n, mac);
  // One MAC covers all frames and is taken from the last one. The comparison takes the same time
  // wherever the bytes differ.
  if (CRYPTO_memcmp(mac, frame(frames, n - 1) + kKeyMac, sizeof mac) != 0) return kAuthFailure;
  // At its maximum the counter ends all further writes. Incrementing it would wrap to 0 and make
  // old counter values acceptable again.
  if (_counter == UINT32_MAX) return kWriteFailure;
  if (counter != _counter) return kCounterFailure;
  // Computed in size_t so that the sum cannot wrap at 16 bits. With 16384 blocks, address 16380
  // takes 4 frames, but 5 would end at 16385 and fail.
  if (size_t{address} + n > _blocks) return kAddressFailure;
  // The blocks are spread over the frames with other fields between them, so they are gathered for
  // one contiguous write.
  std::vector<uint8_t> data(n * kBlockSize);
  for (size_t k = 0; k < n; ++k)
    std::memcpy(data.data() + k * kBlockSize, frame(frames, k) + kData, kBlockSize);
  const off_t off = static_cast<off_t>(kHeaderSize + size_t{address} * kBlockSize);
  if (!pwrite_all(_fd, data.data(), data.size(), off)) return kWriteFailure;
  // The counter moves only once the data is stored.
  ++_counter;
  if (!persist_header()) {
    // Returns to the old value, so a request carrying that same counter still matches.
    --_counter;
    return kWriteFailure;
  }
  return kOk;
}

void RpmbDevice::read_request(std::span<uint8_t> frames) {
  // The number of blocks to read comes from the size of the buffer, not from the block count field
  // in the request.
  const size_t n = frame_count(frames);
  std::lock_guard lock(_mu);
  const uint16_t type = load_be16(frame(frames, 0) + kType);
  if (type == kReqAuthRead) {
    do_auth_read(frames, n);
  } else if (type == kReqReadCounter) {
    do_read_counter(frames);
  } else {
    uint8_t resp[kFrameSize] = {};
    store_be16(resp + kResult, kGeneralFailure);
    store_be16(resp + kType, static_cast<uint16_t>(type << 8));
    std::memcpy(frame(frames, 0), resp, kFrameSize);
  }
}

void RpmbDevice::do_read_counter(std::span<uint8_t> frames) {
  uint8_t resp[kFrameSize] = {};
  // Echoing the nonce under the MAC lets the requester tell a fresh answer from a recorded one.
  std::memcpy(resp + kNonce, frame(frames, 0) + kNonce, kNonceLen);
  uint16_t result = _key_programmed ? kOk : kKeyNotProgrammed;
  if (_counter == UINT32_MAX) result |= kCounterExpired;
  store_be32(resp + kWriteCounter, _counter);
  store_be16(resp + kResult, result);
  store_be16(resp + kType, static_cast<uint16_t>(kReqReadCounter << 8));
  if (_key_programmed) mac_frames(resp, 1, resp + kKeyMac);
  std::memcpy(frame(frames, 0), resp, kFrameSize);
}

void RpmbDevice::do_auth_read(std::span<uint8_t> frames, size_t n) {
  // Nonce and address are copied out first, because the response loop clears frame 0.
  uint8_t nonce[kNonceLen];
  std::memcpy(nonce, frame(frames, 0) + kNonce, kNonceLen);
  const uint16_t address = load_be16(frame(frames, 0) + kAddress);
  uint16_t result = kOk;
  // Starts as zeros, so a response that reports an error carries zero blocks.
  std::vector<uint8_t> data(n * kBlockSize, 0);
  if (!_key_programmed) {
    result = kKeyNotProgrammed;
  } else if (size_t{address} + n > _blocks) {
    result = kAddressFailure;
  } else if (!pread_all(_fd, data.data(), data.size(),
                        static_cast<off_t>(kHeaderSize + size_t{address} * kBlockSize))) {
    result = kReadFailure;
    // A failed read may already have filled part of the buffer.
    std::fill(data.begin(), data.end(), 0);
  }
  if (_counter == UINT32_MAX) result |= kCounterExpired;
  for (size_t k = 0; k < n; ++k) {
    uint8_t* f = frame(frames, k);
    // Clears the MAC field too, so every frame but the last goes out with a zero MAC.
    std::memset(f, 0, kFrameSize);
    std::memcpy(f + kData, data.data() + k * kBlockSize, kBlockSize);
    std::memcpy(f + kNonce, nonce, kNonceLen);
    store_be16(f + kAddress, address);
    store_be16(f + kBlockCount, static_cast<uint16_t>(n));
    store_be16(f + kResult, result);
    store_be16(f + kType, static_cast<uint16_t>(kReqAuthRead << 8));
  }
  // The MAC of a multi-frame response sits in its last frame.
  if (_key_programmed) mac_frames(frames.data(), n, frame(frames, n - 1) + kKeyMac);
}

}  // namespace nwsim
