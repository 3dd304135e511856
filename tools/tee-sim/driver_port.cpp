/*
 * Passes requests straight to the normal world in this process, and gives the buffer size per
 * driver id that the socket code uses to bound lengths.
 */
#include "driver_port.h"

#include "nw_client.h"

namespace teesim {

nwsim::DriverReply LocalDriverPort::request(uint32_t driver_id, std::span<const uint8_t> request,
                                            uint32_t length_word, size_t reply_bytes) {
  return _nw.driver_request(driver_id, request, length_word, reply_bytes);
}

size_t driver_buffer_size(uint32_t driver_id) {
  // Built once, from the default layout.
  static const nwsim::Layout layout;
  switch (driver_id) {
  case kDriverFingerprint: return layout.drv100.size;
  case kDriverKeymaster: return layout.drv101.size;
  case kDriverGatekeeper: return layout.drv120.size;
  default: return 0;
  }
}

} // namespace teesim
