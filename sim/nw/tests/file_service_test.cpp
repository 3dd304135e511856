// The file service behind service buffer 8, on a sandbox directory and the
// RPMB device, driven through the buffer exactly as the gate fills it.
#include "nw/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "nw/abi.h"
#include "test_support.h"

namespace nwsim {
namespace {

constexpr uint64_t kBase = 0x80100000;
constexpr uint32_t kSize = 0x100000;

// Open flags as the secure world's ARM Linux build sends them.
constexpr uint32_t O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_CREAT_ = 0100, O_EXCL_ = 0200,
                   O_TRUNC_ = 01000, O_APPEND_ = 02000;

// Members are built in this order: svc takes fs and rpmb, and both live under dir, so dir has to
// come first and goes away last. The buffer spans the full 1 MiB, header and data area together.
class NwsimFileService : public ::testing::Test {
 protected:
  test::TempDir dir;
  OwnedPhysMemory mem{kBase, kSize};
  PhysRegion buf{mem, kBase, kSize};
  SandboxFs fs{dir.path() / "fs"};
  RpmbDevice rpmb{dir.path() / "rpmb.img", 64};
  FileService svc{fs, rpmb};

  // The total length the gate announces: the header alone for requests
  // without data, else the data area's start and what the request puts
  // there (terminated paths, the bytes written, the ioctl record).
  static uint32_t gate_total(uint32_t op, std::initializer_list<uint32_t> args, const std::string& data) {
    switch (op) {
      case kNwRead: case kNwClose: case kNwFtruncate: case kNwLseek: return 20;
      // Uses the count the request claims, not data.size(), so a case can announce more bytes than
      // it supplies, as the kSize write below does.
      case kNwWrite: return kVfsData + *(args.begin() + 1);
      case kNwIoctl: return 0x1200;
      default: return static_cast<uint32_t>(kVfsData + data.size());
    }
  }
  // Fills the buffer as the gate does: opcode, total length (the gate's
  // unless given), arguments, data.
  int32_t call(uint32_t op, std::initializer_list<uint32_t> args, const std::string& data = {},
               std::optional<uint32_t> total = std::nullopt) {
    buf.store32(kVfsOpcode, op);
    buf.store32(kVfsTotalLength, total.value_or(gate_total(op, args, data)));
    uint32_t off = kVfsArg0;
    for (uint32_t a : args) {
      buf.store32(off, a);
      off += 4;
    }
    buf.write(kVfsData, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    const int32_t r = svc.serve(buf);
    // The result replaces the opcode in word 0, so a request sent again needs its opcode stored
    // again.
    EXPECT_EQ(static_cast<int32_t>(buf.load32(kVfsOpcode)), r) << "result in word 0";
    return r;
  }
  // Appends the terminator as a real byte of the string; two results joined make the back-to-back
  // pair that a rename takes.
  static std::string path(const char* p) { return std::string(p) + '\0'; }
  std::string host_file(const std::string& rel) {
    std::ifstream f(dir.path() / "fs" / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST_F(NwsimFileService, OpenWriteSeekReadCloseOnTheSandbox) {
  ASSERT_EQ(call(kNwMkdir, {0700}, path("/data")), 0);
  const int32_t fd = call(kNwOpen, {O_RDWR_ | O_CREAT_, 0600}, path("/data/f.bin"));
  ASSERT_GE(fd, 3);
  std::string payload(300000, 'x');
  // Since 7 is odd, the pattern runs through 256 different values before it repeats, so a read
  // from a wrong offset shows: byte 100 is 700 mod 256 = 188.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  EXPECT_EQ(call(kNwWrite, {uint32_t(fd), uint32_t(payload.size())}, payload), 300000);
  // Whence 2 counts from the end and 0 from the start, and the reply is the new position. The read
  // that follows must therefore begin at payload byte 100.
  EXPECT_EQ(call(kNwLseek, {uint32_t(fd), 0, 2}), 300000);
  EXPECT_EQ(call(kNwLseek, {uint32_t(fd), 100, 0}), 100);
  EXPECT_EQ(call(kNwRead, {uint32_t(fd), 50}), 50);
  EXPECT_EQ(0, std::memcmp(buf.bytes(kVfsData, 50).data(), payload.data() + 100, 50));
  EXPECT_EQ(call(kNwFtruncate, {uint32_t(fd), 1000}), 0);
  // The position stands at 150 after the read and a truncate does not move it, so the rewind is
  // needed to get the full 1000 bytes back.
  EXPECT_EQ(call(kNwLseek, {uint32_t(fd), 0, 0}), 0);
  EXPECT_EQ(call(kNwRead, {uint32_t(fd), 4000}), 1000) << "short read at the end";
  EXPECT_EQ(call(kNwClose, {uint32_t(fd)}), 0);
  EXPECT_EQ(call(kNwClose, {uint32_t(fd)}), -EBADF);
  EXPECT_EQ(host_file("data/f.bin"), payload.substr(0, 1000));
  EXPECT_EQ(svc.open_count(), 0u);

  // Append and exclusive create, as the flags say.
  const int32_t a = call(kNwOpen, {O_WRONLY_ | O_APPEND_, 0}, path("data/f.bin"));
  // The descriptor is fresh and no seek is sent, yet the bytes must land after the 1000 already
  // there: that is O_APPEND.
  EXPECT_EQ(call(kNwWrite, {uint32_t(a), 3}, "end"), 3);
  EXPECT_EQ(call(kNwClose, {uint32_t(a)}), 0);
  EXPECT_EQ(host_file("data/f.bin").substr(1000), "end");
  EXPECT_EQ(call(kNwOpen, {O_RDWR_ | O_CREAT_ | O_EXCL_, 0600}, path("/data/f.bin")), -EEXIST);
  const int32_t t = call(kNwOpen, {O_RDWR_ | O_TRUNC_, 0}, path("/data/f.bin"));
  EXPECT_EQ(call(kNwLseek, {uint32_t(t), 0, 2}), 0);
  EXPECT_EQ(call(kNwClose, {uint32_t(t)}), 0);
}

TEST_F(NwsimFileService, PathOperationsAndTheirErrors) {
  EXPECT_EQ(call(kNwMkdir, {0750}, path("/d")), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "fs/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~::umask(::umask(0)));
  EXPECT_EQ(call(kNwMkdir, {0700}, path("/d")), -EEXIST);
  const int32_t fd = call(kNwOpen, {O_WRONLY_ | O_CREAT_, 0600}, path("/d/a"));
  EXPECT_EQ(call(kNwClose, {uint32_t(fd)}), 0);
  EXPECT_EQ(call(kNwRename, {}, path("/d/a") + path("/d/bc")), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "fs/d/bc"));
  EXPECT_EQ(call(kNwRmdir, {}, path("/d")), -ENOTEMPTY);
  EXPECT_EQ(call(kNwUnlink, {}, path("/d/bc")), 0);
  EXPECT_EQ(call(kNwUnlink, {}, path("/d/bc")), -ENOENT);
  EXPECT_EQ(call(kNwRmdir, {}, path("/d")), 0);
  EXPECT_EQ(call(kNwOpen, {O_RDONLY_, 0}, path("/missing/x")), -ENOENT);
  EXPECT_EQ(call(kNwOpen, {O_RDONLY_ | 0x80000000u, 0}, path("/x")), -EINVAL) << "unknown flag";
  EXPECT_EQ(call(kNwOpen, {O_RDONLY_, 0}, path("/")), -EACCES) << "the root itself";

  const int32_t f = call(kNwOpen, {O_RDWR_ | O_CREAT_, 0600}, path("/g"));
  // Negative numbers travel as 32-bit words: -5 is sent as 0xFFFFFFFB and must be refused, not
  // taken for a position near 4 GiB. The first read asks for 1044481 bytes, one more than the data
  // area holds.
  struct { uint32_t op; std::initializer_list<uint32_t> args; int32_t result; } cases[] = {
      {kNwRead, {uint32_t(f), kSize - kVfsData + 1}, -EINVAL},  // past the data area
      {kNwRead, {uint32_t(f), uint32_t(-1)}, -EINVAL},
      {kNwWrite, {uint32_t(f), kSize}, -EINVAL},
      {kNwRead, {99, 4}, -EBADF},
      {kNwLseek, {uint32_t(f), 0, 3}, -EINVAL},
      {kNwLseek, {uint32_t(f), uint32_t(-5), 0}, -EINVAL},
      {kNwFtruncate, {uint32_t(f), uint32_t(-1)}, -EINVAL},
      {kNwIoctl, {uint32_t(f), 7}, -ENOTTY},
      {26, {}, -ENOSYS},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.result) << "opcode " << c.op;

  // A path without its terminator inside the data area is refused.
  buf.fill(kVfsData, kSize - kVfsData, 'a');
  // Sent without call(), so the length word still holds 4096 from the opcode 26 case. The expected
  // code therefore also shows that the missing terminator is reported rather than the length.
  buf.store32(kVfsOpcode, kNwUnlink);
  EXPECT_EQ(svc.serve(buf), -ENAMETOOLONG);
}

// The total-length word must match the request: a wrong one is refused and
// nothing is done. Each refused request is followed by the right one, which
// works only on the state the refused one left alone (an exclusive create,
// a rename, removals, a close; the file's bytes are checked at the end).
TEST_F(NwsimFileService, ATotalLengthWordThatDoesNotMatchIsRefused) {
  const int32_t fd = call(kNwOpen, {O_RDWR_ | O_CREAT_, 0600}, path("/f"));
  ASSERT_GE(fd, 3);
  // This second descriptor stays open for the rest of the test, which is why the open of /g in the
  // table expects fd + 2.
  ASSERT_EQ(call(kNwOpen, {O_WRONLY_ | O_CREAT_, 0600}, path("a")), fd + 1);
  const uint32_t f = uint32_t(fd);
  struct {
    uint32_t op;
    std::initializer_list<uint32_t> args;
    std::string data;
    // Totals are written out by hand: 4096 for the start of the data area plus the data, so the
    // two paths of the rename, 2 and 3 bytes with terminators, make 4101, and the three-byte write
    // 4099.
    uint32_t right, wrong;
    int32_t result;
  } cases[] = {
      {kNwMkdir, {0700}, path("/d"), 4099, 4098, 0},
      {kNwOpen, {O_RDWR_ | O_CREAT_ | O_EXCL_, 0600}, path("/g"), 4099, 4096, fd + 2},
      {kNwRename, {}, path("a") + path("bc"), 4101, 4100, 0},
      {kNwUnlink, {}, path("/bc"), 4100, 20, 0},
      {kNwWrite, {f, 3}, "abc", 4099, 4096, 3},
      {kNwLseek, {f, 0, 0}, "", 20, 0, 0},
      {kNwRead, {f, 3}, "", 20, 4096, 3},
      {kNwFtruncate, {f, 3}, "", 20, 24, 0},
      {kNwIoctl, {f, 7}, "", 0x1200, 20, -ENOTTY},
      {kNwRmdir, {}, path("/d"), 4099, 4097, 0},
      {kNwClose, {f}, "", 20, 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(gate_total(c.op, c.args, c.data), c.right) << "opcode " << c.op;
    // The refused request goes first. Had a refused read moved the position, the right one would
    // find the end and return 0 instead of 3; a refused close that took effect would turn the
    // second into -EBADF.
    EXPECT_EQ(call(c.op, c.args, c.data, c.wrong), -EINVAL) << "opcode " << c.op;
    EXPECT_EQ(call(c.op, c.args, c.data, c.right), c.result) << "opcode " << c.op;
  }
  EXPECT_EQ(host_file("f"), "abc");
  // What stays open is the descriptor of a, whose file was renamed and unlinked meanwhile, and
  // that of /g.
  EXPECT_EQ(svc.open_count(), 2u);
}

TEST_F(NwsimFileService, PathsCannotLeaveTheSandbox) {
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret") << "keep";
  std::filesystem::create_directory_symlink(outside, dir.path() / "fs/linkdir");
  std::filesystem::create_symlink(outside / "secret", dir.path() / "fs/linkfile");

  // Three refusals are told apart. Climbing above the root gives -EACCES even where a or /x does
  // not exist, so it is found before the lookup; a link used as a directory gives -ENOTDIR; a link
  // as the last part of an opened path gives -ELOOP.
  struct { uint32_t op; std::string data; int32_t result; } cases[] = {
      {kNwOpen, path("../outside/secret"), -EACCES},
      {kNwOpen, path("/../outside/secret"), -EACCES},
      {kNwOpen, path("a/../../outside/secret"), -EACCES},
      {kNwOpen, path("/linkdir/secret"), -ENOTDIR},
      {kNwOpen, path("/linkfile"), -ELOOP},
      {kNwUnlink, path("/linkdir/secret"), -ENOTDIR},
      {kNwMkdir, path("/linkdir/new"), -ENOTDIR},
      {kNwMkdir, path("/../made"), -EACCES},
      {kNwRename, path("/linkdir/secret") + path("/stolen"), -ENOTDIR},
      {kNwRename, path("/x") + path("/../x"), -EACCES},
      {kNwRmdir, path("/.."), -EACCES},
  };
  for (const auto& c : cases) {
    const uint32_t flags = O_RDWR_ | O_CREAT_;
    // The two arguments suit an open, with O_CREAT so that an escape would leave a file behind. A
    // mkdir takes its mode from the first one, and the total length of these opcodes depends on
    // the data alone.
    EXPECT_EQ(call(c.op, {flags, 0600}, c.data), c.result) << c.data;
  }
  std::ifstream f(outside / "secret");
  std::string s;
  f >> s;
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fs/stolen"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
}

TEST_F(NwsimFileService, RpmbDeviceThroughIoctls) {
  const int32_t fd = call(kNwOpen, {O_RDWR_, 0}, path(kRpmbDevicePath));
  ASSERT_GE(fd, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fs/dev")) << "not a sandbox file";
  EXPECT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlGetCounter}), 0);
  EXPECT_EQ(buf.load32(kVfsData), 0u);
  EXPECT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlGetMaxWriteSize}), 0);
  EXPECT_EQ(buf.load32(kVfsData), 32u * 256);

