// The exported VESK_VFS_* calls: one device session per call.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secvfs/vfs.h"
#include "vfs_files.h"
#include "vfs_session.h"
#include "zqcommon/log.h"
#include "zqmsg/named_sem.h"

using secvfs::buffer;
using secvfs::buffer_size;
using secvfs::call;
using secvfs::find_node;
using secvfs::set_errors;
using secvfs::set_last_error;

namespace {

// Set only once g_read_sem holds a created semaphore, so a failed creation is tried again by the
// next read.
bool g_sem_ready = false;
unsigned long g_read_sem = 0;

// Opens the device and, when the operation carries bulk data, maps the
// shared buffer. 0, or -1 when either failed (nothing is left open then).
int frame_begin(bool map) {
  if (__VESK_open_device() != 0)
    return -1;
  if (map && __VESK_domap() != 0) {
    // Callers return straight away when this function fails and skip frame_end, so the session
    // opened above has to be given back here; left open, it would keep the device refusing later
    // opens.
    __VESK_close_device();
    return -1;
  }
  return 0;
}

// Unmaps while the session is still open, then closes it. It also serves frames that mapped
// nothing, because __VESK_unmap skips the detach when no address is recorded.
void frame_end() {
  __VESK_unmap();
  __VESK_close_device();
}

// Copies NUL-terminated paths one after the other into the mapped buffer;
// false when they do not fit.
bool put_paths(const char *a, const char *b) {
  // The terminators are counted and copied, since they are what separates the two paths: "/a" and
  // "/b" take 3 + 3 = 6 bytes, with the second path starting at offset 3.
  const size_t la = std::strlen(a) + 1;
  const size_t lb = b != nullptr ? std::strlen(b) + 1 : 0;
  if (la + lb > buffer_size())
    return false;
  std::memcpy(buffer(), a, la);
  if (b != nullptr)
    std::memcpy(buffer() + la, b, lb);
  return true;
}

// The frame shared by unlink, mkdir, rmdir and rename: paths in the buffer,
// one message, last error = -result.
int path_call(uint8_t op, const char *a, const char *b, const int32_t *args, unsigned nargs) {
  // Only rename needs a second path; the other operations pass null for b, and put_paths then
  // copies a alone.
  if (a == nullptr || (op == VFS_OP_RENAME && b == nullptr)) {
    set_last_error(EINVAL);
    return -1;
  }
  if (frame_begin(true) != 0)
    return -1;
  int32_t result = -1;
  int ret = -1;
  // A path that does not fit is reported before any message is sent, but the session is already
  // open, so control still runs on to frame_end.
  if (!put_paths(a, b)) {
    set_last_error(ENAMETOOLONG);
  } else if (call(op, args, nargs, &result) == 0) {
    // The result is zero or a negative errno value: -ENOENT is stored as ENOENT and 0 clears the
    // last error. When the exchange itself fails, this is skipped: the caller gets -1 and the last
    // error keeps its old value.
    set_last_error(-result);
    ret = result;
  }
  frame_end();
  return ret;
}

// Bookkeeping of read, write, ioctl and ftruncate results.
void note_result(int fd, int32_t result) {
  // Any non-negative result, including a byte count, clears both the last error and the node's
  // error. A result of -EBADF stores EBADF, and reaches only the last error when fd has no node.
  if (result >= 0) {
    set_errors(fd, 0);
  } else {
    VFS_LOGE("[%s:%d/%s]return value is wrong !! result:%d\n", result);
    set_errors(fd, -result);
  }
}

// Size of one piece: the protocol's limit, bounded by the buffer we got.
int piece_size(int remaining) {
  // The result is at least 1 while bytes remain, because __VESK_domap refuses a mapping of size 0.
  // The transfer loops depend on that: a piece of 0 answered by 0 would not count as short, and
  // the loop would not end.
  int piece = remaining < VFS_PIECE_MAX ? remaining : VFS_PIECE_MAX;
  if (static_cast<uint32_t>(piece) > buffer_size())
    piece = static_cast<int>(buffer_size());
  return piece;
}

} // namespace

