// The normal world's driver-request seam: what a client (the gatekeeper or
// keymaster client) needs of the phone's TEE driver. The phone may run in
// this process (LocalDriverPort) or in a running `tee-sim run` reached
// through its socket (driver_socket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nw/normal_world.h"

namespace teesim {

class DriverPort {
public:
  virtual ~DriverPort() = default;
  // One driver request with the meaning of NormalWorld::driver_request: the
  // request goes to the start of driver `driver_id`'s buffer, `length_word`
  // to DRIVER_PARAMETER_BUFFER word 1; the reply carries the first
  // `reply_bytes` bytes of the buffer (at most its size).
  virtual nwsim::DriverReply request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                                     size_t reply_bytes) = 0;
};

// Requests to a normal world in this process.
class LocalDriverPort : public DriverPort {
public:
  explicit LocalDriverPort(nwsim::NormalWorld &nw) : _nw(nw) {}
  nwsim::DriverReply request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                             size_t reply_bytes) override;

private:
  nwsim::NormalWorld &_nw;
};

// The size of the buffer the normal world shares for a driver id (100, 101,
// 120); 0 for any other id.
size_t driver_buffer_size(uint32_t driver_id);

} // namespace teesim
