// The sensor's bus between processes: the SPI controller model in the
// fingerprint application's process drives a sensor that lives in the
// phone's own process, over a Unix stream socket of the data directory.
//
// Wire (little-endian): a request is {u8 op, 3 zero bytes, u32 n, n bytes}.
// Op 1 exchanges n bytes while the chip select is held: the reply is the n
// bytes the sensor drove. Op 2 releases the chip select: no reply (the
// stream keeps it in order before the next exchange). So one controller
// transfer is one round trip, and a paused split is several exchanges
// before one release, the sensor seeing one transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spi_controller_model.h"
#include "unix_stream.h"

namespace sim::sensor_link {

inline constexpr uint8_t kOpExchange = 1, kOpRelease = 2;
inline constexpr size_t kRequestHeader = 8;
// The longest transfer the controller makes (1024 packets of 256 bytes).
inline constexpr uint32_t kMaxTransfer = 1024 * 256;
// Where the fingerprint application's plug finds the socket.
inline constexpr const char *kSocketEnv = "TEE_SIM_SENSOR_SOCKET";

// "<data>/fp-sensor.sock".
std::filesystem::path socket_path(const std::filesystem::path &data_dir);

using Log = std::function<void(const std::string &)>;

// Serves the sensor to peers of this user only, each on a thread of its
// own; one peer's transaction (first exchange to release) holds the bus, so
// another's waits for it.
class SensorLinkServer {
public:
  // Listens on `path` (mode 0600); throws std::runtime_error when it cannot.
  SensorLinkServer(std::filesystem::path path, std::shared_ptr<spi::SpiSlave> sensor, Log log);
  ~SensorLinkServer();
  SensorLinkServer(const SensorLinkServer &) = delete;
  SensorLinkServer &operator=(const SensorLinkServer &) = delete;

  // Ends the connection and removes the socket; idempotent.
  void stop();
  uint64_t exchanges() const { return _exchanges; }
  uint64_t releases() const { return _releases; }
  uint64_t refused_peers() const { return _refused; }

private:
  static constexpr size_t kMaxPeers = 8;
  void serve(int fd, int stop_fd);

  std::filesystem::path _path;
  std::shared_ptr<spi::SpiSlave> _sensor;
  Log _log;
  std::unique_ptr<unix_stream::PeerServer> _server;
  std::mutex _bus; // held by the peer whose transaction is open
  std::atomic<uint64_t> _exchanges{0}, _releases{0}, _refused{0};
};

// The sensor as the controller model's slave, through the socket. It
// connects at the first transfer; while no peer answers, every byte reads
// 0xFF (a floating MISO) and the loss is logged once.
class RemoteSensorSlave : public spi::SpiSlave {
public:
  RemoteSensorSlave(std::filesystem::path path, Log log);
  ~RemoteSensorSlave() override;
  void exchange(const uint8_t *tx, uint8_t *rx, size_t n) override;
  void release() override;
  bool connected() const;

private:
  bool ensure_connected();
  void lost(const std::string &why);

  std::filesystem::path _path;
  Log _log;
  mutable std::mutex _m;
  int _fd = -1;
  bool _gone_logged = false;
};

} // namespace sim::sensor_link
