/*
 * Carries driver and sensor requests between processes over a Unix stream socket, as frames of
 * little-endian 32-bit words followed by raw bytes. On the server each connection loops over poll
 * and serve_one, which checks the header, passes the request to the shared port and frames the
 * reply. The client port does the reverse behind the DriverPort interface. Lengths are checked on
 * both sides before memory is sized from them. A stream that can no longer be followed is closed,
 * because there is no way to find the next frame.
 */
#include "driver_socket.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace teesim {

namespace {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. The caller must have sized `b` to at
// least off + 4.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened before its shift; a plain int would overflow when a top byte of 0x80 or
// more moves up by 24.
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

using sim::unix_stream::read_all;
using sim::unix_stream::send_all;

// Requests and replies carry passwords, auth tokens and key material.
void wipe(std::vector<uint8_t> &b) {
  // A plain memset just before the buffer is dropped could be optimised away; this call is not. It
  // must come before clear(), which sets the size to zero.
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}


uint32_t wire_status(nwsim::NwStatus s) { return static_cast<uint32_t>(s); }

nwsim::NwStatus status_of_wire(uint32_t w) {
  if (w > static_cast<uint32_t>(nwsim::NwStatus::Stopped))
    return nwsim::NwStatus::Refused; // not delivered, or a status we do not know
  return static_cast<nwsim::NwStatus>(w);
}

// Layout: magic, version, status, length word and data size at offsets 0, 4, 8, 12 and 16, then
// the data. The frame is a second copy of the data, so a caller with secrets has to wipe both.
std::vector<uint8_t> reply_frame(uint32_t status, uint32_t length_word, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> f(kWireReplyHeader + data.size());
  put32(f, 0, kWireMagic);
  put32(f, 4, kWireVersion);
  put32(f, 8, status);
  put32(f, 12, length_word);
  put32(f, 16, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), f.begin() + kWireReplyHeader);
  return f;
}

} // namespace

std::filesystem::path driver_socket_path(const std::filesystem::path &data_dir) { return data_dir / "tee-sim.sock"; }

// ---- server ----------------------------------------------------------------

DriverSocketServer::DriverSocketServer(std::filesystem::path path, Log log)
    : _path(std::move(path)), _log(std::move(log)) {
  // The socket is born 0600: no moment in which another user may connect.
  _server = std::make_unique<sim::unix_stream::PeerServer>(_path, 16, kMaxConnections);
}

DriverSocketServer::~DriverSocketServer() { stop(); }

// Both pointers are set before the server starts, since connections use them at once. Neither is
// owned: the port, and the sensor if there is one, must outlive the serving. A null sensor is
// allowed and makes sensor frames fail.
void DriverSocketServer::serve(DriverPort &port, SensorPort *sensor) {
  _port = &port;
  _sensor = sensor;
  sim::unix_stream::PeerServer::Handlers h;
  h.serve = [this](int fd, int stop_fd) { serve_connection(fd, stop_fd); };
  h.full = [this](int fd) {
    const std::string why = "too many connections (" + std::to_string(kMaxConnections) + " open)";
    _log("driver socket: refused a connection: " + why);
    // Sent without reading any request; the client's request() looks for this answer even if its
    // own send failed.
    const std::vector<uint8_t> f = reply_frame(kWireNotDelivered, 0, std::vector<uint8_t>(why.begin(), why.end()));
    send_all(fd, f.data(), f.size());
  };
  h.refused = [this](uid_t uid, pid_t pid) {
    _log("driver socket: refused a peer of uid " + std::to_string(uid) + " (pid " + std::to_string(pid) + ")");
  };
  _server->start(std::move(h));
}

void DriverSocketServer::stop() {
  // Every connection answers what its client has already sent (the phone
  // answers Stopped by now), then ends; one stuck in a frame half sent is
  // cut off.
  _server->stop(std::chrono::seconds(2));
}

