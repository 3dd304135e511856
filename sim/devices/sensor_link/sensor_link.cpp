/*
 * Carries SPI transfers over a Unix stream socket, with a client that stands in for the sensor and
 * a server that drives the real slave object. The client's exchange() sends a header and the bytes
 * in one message and waits for the same number back; release() sends a header alone. On the
 * server, serve() takes the bus at a peer's first exchange and keeps it until that peer's release
 * or departure, so transactions of different peers do not mix. A lost connection turns into 0xFF
 * bytes, and a later exchange tries to connect again.
 */
#include "sensor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "unix_stream.h"

namespace sim::sensor_link {

namespace {

using unix_stream::read_all;
using unix_stream::send_all;

void header(uint8_t *h, uint8_t op, uint32_t n) {
  std::memset(h, 0, kRequestHeader);
  h[0] = op;
  // The length goes low byte first: 14260 is 0x37B4, sent as B4 37 00 00.
  for (int i = 0; i < 4; ++i)
    h[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

uint32_t length_of(const uint8_t *h) {
  return uint32_t{h[4]} | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
}

} // namespace

std::filesystem::path socket_path(const std::filesystem::path &data_dir) { return data_dir / "fp-sensor.sock"; }

// ---- server -----------------------------------------------------------------

SensorLinkServer::SensorLinkServer(std::filesystem::path path, std::shared_ptr<spi::SpiSlave> sensor, Log log)
    : _path(std::move(path)), _sensor(std::move(sensor)), _log(std::move(log)) {
  _server = std::make_unique<unix_stream::PeerServer>(_path, 4, kMaxPeers);
  unix_stream::PeerServer::Handlers h;
  h.serve = [this](int fd, int stop_fd) { serve(fd, stop_fd); };
  h.full = [this](int) { _log("sensor link: refused a peer: " + std::to_string(kMaxPeers) + " are connected"); };
  h.refused = [this](uid_t uid, pid_t pid) {
    ++_refused;
    _log("sensor link: refused a peer of uid " + std::to_string(uid) + " (pid " + std::to_string(pid) + ")");
  };
  _server->start(std::move(h));
}

SensorLinkServer::~SensorLinkServer() { stop(); }

void SensorLinkServer::stop() {
  if (_server)
    _server->stop(std::chrono::milliseconds(0));
}

// One peer until it leaves (or the server stops); a transaction it leaves
// open is ended, so the sensor does not wait on a chip select for ever.
void SensorLinkServer::serve(int fd, int stop_fd) {
  // Declared outside the loop because the lock has to outlast one request: it spans all exchanges
  // up to the release.
  std::unique_lock<std::mutex> bus(_bus, std::defer_lock);
  std::vector<uint8_t> tx, rx;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // After an interrupted wait both revents are still zero, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      break;
    if (fds[1].revents != 0)
      break;
    if (fds[0].revents == 0)
      continue;
    uint8_t h[kRequestHeader];
    if (!read_all(fd, h, sizeof h))
      break;
    const uint32_t n = length_of(h);
    // A release with no open transaction is counted but does not reach the sensor.
    if (h[0] == kOpRelease && n == 0) {
      if (bus.owns_lock()) {
        _sensor->release();
        bus.unlock();
      }
      ++_releases;
      continue;
    }
    // The length is checked before the buffers grow. The connection has to close because the start
    // of the next request can no longer be found in the stream.
    if (h[0] != kOpExchange || n > kMaxTransfer) {
      _log("sensor link: malformed request (op " + std::to_string(h[0]) + ", " + std::to_string(n) +
           " bytes), connection closed");
      break;
    }
    tx.resize(n);
    rx.assign(n, 0xFF);
    if (!read_all(fd, tx.data(), n))
      break;
    // Taken only once the whole payload is here, so a peer slow to send its first exchange does
    // not hold up the others.
    if (!bus.owns_lock())
      bus.lock();
    _sensor->exchange(tx.data(), rx.data(), n);
    ++_exchanges;
    if (!send_all(fd, rx.data(), n))
      break;
  }
  // Runs before bus unlocks at the end of the scope, so the next peer starts with the chip select
  // released.
  if (bus.owns_lock())
    _sensor->release();
}

// ---- client -----------------------------------------------------------------

RemoteSensorSlave::RemoteSensorSlave(std::filesystem::path path, Log log)
    : _path(std::move(path)), _log(std::move(log)) {}

RemoteSensorSlave::~RemoteSensorSlave() {
  if (_fd >= 0)
    ::close(_fd);
}

bool RemoteSensorSlave::connected() const {
  std::lock_guard g(_m);
  return _fd >= 0;
}

// Needs _m held by the caller. A first connection is silent; only one that follows a logged loss
// is reported.
bool RemoteSensorSlave::ensure_connected() {
  if (_fd >= 0)
    return true;
  try {
    _fd = unix_stream::connect_same_user(_path);
  } catch (const std::exception &e) {
    lost(e.what());
    return false;
  }
  if (_fd < 0) {
    lost("nothing listens on " + _path.string());
    return false;
  }
  if (_gone_logged)
    _log("sensor link: the sensor at " + _path.string() + " answers again");
  _gone_logged = false;
  return true;
}

void RemoteSensorSlave::lost(const std::string &why) {
  if (_fd >= 0)
    ::close(_fd);
  _fd = -1;
  // Logs once per outage; the flag clears when a connection succeeds.
  if (!_gone_logged)
    _log("sensor link: the sensor is gone (" + why + "): transfers read 0xFF");
  _gone_logged = true;
}

void RemoteSensorSlave::exchange(const uint8_t *tx, uint8_t *rx, size_t n) {
  std::lock_guard g(_m);
  // Filled before the checks, so each early return leaves idle bytes for the caller.
  std::memset(rx, 0xFF, n);
  if (n == 0 || n > kMaxTransfer || !ensure_connected())
    return;
  std::vector<uint8_t> f(kRequestHeader + n);
  header(f.data(), kOpExchange, static_cast<uint32_t>(n));
  std::memcpy(f.data() + kRequestHeader, tx, n);
  if (!send_all(_fd, f.data(), f.size()) || !read_all(_fd, rx, n)) {
    // The failed read may have filled part of rx, so it is reset to keep real and idle bytes from
    // mixing.
    std::memset(rx, 0xFF, n);
    lost("the connection to " + _path.string() + " ended");
  }
}

void RemoteSensorSlave::release() {
  std::lock_guard g(_m);
  // Does not connect just to release: the server ends an open transaction itself when its peer
  // goes.
  if (_fd < 0)
    return;
  uint8_t h[kRequestHeader];
  header(h, kOpRelease, 0);
  if (!send_all(_fd, h, sizeof h))
    lost("the connection to " + _path.string() + " ended");
}

} // namespace sim::sensor_link
