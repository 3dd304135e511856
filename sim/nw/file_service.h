// The normal world's file service behind service buffer 8: descriptors over
// the sandbox directory and the RPMB device "/dev/emmcrpmb0".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "nw/phys_memory.h"
#include "nw/rpmb_device.h"
#include "nw/sandbox_fs.h"
#include "nw/unique_fd.h"

namespace nwsim {

// Ioctl commands of the RPMB device.
inline constexpr uint32_t kRpmbIoctlWriteData = 5;
inline constexpr uint32_t kRpmbIoctlReadData = 6;
inline constexpr uint32_t kRpmbIoctlGetCounter = 7;
inline constexpr uint32_t kRpmbIoctlGetMaxWriteSize = 8;
inline constexpr char kRpmbDevicePath[] = "/dev/emmcrpmb0";

// The total length a file request must announce in word 1 (see
// FileService::serve); nullopt where the request is refused whatever the
// word says (an unknown opcode, a path without its terminator).
std::optional<uint32_t> vfs_total_length(const PhysRegion& buffer, uint32_t opcode, uint32_t arg1);

class FileService {
 public:
  static constexpr int kMaxOpen = 64;
  static constexpr int kFirstFd = 3;

  FileService(SandboxFs& fs, RpmbDevice& rpmb) : _fs(fs), _rpmb(rpmb) {}
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Runs the request in the buffer (header words from 0, data area from
  // 0x1000) and stores its i32 result (>= 0, or -errno) in word 0. Every
  // length and descriptor is checked against the buffer and the table, and
  // the total length in word 1 against what the request carries: the header
  // alone (20) for read, close, ftruncate and lseek, else the data area's
  // start (4096) and the terminated path (open, unlink, mkdir, rmdir: 4097 +
  // its length), both paths (rename: 4098 + both lengths), the bytes written
  // (write) or the ioctl record (4608). A wrong word refuses the request
  // with -EINVAL, running nothing, and says why in `refusal`.
  int32_t serve(PhysRegion& buffer, std::string* refusal = nullptr);

  size_t open_count() const;

 private:
  struct Descriptor {
    bool rpmb = false;
    UniqueFd fd;
  };
  int32_t open(PhysRegion& buf, uint32_t flags, uint32_t mode);
  int32_t read(PhysRegion& buf, int32_t fd, int32_t len);
  int32_t write(PhysRegion& buf, int32_t fd, int32_t len);
  int32_t ioctl(PhysRegion& buf, int32_t fd, uint32_t cmd);
  int32_t close(int32_t fd);
  int32_t ftruncate(int32_t fd, int32_t len);
  int32_t lseek(int32_t fd, int32_t off, int32_t whence);
  int32_t unlink(PhysRegion& buf);
  int32_t mkdir(PhysRegion& buf, uint32_t mode);
  int32_t rmdir(PhysRegion& buf);
  int32_t rename(PhysRegion& buf);
  Descriptor* find(int32_t fd);
  int32_t add(Descriptor d);

  SandboxFs& _fs;
  RpmbDevice& _rpmb;
  mutable std::mutex _mu;
  std::map<int32_t, Descriptor> _table;
};

}  // namespace nwsim
