// Reader of the secure world's log ring: bytes from the gate's write
// position back to a private read cursor, assembled into lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nw/phys_memory.h"

namespace nwsim {

// Ring: u32 total size at 4 (written by the normal world), u32 write
// position at 8 (written by the gate), data from 16. The reader keeps the
// capacity and its cursor privately; a position outside the data area is
// refused and leaves the cursor where it was.
class LogRingReader {
 public:
  static constexpr size_t kMaxLine = 4096;  // longer runs are cut into lines

  LogRingReader() = default;
  explicit LogRingReader(PhysRegion ring);

  // Writes the ring header the gate expects before boot.
  void prepare();

  struct Poll {
    std::vector<std::string> lines;  // complete lines, without the newline
    bool refused = false;            // the write position was out of range
    uint32_t position = 0;
  };
  Poll poll();

 private:
  void take(const uint8_t* p, size_t n, std::vector<std::string>& lines);

  PhysRegion _ring;
  uint32_t _capacity = 0;
  uint32_t _cursor = 0;
  std::string _partial;
};

}  // namespace nwsim