// Handles one connection's frames strictly in turn, so a sensor wait delays later frames on the
// same connection but not those on others.
void DriverSocketServer::serve_connection(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      break;
    if (fds[1].revents != 0) {
      // Stopping: what the client has sent already still gets its answer.
      pollfd mine{fd, POLLIN, 0};
      // A zero timeout only asks what is already there. Requests that have arrived are served one
      // per pass, and the loop ends at the first pass that finds none.
      if (::poll(&mine, 1, 0) <= 0 || (mine.revents & POLLIN) == 0)
        break;
    } else if (fds[0].revents == 0) {
      // Reached when a signal interrupted the poll and nothing is ready.
      continue;
    }
    if (!serve_one(fd))
      break;
  }
}

// One request and its reply; false ends the connection.
bool DriverSocketServer::serve_one(int fd) {
  uint8_t h[kWireRequestHeader];
  // Only magic and version are read at first: driver and sensor frames share these eight bytes but
  // differ in length after them.
  if (!read_all(fd, h, 8))
    return false; // the client is gone: nothing was asked of the phone
  if (get32(h) == kSensorMagic && get32(h + 4) == kWireVersion)
    return serve_sensor(fd, h);
  if (get32(h) != kWireMagic || get32(h + 4) != kWireVersion || !read_all(fd, h + 8, sizeof h - 8)) {
    _log("driver socket: malformed frame (bad magic or version), connection closed");
    return false;
  }
  const uint32_t driver_id = get32(h + 8);
  const uint32_t length_word = get32(h + 12);
  const uint32_t reply_bytes = get32(h + 16);
  const uint32_t request_length = get32(h + 20);
  const size_t bound = driver_buffer_size(driver_id);
  // The marker stands for "as many bytes as the driver announces" and is no real length, so it is
  // exempt from the size check below.
  const bool announced = reply_bytes == kWireReplyAsAnnounced;
  // An unknown driver id has a bound of 0, so any request bytes for it are refused here, before
  // the buffer is allocated.
  if (request_length > bound || (reply_bytes > bound && !announced)) {
    // The request's bytes are never read, so the stream cannot go on.
    _log("driver socket: refused a frame for driver " + std::to_string(driver_id) + " (request " +
         std::to_string(request_length) + ", reply " + std::to_string(reply_bytes) + " bytes, buffer " +
         std::to_string(bound) + "), connection closed");
    const std::vector<uint8_t> f = reply_frame(kWireNotDelivered, 0, {});
    send_all(fd, f.data(), f.size());
    return false;
  }
  std::vector<uint8_t> request(request_length);
  if (!read_all(fd, request.data(), request.size())) {
    wipe(request);
    return false;
  }
  nwsim::DriverReply r;
  {
    // One lock for all connections: the port sees one driver request at a time. It is released
    // before the reply is sent, so a slow client does not block the others.
    std::lock_guard one(_request_mu);
    r = _port->request(driver_id, request, length_word, announced ? nwsim::kReplyAsAnnounced : reply_bytes);
  }
  wipe(request);
  // A request that was not answered carries why, as text, in the data.
  if (r.status != nwsim::NwStatus::Ok && r.data.empty())
    r.data.assign(r.note.begin(), r.note.begin() + static_cast<std::ptrdiff_t>(std::min(r.note.size(), kWireNoteMax)));
  // The data now exists in both `r.data` and the frame, so each is wiped, the frame only after
  // sending and whether or not that worked.
  std::vector<uint8_t> f = reply_frame(wire_status(r.status), r.length, r.data);
  wipe(r.data);
  const bool sent = send_all(fd, f.data(), f.size());
  wipe(f);
  return sent;
}

