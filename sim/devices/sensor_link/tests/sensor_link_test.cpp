// The sensor's socket between processes: its mode and peer check, one round
// trip per controller transfer with the chip select held across a paused
// split, 0xFF once the peer is gone, and the preloaded plug's controller.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <l4host/device_model.h>

#include "kavro_chip_model.h"
#include "sensor_link.h"
#include "spi_controller_model.h"
#include "unix_stream.h"

namespace {

namespace fs = std::filesystem;
using sim::spi::SpiControllerModel;

uint16_t variant_id(const char *name) {
  for (const auto &v : sim::kavro::kVariants)
    if (std::string(v.name) == name)
      return v.id;
  ADD_FAILURE() << "no variant " << name;
  return 0;
}

struct Logs {
  std::mutex m;
  std::vector<std::string> lines;
  sim::sensor_link::Log sink() {
    return [this](const std::string &l) {
      std::lock_guard g(m);
      lines.push_back(l);
    };
  }
  size_t count(const std::string &text) {
    std::lock_guard g(m);
    size_t n = 0;
    for (const auto &l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
};

// One FIFO transfer of `tx` through a controller; `pause` keeps the chip
// select asserted afterwards.
std::vector<uint8_t> transfer(SpiControllerModel &c, const std::vector<uint8_t> &tx, bool resume, bool pause) {
  c.write32(SpiControllerModel::kRegConfig, static_cast<uint32_t>(tx.size() - 1) << 8);
  for (size_t i = 0; i < tx.size(); i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4 && i + k < tx.size(); ++k)
      w |= uint32_t{tx[i + k]} << (8 * k);
    c.write32(SpiControllerModel::kRegTxFifo, w);
  }
  c.write32(SpiControllerModel::kRegCmd, (resume ? SpiControllerModel::kCmdResume : SpiControllerModel::kCmdStart) |
                                             (pause ? SpiControllerModel::kCmdPause : 0));
  std::vector<uint8_t> rx(tx.size());
  for (size_t i = 0; i < rx.size(); i += 4) {
    const uint32_t w = c.read32(SpiControllerModel::kRegRxFifo);
    for (size_t k = 0; k < 4 && i + k < rx.size(); ++k)
      rx[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return rx;
}

// Latches register 0 and reads its two bytes with a paused split: F1 in one
// transfer, the data in the next, under one chip select.
std::vector<uint8_t> read_id(SpiControllerModel &c) {
  transfer(c, {0xF0, 0x00, 0x00}, false, false);
  transfer(c, {0xF1}, false, true);
  return transfer(c, {0x00, 0x00}, true, false);
}

class SensorLink : public ::testing::Test {
protected:
  // A release travels one way: the server counts it once it has read it.
  void await_releases(uint64_t n) {
    for (int i = 0; i < 1000 && server_->releases() < n; ++i)
      ::usleep(1000);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/sensor-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = sim::sensor_link::socket_path(dir_);
    chip_ = std::make_shared<sim::kavro::KavroChipModel>(variant_id("h"));
    server_ = std::make_unique<sim::sensor_link::SensorLinkServer>(path_, chip_, server_logs_.sink());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_, path_;
  Logs server_logs_, client_logs_;
  std::shared_ptr<sim::kavro::KavroChipModel> chip_;
  std::unique_ptr<sim::sensor_link::SensorLinkServer> server_;
};

TEST_F(SensorLink, SocketIsPrivateAndServesOnlyItsUser) {
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0)
    GTEST_SKIP() << "another user's peer needs root to make";
  // Even with the file opened up by mistake, the peer check refuses them.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ::chmod(path_.c_str(), 0666);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(65534) != 0)
      ::_exit(3);
    try {
      const int fd = sim::unix_stream::connect_same_user(path_);
      ::_exit(fd >= 0 ? 4 : 5);
    } catch (...) {
      ::_exit(6); // the client's own check: the server is not of its user
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
  for (int i = 0; i < 200 && server_->refused_peers() == 0; ++i)
    ::usleep(5000);
  EXPECT_EQ(server_->refused_peers(), 1u);
  EXPECT_EQ(server_logs_.count("refused a peer of uid 65534"), 1u);
}

TEST_F(SensorLink, OneRoundTripPerTransferAndTheSplitIsOneTransaction) {
  auto remote = std::make_shared<sim::sensor_link::RemoteSensorSlave>(path_, client_logs_.sink());
  SpiControllerModel through_socket(remote);
  auto local_chip = std::make_shared<sim::kavro::KavroChipModel>(variant_id("h"));
  SpiControllerModel direct(local_chip);

  const auto got = read_id(through_socket);
  EXPECT_EQ(got, read_id(direct));
  EXPECT_NE(got, std::vector<uint8_t>(2, 0xFF));
  await_releases(2);
  EXPECT_EQ(server_->exchanges(), 3u); // one per controller transfer
  EXPECT_EQ(server_->releases(), 2u);  // the split kept its chip select
  EXPECT_EQ(chip_->transactions(), local_chip->transactions());
  EXPECT_EQ(chip_->transactions().size(), 2u);
  EXPECT_EQ(client_logs_.count("gone"), 0u);
}

TEST_F(SensorLink, TransfersReadFFOnceThePeerIsGone) {
  auto remote = std::make_shared<sim::sensor_link::RemoteSensorSlave>(path_, client_logs_.sink());
  SpiControllerModel c(remote);
  EXPECT_NE(read_id(c), std::vector<uint8_t>(2, 0xFF));
  server_.reset(); // the phone's process is gone
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_id(c), std::vector<uint8_t>(2, 0xFF));
  EXPECT_EQ(client_logs_.count("the sensor is gone"), 1u); // said once, not per transfer
  EXPECT_FALSE(remote->connected());
}

TEST_F(SensorLink, PreloadedPlugInstallsTheControllerOverTheSocket) {
  ::setenv(sim::sensor_link::kSocketEnv, path_.c_str(), 1);
  void *plug = ::dlopen(SPI_SENSOR_PLUG, RTLD_NOW);
  ASSERT_NE(plug, nullptr) << ::dlerror();
  std::shared_ptr<l4h::DeviceModel> model;
  for (const auto &d : l4h::io_devices())
    if (d.name == SpiControllerModel::kDeviceName)
      model = d.model;
  ASSERT_NE(model, nullptr);
  // Register access only, as the driver has it: F0 00 00 in one transfer.
  model->write32(SpiControllerModel::kRegConfig, 2u << 8);
  model->write32(SpiControllerModel::kRegTxFifo, 0x0000F0);
  model->write32(SpiControllerModel::kRegCmd, SpiControllerModel::kCmdStart);
  await_releases(1);
  EXPECT_EQ(server_->exchanges(), 1u);
  EXPECT_EQ(chip_->transactions().size(), 1u);
}

} // namespace

namespace {

// A peer that has ended gives its place back: many more short connections
// than the limit, one after another, all get served, never "full"; stopping
// cuts off a peer still connected once the grace is over and removes the
// socket.
TEST(PeerServer, ShortConnectionsAreServedAndStopCutsOffAHeldPeer) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("peer-server-" + std::to_string(::getpid()) + ".sock");
  constexpr size_t kMaxPeers = 8;
  sim::unix_stream::PeerServer server(path, 8, kMaxPeers);
  std::atomic<int> full{0};
  sim::unix_stream::PeerServer::Handlers h;
  h.serve = [](int fd, int) {
    uint8_t b = 0;
    while (sim::unix_stream::read_all(fd, &b, 1) && sim::unix_stream::send_all(fd, &b, 1)) {
    }
  };
  h.full = [&](int) { ++full; };
  server.start(std::move(h));
  for (int i = 0; i < 40; ++i) {
    const int fd = sim::unix_stream::connect_same_user(path);
    ASSERT_GE(fd, 0);
    uint8_t b = static_cast<uint8_t>(i);
    ASSERT_TRUE(sim::unix_stream::send_all(fd, &b, 1));
    ASSERT_TRUE(sim::unix_stream::read_all(fd, &b, 1)) << "connection " << i << " was not served";
    EXPECT_EQ(b, static_cast<uint8_t>(i));
    ::close(fd);
    // The next connect may race the join of this one; a few ended peers
    // not yet joined stay far from the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(full.load(), 0);
  // One peer still connected: stop cuts it off at the grace's end.
  const int held = sim::unix_stream::connect_same_user(path);
  ASSERT_GE(held, 0);
  uint8_t b = 1;
  ASSERT_TRUE(sim::unix_stream::send_all(held, &b, 1));
  ASSERT_TRUE(sim::unix_stream::read_all(held, &b, 1));
  server.stop(std::chrono::milliseconds(50));
  EXPECT_FALSE(sim::unix_stream::read_all(held, &b, 1));
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(held);
}

} // namespace
