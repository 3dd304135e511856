// Buffered I/O and logger: files, the descriptor cache, OpenPGP partial
// lengths (RFC 4880 4.2.3 examples) and the log prefixes.
#include "matrix_s/iobuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "matrix_s/alt_logger.h"
#include "test_util.h"

namespace {

// Exercises buffered file I/O and the logger on real files in a throwaway directory. TempDir
// creates the directory when constructed and deletes it when destroyed, so cleanup also happens
// when a failed assertion leaves a test early. The tests write through one handle, close it, and
// then read the file back through a second handle or as raw bytes with slurp. The logger test
// redirects output to such a file and compares the complete text.
struct TempDir {
  // The process id separates test processes, and the random number separates directories within
  // one process.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("iobuf." + std::to_string(getpid()) + "." + std::to_string(std::rand()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const char *n) const { return (path / n).string(); }
};

// Reads in binary mode so that no byte is translated; a file that cannot be opened gives an empty
// result.
Bytes slurp(const std::string &f) {
  std::ifstream in(f, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Iobuf, LengthEncodings) {
  // Five bytes hold the longest form, 0xff followed by a 4-byte length.
  unsigned char b[5];
  // The cases sit on the edges: 191 is the last one-byte length, 192 the first two-byte one and
  // 8383 the last. For two bytes, 192 is subtracted and 0xc0 added to the high byte: 1723 - 192 =
  // 0x05fb gives c5 fb.
  const struct {
    uint32_t len;
    const char *hex;
  } cases[] = {{100, "64"}, {1723, "c5fb"}, {100000, "ff000186a0"}, {191, "bf"}, {192, "c000"}, {8383, "dfff"}};
  for (const auto &c : cases) EXPECT_EQ(tohex(b, iobuf_encode_length(c.len, b)), c.hex) << c.len;
}

TEST(Iobuf, ReadsRfc4880PartialLengthStream) {
  // 0xEF (32768), 0xE1 (2), 0xF0 (65536), then 0xC5 0xDD (1693): 99999 bytes.
  std::mt19937 rng(1);
  Bytes body = random_bytes(rng, 99999), stream;
  size_t pos = 0;
  // A partial header 0xe0 + n stands for 2^n bytes, so 0xef is 2^15. The last block needs an
  // ordinary length: (0xc5 - 0xc0) * 256 + 0xdd + 192 = 1693.
  for (auto [hdr, n] : {std::pair<Bytes, size_t>{{0xef}, 32768}, {{0xe1}, 2}, {{0xf0}, 65536}, {{0xc5, 0xdd}, 1693}}) {
    stream.insert(stream.end(), hdr.begin(), hdr.end());
    stream.insert(stream.end(), body.begin() + pos, body.begin() + pos + n);
    pos += n;
  }
  TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), stream.size());
  iobuf_t a = iobuf_open(dir.file("in").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(iobuf_set_partial_block_mode(a, true), 0);
  // Larger than the stream, so the read has to stop by itself at the end of the last block.
  Bytes got(120000);
  int n = iobuf_read(a, got.data(), got.size());
  ASSERT_EQ(n, 99999);
  got.resize(n);
  EXPECT_EQ(got, body);
  EXPECT_EQ(iobuf_readbyte(a), IOBUF_EOF);
  iobuf_close(a);
}

TEST(Iobuf, WritesPartialBlocksThatReadBack) {
  std::mt19937 rng(2);
  Bytes body = random_bytes(rng, 20000);
  TempDir dir;
  iobuf_t w = iobuf_create(dir.file("out").c_str());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(iobuf_set_partial_block_mode(w, true), 0);
  // Chunks of 777 bytes do not line up with the block size: 25 full chunks and a last one of 575
  // bytes.
  for (size_t off = 0; off < body.size(); off += 777) {
    ASSERT_EQ(iobuf_write(w, body.data() + off, std::min<size_t>(777, body.size() - off)), 0);
  }
  // Closing comes before the file is inspected, so that buffered data has reached it.
  ASSERT_EQ(iobuf_close(w), 0);
  Bytes raw = slurp(dir.file("out"));
  ASSERT_FALSE(raw.empty());
  // 0xed is 0xe0 + 13, and 2^13 is 8192.
  EXPECT_EQ(raw[0], 0xed);  // an 8192-byte partial block first
  iobuf_t r = iobuf_open(dir.file("out").c_str());
  ASSERT_EQ(iobuf_set_partial_block_mode(r, true), 0);
  Bytes got(30000);
  int n = iobuf_read(r, got.data(), got.size());
  ASSERT_EQ(n, 20000);
  got.resize(n);
  EXPECT_EQ(got, body);
  iobuf_close(r);
}

TEST(Iobuf, FileOperationsAndCache) {
  TempDir dir;
  iobuf_t w = iobuf_create(dir.file("f").c_str());
  ASSERT_EQ(iobuf_write(w, "hello world", 11), 0);
  EXPECT_EQ(iobuf_tell(w), 11u);
  ASSERT_EQ(iobuf_close(w), 0);
  iobuf_t r = iobuf_open(dir.file("f").c_str());
  unsigned char peek[5];
  // Peeking must not consume anything, so the next readbyte still returns the first character.
  EXPECT_EQ(iobuf_peek(r, peek, 5), 5);
  EXPECT_EQ(iobuf_readbyte(r), 'h');
  EXPECT_EQ(iobuf_get_filelength(r), 11u);
  ASSERT_EQ(iobuf_seek(r, 6), 0);
  // The zero fill supplies the terminator for the string comparison, as only 5 of the 8 requested
  // bytes exist after offset 6.
  char rest[8] = {0};
  EXPECT_EQ(iobuf_read(r, rest, 8), 5);
  EXPECT_STREQ(rest, "world");
  iobuf_close(r);
  // The closed descriptor is reused, rewound.
  r = iobuf_open(dir.file("f").c_str());
  // The previous handle had read to the end, so without a rewind this would be end of file.
  EXPECT_EQ(iobuf_readbyte(r), 'h');
  iobuf_close(r);
  iobuf_invalidate_cache(dir.file("f").c_str());
  EXPECT_EQ(iobuf_open(dir.file("missing").c_str()), nullptr);
  iobuf_t t = iobuf_temp();
  ASSERT_EQ(iobuf_write(t, "abc", 3), 0);
  unsigned char out[4];
  EXPECT_EQ(iobuf_temp_to_buffer(t, out, 4), 3u);
  iobuf_close(t);
}

TEST(AltLogger, PrefixesAndCounts) {
  TempDir dir;
  FILE *f = std::fopen(dir.file("log").c_str(), "w");
  // The stream is closed on the next line, yet later log lines must still reach the file, so this
  // relies on the logger holding a descriptor of its own.
  alt_log_set_fd(fileno(f));
  std::fclose(f);
  // Passing true resets the counter, so errors logged earlier in this process do not count.
  alt_log_get_errorcount(true);
  alt_log_info("plain\n");
  alt_log_set_name("rsa");
  alt_log_warning("careful %d\n", 1);
  alt_log_error("broken\n");
  alt_log_set_strict(true);
  alt_log_warning("strict\n");
  alt_log_set_strict(false);
  alt_log_debug("dbg\n");
  const unsigned char bytes[] = {0x01, 0xab};
  alt_log_hexdump("hex:", bytes, 2);
  // Two errors: the plain one and the warning logged while strict mode was on. The earlier warning
  // is not counted.
  EXPECT_EQ(alt_log_get_errorcount(false), 2);
  Bytes b = slurp(dir.file("log"));
  EXPECT_EQ(std::string(b.begin(), b.end()),
            "?: plain\nrsa: WARNING: careful 1\nrsa: broken\nrsa: ERROR: strict\nrsa: DBG: dbg\nhex: 01 AB\n");
  // The death test matches its pattern against standard error, so logging must go there again
  // first.
  alt_log_set_fd(2);
  EXPECT_EXIT(alt_log_fatal("gone\n"), ::testing::ExitedWithCode(2), "rsa: fatal: gone");
}

}  // namespace
