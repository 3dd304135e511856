// PNG files are checked by an independent decoder: Python's zlib and
// struct read back the chunks, check every CRC and recover the samples.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fpgen/png.h"
#include "fpgen/render.h"

namespace fpgen {
namespace {

// Round-trips images through the PNG encoders and a separate Python reader. The test hands encoded
// bytes to a helper that saves them beside this script, runs it and captures the one line it
// prints; a second helper builds the same line straight from the samples. Size, depth and a
// rolling hash must then agree, so the hash and the line format have to stay identical in both
// languages. The remaining tests cover rejected input and the contact sheet's layout.
constexpr const char* kDecoder = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, ihdr = 8, b'', None
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos+4]); kind = data[pos+4:pos+8]; body = data[pos+8:pos+8+n]
    crc, = struct.unpack('>I', data[pos+8+n:pos+12+n])
    assert zlib.crc32(kind + body) == crc, kind
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    pos += 12 + n
w, h, depth, colour = ihdr[:4]
assert colour == 0
raw = zlib.decompress(idat); bpp = depth // 8; line = 1 + w * bpp
total = 0
for y in range(h):
    assert raw[y*line] == 0
    row = raw[y*line+1:(y+1)*line]
    for x in range(w):
        total = (total * 31 + int.from_bytes(row[x*bpp:(x+1)*bpp], 'big')) % 1000000007
print(w, h, depth, total)
)";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so the name needs a mutable string; on failure path
    // stays empty, which the test asserts against.
    std::string t = (std::filesystem::temp_directory_path() / "fpgen-png-XXXXXX").string();
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string decode(const std::filesystem::path& dir, const std::vector<uint8_t>& png) {
  const auto file = dir / "x.png", script = dir / "decode.py";
  EXPECT_TRUE(write_file(file.string(), png));
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python starts.
  std::ofstream(script) << kDecoder;
  const std::string cmd = "python3 " + script.string() + " " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  // A failed assert in the script prints nothing to stdout, so the result is empty and the
  // comparison fails.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n);
}

template <class T>
std::string expected(int w, int h, int depth, const std::vector<T>& v) {
  unsigned long long total = 0;
  // The hash depends on order: 4095 then 3795 gives 4095 * 31 + 3795 = 130740.
  for (T s : v) total = (total * 31 + s) % 1000000007ull;
  return std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(depth) + " " + std::to_string(total) + "\n";
}

TEST(FpgenPngTest, IndependentDecoderReadsEightAndSixteenBitImages) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<uint8_t> g8(37 * 11);
  for (size_t i = 0; i < g8.size(); ++i) g8[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(decode(dir.path, encode_png_gray8(37, 11, g8)), expected(37, 11, 8, g8));
  std::vector<uint16_t> g16(5 * 3);
  // The last sample, 4095 - 14 * 300 = -105, wraps to 65431, so large high bytes are covered too.
  for (size_t i = 0; i < g16.size(); ++i) g16[i] = static_cast<uint16_t>(4095 - i * 300);
  EXPECT_EQ(decode(dir.path, encode_png_gray16(5, 3, g16)), expected(5, 3, 16, g16));
  // A one-pixel image is still a valid file.
  EXPECT_EQ(decode(dir.path, encode_png_gray8(1, 1, {200})), expected(1, 1, 8, std::vector<uint8_t>{200}));
}

TEST(FpgenPngTest, RejectsSizesThatDoNotMatch) {
  EXPECT_THROW(encode_png_gray8(4, 4, std::vector<uint8_t>(15)), std::invalid_argument);
  // Zero width needs zero samples, so the empty vector matches and only the zero dimension can
  // cause the throw.
  EXPECT_THROW(encode_png_gray16(0, 4, {}), std::invalid_argument);
  EXPECT_FALSE(write_file("/nonexistent-dir/x.png", {1, 2, 3}));
}

TEST(FpgenPngTest, ContactSheetHoldsTheMasterAndEveryTile) {
  const MasterPrint m = make_master(2, {120, 150, 5, std::nullopt});
  Frame f;
  f.rows = 20;
  f.cols = 30;
  f.pixels.assign(600, 0);  // black tiles
  const Gray8 sheet = contact_sheet(m, {{{}, f}, {{10, 0, 30}, f}, {{0, 10, 0}, f}}, 2);
  long black = 0;
  for (uint8_t v : sheet.pixels) black += v == 0;
  // Scale 2 makes each 30 x 20 tile 60 x 40; an exact count also requires that tiles don't overlap
  // and nothing else is pure black.
  EXPECT_EQ(black, 3 * 40 * 60);
  EXPECT_GE(sheet.width, 120 + 60);
  EXPECT_GE(sheet.height, 150);
}

}  // namespace
}  // namespace fpgen
