// The normal world's side of the notification-queue rings: it produces on
// N2T (owning put) and consumes on T2N (owning get).
#pragma once

#include <array>
#include <cstdint>

#include "nw/phys_memory.h"

namespace nwsim {

// One 32-byte ring entry: word 0 nonzero = present, word 1 block size,
// word 2 block physical address, words 3-7 carried unchanged.
struct NqEntry {
  std::array<uint32_t, 8> words{};
  bool operator==(const NqEntry&) const = default;
};

enum class NqStatus { Ok, Full, Empty, Corrupt };

// Ring layout: u32 get at 0, u32 put at 4, u32 max at 8, entries from 32.
// The ring's capacity and this side's own index are kept privately; the
// peer's index is read from shared memory and checked against the capacity
// before it is used, so a corrupt header cannot move an access outside.
class NqRing {
 public:
  enum class Role { Producer, Consumer };

  NqRing() = default;
  // The gate has initialised the ring (get = put = 0); max = size / 32 - 1.
  NqRing(PhysRegion region, Role role);

  bool valid() const { return _max != 0; }
  uint32_t capacity() const { return _max; }

  NqStatus push(const NqEntry& entry);  // producer only
  NqStatus pop(NqEntry& entry);         // consumer only

 private:
  PhysRegion _region;
  Role _role = Role::Producer;
  uint32_t _max = 0;
  uint32_t _own = 0;  // put for the producer, get for the consumer
};

}  // namespace nwsim