// One sensor frame; the sensor has its own lock, so a wait holds up no
// driver request.
bool DriverSocketServer::serve_sensor(int fd, const uint8_t *head) {
  // The first eight bytes were already taken off the stream by serve_one; they are copied in so
  // that the offsets match the client's frame.
  uint8_t h[kSensorRequest];
  std::memcpy(h, head, 8);
  if (!read_all(fd, h + 8, sizeof h - 8))
    return false;
  const uint32_t op = get32(h + 8);
  const uint32_t a0 = get32(h + 12), a1 = get32(h + 16), a2 = get32(h + 20), a3 = get32(h + 24);
  SensorAnswer a;
  if (_sensor == nullptr) {
    a.why = "no sensor";
  } else if (op == static_cast<uint32_t>(SensorOp::Touch)) {
    // Seeds travel low word first: a0 = 2 and a1 = 1 give 0x100000002. The widening to 64 bits has
    // to come before the shift by 32.
    a = _sensor->touch(uint64_t{a1} << 32 | a0, uint64_t{a3} << 32 | a2);
  } else if (op == static_cast<uint32_t>(SensorOp::Lift)) {
    a = _sensor->lift();
  } else if (op == static_cast<uint32_t>(SensorOp::Drift)) {
    // The signed count crosses as its 32-bit pattern: -5 is sent as 0xFFFFFFFB and cast back.
    a = _sensor->drift(static_cast<int32_t>(a0));
  } else if (op == static_cast<uint32_t>(SensorOp::Wait)) {
    a = _sensor->wait_irq(a0);
  } else {
    a.why = "unknown sensor op " + std::to_string(op);
  }
  if (!a.ok)
    _log("driver socket: sensor frame refused: " + a.why);
  std::vector<uint8_t> f(kSensorReply);
  put32(f, 0, kSensorMagic);
  put32(f, 4, kWireVersion);
  // The reply has no room for the reason, which stays in the server's log. A refused frame does
  // not end the connection, as it was read in full.
  put32(f, 8, a.ok ? 0 : kWireNotDelivered);
  put32(f, 12, a.line ? 1 : 0);
  return send_all(fd, f.data(), f.size());
}

// ---- client ----------------------------------------------------------------

std::unique_ptr<SocketDriverPort> SocketDriverPort::connect(const std::filesystem::path &path) {
  // Passwords go down this socket: only to a server of our own user.
  const int fd = sim::unix_stream::connect_same_user(path);
  if (fd < 0)
    return nullptr; // nothing listens there
  // The port takes over the descriptor and closes it in its destructor or at the first broken
  // exchange.
  return std::unique_ptr<SocketDriverPort>(new SocketDriverPort(fd));
}

SocketDriverPort::~SocketDriverPort() {
  if (_fd >= 0)
    ::close(_fd);
}

