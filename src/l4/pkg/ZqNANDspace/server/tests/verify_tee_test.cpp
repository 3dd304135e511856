// verify_tee over an in-memory RPMB block client: certificates and images
// made by python's cryptography and the openssl command line, and each
// verdict checked against `openssl verify` and `openssl dgst -verify`.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#include "crypto_primitives/ps_platform.h"

#include "image_container.h"
#include "image_verify.h"
#include "keylib/sst_key.h"
#include "rpmb_client.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Block = std::array<unsigned char, 256>;

// The block client's state: the blocks of "l1_system", every access, and
// faults on demand.
struct FakeRpmb {
  // A block without an entry reads as zeros, so a fresh state has a stored counter of 0.
  std::map<uint32_t, Block> blocks;
  // The tests compare opens with closes, and use reads and writes to show which steps were
  // reached.
  int opens = 0, closes = 0, reads = 0, writes = 0;
  bool fail_writes = false;
} g_rpmb;

} // namespace

extern "C" {
// These four functions stand in for the block client under the names verify_tee calls, so the code
// under test runs unchanged.
int rpmb_open(void) {
  ++g_rpmb.opens;
  return 0;
}
int rpmb_close(void) {
  ++g_rpmb.closes;
  return 0;
}
int rpmb_read_block(uint32_t block, unsigned char *buffer) {
  ++g_rpmb.reads;
  auto it = g_rpmb.blocks.find(block);
  if (it == g_rpmb.blocks.end())
    std::memset(buffer, 0, 256);
  else
    std::memcpy(buffer, it->second.data(), 256);
  return 0;
}
int rpmb_write_block(uint32_t block, const unsigned char *buffer) {
  // The attempt is counted before the fault is applied, so a failed write shows up in writes but
  // leaves the block as it was.
  ++g_rpmb.writes;
  if (g_rpmb.fail_writes)
    return -1;
  std::memcpy(g_rpmb.blocks[block].data(), buffer, 256);
  return 0;
}
}

// Supplies the crypto library's entropy from the kernel: the full length on success, -1 for a
// short or failed read.
int32_t psGetEntropy(unsigned char *buf, uint32_t len, void *) {
  return getrandom(buf, len, 0) == static_cast<ssize_t>(len) ? static_cast<int32_t>(len) : -1;
}

