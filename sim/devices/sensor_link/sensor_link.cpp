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
  _listen_fd = unix_stream::listen_private(_path, 4);
  if (::pipe2(_stop_pipe, O_CLOEXEC) != 0) {
    ::close(_listen_fd);
    ::unlink(_path.c_str());
    throw std::runtime_error("sensor link: no pipe: " + std::string(std::strerror(errno)));
  }
  _thread = std::thread([this] { accept_loop(); });
}

SensorLinkServer::~SensorLinkServer() { stop(); }

struct SensorLinkServer::Peer {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

void SensorLinkServer::stop() {
  if (_stopped)
    return;
  _stopped = true;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(_stop_pipe[1], &c, 1);
  _thread.join();
  reap(true);
  ::close(_listen_fd);
  ::unlink(_path.c_str());
  ::close(_stop_pipe[0]);
  ::close(_stop_pipe[1]);
}

void SensorLinkServer::reap(bool all) {
  std::vector<std::unique_ptr<Peer>> finished;
  {
    std::lock_guard g(_peers_mu);
    for (auto it = _peers.begin(); it != _peers.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = _peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &p : finished) {
    p->thread.join();
    ::close(p->fd);
  }
}

void SensorLinkServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
      return;
    if (fds[1].revents != 0)
      return;
    reap(false);
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!unix_stream::peer_is_same_user(fd, uid, pid)) {
      ++_refused;
      _log("sensor link: refused a peer of uid " + std::to_string(uid) + " (pid " + std::to_string(pid) + ")");
      ::close(fd);
      continue;
    }
    std::lock_guard g(_peers_mu);
    if (_peers.size() >= kMaxPeers) {
      _log("sensor link: refused a peer: " + std::to_string(kMaxPeers) + " are connected");
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    Peer &p = *peer;
    _peers.push_back(std::move(peer));
    p.thread = std::thread([this, &p] {
      serve(p);
      p.done = true;
    });
  }
}

// One peer until it leaves (or the server stops); a transaction it leaves
// open is ended, so the sensor does not wait on a chip select for ever.
void SensorLinkServer::serve(Peer &peer) {
  const int fd = peer.fd;
  std::unique_lock<std::mutex> bus(_bus, std::defer_lock);
  std::vector<uint8_t> tx, rx;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {_stop_pipe[0], POLLIN, 0}};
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
    if (h[0] == kOpRelease && n == 0) {
      if (bus.owns_lock()) {
        _sensor->release();
        bus.unlock();
      }
      ++_releases;
      continue;
    }
    if (h[0] != kOpExchange || n > kMaxTransfer) {
      _log("sensor link: malformed request (op " + std::to_string(h[0]) + ", " + std::to_string(n) +
           " bytes), connection closed");
      break;
    }
    tx.resize(n);
    rx.assign(n, 0xFF);
    if (!read_all(fd, tx.data(), n))
      break;
    if (!bus.owns_lock())
      bus.lock();
    _sensor->exchange(tx.data(), rx.data(), n);
    ++_exchanges;
    if (!send_all(fd, rx.data(), n))
      break;
  }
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
  if (!_gone_logged)
    _log("sensor link: the sensor is gone (" + why + "): transfers read 0xFF");
  _gone_logged = true;
}

void RemoteSensorSlave::exchange(const uint8_t *tx, uint8_t *rx, size_t n) {
  std::lock_guard g(_m);
  std::memset(rx, 0xFF, n);
  if (n == 0 || n > kMaxTransfer || !ensure_connected())
    return;
  std::vector<uint8_t> f(kRequestHeader + n);
  header(f.data(), kOpExchange, static_cast<uint32_t>(n));
  std::memcpy(f.data() + kRequestHeader, tx, n);
  if (!send_all(_fd, f.data(), f.size()) || !read_all(_fd, rx, n)) {
    std::memset(rx, 0xFF, n);
    lost("the connection to " + _path.string() + " ended");
  }
}

void RemoteSensorSlave::release() {
  std::lock_guard g(_m);
  if (_fd < 0)
    return;
  uint8_t h[kRequestHeader];
  header(h, kOpRelease, 0);
  if (!send_all(_fd, h, sizeof h))
    lost("the connection to " + _path.string() + " ended");
}

} // namespace sim::sensor_link
