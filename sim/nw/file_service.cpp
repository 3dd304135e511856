/*
 * Carries out file requests that another world places in a shared buffer. serve() copies the
 * header words, compares the announced length with what the request needs, hands over to one
 * handler and writes the result over the opcode in word 0. Handlers look up descriptors in one
 * table that maps small numbers to host files or to the RPMB device; paths go to the sandbox. One
 * mutex covers a whole request, so handlers run one at a time and take no lock themselves.
 */
#include "nw/file_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "nw/abi.h"

namespace nwsim {

namespace {

// Length limit without the terminator: c_string looks at up to 4097 bytes, so a path of exactly
// 4096 still passes.
constexpr size_t kMaxPathBytes = 4096;

// Needs a buffer larger than kVfsData, or the unsigned difference wraps to a huge size. serve()
// and vfs_total_length() check this before anything calls it.
size_t data_size(const PhysRegion& buf) { return buf.size() - kVfsData; }

// A NUL-terminated string in the data area starting at `off`; nullopt when
// no terminator lies within the area and the path limit.
std::optional<std::string> c_string(const PhysRegion& buf, size_t off) {
  if (off >= data_size(buf)) return std::nullopt;
  const size_t avail = std::min(data_size(buf) - off, kMaxPathBytes + 1);
  auto bytes = buf.bytes(kVfsData + off, avail);
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  if (nul == nullptr) return std::nullopt;
  // The path is copied out of the shared buffer, so the handler works on a string that later
  // writes to the buffer cannot change.
  return std::string(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<const uint8_t*>(nul) - bytes.data());
}

// Five 32-bit header words, from kVfsOpcode at 0x00 to kVfsArg2 at 0x10, make 20 bytes.
constexpr uint32_t kHeaderOnly = 20;
constexpr uint32_t kIoctlTotal = 0x1200;

}  // namespace

std::optional<uint32_t> vfs_total_length(const PhysRegion& buf, uint32_t op, uint32_t a1) {
  if (buf.size() <= kVfsData) return std::nullopt;
  // A zero `extra` means one path, otherwise a second one follows right after the first
  // terminator. Renaming "a" to "bc" gives 4096 + 1 + 2 + 2 = 4101.
  const auto path_total = [&](size_t extra) -> std::optional<uint32_t> {
    const auto first = c_string(buf, 0);
    if (!first) return std::nullopt;
    if (extra == 0) return static_cast<uint32_t>(kVfsData + first->size() + 1);
    const auto second = c_string(buf, first->size() + 1);
    if (!second) return std::nullopt;
    return static_cast<uint32_t>(kVfsData + first->size() + second->size() + 2);
  };
  switch (op) {
    case kNwRead:
    case kNwClose:
    case kNwFtruncate:
    case kNwLseek: return kHeaderOnly;
    // The sum is taken in 32 bits and can wrap for a huge a1, so this match says nothing about the
    // range of the length; write() checks that against the data area itself.
    case kNwWrite: return static_cast<uint32_t>(kVfsData + a1);
    case kNwIoctl: return kIoctlTotal;
    case kNwOpen:
    case kNwUnlink:
    case kNwMkdir:
    case kNwRmdir: return path_total(0);
    case kNwRename: return path_total(1);
    default: return std::nullopt;
  }
}

int32_t FileService::serve(PhysRegion& buf, std::string* refusal) {
  // This result stands when the buffer has no data area; the request is then answered without
  // looking at its opcode.
  int32_t result = -EINVAL;
  if (buf.size() > kVfsData) {
    // Copy the header once: the other world may rewrite it meanwhile.
    const uint32_t op = buf.load32(kVfsOpcode);
    const uint32_t total = buf.load32(kVfsTotalLength);
    const uint32_t a0 = buf.load32(kVfsArg0);
    const uint32_t a1 = buf.load32(kVfsArg1);
    const uint32_t a2 = buf.load32(kVfsArg2);
    std::lock_guard lock(_mu);
    // Reinterpreted as signed, so 0xFFFFFFFF becomes -1 and the handlers can turn down negative
    // lengths and find no such descriptor.
    const auto s0 = static_cast<int32_t>(a0);
    const auto s1 = static_cast<int32_t>(a1);
    // When no length can be computed the comparison is skipped, and the handler or the default
    // case below supplies the more precise error, such as -ENAMETOOLONG or -ENOSYS.
    if (const auto want = vfs_total_length(buf, op, a1); want && *want != total) {
      if (refusal != nullptr)
        *refusal = "file request " + std::to_string(op) + " announces a total length of " + std::to_string(total) +
                   ", not " + std::to_string(*want);
      buf.store32(kVfsOpcode, static_cast<uint32_t>(-EINVAL));
      return -EINVAL;
    }
    switch (op) {
      case kNwOpen: result = open(buf, a0, a1); break;
      case kNwRead: result = read(buf, s0, s1); break;
      case kNwWrite: result = write(buf, s0, s1); break;
      case kNwIoctl: result = ioctl(buf, s0, a1); break;
      case kNwClose: result = close(s0); break;
      case kNwFtruncate: result = ftruncate(s0, s1); break;
      case kNwUnlink: result = unlink(buf); break;
      case kNwLseek: result = lseek(s0, s1, static_cast<int32_t>(a2)); break;
      case kNwRename: result = rename(buf); break;
      case kNwMkdir: result = mkdir(buf, a0); break;
      case kNwRmdir: result = rmdir(buf); break;
      default: result = -ENOSYS; break;
    }
  }
  buf.store32(kVfsOpcode, static_cast<uint32_t>(result));
  return result;
}

size_t FileService::open_count() const {
  std::lock_guard lock(_mu);
  return _table.size();
}

FileService::Descriptor* FileService::find(int32_t fd) {
  auto it = _table.find(fd);
  return it == _table.end() ? nullptr : &it->second;
}

int32_t FileService::add(Descriptor d) {
  if (_table.size() >= kMaxOpen) return -EMFILE;
  // Takes the lowest free number, as POSIX does. With at most 63 entries in the table the search
  // ends at 66 at the latest.
  int32_t fd = kFirstFd;
  while (_table.count(fd) != 0) ++fd;
  _table.emplace(fd, std::move(d));
  return fd;
}

int32_t FileService::open(PhysRegion& buf, uint32_t flags, uint32_t mode) {
  const auto path = c_string(buf, 0);
  if (!path) return -ENAMETOOLONG;
  // Tested before the sandbox is asked, so that a full table does not open or create a host file
  // only to drop it again.
  if (_table.size() >= kMaxOpen) return -EMFILE;
  // The device has no host descriptor behind it; the `rpmb` flag steers the other handlers away
  // from host calls.
  if (*path == kRpmbDevicePath) return add(Descriptor{true, UniqueFd()});
  const int hfd = _fs.open(*path, flags, mode);
  if (hfd < 0) return hfd;
  return add(Descriptor{false, UniqueFd(hfd)});
}

// Reads until `len` bytes or the end of the file, so a short count means the end was reached or an
// error came after some data.
int32_t FileService::read(PhysRegion& buf, int32_t fd, int32_t len) {
  Descriptor* d = find(fd);
  if (d == nullptr) return -EBADF;
  if (d->rpmb) return -EINVAL;
  if (len < 0 || static_cast<size_t>(len) > data_size(buf)) return -EINVAL;
  auto out = buf.bytes(kVfsData, static_cast<size_t>(len));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(d->fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already transferred win over the error: a failure after 100 bytes returns 100, and
    // only a failure before the first byte returns -errno.
    if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t FileService::write(PhysRegion& buf, int32_t fd, int32_t len) {
  Descriptor* d = find(fd);
  if (d == nullptr) return -EBADF;
  if (d->rpmb) return -EINVAL;
  if (len < 0 || static_cast<size_t>(len) > data_size(buf)) return -EINVAL;
  auto in = buf.bytes(kVfsData, static_cast<size_t>(len));
  size_t done = 0;
  while (done < in.size()) {
    const ssize_t n = ::write(d->fd.get(), in.data() + done, in.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing ends the loop too, which would otherwise repeat without
    // progress; with no bytes done it is reported as -EIO.
    if (n <= 0) return done > 0 ? static_cast<int32_t>(done) : (n < 0 ? -errno : -EIO);
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t FileService::ioctl(PhysRegion& buf, int32_t fd, uint32_t cmd) {
  Descriptor* d = find(fd);
  if (d == nullptr) return -EBADF;
  if (!d->rpmb) return -ENOTTY;
  switch (cmd) {
    // Both query commands put their answer in the first data word, since word 0 of the header
    // carries only the status.
    case kRpmbIoctlGetCounter:
      buf.store32(kVfsData, _rpmb.write_counter());
      return 0;
    case kRpmbIoctlGetMaxWriteSize:
      buf.store32(kVfsData, _rpmb.max_write_bytes());
      return 0;
    case kRpmbIoctlWriteData:
    case kRpmbIoctlReadData: {
      // u32 length, then a transfer buffer of n x 1024 bytes whose first
      // n x 512 bytes are the frames (the rest is the sender's work area).
      const uint32_t len = buf.load32(kVfsData);
      // For len = 2048 there are two frames: the 1024 bytes after the length word are exchanged,
      // while the whole 2048 must lie inside the buffer.
      if (len == 0 || len % 1024 != 0 || len / 1024 > rpmb::kMaxFramesPerRequest ||
          !buf.fits(kVfsData + 4, len))
        return -EINVAL;
      // The device works on its own copy, so that frames cannot change
      // between their check and their use.
      auto shared = buf.bytes(kVfsData + 4, (len / 1024) * rpmb::kFrameSize);
      std::vector<uint8_t> frames(shared.begin(), shared.end());
      // The device replaces the frames with its answer. Its outcome is not examined here: 0 only
      // says that the frames went to the device and back.
      if (cmd == kRpmbIoctlWriteData) _rpmb.write_request(frames);
      else _rpmb.read_request(frames);
      std::copy(frames.begin(), frames.end(), shared.begin());
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

int32_t FileService::close(int32_t fd) {
  auto it = _table.find(fd);
  if (it == _table.end()) return -EBADF;
  // The host descriptor is taken out of its owner first, so that it is closed once, here, where
  // the error can still be reported. The device entry yields a negative value and skips the close.
  const int hfd = it->second.fd.release();
  _table.erase(it);
  // Linux has already freed the descriptor when close reports EINTR, so that counts as success and
  // must not be retried.
  if (hfd >= 0 && ::close(hfd) != 0 && errno != EINTR) return -errno;
  return 0;
}

int32_t FileService::ftruncate(int32_t fd, int32_t len) {
  Descriptor* d = find(fd);
  if (d == nullptr) return -EBADF;
  if (d->rpmb) return -EINVAL;
  if (len < 0) return -EINVAL;
  return ::ftruncate(d->fd.get(), len) == 0 ? 0 : -errno;
}

int32_t FileService::lseek(int32_t fd, int32_t off, int32_t whence) {
  Descriptor* d = find(fd);
  if (d == nullptr) return -EBADF;
  if (d->rpmb) return -ESPIPE;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -EINVAL;
  // Kept so that a seek whose result exceeds INT32_MAX, say to 3 GiB, can be undone and the failed
  // request leaves no effect.
  const off_t before = ::lseek(d->fd.get(), 0, SEEK_CUR);
  const off_t pos = ::lseek(d->fd.get(), off, whence);
  if (pos < 0) return -errno;
  if (pos > INT32_MAX) {
    // The position does not fit the 32-bit answer: leave it where it was.
    ::lseek(d->fd.get(), before, SEEK_SET);
    return -EOVERFLOW;
  }
  return static_cast<int32_t>(pos);
}

int32_t FileService::unlink(PhysRegion& buf) {
  const auto path = c_string(buf, 0);
  if (!path) return -ENAMETOOLONG;
  // The device path is a name this service answers itself, so it cannot be removed, nor renamed
  // from or to.
  if (*path == kRpmbDevicePath) return -EPERM;
  return _fs.unlink(*path);
}

int32_t FileService::mkdir(PhysRegion& buf, uint32_t mode) {
  const auto path = c_string(buf, 0);
  if (!path) return -ENAMETOOLONG;
  return _fs.mkdir(*path, mode);
}

int32_t FileService::rmdir(PhysRegion& buf) {
  const auto path = c_string(buf, 0);
  if (!path) return -ENAMETOOLONG;
  return _fs.rmdir(*path);
}

int32_t FileService::rename(PhysRegion& buf) {
  const auto from = c_string(buf, 0);
  if (!from) return -ENAMETOOLONG;
  // The second path starts behind the terminator of the first: after "a" at offset 0 it is read
  // from offset 2.
  const auto to = c_string(buf, from->size() + 1);
  if (!to) return -ENAMETOOLONG;
  if (*from == kRpmbDevicePath || *to == kRpmbDevicePath) return -EPERM;
  return _fs.rename(*from, *to);
}

}  // namespace nwsim
