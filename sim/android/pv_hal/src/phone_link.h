// The HAL's way to the fingerprint application: driver request 100 through
// the running phone's socket (TEE_DATA_DIR/tee-sim.sock), and the sensor's
// interrupt line on a connection of its own, so that a wait for the line
// never holds up a command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver_port.h"
#include "nw_fingerprint.h"

namespace teesim {
class SocketDriverPort;
}

namespace pvhal {

// Also a driver port (one request at a time, from any thread), for the
// normal world's interrupt loop.
class PhoneLink : public teesim::DriverPort {
public:
  // Null (with why) when no phone serves the socket.
  static std::unique_ptr<PhoneLink> connect(const std::filesystem::path &socket, std::string &why);
  ~PhoneLink() override;
  PhoneLink(const PhoneLink &) = delete;
  PhoneLink &operator=(const PhoneLink &) = delete;

  // One command and its reply; nullopt (why in last_failure) when the
  // request did not come back or the reply is malformed. Safe from any thread.
  std::optional<teesim::fp::Reply> exchange(const teesim::fp::Request &request);
  // Waits at most timeout_ms for the interrupt line; true when raised.
  // False also when the phone went away (then gone() is true).
  bool wait_irq(uint32_t timeout_ms);
  nwsim::DriverReply request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                             size_t reply_bytes) override;
  bool gone() const;
  std::string last_failure();

private:
  PhoneLink(std::unique_ptr<teesim::SocketDriverPort> commands, std::unique_ptr<teesim::SocketDriverPort> line);
  mutable std::mutex _mu; // one command at a time on the command connection
  std::unique_ptr<teesim::SocketDriverPort> _commands;
  std::unique_ptr<teesim::SocketDriverPort> _line; // only the event thread waits on it
  std::string _failure;
  bool _gone = false;
};

// A command's result word (PV_SUCCESS 0 or a PV_ERROR_* code); a reply
// without a payload head counts as a bad reply.
uint32_t result_of(const std::optional<teesim::fp::Reply> &reply);

inline constexpr uint32_t kErrorBadParams = 1003;
inline constexpr uint32_t kErrorFingerNotExist = 1046;
inline constexpr uint32_t kErrorOpenDevice = 1014;   // no phone, or the HAL is not open
inline constexpr uint32_t kErrorTaDead = 1048;       // the request did not come back
inline constexpr uint32_t kErrorUnknownCmd = 1068;
inline constexpr uint32_t kErrorMatchRetry = 1063;
inline constexpr uint32_t kErrorNotMatch = 1006;

} // namespace pvhal
