/*
 * Carries out file operations below one root directory whose descriptor stays open from
 * construction on. Each operation on a path first calls resolve_parent, which yields a descriptor
 * for the parent directory and the final name, and then issues a system call relative to that
 * descriptor. The directory that was walked is thus the one acted on, even if a path is renamed
 * meanwhile. Refusals and system call errors come back as negative errno values.
 */
#include "nw/sandbox_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace nwsim {

namespace {

constexpr size_t kMaxPath = 4096;

// Translates the secure world's open flags; -EINVAL for unknown bits.
int host_open_flags(uint32_t f) {
  using namespace linux_flags;
  // Known bits are accepted even where they have no effect on the host flags, as with kDirect,
  // kLargeFile and kDirectory.
  constexpr uint32_t kKnown = kAccMode | kCreat | kExcl | kNoCtty | kTrunc | kAppend | kNonBlock |
                              kDsync | kDirectory | kNoFollow | kDirect | kLargeFile | kNoAtime |
                              kCloExec | kSync;
  if ((f & ~kKnown) != 0 || (f & kAccMode) == kAccMode) return -EINVAL;
  // The remaining bits are mapped one by one because their values differ between architectures.
  // For example, 01101 becomes O_WRONLY | O_CREAT | O_TRUNC.
  int h = static_cast<int>(f & kAccMode);  // O_RDONLY 0, O_WRONLY 1, O_RDWR 2 everywhere
  if (f & kCreat) h |= O_CREAT;
  if (f & kExcl) h |= O_EXCL;
  if (f & kTrunc) h |= O_TRUNC;
  if (f & kAppend) h |= O_APPEND;
  // Tested before kDsync, since a full sync request carries both bits and would otherwise be
  // reduced to data sync.
  if (f & kSync) h |= O_SYNC;
  else if (f & kDsync) h |= O_DSYNC;
  // Links are never followed and descriptors never leak into children;
  // O_NONBLOCK keeps an open of a FIFO planted in the sandbox from hanging.
  return h | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
}

}  // namespace

SandboxFs::SandboxFs(const std::filesystem::path& root) : _root(root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) throw std::runtime_error("cannot create sandbox " + root.string() + ": " + ec.message());
  // O_PATH suffices because the descriptor serves only as the starting point for walks, not for
  // reading the directory.
  _root_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!_root_fd.valid())
    throw std::runtime_error("cannot open sandbox " + root.string() + ": " +
                             std::generic_category().message(errno));
}

int SandboxFs::resolve_parent(std::string_view path, UniqueFd& dir, std::string& leaf) const {
  if (path.empty()) return -ENOENT;
  if (path.size() > kMaxPath) return -ENAMETOOLONG;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // Empty parts and "." are dropped, so "/a//./b/" yields "a" and "b". The step past each
  // separator takes pos beyond size() after the last part, which ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return -EACCES;  // never step out of, or around in, the tree
    if (part.size() > 255) return -ENAMETOOLONG;
    parts.push_back(part);
  }
  if (parts.empty()) return -EACCES;  // the sandbox root itself is not served
  // Walks on a duplicate, so that cur can be replaced and closed while _root_fd stays open for
  // later calls.
  UniqueFd cur(::fcntl(_root_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return -errno;
  // Stops before the last part: "a/b/c" opens "a", then "b", and leaves "c" as the leaf, which
  // need not exist.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A string_view into the path is not null-terminated, as openat needs.
    const std::string name(parts[i]);
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;  // a link to a directory is not walked
    cur = std::move(next);
  }
  // The outputs are set only on success.
  dir = std::move(cur);
  leaf.assign(parts.back());
  return 0;
}

int SandboxFs::open(std::string_view path, uint32_t flags, uint32_t mode) {
  const int hflags = host_open_flags(flags);
  if (hflags < 0) return hflags;
  UniqueFd dir;
  std::string leaf;
  if (int r = resolve_parent(path, dir, leaf); r < 0) return r;
  // The mask keeps permission, set-id and sticky bits and drops any file type bits.
  UniqueFd fd(::openat(dir.get(), leaf.c_str(), hflags, static_cast<mode_t>(mode & 07777)));
  if (!fd.valid()) return -errno;
  struct stat st {};
  // The type is checked on the open descriptor and not by name, so the file cannot be swapped
  // between check and use.
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EACCES;  // only plain files are served
  // Back to blocking mode for regular-file I/O.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -errno;
  return fd.release();  // ownership goes to the caller
}

int SandboxFs::unlink(std::string_view path) {
  UniqueFd dir;
  std::string leaf;
  if (int r = resolve_parent(path, dir, leaf); r < 0) return r;
  // Without AT_REMOVEDIR a directory is refused, and a symbolic link is removed itself, not its
  // target.
  return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : -errno;
}

int SandboxFs::mkdir(std::string_view path, uint32_t mode) {
  UniqueFd dir;
  std::string leaf;
  if (int r = resolve_parent(path, dir, leaf); r < 0) return r;
  return ::mkdirat(dir.get(), leaf.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : -errno;
}

int SandboxFs::rmdir(std::string_view path) {
  UniqueFd dir;
  std::string leaf;
  if (int r = resolve_parent(path, dir, leaf); r < 0) return r;
  // The system call removes only empty directories.
  return ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int SandboxFs::rename(std::string_view from, std::string_view to) {
  UniqueFd from_dir, to_dir;
  std::string from_leaf, to_leaf;
  if (int r = resolve_parent(from, from_dir, from_leaf); r < 0) return r;
  // Both parents are resolved before anything changes, so a bad target path leaves the source
  // untouched.
  if (int r = resolve_parent(to, to_dir, to_leaf); r < 0) return r;
  return ::renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) == 0 ? 0
                                                                                          : -errno;
}

}  // namespace nwsim
