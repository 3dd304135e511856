// The key stand-in's derivation, checked with python3's hmac: key n of
// length L is HMAC-SHA256(secret, "skey" || BE32(n) || block) blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>

#include "keylib/sst_key.h"

namespace {

// Checks sst_get_key against a second implementation and against openssl. python_key computes the
// expected key in a python3 child process and key_hex renders the library's key as the same
// lower-case hex, so the two strings can be compared directly. The secret reaches the library
// through an environment variable, which a test must set before asking for a key. The image key
// test sets up its own PEM files in a temporary directory and removes them at the end.
std::string python_key(const char *secret, uint32_t n, uint32_t len) {
  const std::string cmd = std::string("python3 -c \"import hmac,hashlib;s=b'") + secret +
                          "';print(b''.join(hmac.new(s,b'skey'+(" + std::to_string(n) +
                          ").to_bytes(4,'big')+bytes([i]),hashlib.sha256).digest() for i in range(8))[:" +
                          std::to_string(len) + "].hex())\"";
  FILE *p = popen(cmd.c_str(), "r");
  char out[600] = {};
  if (p == nullptr || std::fgets(out, sizeof out, p) == nullptr)
    return {};
  pclose(p);
  std::string s(out);
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

// An empty string stands for a refused request. The length may be at most 128, the size of k.
std::string key_hex(uint32_t n, uint32_t len) {
  unsigned char k[128];
  if (sst_get_key(n, k, len) != 0)
    return {};
  std::string s;
  char b[3];
  for (uint32_t i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", k[i]);
    s += b;
  }
  return s;
}

TEST(Keylib, KeysFollowTheDocumentedDerivationAndLimits) {
  ::setenv(SST_KEY_SECRET_ENV, "unit-test-device", 1);
  EXPECT_EQ(python_key("unit-test-device", 1, 32), key_hex(1, 32));
  // 100 bytes need three whole blocks and 4 bytes of a fourth, so this covers the block counter
  // and the cut at the end.
  EXPECT_EQ(python_key("unit-test-device", 5, 100), key_hex(5, 100));
  EXPECT_EQ(python_key("unit-test-device", 11, 8), key_hex(11, 8));
  // One byte more than the largest key, so the buffer really is as long as the refused length of
  // 129.
  unsigned char k[129];
  EXPECT_EQ(SST_KEY_STATUS_BAD_ARG, sst_get_key(1, k, 33));
  EXPECT_EQ(SST_KEY_STATUS_BAD_ARG, sst_get_key(2, k, 129));
  EXPECT_EQ(SST_KEY_STATUS_BAD_ARG, sst_get_key(11, k, 9));
  // 9 lies in the gap between the key spaces, 2 to 8, and the hardware id, 11.
  EXPECT_EQ(SST_KEY_STATUS_UNKNOWN, sst_get_key(9, k, 8));
  EXPECT_EQ(0, sst_get_verify_mode_value(255));
}

// Keys 12 and 13 are the modulus and exponent of the PEM public key the
// setting names, as `openssl rsa -modulus` prints them.
TEST(Keylib, ImageKeyComesFromThePemTheSettingNames) {
  unsigned char n[256], e[4];
  ::unsetenv(SST_KEY_IMAGE_PEM_ENV);
  EXPECT_EQ(SST_KEY_STATUS_UNKNOWN, sst_get_key(SST_KEY_IMAGE_N, n, sizeof n));
  EXPECT_EQ(SST_KEY_STATUS_UNKNOWN, sst_get_key(SST_KEY_IMAGE_E, e, sizeof e));

  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "keylib-image-" + std::to_string(::getpid());
  const std::string key = dir + "/key.pem", pub = dir + "/pub.pem", small = dir + "/small.pem";
  // Makes a 2048-bit key with its public half, plus a 1024-bit public key used below as one of the
  // wrong size.
  ASSERT_EQ(0, std::system(("mkdir -p " + dir + " && openssl genrsa -out " + key + " 2048 2>/dev/null && " +
                            "openssl rsa -in " + key + " -pubout -out " + pub + " 2>/dev/null && " +
                            "openssl genrsa 1024 2>/dev/null | openssl rsa -pubout -out " + small + " 2>/dev/null")
                               .c_str()));
  FILE *p = popen(("openssl rsa -pubin -in " + pub + " -noout -modulus").c_str(), "r");
  char line[700] = {};
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, p));
  pclose(p);
  // openssl prints "Modulus=" before the digits; the line feed at the end goes next.
  std::string modulus(line + std::strlen("Modulus="));
  while (!modulus.empty() && modulus.back() == '\n')
    modulus.pop_back();

  ::setenv(SST_KEY_IMAGE_PEM_ENV, pub.c_str(), 1);
  std::string got;
  ASSERT_EQ(0, sst_get_key(SST_KEY_IMAGE_N, n, sizeof n));
  char b[3];
  for (unsigned char c : n) {
    // Upper case, to match openssl's output.
    std::snprintf(b, sizeof b, "%02X", c);
    got += b;
  }
  EXPECT_EQ(modulus, got);
  ASSERT_EQ(0, sst_get_key(SST_KEY_IMAGE_E, e, sizeof e));
  // The usual public exponent 65537 is 0x00010001, here as four bytes with the high one first.
  EXPECT_EQ(0x00, e[0]);
  EXPECT_EQ(0x01, e[1]);
  EXPECT_EQ(0x00, e[2]);
  EXPECT_EQ(0x01, e[3]);
  // One byte short of the 256-byte modulus, which must be refused and not cut.
  EXPECT_EQ(SST_KEY_STATUS_BAD_ARG, sst_get_key(SST_KEY_IMAGE_N, n, 255));

  ::setenv(SST_KEY_IMAGE_PEM_ENV, small.c_str(), 1); // not RSA-2048
  EXPECT_EQ(SST_KEY_STATUS_UNKNOWN, sst_get_key(SST_KEY_IMAGE_N, n, sizeof n));
  ::setenv(SST_KEY_IMAGE_PEM_ENV, (dir + "/missing.pem").c_str(), 1);
  EXPECT_EQ(SST_KEY_STATUS_UNKNOWN, sst_get_key(SST_KEY_IMAGE_E, e, sizeof e));
  ::unsetenv(SST_KEY_IMAGE_PEM_ENV);
  EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

} // namespace
