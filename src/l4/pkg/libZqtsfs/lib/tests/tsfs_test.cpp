// The trusted file system and its file cipher over the storage service and
// the TZ_vfs test device: initialisation results, path mapping, and stored
// names and contents checked against the openssl command line.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

#include "secvfs/vfs.h"
#include "sst_fixture.h"
#include "zqtsfs/file_cipher.h"
#include "zqtsfs/tsfs.h"

namespace {

using namespace ssttest;

constexpr int kRdwr = 02, kCreat = 0100, kAppend = 0x400;

std::vector<uint8_t> read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const fs::path &p, const std::vector<uint8_t> &d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(d.data()), d.size());
}

// AES-256-CTR of `plain` from counter 0 under key, by the openssl tool.
std::vector<uint8_t> openssl_ctr(const std::vector<uint8_t> &key, const std::vector<uint8_t> &plain,
                                 const fs::path &dir) {
  const fs::path in = dir / "plain.bin", out = dir / "cipher.bin";
  write_file(in, plain);
  const std::string cmd = "openssl enc -aes-256-ctr -nosalt -K " + hex(key.data(), key.size()) +
                          " -iv 00000000000000000000000000000000 -in " + in.string() + " -out " + out.string();
  EXPECT_EQ(0, std::system(cmd.c_str()));
  return read_file(out);
}

std::string stored_name(const std::vector<uint8_t> &key, const std::string &name, const fs::path &dir) {
  const auto c = openssl_ctr(key, std::vector<uint8_t>(name.begin(), name.end()), dir);
  return hex(c.data(), c.size());
}

class Tsfs : public SstFixture {
protected:
  fs::path space_dir() const { return dir_ / "fs/data/kvb/tee_00"; }
};

TEST_F(Tsfs, InitialisationResults) {
  client_.run([&] {
    EXPECT_EQ(0u, sst_mount_fs);
    EXPECT_EQ(-2, f_init_fs(std::string(32, 'n').c_str()));
    EXPECT_EQ(1, f_init_fs("no_such_space"));
    EXPECT_EQ(0u, sst_mount_fs);
    ASSERT_EQ(0, f_init_fs(nullptr));
    EXPECT_STREQ("/data/kvb/tee_00", vfs_root_path);
    EXPECT_EQ(-1, f_init_fs("tee_01")); // close first
    EXPECT_EQ(0, f_close_fs());
    ASSERT_EQ(0, f_init_fs("tee_01"));
    EXPECT_STREQ("/data/kvb/tee_01", vfs_root_path);
    f_close_fs();
    // A level-1 space has no key: initialised, but the cipher is not keyed.
    EXPECT_EQ(-4, f_init_fs("l1_tee_01"));
    f_close_fs();
  });
}

TEST_F(Tsfs, PlainFilesUnderTheRootPath) {
  client_.run([&] {
    ASSERT_EQ(0, f_init_fs(nullptr));
    const int h = f_open("/L2/plain.txt", kRdwr | kCreat);
    ASSERT_GE(h, 0);
    EXPECT_EQ(1, f_eof(h)); // empty file
    EXPECT_EQ(5, f_write(h, "hello", 5));
    EXPECT_EQ(0, f_close(h));
    const int again = f_open("plain.txt", 0); // with or without the prefix
    ASSERT_GE(again, 0);
    char b[8] = {};
    EXPECT_EQ(5, f_read(again, b, 8));
    EXPECT_STREQ("hello", b);
    EXPECT_EQ(0, f_close(again));
    EXPECT_EQ(0, f_exist("missing"));
    EXPECT_EQ(EBADF, f_error());
    EXPECT_EQ(-1, f_read(-1, b, 1));
    EXPECT_EQ(-1, f_move(again, -3));
    EXPECT_EQ(EINVAL, f_error());
    EXPECT_EQ(0, f_rename("plain.txt", "plain.txt"));
    EXPECT_EQ(EINVAL, f_error());
    EXPECT_EQ(-1, f_open(std::string(250, 'p').c_str(), 0)); // mapped path too long
    EXPECT_EQ(0, f_unlink("plain.txt"));
    EXPECT_EQ(0, f_exist("plain.txt"));
    f_close_fs();
  });
  EXPECT_FALSE(fs::exists(space_dir() / "plain.txt"));
}

