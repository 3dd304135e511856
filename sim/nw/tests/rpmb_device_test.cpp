// The RPMB model against HMAC-SHA256 computed by python3, over the standard
// frame layout (MAC at 196, data 228, nonce 484, counter 500, address 504,
// block count 506, result 508, type 510; big-endian fields).
#include "nw/rpmb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "test_support.h"

namespace nwsim {
namespace {

using test::TempDir;
using Frames = std::vector<uint8_t>;

// Drives an RpmbDevice with hand-built 512-byte frames and checks the answers it writes back into
// the same buffer. The fixture builds key, write and read requests, signs the writes through
// python_hmac and recomputes response MACs the same way, so the device's own HMAC code is not its
// own reference. Each test starts with an empty temporary directory, and the image file there
// carries state between device objects when a test opens it again.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = v >> (24 - 8 * i); }
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  // Takes two digits per byte; a leftover odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class NwsimRpmb : public ::testing::Test {
 protected:
  std::vector<uint8_t> key = std::vector<uint8_t>(32);
  TempDir dir;
  std::filesystem::path image() const { return dir.path() / "rpmb.img"; }

  void SetUp() override {
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  }
  // MAC of bytes 228-511 of each frame, by python3.
  std::vector<uint8_t> mac(const Frames& f, size_t n) {
    std::vector<uint8_t> in;
    // Leaves out the first 228 bytes of each frame, which include the MAC itself, and joins the
    // other 284 bytes of all n frames into one message: three frames give 852 bytes.
    for (size_t k = 0; k < n; ++k) in.insert(in.end(), f.begin() + k * 512 + 228, f.begin() + k * 512 + 512);
    return unhex(test::python_hmac(key, in, dir.path()));
  }
  Frames program_frame() {
    Frames f(512, 0);
    // A key request carries the key in the MAC field and is not signed, since the device has no
    // key yet to check it with.
    std::memcpy(&f[196], key.data(), 32);
    put16(&f[510], 1);
    return f;
  }
  Frames write_frames(uint32_t counter, uint16_t addr, size_t n, uint8_t fill) {
    Frames f(512 * n, 0);
    for (size_t k = 0; k < n; ++k) {
      uint8_t* fr = &f[k * 512];
      // Each block gets its own fill value, so blocks stored or returned in the wrong order would
      // show up.
      std::memset(fr + 228, fill + k, 256);
      put32(fr + 500, counter);
      put16(fr + 504, addr);
      put16(fr + 506, static_cast<uint16_t>(n));
      put16(fr + 510, 3);
    }
    // Has to follow the loop, because the MAC covers the data, counter, address, count and type of
    // every frame. Only the last frame carries it: for two frames it starts at 512 + 196 = 708.
    auto m = mac(f, n);
    std::memcpy(&f[(n - 1) * 512 + 196], m.data(), 32);
    return f;
  }
  // Only the first frame is filled in. The count field stays zero, so the number of blocks wanted
  // shows only in the buffer size, and the request carries no MAC.
  Frames read_frames(uint16_t addr, size_t n, uint8_t nonce_seed) {
    Frames f(512 * n, 0);
    for (int i = 0; i < 16; ++i) f[484 + i] = nonce_seed + i;
    put16(&f[504], addr);
    put16(&f[510], 4);
    return f;
  }
  void expect_response_mac(const Frames& f, size_t n) {
    auto m = mac(f, n);
    EXPECT_EQ(0, std::memcmp(m.data(), &f[(n - 1) * 512 + 196], 32)) << "response MAC";
  }
};

TEST_F(NwsimRpmb, ProgramKeyOnceWriteThenReadBackWithMacs) {
  RpmbDevice dev(image(), 64);
  Frames f = program_frame();
  dev.write_request(f);
  EXPECT_EQ(be16(&f[508]), rpmb::kOk);
  EXPECT_EQ(be16(&f[510]), 0x0100);
  Frames again = program_frame();
  dev.write_request(again);
  EXPECT_EQ(be16(&again[508]), rpmb::kGeneralFailure) << "the key is one-time programmable";

  // Three blocks in one authenticated write; the counter rises by one.
  Frames w = write_frames(0, 10, 3, 0x11);
  dev.write_request(w);
  EXPECT_EQ(be16(&w[508]), rpmb::kOk);
  EXPECT_EQ(be16(&w[510]), 0x0300);
  EXPECT_EQ(be32(&w[500]), 1u);
  EXPECT_EQ(be16(&w[504]), 10);
  // The answer to a three-frame write sits in the first frame alone, so its MAC covers one frame,
  // not three.
  expect_response_mac(w, 1);
  EXPECT_EQ(dev.write_counter(), 1u);

  Frames r = read_frames(10, 3, 0x40);
  dev.read_request(r);
  for (size_t k = 0; k < 3; ++k) {
    const uint8_t* fr = &r[k * 512];
    EXPECT_EQ(be16(fr + 508), rpmb::kOk);
    EXPECT_EQ(be16(fr + 510), 0x0400);
    EXPECT_EQ(be16(fr + 504), 10);
    EXPECT_EQ(fr[484], 0x40) << "nonce echoed";
    // Bytes 228 and 483 are the first and last of the 256 data bytes.
    EXPECT_EQ(fr[228], 0x11 + k);
    EXPECT_EQ(fr[483], 0x11 + k);
  }
  expect_response_mac(r, 3);

  // The counter read answers with the nonce and a MAC over its frame.
  Frames c(512, 0);
  c[484] = 0x77;
  put16(&c[510], 2);
  dev.read_request(c);
  EXPECT_EQ(be16(&c[510]), 0x0200);
  EXPECT_EQ(be32(&c[500]), 1u);
  EXPECT_EQ(c[484], 0x77);
  expect_response_mac(c, 1);
}

TEST_F(NwsimRpmb, RefusedWritesLeaveCounterAndDataAlone) {
  RpmbDevice dev(image(), 64);
  Frames f = program_frame();
  dev.write_request(f);
  Frames first = write_frames(0, 5, 1, 0x22);
  // Copied before the call, because write_request overwrites its buffer with the response.
  Frames replay = first;
  dev.write_request(first);
  ASSERT_EQ(be16(&first[508]), rpmb::kOk);

  struct Case { const char* what; Frames frames; uint16_t result; };
  // Counter 1 is the value the device expects after the first write, so only the changed data can
  // make this frame fail.
  Frames bad_mac = write_frames(1, 5, 1, 0x33);
  bad_mac[300] ^= 1;  // data changed after the MAC was taken
  Frames mixed = write_frames(1, 5, 2, 0x33);
  // The change also makes the MAC stale, yet a general failure is expected: the mismatch between
  // frames has to be noticed before the MAC is judged.
  put16(&mixed[512 + 504], 6);  // frames disagree on the address
  // The replayed and the two wrong-counter frames are correctly signed, so only the counter can
  // refuse them. The write at 63 would need blocks 63 and 64, while 64 blocks end at 63.
  Case cases[] = {
      {"replayed frame", replay, rpmb::kCounterFailure},
      {"bad MAC", bad_mac, rpmb::kAuthFailure},
      {"stale counter", write_frames(0, 5, 1, 0x33), rpmb::kCounterFailure},
      {"future counter", write_frames(2, 5, 1, 0x33), rpmb::kCounterFailure},
      {"past the end", write_frames(1, 63, 2, 0x33), rpmb::kAddressFailure},
      {"inconsistent frames", mixed, rpmb::kGeneralFailure},
  };
  for (auto& c : cases) {
    dev.write_request(c.frames);
    EXPECT_EQ(be16(&c.frames[508]), c.result) << c.what;
    EXPECT_EQ(dev.write_counter(), 1u) << c.what;
  }
  Frames r = read_frames(5, 1, 0);
  dev.read_request(r);
  EXPECT_EQ(r[228], 0x22) << "block 5 keeps the first write";

  // Block 63 exists but 64 does not; the whole read fails, and both frames carry the error.
  Frames oob = read_frames(63, 2, 0);
  dev.read_request(oob);
  EXPECT_EQ(be16(&oob[508]), rpmb::kAddressFailure);
  EXPECT_EQ(be16(&oob[512 + 508]), rpmb::kAddressFailure);
}

TEST_F(NwsimRpmb, WithoutKeyEveryAuthenticatedRequestFails) {
  RpmbDevice dev(image(), 16);
  Frames w = write_frames(0, 0, 1, 1);
  dev.write_request(w);
  EXPECT_EQ(be16(&w[508]), rpmb::kKeyNotProgrammed);
  Frames r = read_frames(0, 1, 0);
  dev.read_request(r);
  EXPECT_EQ(be16(&r[508]), rpmb::kKeyNotProgrammed);
  EXPECT_EQ(dev.write_counter(), 0u);
  // A request of 33 frames is rejected by an exception, not by a result code in the frame.
  Frames too_many(33 * 512, 0);
  EXPECT_THROW(dev.write_request(too_many), std::invalid_argument);
}

TEST_F(NwsimRpmb, StateSurvivesRestartAndForeignFilesAreRefused) {
  {
    // The inner scope destroys this device before the next one opens the same image.
    RpmbDevice dev(image(), 64);
    EXPECT_EQ(dev.program_key(std::span<const uint8_t, 32>(key.data(), 32)), rpmb::kOk);
    Frames w = write_frames(0, 7, 1, 0x5A);
    dev.write_request(w);
    ASSERT_EQ(be16(&w[508]), rpmb::kOk);
  }
  EXPECT_EQ(std::filesystem::status(image()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    RpmbDevice dev(image(), 64);
    EXPECT_TRUE(dev.key_programmed());
    EXPECT_EQ(dev.write_counter(), 1u);
    Frames r = read_frames(7, 1, 9);
    dev.read_request(r);
    EXPECT_EQ(be16(&r[508]), rpmb::kOk);
    EXPECT_EQ(r[228], 0x5A);
    expect_response_mac(r, 1);  // still under the key programmed before
  }
  EXPECT_THROW(RpmbDevice(image(), 128), std::runtime_error) << "other block count";
  const auto junk = dir.path() / "junk.img";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // device opens the file.
  std::ofstream(junk) << "not an image";
  EXPECT_THROW(RpmbDevice(junk, 64), std::runtime_error);
}

}  // namespace
}  // namespace nwsim