extern "C" {

// Every failure comes back as -1, with the reason in the last error when the device gave one; the
// path calls instead return the negative result itself.
int VESK_VFS_open(const char *path, int flags, int mode) {
  if (path == nullptr) {
    set_last_error(EINVAL);
    return -1;
  }
  if (frame_begin(true) != 0)
    return -1;
  int ret = -1;
  int32_t result = -1;
  const int32_t args[2] = {flags, mode};
  if (!put_paths(path, nullptr)) {
    set_last_error(ENAMETOOLONG);
  } else if (call(VFS_OP_OPEN, args, 2, &result) == 0) {
    if (result >= 0) {
      set_last_error(0);
      secvfs::insert_node(result, flags); // without memory: no node, still open
      ret = result;
    } else {
      set_last_error(-result);
    }
  }
  frame_end();
  return ret;
}

// Transfers piece by piece through the shared buffer and returns the total, or a negative value.
// An error in a later piece replaces the total, so bytes already copied to buf are not reported.
int VESK_VFS_read(int fd, void *buf, int length) {
  if (length < 0 || (buf == nullptr && length > 0)) {
    set_errors(fd, EINVAL);
    return -1;
  }
  // The semaphore is created on first use and before the device is opened, so this early return
  // has nothing to release.
  if (!g_sem_ready) {
    if (zq_cre_sem(&g_read_sem, 1, 1, "sem_vfs") != 0) {
      std::printf("call init_vfs_context failed! r=%d\n", -2);
      return -2;
    }
    g_sem_ready = true;
  }
  if (__VESK_open_device() != 0)
    return -1;
  if (int r = zq_wai_sem(g_read_sem, 1, ZQ_SEM_WAIT_FOREVER); r != 0) {
    std::printf("call zq_wai_sem failed! r=%d\n", r);
    // Nothing is mapped yet at this point, so closing the session is the whole cleanup.
    __VESK_close_device();
    return r;
  }
  int ret = -1;
  // A failed mapping leaves ret at -1 and still goes through frame_end and the semaphore signal
  // below; returning here would keep both held.
  if (__VESK_domap() == 0) {
    auto *out = static_cast<uint8_t *>(buf);
    int total = 0;
    // A length of 0 skips the loop and counts as a successful read of 0 bytes.
    ret = 0;
    while (total < length) {
      const int piece = piece_size(length - total);
      const int32_t args[2] = {fd, piece};
      int32_t got = -1;
      if (call(VFS_OP_READ, args, 2, &got) != 0) {
        ret = -1;
        break;
      }
      if (got < 0 || got > piece) {
        // More than asked would overrun the caller's buffer: the normal
        // world's count is not to be trusted, so the read fails.
        if (got > piece)
          got = -EIO;
        VFS_LOGE("[%s:%d/%s] __VESK_read function error.\n\n");
        note_result(fd, got);
        ret = got;
        break;
      }
      std::memcpy(out + total, buffer(), static_cast<size_t>(got));
      total += got;
      ret = total;
      // A short piece means no more data for now. Asking for 1200000 bytes of a 512100-byte file
      // gives 512000, then 100, and the loop stops with 512100.
      if (got < piece)
        break;
    }
    // Negative device results were already recorded in the loop, and a failed exchange leaves the
    // recorded errors alone, so only success is noted here.
    if (ret >= 0)
      note_result(fd, ret);
  }
  frame_end();
  // A failed signal is only printed; the data has been delivered, so the read keeps its result.
  if (int r = zq_sig_sem(g_read_sem, 1); r != 0)
    std::printf("call zq_sig_sem failed! r=%d\n", r);
  return ret;
}

// Mirrors the read loop without the semaphore: each piece is copied into the shared buffer before
// its message goes out, because the message carries only fd and the count.
int VESK_VFS_write(int fd, const void *data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    set_errors(fd, EINVAL);
    return -1;
  }
  if (frame_begin(true) != 0)
    return -1;
  const auto *in = static_cast<const uint8_t *>(data);
  int total = 0;
  int ret = 0;
  while (total < length) {
    const int piece = piece_size(length - total);
    std::memcpy(buffer(), in + total, static_cast<size_t>(piece));
    const int32_t args[2] = {fd, piece};
    int32_t put = -1;
    if (call(VFS_OP_WRITE, args, 2, &put) != 0) {
      ret = -1;
      break;
    }
    // A count above the piece would push total past what was sent, so it is turned into -EIO like
    // a device error.
    if (put < 0 || put > piece) {
      if (put > piece)
        put = -EIO;
      VFS_LOGE("[%s:%d/%s] __VESK_write function error.\n\n");
      note_result(fd, put);
      ret = put;
      break;
    }
    total += put;
    ret = total;
    // The device took less than offered, so the write ends with the partial total and the caller
    // decides whether to send the rest.
    if (put < piece)
      break;
  }
  if (ret >= 0)
    note_result(fd, ret);
  frame_end();
  return ret;
}

