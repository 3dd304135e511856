// Default generator and RSA key generation: limits, seeding, failures, and
// OpenSSL's key check on the generated key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_entropy.h"
#include "matrix_s/default_drbg.h"
#include "matrix_s/rsa_keygen.h"
#include "openssl_keys.h"
#include "test_util.h"

namespace {

// Runs `body` in a fresh child process (a program of its own) and returns
// the bytes it wrote to the pipe.
template <typename F>
Bytes in_child(F body) {
  // Pipe and fork give the body its own copy of all process globals, so generator and fake entropy
  // state changed in the child never reaches the parent or later tests. Expectations that fail in
  // the child would not be counted by the parent, which is why the bodies hand their results back
  // as bytes.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Bytes out = body();
    ssize_t w = write(fds[1], out.data(), out.size());
    // _exit skips exit handlers and stdio flushing, so output the parent had buffered before the
    // fork is not printed twice. A short write becomes exit code 1, which the parent checks below.
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent has to drop its write end before reading: while any writer stays open, read never
  // returns 0 and the loop would hang.
  close(fds[1]);
  Bytes got;
  unsigned char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot deadlock
  // with the parent.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

// A failed request comes back as an empty result with exit code 0, so callers must check the size
// themselves.
Bytes stream_with_seed(uint64_t seed) {
  return in_child([seed] {
    fake_entropy_seed(seed);
    Bytes b(64);
    return matrixCryptoGetPrngData(b.data(), 64, nullptr) == 64 ? b : Bytes();
  });
}

TEST(DefaultDrbg, RequestLimitAndLazySeeding) {
  Bytes b = in_child([] {
    Bytes out;
    // The call counter is cumulative and inherited through the fork, so only its growth says
    // anything.
    const uint32_t before = fake_entropy_calls();
    Bytes buf(1025, 0xab);
    // Each push_back stores a bool as byte 1 or 0, and the parent compares the whole list. 1024
    // bytes is the largest request served; 1025 is refused.
    out.push_back(matrixCryptoGetPrngData(buf.data(), 1024, nullptr) == 1024);
    out.push_back(fake_entropy_calls() > before);  // seeded on first use
    Bytes big(1025, 0xcd);
    out.push_back(matrixCryptoGetPrngData(big.data(), 1025, nullptr) == MATRIXS_DRBG_ERR_REQUEST_TOO_BIG);
    // A refused request must leave the caller's buffer as it was: all 1025 bytes are still 0xcd.
    out.push_back(big == Bytes(1025, 0xcd));
    return out;
  });
  EXPECT_EQ(b, Bytes({1, 1, 1, 1}));
}

// Each stream comes from its own child, since a generator that is already seeded would carry its
// state from one call into the next. The size is asserted first, because two empty failure results
// would also compare equal.
TEST(DefaultDrbg, StreamFollowsTheHardwareSeed) {
  const Bytes a = stream_with_seed(1), a2 = stream_with_seed(1), b = stream_with_seed(2);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
}

TEST(DefaultDrbg, FailingSourceIsAnErrorForever) {
  Bytes b = in_child([] {
    fake_entropy_fail(true);
    Bytes buf(32, 0x11), out;
    out.push_back(psCryptoOpen("YYNNNNN") != 0);
    out.push_back(matrixCryptoGetPrngData(buf.data(), 32, nullptr) < 0);
    fake_entropy_fail(false);  // not retried: the generator stays dead
    out.push_back(matrixCryptoGetPrngData(buf.data(), 32, nullptr) < 0);
    // Neither failing call may write into the buffer, which still holds its 0x11 fill.
    out.push_back(buf == Bytes(32, 0x11));
    fake_entropy_fail(true);
    psRsaKey_t key;
    // A failed random source is reported with the same PS_ARG_FAIL as bad arguments, so callers
    // cannot tell the two apart by the code.
    out.push_back(psRsaGenerateKeyPair(nullptr, &key, 512, 65537, nullptr) == PS_ARG_FAIL);
    return out;
  });
  EXPECT_EQ(b, Bytes({1, 1, 1, 1, 1}));
}

TEST(RsaKeygen, RefusesBadArgumentsAtOnce) {
  psRsaKey_t key;
  const uint32_t before = fake_entropy_calls();
  EXPECT_EQ(psRsaGenerateKeyPair(nullptr, &key, 127, 65537, nullptr), PS_ARG_FAIL);
  // For an odd prime p, p - 1 is even, so an even e shares the factor 2 with it and has no inverse
  // d. No candidate prime could ever satisfy the coprimality condition.
  EXPECT_EQ(psRsaGenerateKeyPair(nullptr, &key, 1024, 2, nullptr), PS_ARG_FAIL);
  EXPECT_EQ(psRsaGenerateKeyPair(nullptr, &key, 1024, 4, nullptr), PS_ARG_FAIL);  // even: would never end
  EXPECT_EQ(psRsaGenerateKeyPair(nullptr, &key, 1025, 65537, nullptr), PS_ARG_FAIL);
  EXPECT_EQ(psRsaGenerateKeyPair(nullptr, nullptr, 1024, 65537, nullptr), PS_ARG_FAIL);
  // An unchanged counter shows that the arguments are rejected before any entropy is drawn.
  EXPECT_EQ(fake_entropy_calls(), before);
}

// Gives the number as big-endian bytes without leading zeros, since the buffer is sized by
// pstm_unsigned_bin_size.
Bytes num(const pstm_int &a) {
  Bytes b(pstm_unsigned_bin_size(&a));
  pstm_to_unsigned_bin(nullptr, &a, b.data());
  return b;
}

TEST(RsaKeygen, Rsa2048PassesOpenSslKeyCheck) {
  fake_entropy_seed(42);
  psRsaKey_t key;
  ASSERT_EQ(psRsaGenerateKeyPair(nullptr, &key, 2048, 65537, nullptr), 0);
  EXPECT_EQ(key.size, 256u);
  EXPECT_EQ(key.optimized, 0);
  // 65537 is 0x010001, hence the three bytes 1, 0, 1.
  EXPECT_EQ(num(key.e), Bytes({1, 0, 1}));

  OSSL_PARAM *params = rsa_keypair_params(key);
  EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);

  // The command-line tool checks the whole key: primes, d, CRT values.
  const auto dir = std::filesystem::temp_directory_path() / ("rsakeygen." + std::to_string(getpid()));
  // The process id in the name keeps test processes that run in parallel out of each other's
  // files.
  std::filesystem::create_directories(dir);
  const std::string pem = (dir / "key.pem").string();
  FILE *f = std::fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // With no cipher and no passphrase the key is written unencrypted, so the tool can read it
  // without a prompt. The fclose that follows flushes the file before the tool opens it.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  const std::string cmd = "openssl pkey -check -noout -in " + pem + " > " + (dir / "out.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove_all(dir);

  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  psRsaClearKey(&key);
}

}  // namespace