  // One key-programming frame in a 1024-byte transfer buffer.
  std::string record(4 + 1024, '\0');
  record[0] = 0x00; record[1] = 0x04;  // u32 LE 1024
  // The frame starts behind the 4-byte length. Its key field is bytes 196 to 227, and the request
  // type is a big-endian word at 510, so setting byte 511 to 1 asks for key programming.
  for (int i = 0; i < 32; ++i) record[4 + 196 + i] = static_cast<char>(i);
  record[4 + 511] = 1;
  EXPECT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlWriteData}, record), 0);
  EXPECT_EQ(buf.bytes(kVfsData + 4 + 510, 2)[0], 0x01) << "response type 0x0100";
  EXPECT_EQ(buf.bytes(kVfsData + 4 + 508, 2)[1], 0x00) << "result ok";
  EXPECT_TRUE(rpmb.key_programmed());

  // Refused lengths: none, one byte either side of 1024, 33 units where 32 is the most, and one
  // larger than the data area. The opcode is stored each time because the previous result has
  // replaced it.
  for (uint32_t len : {0u, 1023u, 1025u, 33u * 1024, kSize}) {
    buf.store32(kVfsData, len);
    buf.store32(kVfsOpcode, kNwIoctl);
    buf.store32(kVfsArg0, uint32_t(fd));
    buf.store32(kVfsArg1, kRpmbIoctlReadData);
    EXPECT_EQ(svc.serve(buf), -EINVAL) << "length " << len;
  }
  EXPECT_EQ(call(kNwIoctl, {uint32_t(fd), 9}), -ENOTTY);
  EXPECT_EQ(call(kNwRead, {uint32_t(fd), 4}), -EINVAL);
  EXPECT_EQ(call(kNwUnlink, {}, path(kRpmbDevicePath)), -EPERM);
  EXPECT_EQ(call(kNwClose, {uint32_t(fd)}), 0);
}