// The buffer holds a little-endian 32-bit length followed by the data. The two no-data commands
// send neither, and accept a null record.
int VESK_VFS_ioctl(int fd, int command, vfs_ioctl_data *record) {
  const bool no_data = command == VFS_IOCTL_NO_DATA_1 || command == VFS_IOCTL_NO_DATA_2;
  if (!no_data && (record == nullptr || (record->data == nullptr && record->length != 0))) {
    set_errors(fd, EINVAL);
    return -1;
  }
  if (frame_begin(true) != 0)
    return -1;
  int ret = -1;
  // The size is tested against 4 first because the subtraction is unsigned: with a buffer of 3
  // bytes, 3 - 4 would wrap to 4294967295 and let any length through.
  if (!no_data && (buffer_size() < 4 || record->length > buffer_size() - 4)) {
    set_errors(fd, EINVAL);
  } else {
    if (!no_data) {
      secvfs::put_le32(buffer(), record->length);
      std::memcpy(buffer() + 4, record->data, record->length);
    }
    const int32_t args[2] = {fd, command};
    int32_t result = -1;
    if (call(VFS_OP_IOCTL, args, 2, &result) == 0) {
      note_result(fd, result);
      if (result >= 0) {
        if (no_data) {
          // These commands answer with a number in the first four bytes of the buffer, which is
          // handed back through record->length.
          if (record != nullptr)
            record->length = secvfs::get_le32(buffer());
        } else {
          // Copies back exactly the length the caller gave, which was checked above; a length the
          // device may have written into the prefix is not used.
          std::memcpy(record->data, buffer() + 4, record->length);
        }
        ret = result;
      }
    }
  }
  frame_end();
  return ret;
}

// Close, ftruncate and lseek send their arguments in the message alone, so they open the device
// without mapping the buffer.
int VESK_VFS_close(int fd) {
  if (frame_begin(false) != 0)
    return -1;
  const int32_t args[1] = {fd};
  int32_t result = -1;
  int ret = -1;
  if (call(VFS_OP_CLOSE, args, 1, &result) == 0) {
    // The node goes even when the device reports an error, since the descriptor is finished either
    // way. For a descriptor without a node the result is returned and the last error stays
    // untouched.
    if (vfs_file_node *n = find_node(fd); n != nullptr) {
      set_last_error(-result);
      secvfs::remove_node(n);
    }
    ret = result;
  }
  frame_end();
  return ret;
}

int VESK_VFS_ftruncate(int fd, int length) {
  if (frame_begin(false) != 0)
    return -1;
  const int32_t args[2] = {fd, length};
  int32_t result = -1;
  int ret = -1;
  if (call(VFS_OP_FTRUNCATE, args, 2, &result) == 0) {
    note_result(fd, result);
    // Negative results are flattened to -1 here; the errno value is found through VESK_VFS_errno
    // or VESK_VFS_ferror.
    ret = result >= 0 ? result : -1;
  }
  frame_end();
  return ret;
}

int VESK_VFS_unlink(const char *path) { return path_call(VFS_OP_UNLINK, path, nullptr, nullptr, 0); }

int VESK_VFS_lseek(int fd, int offset, int whence) {
  if (frame_begin(false) != 0)
    return -1;
  const int32_t args[3] = {fd, offset, whence};
  int32_t result = -1;
  int ret = -1;
  if (call(VFS_OP_LSEEK, args, 3, &result) == 0) {
    // A position is no error: only a negative result is recorded.
    set_errors(fd, result < 0 ? -result : 0);
    ret = result;
  }
  frame_end();
  return ret;
}

int VESK_VFS_rename(const char *old_path, const char *new_path) {
  return path_call(VFS_OP_RENAME, old_path, new_path, nullptr, 0);
}

int VESK_VFS_tell(int fd) { return VESK_VFS_lseek(fd, 0, SEEK_CUR); }

// Seeks to the end and back, with a separate session for each seek. At position 100 of a
// 1200000-byte file it gets 100, then 1200000, then seeks to 100 again and returns 1200000. A
// failure of the first seek is returned before the position has moved.
int VESK_VFS_size(int fd) {
  const int saved = VESK_VFS_lseek(fd, 0, SEEK_CUR);
  if (saved < 0)
    return saved;
  const int end = VESK_VFS_lseek(fd, 0, SEEK_END);
  VESK_VFS_lseek(fd, saved, SEEK_SET);
  return end;
}

// Reading the error consumes it: the node's error and the program's last error are both reset, so
// a second call returns 0. A descriptor without a node gives -1 and changes nothing.
int VESK_VFS_ferror(int fd) {
  vfs_file_node *n = find_node(fd);
  if (n == nullptr)
    return -1;
  const int e = n->error;
  n->error = 0;
  set_last_error(0);
  return e;
}

int VESK_VFS_errno(void) { return secvfs::last_error(); }

// Answers from the node without asking the device, so it gives -1 after close and also for a
// descriptor whose node could not be allocated.
int VESK_VFS_get_flags(int fd) {
  vfs_file_node *n = find_node(fd);
  return n != nullptr ? n->flags : -1;
}

int VESK_VFS_mkdir(const char *path, int mode) {
  const int32_t args[1] = {mode};
  return path_call(VFS_OP_MKDIR, path, nullptr, args, 1);
}

int VESK_VFS_rmdir(const char *path) { return path_call(VFS_OP_RMDIR, path, nullptr, nullptr, 0); }

} // extern "C"
