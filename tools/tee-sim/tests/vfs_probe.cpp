// A secure-world test program: files through libsecvfs and the gate.
//   gate_vfs_probe DIR   makes DIR, writes, reads back and renames a
//                        1,200,000-byte file in it, makes and removes a
//                        subdirectory; prints "vfs ok" or what failed.
#include <cstdio>
#include <string>
#include <vector>

#include "secvfs/vfs.h"

namespace {

// Open flags and modes as the normal world's file service reads them.
constexpr int kRdwr = 02, kCreat = 0100, kTrunc = 01000, kRdonly = 0;
constexpr int kSize = 1200000;

int fail(const char *what, int r) {
  std::printf("vfs failed: %s (%d, errno %d)\n", what, r, VESK_VFS_errno());
  std::fflush(stdout);
  return 1;
}

uint8_t pattern(int i) { return static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF); }

} // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : "/data/gate_probe";
  std::vector<uint8_t> data(kSize), back(kSize, 0);
  for (int i = 0; i < kSize; ++i)
    data[i] = pattern(i);
  int r = VESK_VFS_mkdir(dir.c_str(), 0700);
  if (r != 0)
    return fail("mkdir", r);
  const std::string a = dir + "/a", bc = dir + "/bc";
  int fd = VESK_VFS_open(a.c_str(), kRdwr | kCreat | kTrunc, 0600);
  if (fd < 0)
    return fail("open for writing", fd);
  if ((r = VESK_VFS_write(fd, data.data(), kSize)) != kSize)
    return fail("write", r);
  VESK_VFS_close(fd);
  if ((r = VESK_VFS_rename(a.c_str(), bc.c_str())) != 0)
    return fail("rename", r);
  fd = VESK_VFS_open(bc.c_str(), kRdonly, 0);
  if (fd < 0)
    return fail("open for reading", fd);
  if ((r = VESK_VFS_read(fd, back.data(), kSize)) != kSize)
    return fail("read", r);
  VESK_VFS_close(fd);
  if (back != data)
    return fail("read back differs", 0);
  const std::string sub = dir + "/sub";
  if ((r = VESK_VFS_mkdir(sub.c_str(), 0700)) != 0)
    return fail("mkdir sub", r);
  if ((r = VESK_VFS_rmdir(sub.c_str())) != 0)
    return fail("rmdir sub", r);
  std::printf("vfs ok\n");
  std::fflush(stdout);
  return 0;
}