namespace {

// Gives 0 when the command succeeded. Its output is dropped, so a failing command shows only as a
// failed expectation.
int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

Bytes read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path &p, const Bytes &b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void put_le32(Block &b, uint32_t v) {
  b.fill(0);
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Stores a certificate as its length block and the blocks after it.
void store_cert(uint32_t len_block, const Bytes &der, uint32_t claimed_len = 0) {
  // A claimed_len of 0 stands for the true size; another value plants a false length word in front
  // of a real certificate.
  put_le32(g_rpmb.blocks[len_block], claimed_len ? claimed_len : static_cast<uint32_t>(der.size()));
  // Counting starts at 1 because block len_block itself holds the length. For 300 bytes at 522,
  // block 523 gets 256 bytes and 524 the other 44, followed by zeros.
  for (size_t off = 0, i = 1; off < der.size(); off += 256, ++i) {
    Block &b = g_rpmb.blocks[len_block + static_cast<uint32_t>(i)];
    b.fill(0);
    std::memcpy(b.data(), der.data() + off, std::min<size_t>(256, der.size() - off));
  }
}

uint32_t stored_counter(uint32_t block) {
  // Indexing the map creates a zeroed block when there is none, so an unwritten counter gives 0.
  // It bypasses rpmb_read_block and leaves the read count alone.
  const Block &b = g_rpmb.blocks[block];
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Fixture with one directory of keys and certificates for the whole suite and a fresh RPMB state
// for each test. Helpers sign images, ask openssl for its own verdict, and call verify_tee on a
// split file.
class VerifyTee : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir = fs::path(::testing::TempDir()) / ("verify-tee-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(0, sh("python3 " IMAGE_CERTS_PY " " + dir.string()));
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    // Also clears fail_writes and the counts, so no test depends on the one before it.
    g_rpmb = FakeRpmb{};
    ::setenv(SST_KEY_IMAGE_PEM_ENV, (dir / "builtin.pub.pem").c_str(), 1);
  }

  // A signed image file P1 || P2 || S by the openssl command line.
  static Bytes signed_image(const Bytes &program, uint8_t counter, const std::string &key) {
    Bytes data = program;
    data.insert(data.end(), {counter, 0, 0, 0});
    // The file names are fixed, so each call overwrites the last image's files; only the returned
    // bytes last.
    write_file(dir / "signed.bin", data);
    EXPECT_EQ(0, sh("openssl dgst -sha256 -sign " + (dir / key).string() + " -out " + (dir / "sig.bin").string() +
                    " " + (dir / "signed.bin").string()));
    Bytes sig = read_file(dir / "sig.bin");
    // split_image takes the last 256 bytes as the signature, so another length would shift every
    // piece.
    EXPECT_EQ(256u, sig.size());
    data.insert(data.end(), sig.begin(), sig.end());
    return data;
  }
  // openssl's verdict on the same image under the signing key.
  static bool openssl_accepts(const Bytes &image, const std::string &pub) {
    // The signed part is everything before the signature, the four counter bytes included.
    const size_t n = image.size() - 256;
    write_file(dir / "check.bin", Bytes(image.begin(), image.begin() + static_cast<long>(n)));
    write_file(dir / "check.sig", Bytes(image.begin() + static_cast<long>(n), image.end()));
    return sh("openssl dgst -sha256 -verify " + (dir / pub).string() + " -signature " +
              (dir / "check.sig").string() + " " + (dir / "check.bin").string()) == 0;
  }
  static bool openssl_chain_ok(const std::string &root, const std::string &sign) {
    return sh("openssl verify -CAfile " + (dir / (root + ".pem")).string() + " " + (dir / (sign + ".pem")).string()) ==
           0;
  }
  // Splits the file the way the service does. A failed split gives -2, which verify_tee doesn't
  // return, so it can't pass for a refusal.
  static int verify(const char *name, const Bytes &image) {
    zqnand::image_parts p{};
    if (!zqnand::split_image(image.data(), static_cast<uint32_t>(image.size()), &p))
      return -2;
    return verify_tee(name, p.program, p.program_len, p.counter, zqnand::kCounterPieceLen, p.signature);
  }
  static void store_chain(const std::string &root, const std::string &sign) {
    // 512 and 522 are the length blocks of tee_01, so a test that stores a chain must verify under
    // that name.
    store_cert(512, read_file(dir / (root + ".der")));
    store_cert(522, read_file(dir / (sign + ".der")));
  }

  static inline fs::path dir;
  // Together with 4 counter bytes and 256 signature bytes this makes an image of 5260 bytes.
  const Bytes program = Bytes(5000, 0x5a);
};

// Runs one correctly signed image against several certificate pairs, so the verdict depends on the
// certificates alone. The 2304-byte one fills all nine blocks, the largest length read_cert takes.
TEST_F(VerifyTee, ChainVerdictsAgreeWithOpenssl) {
  struct Case {
    const char *what, *root, *sign;
    int expect;
  } cases[] = {
      {"good chain", "root", "sign", 0},
      {"a 2304-byte signing certificate", "root", "sign_2304", 0},
      {"a certificate from another root", "root", "other_sign", -1},
      {"a root that is not a CA", "nonca_root", "nonca_sign", -1},
      {"a root without keyCertSign", "nokcs_root", "nokcs_sign", -1},
      {"an expired signing certificate", "root", "expired_sign", -1},
  };
  const Bytes image = signed_image(program, 3, "sign.key");
  ASSERT_TRUE(openssl_accepts(image, "sign.pub.pem"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the counter written by an accepted case as well as the old certificates.
    g_rpmb = FakeRpmb{};
    store_chain(c.root, c.sign);
    EXPECT_EQ(c.expect, verify("tee_01", image));
    // Holds the expectation itself against openssl, so a wrong entry in the table fails too.
    EXPECT_EQ(c.expect == 0, openssl_chain_ok(c.root, c.sign));
    EXPECT_EQ(g_rpmb.opens, g_rpmb.closes);
    // Block 532 is tee_01's counter: it takes the image's 3 on acceptance and must stay 0 after a
    // refusal.
    EXPECT_EQ(c.expect == 0 ? 3u : 0u, stored_counter(532));
  }
}

TEST_F(VerifyTee, AFlippedByteAnywhereIsRefused) {
  store_chain("root", "sign");
  const Bytes image = signed_image(program, 1, "sign.key");
  // Shows that the unchanged image passes, so the refusals below come from the flipped byte.
  ASSERT_EQ(0, verify("tee_01", image));
  // The offsets are both ends of the program (0 and 4999), the counter byte (5000), and both ends
  // of the signature (5004 and 5259).
  for (size_t at : {size_t{0}, program.size() - 1, program.size(), program.size() + 4, image.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = image;
    bad[at] ^= 0x01;
    EXPECT_EQ(-1, verify("tee_01", bad));
    EXPECT_FALSE(openssl_accepts(bad, "sign.pub.pem"));
  }
}

TEST_F(VerifyTee, CertificateLengthWordsAreBoundedBeforeRounding) {
  const Bytes sign = read_file(dir / "sign.der");
  // 2305 is one byte over the limit. Rounded up in 32 bits, the other two would wrap to 0 and 254
  // and so give zero blocks.
  for (uint32_t claimed : {2305u, 0xFFFFFF01u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claimed);
    g_rpmb = FakeRpmb{};
    store_cert(512, read_file(dir / "root.der"));
    store_cert(522, sign, claimed);
    // The read limit checked next is the counter block, the root's length, up to three root blocks
    // and the signing length; reading any signing certificate block on top of those would exceed
    // it.
    EXPECT_EQ(-1, verify("tee_01", signed_image(program, 1, "sign.key")));
    // Nothing past the nine certificate blocks was read.
    EXPECT_LE(g_rpmb.reads, 1 + 1 + 3 + 1);
  }
  g_rpmb = FakeRpmb{};
  store_cert(512, read_file(dir / "root.der"));
  // The length of 300 is within bounds, so the blocks are read and the refusal has to come from
  // parsing.
  store_cert(522, Bytes(300, 0x30)); // DER that does not parse
  EXPECT_EQ(-1, verify("tee_01", signed_image(program, 1, "sign.key")));
}

// Walks one stored counter through lower, equal and higher images: 4 against 5 is refused, 5
// passes, 9 raises it, and 8 is then refused.
TEST_F(VerifyTee, RollbackCounterOnlyMovesUp) {
  store_chain("root", "sign");
  put_le32(g_rpmb.blocks[532], 5);
  EXPECT_EQ(-1, verify("tee_01", signed_image(program, 4, "sign.key")));
  EXPECT_EQ(5u, stored_counter(532));
  // Taken after the refusal, so the next comparison counts just the write of the accepted image.
  const int writes = g_rpmb.writes;
  EXPECT_EQ(0, verify("tee_01", signed_image(program, 5, "sign.key")));
  EXPECT_EQ(writes + 1, g_rpmb.writes); // the same counter is written back
  EXPECT_EQ(5u, stored_counter(532));
  EXPECT_EQ(0, verify("tee_01", signed_image(program, 9, "sign.key")));
  EXPECT_EQ(9u, stored_counter(532));
  EXPECT_EQ(-1, verify("tee_01", signed_image(program, 8, "sign.key")));
  // An image whose counter cannot be recorded is refused.
  g_rpmb.fail_writes = true;
  // The signature is good and 10 is above 9, so the failed write is the one reason left to refuse.
  EXPECT_EQ(-1, verify("tee_01", signed_image(program, 10, "sign.key")));
  EXPECT_EQ(9u, stored_counter(532));
  // Covers accepted, refused and failed-write calls together: each must have closed what it
  // opened.
  EXPECT_EQ(g_rpmb.opens, g_rpmb.closes);
}

TEST_F(VerifyTee, BuiltInKeyNamesNeedNoRpmb) {
  const Bytes image = signed_image(program, 1, "builtin.key");
  for (const char *name : {"tee_00", "tee_02", "tee_05"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, verify(name, image));
  }
  // None of the counts is negative, so a sum of 0 means that each is 0.
  EXPECT_EQ(0, g_rpmb.opens + g_rpmb.reads + g_rpmb.writes);
  // A good signature by the other key must not pass for a built-in-key name.
  EXPECT_EQ(-1, verify("tee_00", signed_image(program, 1, "sign.key")));
  ::unsetenv(SST_KEY_IMAGE_PEM_ENV); // no key: refused
  // The same image passed under this name above, so the refusal is due to the missing key.
  EXPECT_EQ(-1, verify("tee_00", image));
}

TEST_F(VerifyTee, NamesWithoutBlocksAndBadPiecesAreRefused) {
  store_chain("root", "sign");
  const Bytes image = signed_image(program, 1, "sign.key");
  // tee_06 is a program name that query accepts, yet it has no certificate row and no built-in
  // key, so verify_tee refuses it.
  EXPECT_EQ(-1, verify("tee_06", image));
  EXPECT_EQ(-1, verify("tee_07", image));
  // The block lookup fails before the client is opened.
  EXPECT_EQ(0, g_rpmb.opens);
  zqnand::image_parts p{};
  ASSERT_TRUE(zqnand::split_image(image.data(), static_cast<uint32_t>(image.size()), &p));
  // The pieces are valid except for the one argument changed in each call, so each refusal belongs
  // to that argument.
  EXPECT_EQ(-1, verify_tee("tee_01", p.program, p.program_len, p.counter, 0, p.signature)); // empty P2
  EXPECT_EQ(-1, verify_tee("tee_01", p.program, p.program_len, nullptr, 4, p.signature));
  EXPECT_EQ(-1, verify_tee(nullptr, p.program, p.program_len, p.counter, 4, p.signature));
  EXPECT_EQ(-1, verify_tee("tee_01", p.program, p.program_len, p.counter, 4, nullptr));
  // A file with no room for a program byte beside P2 and S does not split.
  EXPECT_FALSE(zqnand::split_image(image.data(), 260, &p));
  uint32_t a, b, c, d;
  EXPECT_EQ(0, find_bak_cert_offset("tee_03", &a, &b, &c, &d));
  EXPECT_EQ((std::array<uint32_t, 4>{60, 61, 70, 71}), (std::array<uint32_t, 4>{a, b, c, d}));
  // The four variables still hold 60, 61, 70 and 71 from the backup lookup, so the zero sum below
  // shows that a miss overwrites them.
  EXPECT_EQ(-1, find_cert_offset("tee_06", &a, &b, &c, &d));
  EXPECT_EQ(0u, a + b + c + d);
}

} // namespace
