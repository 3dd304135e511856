// A secure-world test program: enciphered files of its storage space through
// the trusted file system, the storage service and the gate.
//   tsfs_probe write SPEC...   checks the file system's initialisation
//                              results, writes each file, reads it back;
//                              ends with "tsfs ok" when all went well
//   tsfs_probe read SPEC...    reads each file and prints "PATH ok",
//                              "PATH differs at N (S bytes)" or what failed;
//                              ends with "tsfs done"
// SPEC is PATH:SIZE:SEED, or PATH:SIZE:SEED:OFFSET:LENGTH for a file whose
// bytes [OFFSET, OFFSET+LENGTH) are rewritten afterwards in place. Byte i of
// a file is pattern(SEED, i), of a rewritten range pattern(SEED + 100, i).
// The space's capability is "sst_tsfs"; "sst_l1" names a level-1 space.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqtsfs/file_cipher.h"
#include "zqtsfs/tsfs.h"

namespace {

// Open flags as the normal world's file service reads them.
constexpr int kRdonly = 0, kRdwr = 02, kCreat = 0100, kTrunc = 01000;

struct Spec {
  std::string path;
  int size = 0, seed = 0, offset = 0, length = 0;
};

uint8_t pattern(int seed, int i) { return static_cast<uint8_t>((i * 131 + seed * 29 + (i >> 8)) & 0xFF); }

bool parse(const char *arg, Spec &s) {
  const std::string a = arg;
  const auto colon = a.find(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  s.path = a.substr(0, colon);
  const int n = std::sscanf(a.c_str() + colon + 1, "%d:%d:%d:%d", &s.size, &s.seed, &s.offset, &s.length);
  return (n == 2 || n == 4) && s.size > 0 && s.offset >= 0 && s.length >= 0 && s.offset + s.length <= s.size;
}

std::vector<uint8_t> expected(const Spec &s) {
  std::vector<uint8_t> b(static_cast<size_t>(s.size));
  for (int i = 0; i < s.size; ++i)
    b[i] = i >= s.offset && i < s.offset + s.length ? pattern(s.seed + 100, i) : pattern(s.seed, i);
  return b;
}

bool failed(const std::string &what, int r) {
  std::printf("tsfs failed: %s (%d, error %d)\n", what.c_str(), r, fc_error());
  return false;
}

// The initialisation results a program meets: its start-up found no
// "sst_client"; a name too long, a missing capability, a level-1 space
// without a key, then its own space, and a second initialisation.
bool check_init() {
  bool ok = true;
  auto expect = [&](const char *what, int want, int got) {
    if (want != got) {
      std::printf("init %s: %d, not %d\n", what, got, want);
      ok = false;
    }
  };
  expect("mounted at start", 0, static_cast<int>(sst_mount_fs));
  expect("long name", -2, f_init_fs(std::string(TSFS_NAME_MAX + 1, 'n').c_str()));
  expect("missing capability", 1, f_init_fs("no_such_space"));
  expect("level-1 space", -4, f_init_fs("sst_l1"));
  // Never keyed: no enciphered file may be made.
  expect("open unkeyed", -1, fc_open("unkeyed.bin", kRdwr | kCreat));
  f_close_fs();
  expect("own space", 0, f_init_fs("sst_tsfs"));
  if (std::strcmp(vfs_root_path, "/data/kvb/tee_03") != 0) {
    std::printf("init root path %s\n", vfs_root_path);
    ok = false;
  }
  expect("second init", -1, f_init_fs("sst_tsfs"));
  return ok;
}

bool write_one(const Spec &s) {
  const std::vector<uint8_t> want = expected(s);
  // The whole file first from the original pattern, then the rewrite.
  std::vector<uint8_t> first(static_cast<size_t>(s.size));
  for (int i = 0; i < s.size; ++i)
    first[i] = pattern(s.seed, i);
  // A subdirectory of the space first (the root itself, "/L2", exists).
  const auto slash = s.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : s.path.substr(0, slash);
  if (!dir.empty() && dir != "/L2")
    f_mkdir(dir.c_str(), 0700); // may exist already
  int h = fc_open(s.path.c_str(), kRdwr | kCreat | kTrunc);
  if (h < 0)
    return failed("open " + s.path, h);
  int r = fc_write(h, first.data(), static_cast<uint32_t>(s.size));
  fc_close(h);
  if (r != s.size)
    return failed("write " + s.path, r);
  if (s.length > 0) {
    if ((h = fc_open(s.path.c_str(), kRdwr)) < 0)
      return failed("reopen " + s.path, h);
    if ((r = fc_move(h, s.offset)) != s.offset || (r = fc_write(h, want.data() + s.offset, s.length)) != s.length) {
      fc_close(h);
      return failed("rewrite " + s.path, r);
    }
    // The rewritten range on its own, from its unaligned position.
    std::vector<uint8_t> range(static_cast<size_t>(s.length));
    fc_move(h, s.offset);
    r = fc_read(h, range.data(), static_cast<uint32_t>(s.length));
    fc_close(h);
    if (r != s.length || std::memcmp(range.data(), want.data() + s.offset, range.size()) != 0)
      return failed("read rewritten range of " + s.path, r);
  }
  return true;
}

// Reads the whole file: "ok", where it first differs, or false on a failure.
bool read_one(const Spec &s, bool report) {
  const std::vector<uint8_t> want = expected(s);
  const int h = fc_open(s.path.c_str(), kRdonly);
  if (h < 0)
    return failed("open for reading " + s.path, h);
  const int size = fc_size(h);
  std::vector<uint8_t> back(want.size() + 16, 0);
  const int r = fc_read(h, back.data(), static_cast<uint32_t>(back.size()));
  fc_close(h);
  if (size != s.size || r != s.size)
    return failed("read " + s.path + " size " + std::to_string(size), r);
  for (int i = 0; i < s.size; ++i) {
    if (back[i] != want[i]) {
      std::printf("%s differs at %d (%d bytes)\n", s.path.c_str(), i, r);
      return false;
    }
  }
  if (report)
    std::printf("%s ok\n", s.path.c_str());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool write = argc > 1 && std::strcmp(argv[1], "write") == 0;
  const bool read = argc > 1 && std::strcmp(argv[1], "read") == 0;
  std::vector<Spec> specs;
  for (int i = 2; i < argc; ++i) {
    Spec s;
    if (!parse(argv[i], s)) {
      std::printf("tsfs failed: bad spec %s\n", argv[i]);
      return 2;
    }
    specs.push_back(s);
  }
  if (!write && !read) {
    std::printf("tsfs failed: usage: tsfs_probe write|read SPEC...\n");
    return 2;
  }
  bool ok = true;
  if (write) {
    ok = check_init();
    for (const Spec &s : specs)
      ok = ok && write_one(s) && read_one(s, false);
  } else {
    const int r = f_init_fs("sst_tsfs");
    if (r != 0) {
      ok = failed("init", r);
    } else {
      for (const Spec &s : specs)
        read_one(s, true);
    }
  }
  f_close_fs();
  std::printf(write ? (ok ? "tsfs ok\n" : "tsfs not ok\n") : "tsfs done\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
