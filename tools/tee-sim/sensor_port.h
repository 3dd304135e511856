// The phone's fingerprint sensor as the normal world drives its scene and
// watches its interrupt line: the sensor device in this process, or a
// running phone's through its socket (driver_socket.h).
#pragma once

#include <cstdint>
#include <string>

namespace teesim {

struct SensorAnswer {
  bool ok = false;   // the frame reached a sensor
  bool line = false; // the interrupt line after it (raised: true)
  std::string why;   // when not ok
};

class SensorPort {
public:
  virtual ~SensorPort() = default;
  // A finger (its seed) on the die, in one impression of it (its seed).
  virtual SensorAnswer touch(uint64_t finger_seed, uint64_t impression_seed) = 0;
  virtual SensorAnswer lift() = 0;
  // Raises every finger-detect area's reading by `counts` (may be negative).
  virtual SensorAnswer drift(int32_t counts) = 0;
  // Waits at most `timeout_ms` for the line to rise; answers its state then.
  virtual SensorAnswer wait_irq(uint32_t timeout_ms) = 0;
};

} // namespace teesim