nwsim::DriverReply SocketDriverPort::request(uint32_t driver_id, std::span<const uint8_t> request,
                                             uint32_t length_word, size_t reply_bytes) {
  if (_fd < 0)
    return {nwsim::NwStatus::Stopped, 0, {}, "the phone's connection was lost"};
  const size_t bound = driver_buffer_size(driver_id);
  // What the driver itself would do with these lengths.
  if (request.size() > bound)
    return {bound == 0 ? nwsim::NwStatus::NotReady : nwsim::NwStatus::Refused, 0, {}, {}};
  // Noted before the clamp on the next line, which may overwrite the marker value.
  const bool announced = reply_bytes == nwsim::kReplyAsAnnounced;
  reply_bytes = std::min(reply_bytes, bound);

  std::vector<uint8_t> f(kWireRequestHeader + request.size());
  put32(f, 0, kWireMagic);
  put32(f, 4, kWireVersion);
  put32(f, 8, driver_id);
  put32(f, 12, length_word);
  put32(f, 16, announced ? kWireReplyAsAnnounced : static_cast<uint32_t>(reply_bytes));
  put32(f, 20, static_cast<uint32_t>(request.size()));
  std::copy(request.begin(), request.end(), f.begin() + kWireRequestHeader);
  const bool sent = send_all(_fd, f.data(), f.size());
  wipe(f);

  uint8_t h[kWireReplyHeader];
  // A server that refused the connection has answered before reading the
  // request: its answer is read even when sending failed.
  const bool answered = read_all(_fd, h, sizeof h) && get32(h) == kWireMagic && get32(h + 4) == kWireVersion &&
                        (sent || get32(h + 8) == kWireNotDelivered);
  // A failure may carry its reason as text, which can be longer than the reply asked for: with
  // reply_bytes 0, up to kWireNoteMax bytes are still accepted.
  const size_t data_bound = answered && get32(h + 8) != wire_status(nwsim::NwStatus::Ok)
                                ? std::max(reply_bytes, kWireNoteMax)
                                : reply_bytes;
  if (!answered || get32(h + 16) > data_bound) {
    ::close(_fd);
    // From here on the port is dead: later calls return Stopped at once, and there is no
    // reconnecting.
    _fd = -1;
    return {nwsim::NwStatus::Stopped, 0, {}, "the phone's connection was lost"};
  }
  nwsim::DriverReply out;
  out.status = status_of_wire(get32(h + 8));
  out.length = get32(h + 12);
  // The size was checked against `data_bound` above, so a bad header cannot cause a huge
  // allocation.
  out.data.resize(get32(h + 16));
  if (!read_all(_fd, out.data.data(), out.data.size())) {
    wipe(out.data);
    ::close(_fd);
    _fd = -1;
    return {nwsim::NwStatus::Stopped, 0, {}, "the phone's connection was lost"};
  }
  if (out.status != nwsim::NwStatus::Ok) {
    // For any status but Ok the data is the reason text, so it moves to `note` and callers never
    // take it for driver output.
    out.note.assign(out.data.begin(), out.data.end());
    out.data.clear();
  }
  return out;
}

// Sends one fixed-size frame and waits for its reply, with no timeout of its own. A short read or
// a foreign header closes the connection, as in request(); a refusal leaves it open.
SensorAnswer SocketDriverPort::sensor_frame(SensorOp op, std::array<uint32_t, 4> args) {
  if (_fd < 0)
    return {false, false, "the phone's connection was lost"};
  std::vector<uint8_t> f(kSensorRequest);
  put32(f, 0, kSensorMagic);
  put32(f, 4, kWireVersion);
  put32(f, 8, static_cast<uint32_t>(op));
  for (size_t i = 0; i < args.size(); ++i)
    put32(f, 12 + 4 * i, args[i]);
  uint8_t h[kSensorReply];
  if (!send_all(_fd, f.data(), f.size()) || !read_all(_fd, h, sizeof h) || get32(h) != kSensorMagic ||
      get32(h + 4) != kWireVersion) {
    ::close(_fd);
    _fd = -1;
    return {false, false, "the phone's connection was lost"};
  }
  if (get32(h + 8) != 0)
    return {false, false, "the phone has no sensor for this frame"};
  return {true, get32(h + 12) != 0, {}};
}

SensorAnswer SocketDriverPort::touch(uint64_t finger_seed, uint64_t impression_seed) {
  // Splits each seed into low and high word, the order in which serve_sensor joins them.
  return sensor_frame(SensorOp::Touch, {static_cast<uint32_t>(finger_seed), static_cast<uint32_t>(finger_seed >> 32),
                                        static_cast<uint32_t>(impression_seed),
                                        static_cast<uint32_t>(impression_seed >> 32)});
}
SensorAnswer SocketDriverPort::lift() { return sensor_frame(SensorOp::Lift, {}); }
SensorAnswer SocketDriverPort::drift(int32_t counts) {
  return sensor_frame(SensorOp::Drift, {static_cast<uint32_t>(counts), 0, 0, 0});
}
SensorAnswer SocketDriverPort::wait_irq(uint32_t timeout_ms) {
  return sensor_frame(SensorOp::Wait, {timeout_ms, 0, 0, 0});
}

} // namespace teesim
