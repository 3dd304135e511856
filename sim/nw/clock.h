// The normal world's wall clock as the time service reports it.
#pragma once

#include <cstdint>
#include <mutex>

namespace nwsim {

struct ReeTime {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  bool operator==(const ReeTime&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ReeTime now() = 0;
};

// The host's real-time clock.
class SystemClock final : public Clock {
 public:
  ReeTime now() override;
};

// A clock that moves only when told to (for tests and scripted runs).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(ReeTime start = {}) : _now(start) {}
  ReeTime now() override;
  void set(ReeTime t);
  void advance_us(uint64_t us);

 private:
  std::mutex _mu;
  ReeTime _now;
};

}  // namespace nwsim