TEST_F(Tsfs, EncipheredNamesAndContentsEqualOpensslCtr) {
  const auto key = key_of(2, 32); // tee_00
  std::vector<uint8_t> plain(70005);
  std::mt19937 gen(5);
  for (auto &b : plain)
    b = static_cast<uint8_t>(gen());
  std::copy_n("hello", 5, plain.begin());
  unsigned writes = 0;
  client_.run([&] {
    ASSERT_EQ(0, f_init_fs(nullptr));
    const int h = fc_open("/L2/secret.bin", kRdwr | kCreat);
    ASSERT_GE(h, 0);
    EXPECT_EQ(0, fc_write(h, plain.data(), 0));
    EXPECT_EQ(5, fc_write(h, plain.data(), 5));
    const unsigned before = vfs_->messages(VFS_OP_WRITE);
    EXPECT_EQ(70000, fc_write(h, plain.data() + 5, 70000)); // from position 5
    writes = vfs_->messages(VFS_OP_WRITE) - before;
    // Any range deciphers on its own.
    EXPECT_EQ(20, fc_lseek(h, 20, 0));
    uint8_t range[16];
    EXPECT_EQ(16, fc_read(h, range, 16));
    EXPECT_TRUE(std::equal(range, range + 16, plain.begin() + 20));
    EXPECT_EQ(0, fc_close(h));
    // The same name with or without the prefix is the same stored file.
    const int again = fc_open("secret.bin", 0);
    ASSERT_GE(again, 0);
    EXPECT_EQ(70005, fc_size(again));
    EXPECT_EQ(0, fc_close(again));
    // Appending enciphers from the end, wherever the position stands.
    const int app = fc_open("secret.bin", kRdwr | kAppend);
    ASSERT_GE(app, 0);
    EXPECT_EQ(4, fc_write(app, "tail", 4));
    EXPECT_EQ(0, fc_close(app));
    EXPECT_EQ(0, f_mkdir("d1", 0700));
    const int sub = fc_open("d1/secret.bin", kRdwr | kCreat);
    ASSERT_GE(sub, 0);
    EXPECT_EQ(0, fc_close(sub));
    EXPECT_EQ(1, fc_exist("/L2/secret.bin"));
    EXPECT_EQ(0, fc_exist("other.bin"));
    // A name that cannot be stored within 256 characters is refused.
    EXPECT_EQ(-1, fc_open(std::string(120, 'n').c_str(), kRdwr | kCreat));
    f_close_fs();
  });
  EXPECT_EQ(3u, writes); // 32768, 32768, 4464
  const std::string name = stored_name(key, "secret.bin", dir_);
  EXPECT_EQ(20u, name.size());
  ASSERT_TRUE(fs::exists(space_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(space_dir() / "d1" / name)); // equal names in every directory
  plain.insert(plain.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(openssl_ctr(key, plain, dir_), read_file(space_dir() / name));
}

TEST_F(Tsfs, ShortWriteStopsWithoutCorruptingTheFile) {
  const auto key = key_of(2, 32);
  std::vector<uint8_t> plain(40000, 0x42);
  int written = 0;
  client_.run([&] {
    ASSERT_EQ(0, f_init_fs(nullptr));
    const int h = fc_open("short.bin", kRdwr | kCreat);
    ASSERT_GE(h, 0);
    vfs_->write_limit = 1000; // the normal world takes only part of a chunk
    written = fc_write(h, plain.data(), 40000);
    vfs_->write_limit = 0;
    EXPECT_EQ(0, fc_close(h));
    f_close_fs();
  });
  EXPECT_EQ(1000, written);
  const auto stored = read_file(space_dir() / stored_name(key, "short.bin", dir_));
  EXPECT_EQ(openssl_ctr(key, std::vector<uint8_t>(plain.begin(), plain.begin() + 1000), dir_), stored);
}

} // namespace