// Transfer buffers laid out as the storage service builds them: n x 1024
// bytes, frames in the first half, its MAC input scratch in the second.
TEST_F(NwsimFileService, RpmbChunksOfTheStorageServiceLayout) {
  std::vector<uint8_t> key(32, 0x42);
  ASSERT_EQ(rpmb.program_key(std::span<const uint8_t, 32>(key.data(), 32)), rpmb::kOk);
  const int32_t fd = call(kNwOpen, {O_RDWR_, 0}, path(kRpmbDevicePath));
  auto put16 = [](std::string& b, size_t at, uint16_t v) { b[at] = char(v >> 8); b[at + 1] = char(v); };
  auto be16 = [&](size_t at) { auto p = buf.bytes(at, 2); return uint16_t(p[0] << 8 | p[1]); };
  // 8193 bytes: one chunk of 32 frames, then one frame holding 1 byte.
  uint32_t counter = 0;
  size_t left = 8193;
  for (uint16_t addr : {uint16_t(0), uint16_t(32)}) {
    // Rounds up to whole blocks, capped at 32: 8193 bytes give min(33, 32) = 32, and the 1 byte
    // left gives 1. The second chunk goes to address 32, right after blocks 0 to 31.
    const size_t n = std::min<size_t>((left + 255) / 256, 32);
    std::string rec(4 + n * 1024, '\0');
    const uint32_t len = uint32_t(n * 1024);
    for (int i = 0; i < 4; ++i) rec[i] = char(len >> (8 * i));
    std::vector<uint8_t> mac_in;
    for (size_t k = 0; k < n; ++k) {
      const size_t f = 4 + k * 512;
      const size_t take = std::min<size_t>(left, 256);
      std::memset(&rec[f + 228], 0x5C, take);
      left -= take;
      for (int i = 0; i < 4; ++i) rec[f + 500 + i] = char(counter >> (24 - 8 * i));
      put16(rec, f + 504, addr);
      put16(rec, f + 506, uint16_t(n));
      put16(rec, f + 510, 3);
      // Copies bytes 228 to 511 of the frame, 284 of them, into the scratch half. With 32 frames
      // that is 9088 bytes, well inside its 16384.
      std::memcpy(&rec[4 + n * 512 + k * 284], &rec[f + 228], 284);
      mac_in.insert(mac_in.end(), rec.begin() + f + 228, rec.begin() + f + 512);
    }
    const std::string mac = test::python_hmac(key, mac_in, dir.path());
    // One MAC covers the 284-byte parts of the whole chunk in order and is placed in the last
    // frame; the hex digest is turned into bytes two digits at a time.
    for (int i = 0; i < 32; ++i)
      rec[4 + (n - 1) * 512 + 196 + i] = char(std::stoi(mac.substr(2 * i, 2), nullptr, 16));
    ASSERT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlWriteData}, rec), 0);
    EXPECT_EQ(be16(kVfsData + 4 + 508), rpmb::kOk) << "chunk at " << addr;
    ++counter;
  }
  EXPECT_EQ(rpmb.write_counter(), 2u) << "one count per request, whatever its size";

  // Read the last block back: one frame with the byte and 255 zeros.
  std::string rd(4 + 1024, '\0');
  rd[1] = 0x04;
  put16(rd, 4 + 504, 32);
  put16(rd, 4 + 510, 4);
  ASSERT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlReadData}, rd), 0);
  EXPECT_EQ(be16(kVfsData + 4 + 508), rpmb::kOk);
  auto data = buf.bytes(kVfsData + 4 + 228, 256);
  EXPECT_EQ(data[0], 0x5C);
  EXPECT_EQ(std::count(data.begin() + 1, data.end(), 0), 255);
  EXPECT_EQ(call(kNwIoctl, {uint32_t(fd), kRpmbIoctlGetCounter}), 0);
  EXPECT_EQ(buf.load32(kVfsData), 2u);
}

}  // namespace
}  // namespace nwsim
