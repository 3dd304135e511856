// A task's capability-validity table: one byte per capability index, 1
// while the slot holds a live object. The kernel keeps it current under its
// lock; the program maps it read-only and answers its own validity queries
// from it, without a kernel round trip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace l4h {

class CapTable {
public:
  // Indices below this are covered; queries for others go to the kernel.
  static constexpr uint32_t kIndices = 0x4000;

  CapTable();
  ~CapTable();
  CapTable(const CapTable &) = delete;
  CapTable &operator=(const CapTable &) = delete;

  void set(uint32_t index, bool valid) {
    if (index < kIndices)
      __atomic_store_n(&_bytes[index], valid ? 1 : 0, __ATOMIC_RELEASE);
  }
  // The memory file, sealed so that no new writable mapping of it can be
  // made: programs can only read it.
  int fd() const { return _fd; }

  // The program's side: maps `fd` read-only (null on failure).
  static const uint8_t *map_readonly(int fd);
  static bool valid(const uint8_t *table, uint32_t index) {
    return __atomic_load_n(&table[index], __ATOMIC_ACQUIRE) != 0;
  }

private:
  int _fd = -1;
  uint8_t *_bytes = nullptr;
};

} // namespace l4h
