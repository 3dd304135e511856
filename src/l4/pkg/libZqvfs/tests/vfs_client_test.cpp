// The VFS client against a TZ_vfs test device over a sandbox directory: bulk
// data in pieces, directories, the error bookkeeping, ioctls and the
// one-session-at-a-time device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "secvfs/vfs.h"
#include "standins/tz_sem_server.h"
#include "vfs_test_server.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/device.h"

namespace {

using l4h::testing::TestTask;
namespace fs = std::filesystem;

// Octal open flags, with the values Linux uses for O_RDWR, O_CREAT and O_TRUNC on x86 and ARM.
constexpr int kRdwr = 02, kCreat = 0100, kTrunc = 01000;

// mkdtemp writes the chosen name over the X characters, which is why the template is a modifiable
// string that is then returned as the path.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "secvfs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp");
  return tmpl;
}

// A fixed seed gives the same bytes on each run, so a failed comparison can be repeated.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v)
    b = static_cast<uint8_t>(gen());
  return v;
}

// Reads a file directly from the host, past the client, to check what really arrived. A file that
// cannot be opened gives an empty vector.
std::vector<uint8_t> host_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs the test device and the semaphore server in the platform task, and the code under test in
// client tasks that reach them through shared gates.
class VfsClient : public ::testing::Test {
protected:
  void SetUp() override {
    l4h_set_time_scale(0.01);
    dir_ = make_temp_dir();
    server_ = std::make_unique<vfstest::Vfs_test_server>(dir_);
    auto vfs = l4h::testing::make_gate("TZ_vfs");
    auto sem = l4h::testing::make_gate("TZ_sem");
    platform_.add_cap("TZ_vfs", vfs);
    platform_.add_cap("TZ_sem", sem);
    // Both clients get the same gates, so they compete for the same single device session.
    for (TestTask *t : {&client_, &other_}) {
      t->add_cap("TZ_vfs", vfs);
      t->add_cap("TZ_sem", sem);
    }
    bare_.add_cap("TZ_sem", sem); // semaphores, but no TZ_vfs device
    std::atomic<bool> ready{false};
    platform_
        .spawn([&] {
          // Static, like the servers it registers, because the detached thread goes on using them
          // after the test body has returned.
          static L4Re::Util::Registry_server<> srv;
          srv.registry()->register_obj(server_->device(), "TZ_vfs");
          srv.registry()->register_obj(&sem_, "TZ_sem");
          ready = true;
          srv.loop();
        })
        .detach();
    // No client may run before both objects are registered, so the setup waits for the server
    // thread to say so.
    while (!ready)
      std::this_thread::yield();
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The server serves root / "fs", so the client's "/data/f" is host("data/f"). p must be
  // relative: joining an absolute path would discard the sandbox prefix.
  fs::path host(const char *p) const { return dir_ / "fs" / p; }

  // The server thread outlives the test case (one case per process).
  static inline std::unique_ptr<vfstest::Vfs_test_server> server_;
  static inline standins::Tz_sem_server sem_;
  fs::path dir_;
  TestTask platform_{"platform"};
  TestTask client_{"client"};
  TestTask other_{"other"};
  TestTask bare_{"bare"};
};

TEST_F(VfsClient, BulkDataMovesInPiecesOf512000) {
  // Chosen to need two full pieces and a remainder: 512000 + 512000 + 176000 = 1200000.
  const auto data = random_bytes(1200000, 1);
  fs::create_directories(host("data"));
  client_.run([&] {
    const int fd = VESK_VFS_open("/data/big.bin", kRdwr | kCreat | kTrunc, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kRdwr | kCreat | kTrunc, VESK_VFS_get_flags(fd));
    EXPECT_EQ(1200000, VESK_VFS_write(fd, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(0, VESK_VFS_lseek(fd, 0, SEEK_SET));
    // The 16 extra bytes are a guard; the check on back[1200000] shows that the read stopped at
    // the requested length.
    std::vector<uint8_t> back(data.size() + 16, 0xA5);
    EXPECT_EQ(1200000, VESK_VFS_read(fd, back.data(), 1200000));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(0xA5, back[1200000]);
    // The size query restores the position.
    EXPECT_EQ(100, VESK_VFS_lseek(fd, 100, SEEK_SET));
    EXPECT_EQ(0, VESK_VFS_errno()); // a position is not an error
    EXPECT_EQ(1200000, VESK_VFS_size(fd));
    EXPECT_EQ(100, VESK_VFS_tell(fd));
    EXPECT_EQ(0, VESK_VFS_close(fd));
    // Closing removed the node, so the flags are no longer known.
    EXPECT_EQ(-1, VESK_VFS_get_flags(fd));
  });
  // The lengths asked for, as the server saw them, prove the splitting; the totals above would be
  // the same with any piece size.
  EXPECT_EQ((std::vector<int32_t>{512000, 512000, 176000}), server_->read_lengths());
  EXPECT_EQ(3u, server_->messages(VFS_OP_WRITE));
  EXPECT_EQ(data, host_file(host("data/big.bin")));
}

TEST_F(VfsClient, ShortPieceEndsTheReadAndOverclaimIsRefused) {
  fs::create_directories(host("data"));
  const auto data = random_bytes(512100, 2);
  std::ofstream(host("data/f"), std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
  client_.run([&] {
    const int fd = VESK_VFS_open("/data/f", 0, 0);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> back(1200000);
    // The second piece brings 100 of the 512000 bytes asked for and ends the read without an
    // error.
    EXPECT_EQ(512100, VESK_VFS_read(fd, back.data(), 1200000));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(0, VESK_VFS_ferror(fd));

    // A normal world that claims more than was asked must not overrun us.
    server_->read_overclaim = 64;
    EXPECT_EQ(0, VESK_VFS_lseek(fd, 0, SEEK_SET));
    std::vector<uint8_t> small(100 + 64, 0x5A);
    // The server adds 64 to its count, so 164 is claimed for a piece of 100 and the client turns
    // it into -EIO.
    EXPECT_EQ(-EIO, VESK_VFS_read(fd, small.data(), 100));
    // The count is checked before the copy, so not even the 100 genuine bytes reach the caller.
    EXPECT_EQ(std::vector<uint8_t>(small.size(), 0x5A), small);
    EXPECT_EQ(EIO, VESK_VFS_ferror(fd));
    EXPECT_EQ(0, VESK_VFS_ferror(fd)); // reported once
    server_->read_overclaim = 0;
    EXPECT_EQ(0, VESK_VFS_close(fd));
  });
}

TEST_F(VfsClient, DirectoriesRenameUnlinkAndTheirErrors) {
  client_.run([&] {
    EXPECT_EQ(0, VESK_VFS_mkdir("/data", 0700));
    EXPECT_EQ(0, VESK_VFS_mkdir("/data/d", 0700));
    // The path calls return the negative errno value itself, with its positive form in the last
    // error.
    EXPECT_EQ(-EEXIST, VESK_VFS_mkdir("/data/d", 0700));
    EXPECT_EQ(EEXIST, VESK_VFS_errno());
    const int fd = VESK_VFS_open("/data/d/a", kRdwr | kCreat, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, VESK_VFS_write(fd, "abc", 3));
    // Cuts "abc" to two bytes, which the host-side check after this run confirms as 'a', 'b'.
    EXPECT_EQ(0, VESK_VFS_ftruncate(fd, 2));
    EXPECT_EQ(0, VESK_VFS_close(fd));
    EXPECT_EQ(0, VESK_VFS_rename("/data/d/a", "/data/d/b"));
    EXPECT_EQ(-ENOENT, VESK_VFS_rename("/data/d/a", "/data/d/c"));
    EXPECT_EQ(-ENOTEMPTY, VESK_VFS_rmdir("/data/d"));
    // The path climbs out of /data, and the refusal has to come back as an ordinary error result.
    EXPECT_EQ(-EACCES, VESK_VFS_unlink("/data/../etc/passwd"));
    // Unlike the path calls, open gives a plain -1, and the reason is found only in the last
    // error.
    EXPECT_EQ(-1, VESK_VFS_open("/data/d/missing", 0, 0));
    EXPECT_EQ(ENOENT, VESK_VFS_errno());
  });
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b'}), host_file(host("data/d/b")));
  client_.run([&] {
    EXPECT_EQ(0, VESK_VFS_unlink("/data/d/b"));
    EXPECT_EQ(0, VESK_VFS_rmdir("/data/d"));
    // The successful rmdir cleared the last error.
    EXPECT_EQ(0, VESK_VFS_errno());
  });
  EXPECT_FALSE(fs::exists(host("data/d")));
}

TEST_F(VfsClient, UnknownDescriptorsAndBadArguments) {
  client_.run([&] {
    const int fd = VESK_VFS_open("/f", kRdwr | kCreat, 0600);
    ASSERT_GE(fd, 0);
    char b[4];
    // fd + 7 was not opened here, so it has no node and the device's EBADF is kept only as the
    // last error.
    EXPECT_LT(VESK_VFS_read(fd + 7, b, 4), 0);
    EXPECT_EQ(EBADF, VESK_VFS_errno());
    // A close this program never opened is forwarded; the last error stays.
    EXPECT_EQ(-EBADF, VESK_VFS_close(fd + 7));
    EXPECT_EQ(EBADF, VESK_VFS_errno());
    EXPECT_EQ(-1, VESK_VFS_ferror(fd + 7));
    // A negative length is refused before the device is opened.
    EXPECT_EQ(-1, VESK_VFS_read(fd, b, -1));
    EXPECT_EQ(-1, VESK_VFS_open(nullptr, 0, 0));
    // kBufferSize characters and the terminator are one byte more than the buffer holds, so
    // put_paths refuses the path.
    EXPECT_EQ(-1, VESK_VFS_open(std::string(vfstest::Vfs_test_server::kBufferSize, 'p').c_str(), 0, 0));
    EXPECT_EQ(ENAMETOOLONG, VESK_VFS_errno());
    EXPECT_EQ(0, VESK_VFS_close(fd));
  });
}

TEST_F(VfsClient, RpmbIoctlsWithoutData) {
  client_.run([&] {
    const int fd = VESK_VFS_open("/dev/emmcrpmb0", kRdwr, 0);
    ASSERT_GE(fd, 0);
    // Null data with a non-zero length would be EINVAL for other commands; the two used next carry
    // no data. The odd start value shows that length is really overwritten by the reply.
    vfs_ioctl_data rec{0xFFFF, nullptr};
    EXPECT_EQ(0, VESK_VFS_ioctl(fd, 8, &rec));
    EXPECT_EQ(8192u, rec.length);
    EXPECT_EQ(0, VESK_VFS_ioctl(fd, 7, &rec));
    EXPECT_EQ(0u, rec.length);
    // A transfer larger than the shared buffer is refused before it is sent.
    std::vector<uint8_t> big(vfstest::Vfs_test_server::kBufferSize);
    vfs_ioctl_data huge{static_cast<uint32_t>(big.size()), big.data()};
    // The data alone fills the buffer, and the four-byte length in front of it no longer fits.
    EXPECT_EQ(-1, VESK_VFS_ioctl(fd, 5, &huge));
    EXPECT_EQ(EINVAL, VESK_VFS_errno());
    EXPECT_EQ(0, VESK_VFS_close(fd));
  });
  // Only commands 8 and 7 were sent; the oversized one was stopped in the client.
  EXPECT_EQ(2u, server_->messages(VFS_OP_IOCTL));
}

// Takes the session by hand through the device calls, so that it stays open while the other task
// tries to get in.
TEST_F(VfsClient, SecondOpenWaitsUntilTheFirstSessionCloses) {
  uint32_t dev = 0, session = 0;
  client_.run([&] {
    ASSERT_EQ(0, tvm_get(&dev, "TZ_vfs"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
  });
  // Starts at 1, a value mkdir does not return here, so that seeing 1 later means the call has not
  // finished.
  std::atomic<int> result{1};
  std::thread waiter = other_.spawn([&] { result = VESK_VFS_mkdir("/waited", 0700); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Three refusals show that the client is retrying rather than giving up; the five-second limit
  // keeps a broken client from hanging the test here.
  while (server_->refused_opens() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(server_->refused_opens(), 3u);
  EXPECT_EQ(1, result.load()); // still waiting for the device
  EXPECT_FALSE(fs::exists(host("waited")));
  // Releasing the session lets the waiting mkdir through on one of its next tries.
  client_.run([&] { EXPECT_EQ(0, tvm_close_dev(dev, session)); });
  waiter.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(fs::is_directory(host("waited")));
}

// Without the TZ_vfs capability the lookup in __VESK_open_device fails, and each call has to say
// -1 rather than 0, which would look like an empty transfer.
TEST_F(VfsClient, NoDeviceIsAFailureNotZeroBytes) {
  bare_.run([&] {
    char b[8] = {};
    EXPECT_EQ(-1, VESK_VFS_open("/x", kCreat, 0600));
    EXPECT_EQ(-1, VESK_VFS_write(3, b, 8));
    // This task does have TZ_sem, so the read gets past its semaphore setup and fails at the
    // device with -1, not with the -2 of a failed setup.
    EXPECT_EQ(-1, VESK_VFS_read(3, b, 8));
    EXPECT_EQ(-1, VESK_VFS_size(3));
    EXPECT_EQ(-1, VESK_VFS_mkdir("/x", 0700));
  });
}

} // namespace
