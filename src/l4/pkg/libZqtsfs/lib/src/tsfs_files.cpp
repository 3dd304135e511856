// Plain files of the trusted file system: program paths mapped under the
// space's root and handed to the VFS client.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secvfs/vfs.h"
#include "tsfs_log.h"
#include "zqtsfs/tsfs.h"

// Turns program paths into paths below vfs_root_path and passes them, or a handle, to the VFS
// client. The root must have been filled in by f_init_fs before paths are used. When the client
// reports an error, the call returns -1 and leaves the cause here; on_handle does this for handle
// calls, while path calls and f_close use record_path_error. Success does not reset the value, so
// it is meaningful only after a failure or an f_clearerr.
int fd_errno = 0;

namespace {

constexpr char kL2Prefix[] = "/L2/";
constexpr size_t kL2PrefixLen = sizeof kL2Prefix - 1;

// root "/" path-without-prefix into out; false when it would not fit.
bool map_path(const char *path, char (&out)[TSFS_PATH_MAX + 1]) {
  // The prefix is optional: "/L2/plain.txt" and "plain.txt" map to the same file. Any other
  // leading slash is kept.
  if (std::strncmp(path, kL2Prefix, kL2PrefixLen) == 0)
    path += kL2PrefixLen;
  // snprintf returns the length the full text needs, so a result of 257 or more means truncation.
  // A 16-character root, the slash and a 250-character path need 267 and are refused.
  const int n = std::snprintf(out, sizeof out, "%s/%s", vfs_root_path, path);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// The error the VFS client keeps for the handle, else its last error.
void record_handle_error(int handle) {
  int e = VESK_VFS_ferror(handle);
  // 0 also falls back to the last error, since the call has just failed and 0 would read as no
  // error.
  if (e == -1 || e == 0)
    e = VESK_VFS_errno();
  fd_errno = e;
}

void record_path_error() { fd_errno = VESK_VFS_errno(); }

bool bad_handle(int handle) {
  // Catches negative handles only; whether another number is open is left to the client.
  if (handle >= 0)
    return false;
  fd_errno = EBADF;
  return true;
}

// Runs call() on a valid handle: its result, or -1 with fd_errno set (EBADF
// for a bad handle, else the error the VFS client keeps for it).
template <typename Call>
int on_handle(int handle, Call call) {
  if (bad_handle(handle))
    return -1;
  // Reached only with a non-negative handle. Counts, positions and sizes pass through, while any
  // negative result becomes -1.
  const int r = call();
  if (r < 0) {
    record_handle_error(handle);
    return -1;
  }
  return r;
}

} // namespace

extern "C" {

int f_open(const char *path, int flags) {
  char mapped[TSFS_PATH_MAX + 1];
  if (path == nullptr) {
    fd_errno = EINVAL;
    return -1;
  }
  if (!map_path(path, mapped)) {
    fd_errno = ENAMETOOLONG;
    return -1;
  }
  const int h = VESK_VFS_open(mapped, flags, TSFS_FILE_MODE);
  if (h < 0) {
    record_path_error();
    return -1;
  }
  return h;
}

int f_close(int handle) {
  if (bad_handle(handle))
    return -1;
  // Takes the client's last error rather than the one kept for the handle, unlike on_handle.
  if (VESK_VFS_close(handle) < 0) {
    record_path_error();
    return -1;
  }
  return 0;
}

int f_read(int handle, void *buffer, int length) {
  return on_handle(handle, [&] { return VESK_VFS_read(handle, buffer, length); });
}

int f_write(int handle, const void *buffer, int length) {
  return on_handle(handle, [&] { return VESK_VFS_write(handle, buffer, length); });
}

int f_lseek(int handle, int offset, int whence) {
  return on_handle(handle, [&] { return VESK_VFS_lseek(handle, offset, whence); });
}

int f_move(int handle, int offset) {
  if (bad_handle(handle))
    return -1;
  if (offset < 0) {
    TSFS_LOGE("[%s:%d/%s]Offset can not be NEGATIVE.\n");
    fd_errno = EINVAL;
    return -1;
  }
  // The offset is absolute, counted from the start of the file, not relative to the current
  // position.
  return f_lseek(handle, offset, SEEK_SET);
}

int f_tell(int handle) {
  return on_handle(handle, [&] { return VESK_VFS_tell(handle); });
}

int f_size(int handle) {
  return on_handle(handle, [&] { return VESK_VFS_size(handle); });
}

int f_eof(int handle) {
  const int pos = f_tell(handle);
  if (pos < 0)
    return -1;
  const int size = f_size(handle);
  if (size < 0)
    return -1;
  // An empty file is at its end at once (0 >= 0), and so is a position past the end. -1 means that
  // one of the two queries failed.
  return pos >= size ? 1 : 0;
}

int f_truncate(int handle, int length) {
  // Folds any non-negative client result into 0.
  return on_handle(handle, [&] { return VESK_VFS_ftruncate(handle, length); }) < 0 ? -1 : 0;
}

int f_cut(int handle) {
  const int pos = f_tell(handle);
  if (pos < 0)
    return -1;
  // The current position becomes the new length: at position 5, a 12-byte file keeps its first 5
  // bytes.
  return f_truncate(handle, pos);
}

// Answers 0, not -1, for a bad handle or unreadable flags, so fc_write goes on to f_tell, which
// reports the error.
int f_is_append(int handle) {
  if (bad_handle(handle))
    return 0;
  const int flags = VESK_VFS_get_flags(handle);
  return flags >= 0 && (flags & TSFS_O_APPEND) != 0 ? 1 : 0;
}

int f_rename(const char *old_path, const char *new_path) {
  if (old_path == nullptr) {
    TSFS_LOGE("[%s:%d/%s]old path is NULL.\n");
    fd_errno = EINVAL;
    return -1;
  }
  if (new_path == nullptr) {
    TSFS_LOGE("[%s:%d/%s]new path is NULL.\n");
    fd_errno = EINVAL;
    return -1;
  }
  // Compares the paths as given, before mapping: "/L2/a" and "a" count as different here and go to
  // the client. Equal paths succeed without a request, yet leave EINVAL in fd_errno.
  if (std::strcmp(old_path, new_path) == 0) {
    fd_errno = EINVAL;
    return 0;
  }
  char from[TSFS_PATH_MAX + 1], to[TSFS_PATH_MAX + 1];
  if (!map_path(old_path, from) || !map_path(new_path, to)) {
    fd_errno = ENAMETOOLONG;
    return -1;
  }
  if (VESK_VFS_rename(from, to) < 0) {
    record_path_error();
    return -1;
  }
  return 0;
}

int f_unlink(const char *path) {
  if (path == nullptr) {
    TSFS_LOGE("[%s:%d/%s]The path is NULL.\n");
    fd_errno = EINVAL;
    return -1;
  }
  // An empty path would map to the root directory itself.
  if (path[0] == '\0') {
    TSFS_LOGE("[%s:%d/%s]The path length is ZERO.\n");
    fd_errno = EINVAL;
    return -1;
  }
  char mapped[TSFS_PATH_MAX + 1];
  if (!map_path(path, mapped)) {
    fd_errno = ENAMETOOLONG;
    return -1;
  }
  if (VESK_VFS_unlink(mapped) < 0) {
    record_path_error();
    return -1;
  }
  return 0;
}

int f_mkdir(const char *path, int mode) {
  char mapped[TSFS_PATH_MAX + 1];
  if (path == nullptr) {
    fd_errno = EINVAL;
    return -1;
  }
  if (!map_path(path, mapped)) {
    fd_errno = ENAMETOOLONG;
    return -1;
  }
  // The caller's mode is used here, whereas f_open passes the fixed TSFS_FILE_MODE.
  if (VESK_VFS_mkdir(mapped, mode) < 0) {
    record_path_error();
    return -1;
  }
  return 0;
}

int f_rmdir(const char *path) {
  char mapped[TSFS_PATH_MAX + 1];
  if (path == nullptr) {
    fd_errno = EINVAL;
    return -1;
  }
  if (!map_path(path, mapped)) {
    fd_errno = ENAMETOOLONG;
    return -1;
  }
  if (VESK_VFS_rmdir(mapped) < 0) {
    TSFS_LOGE("[%s:%d/%s]Failed to remove directory (%s). \n", mapped);
    record_path_error();
    return -1;
  }
  return 0;
}

int f_exist(const char *path) {
  // Probes by opening with flags 0. A null or overlong path also ends up as absent, and fd_errno
  // cannot tell the reasons apart because f_close overwrites it.
  const int h = f_open(path, 0);
  f_close(h); // a missing file leaves error 9 from the negative handle
  return h >= 0 ? 1 : 0;
}

int f_stat(void) {
  TSFS_LOGE("[%s:%d/%s]f_stat is NOT implemented.\n");
  return -1;
}

int f_error(void) { return fd_errno; }

// Reading through f_error does not reset the value; this call does.
void f_clearerr(void) { fd_errno = 0; }

} // extern "C"
