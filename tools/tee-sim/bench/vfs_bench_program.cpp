// A secure-world program that times 1 MiB files through libsecvfs.
//   gate_vfs_bench DIR RUNS   makes DIR, then RUNS times writes a 1 MiB file
//                             in it (open, write, close) and reads it back
//                             (open, read, close), checking the bytes.
//   gate_vfs_bench --read FILE SIZE RUNS
//                             RUNS times reads the existing FILE of SIZE
//                             bytes whole (open, read, close).
// Prints one line per run, "run I write_us W read_us R" (reads only: "run I
// read_us R"), then
// "vfs bench ok", or "vfs bench failed: ..." and exits 1.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "secvfs/vfs.h"

namespace {

// Open flags as the normal world's file service reads them.
constexpr int kRdwr = 02, kCreat = 0100, kTrunc = 01000, kRdonly = 0;
constexpr int kSize = 1 << 20;
constexpr long kMaxRuns = 100000;

int fail(const char *what, int r) {
  std::printf("vfs bench failed: %s (%d, errno %d)\n", what, r, VESK_VFS_errno());
  std::fflush(stdout);
  return 1;
}

uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// One whole-file write: what a service pays to store 1 MiB.
int write_file(const std::string &path, const std::vector<uint8_t> &data) {
  const int fd = VESK_VFS_open(path.c_str(), kRdwr | kCreat | kTrunc, 0600);
  if (fd < 0)
    return fail("open for writing", fd);
  const int r = VESK_VFS_write(fd, data.data(), kSize);
  const int c = VESK_VFS_close(fd);
  if (r != kSize)
    return fail("write", r);
  if (c != 0)
    return fail("close after writing", c);
  return 0;
}

int read_file(const std::string &path, std::vector<uint8_t> &back) {
  const int fd = VESK_VFS_open(path.c_str(), kRdonly, 0);
  if (fd < 0)
    return fail("open for reading", fd);
  const int r = VESK_VFS_read(fd, back.data(), kSize);
  const int c = VESK_VFS_close(fd);
  if (r != kSize)
    return fail("read", r);
  if (c != 0)
    return fail("close after reading", c);
  return 0;
}

} // namespace

// Times whole reads of a file that is already there.
int read_existing(const char *file, const char *size_arg, const char *runs_arg) {
  const long size = std::strtol(size_arg, nullptr, 10), runs = std::strtol(runs_arg, nullptr, 10);
  if (size < 1 || size > (256L << 20) || runs < 1 || runs > kMaxRuns) {
    std::printf("vfs bench failed: SIZE must be 1 to 256 MiB, RUNS 1 to %ld\n", kMaxRuns);
    return 1;
  }
  std::vector<uint8_t> back(static_cast<size_t>(size));
  for (long run = 0; run < runs; ++run) {
    const uint64_t t0 = now_us();
    const int fd = VESK_VFS_open(file, kRdonly, 0);
    if (fd < 0)
      return fail("open for reading", fd);
    const int r = VESK_VFS_read(fd, back.data(), static_cast<int>(size));
    const int c = VESK_VFS_close(fd);
    const uint64_t t1 = now_us();
    if (r != size)
      return fail("read", r);
    if (c != 0)
      return fail("close after reading", c);
    std::printf("run %ld read_us %llu\n", run, static_cast<unsigned long long>(t1 - t0));
  }
  std::printf("vfs bench ok\n");
  std::fflush(stdout);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--read") == 0)
    return read_existing(argv[2], argv[3], argv[4]);
  if (argc != 3) {
    std::printf("vfs bench failed: usage: gate_vfs_bench DIR RUNS\n");
    return 1;
  }
  const std::string dir = argv[1];
  char *end = nullptr;
  const long runs = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || runs < 1 || runs > kMaxRuns) {
    std::printf("vfs bench failed: RUNS must be 1 to %ld\n", kMaxRuns);
    return 1;
  }
  std::vector<uint8_t> data(kSize), back(kSize);
  for (int i = 0; i < kSize; ++i)
    data[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF);
  if (int r = VESK_VFS_mkdir(dir.c_str(), 0700); r != 0)
    return fail("mkdir", r);
  const std::string file = dir + "/one_mib";
  for (long run = 0; run < runs; ++run) {
    // A different first byte each run: a read that returned last run's
    // file would not pass the check.
    data[0] = static_cast<uint8_t>(run);
    const uint64_t t0 = now_us();
    if (write_file(file, data) != 0)
      return 1;
    const uint64_t t1 = now_us();
    std::memset(back.data(), 0, back.size());
    const uint64_t t2 = now_us();
    if (read_file(file, back) != 0)
      return 1;
    const uint64_t t3 = now_us();
    if (back != data)
      return fail("read back differs", 0);
    std::printf("run %ld write_us %llu read_us %llu\n", run, static_cast<unsigned long long>(t1 - t0),
                static_cast<unsigned long long>(t3 - t2));
  }
  VESK_VFS_unlink(file.c_str());
  VESK_VFS_rmdir(dir.c_str());
  std::printf("vfs bench ok\n");
  std::fflush(stdout);
  return 0;
}
