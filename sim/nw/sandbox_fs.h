// File-system operations of the normal world's file service, confined to one
// sandbox directory: paths are resolved below it, ".." is refused and no
// symbolic link is followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nw/unique_fd.h"

namespace nwsim {

// Open flags as the secure world sends them (32-bit ARM Linux values).
namespace linux_flags {
inline constexpr uint32_t kAccMode = 03;
inline constexpr uint32_t kCreat = 0100;
inline constexpr uint32_t kExcl = 0200;
inline constexpr uint32_t kNoCtty = 0400;
inline constexpr uint32_t kTrunc = 01000;
inline constexpr uint32_t kAppend = 02000;
inline constexpr uint32_t kNonBlock = 04000;
inline constexpr uint32_t kDsync = 010000;
inline constexpr uint32_t kDirectory = 040000;
inline constexpr uint32_t kNoFollow = 0100000;
inline constexpr uint32_t kDirect = 0200000;
inline constexpr uint32_t kLargeFile = 0400000;
inline constexpr uint32_t kNoAtime = 01000000;
inline constexpr uint32_t kCloExec = 02000000;
inline constexpr uint32_t kSync = 04000000;  // together with kDsync
}  // namespace linux_flags

class SandboxFs {
 public:
  // Creates the root directory when it is missing (std::runtime_error when
  // it cannot be created or opened).
  explicit SandboxFs(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return _root; }

  // Each returns 0 (open: a host descriptor the caller then owns) or -errno.
  // Paths are taken below the root whether or not they begin with "/".
  int open(std::string_view path, uint32_t flags, uint32_t mode);
  int unlink(std::string_view path);
  int mkdir(std::string_view path, uint32_t mode);
  int rmdir(std::string_view path);
  int rename(std::string_view from, std::string_view to);

 private:
  // Opens the directory that holds the path's last component, walking
  // component by component without following links. Returns 0 or -errno.
  int resolve_parent(std::string_view path, UniqueFd& dir, std::string& leaf) const;

  std::filesystem::path _root;
  UniqueFd _root_fd;
};

}  // namespace nwsim
