// Driver requests between processes: `tee-sim run` serves its phone's
// normal-world driver on a Unix stream socket in the data directory, and
// the client commands of another tee-sim send their requests through it.
//
// Wire format (all fields little-endian u32):
//   request: magic "TSDR", version 1, driver id, length word, reply bytes,
//            request length, then the request bytes
//   reply:   magic "TSDR", version 1, status, length word, data length,
//            then the data bytes (for a status other than Ok: why, as text)
// The request length and reply bytes are at most the driver's buffer size
// (driver_buffer_size); reply bytes 0xFFFFFFFF ask for as many as the
// reply's length word announces (nwsim::kReplyAsAnnounced). Status: the NwStatus values in their declared order
// (0 Ok ... 6 Stopped) or kWireNotDelivered when the server refused the
// frame without handing it to the phone. A malformed frame (wrong magic or
// version, a length beyond the bound) ends that connection.
//
// Sensor frames (the phone's fingerprint sensor, sensor_port.h), on the
// same connections, all fields little-endian u32:
//   request: magic "TSSN", version 1, op, four argument words
//            op 1 touch {finger seed lo, hi, impression seed lo, hi}
//            op 2 lift, op 3 drift {counts, signed}, op 4 wait {time-out ms}
//   reply:   magic "TSSN", version 1, status (0 done, kWireNotDelivered: no
//            sensor or an unknown op), the interrupt line (1 raised, 0 low)
// A wait answers once the line rises or the time-out (at most 60 s) ends.
//
// Only peers of the server's own user are served, in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver_port.h"
#include "sensor_port.h"
#include "unix_stream.h"

namespace teesim {

inline constexpr uint32_t kWireMagic = 0x52445354; // "TSDR" as little-endian bytes
inline constexpr uint32_t kWireVersion = 1;
inline constexpr uint32_t kWireNotDelivered = 0x100;
inline constexpr uint32_t kWireReplyAsAnnounced = 0xFFFFFFFF;
inline constexpr size_t kWireRequestHeader = 24;
inline constexpr size_t kWireReplyHeader = 20;
inline constexpr uint32_t kSensorMagic = 0x4E535354; // "TSSN"
inline constexpr size_t kSensorRequest = 28;
inline constexpr size_t kSensorReply = 16;
enum class SensorOp : uint32_t { Touch = 1, Lift = 2, Drift = 3, Wait = 4 };
// The longest reason text a reply other than Ok carries.
inline constexpr size_t kWireNoteMax = 256;

// "<data>/tee-sim.sock".
std::filesystem::path driver_socket_path(const std::filesystem::path &data_dir);

// Serves driver requests from the socket, one at a time, through a port.
// Each connection has a thread of its own, and at most kMaxConnections are
// open at once: one past that is answered kWireNotDelivered with the reason
// as text, and closed.
class DriverSocketServer {
public:
  static constexpr size_t kMaxConnections = 64;
  using Log = std::function<void(const std::string &)>;
  // Creates the socket (mode 0600) and listens; a socket file already at
  // `path` is replaced: the caller holds the data directory, so nothing
  // serves behind it. Connections wait until serve(). Throws
  // std::runtime_error when the socket cannot be made.
  DriverSocketServer(std::filesystem::path path, Log log);
  ~DriverSocketServer();
  DriverSocketServer(const DriverSocketServer &) = delete;
  DriverSocketServer &operator=(const DriverSocketServer &) = delete;

  // Starts accepting; `port` (and `sensor`, null: sensor frames are
  // answered kWireNotDelivered) must stay valid until stop().
  void serve(DriverPort &port, SensorPort *sensor = nullptr);
  // Stops accepting, ends every connection (a request in flight completes
  // first), removes the socket; idempotent.
  void stop();

private:
  void serve_connection(int fd, int stop_fd);
  bool serve_one(int fd);
  bool serve_sensor(int fd, const uint8_t *head);
  void reap(bool all);

  std::filesystem::path _path;
  Log _log;
  std::unique_ptr<sim::unix_stream::PeerServer> _server;
  DriverPort *_port = nullptr;
  SensorPort *_sensor = nullptr;
  std::mutex _request_mu; // one driver request at a time, whoever sends it
};

// A driver port, and the sensor, through a running tee-sim's socket.
class SocketDriverPort : public DriverPort, public SensorPort {
public:
  // Null when nothing listens on `path` (no socket, or a stale one). Throws
  // std::runtime_error when the socket cannot be used (another user's, say).
  static std::unique_ptr<SocketDriverPort> connect(const std::filesystem::path &path);
  ~SocketDriverPort() override;
  SocketDriverPort(const SocketDriverPort &) = delete;
  SocketDriverPort &operator=(const SocketDriverPort &) = delete;

  // A request the server did not deliver comes back Refused; a lost
  // connection Stopped (and every later request too).
  nwsim::DriverReply request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                             size_t reply_bytes) override;

  SensorAnswer touch(uint64_t finger_seed, uint64_t impression_seed) override;
  SensorAnswer lift() override;
  SensorAnswer drift(int32_t counts) override;
  SensorAnswer wait_irq(uint32_t timeout_ms) override;

private:
  SensorAnswer sensor_frame(SensorOp op, std::array<uint32_t, 4> args);
  explicit SocketDriverPort(int fd) : _fd(fd) {}
  int _fd;
};

} // namespace teesim
