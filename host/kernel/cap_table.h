// A task's capability-validity table: one byte per capability index, 1
// while the slot holds a live object, then one 32-bit generation per index
// that grows whenever the slot changes or a direct channel opened on it
// ends. The kernel keeps it current under its lock; the program maps it
// read-only and answers its own validity queries from it, without a kernel
// round trip, and uses a direct channel only while its slot's generation is
// the one the channel was opened at.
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

  static constexpr size_t kBytes = kIndices + 4 * kIndices;

  void set(uint32_t index, bool valid) {
    if (index < kIndices) {
      bump(index);
      __atomic_store_n(&_bytes[index], valid ? 1 : 0, __ATOMIC_RELEASE);
    }
  }
  // Ends whatever was derived from the slot's current state.
  void bump(uint32_t index) {
    if (index < kIndices)
      __atomic_fetch_add(&gens(_bytes)[index], 1u, __ATOMIC_ACQ_REL);
  }
  uint32_t generation(uint32_t index) const { return index < kIndices ? generation(_bytes, index) : 0; }
  // The memory file, sealed so that no new writable mapping of it can be
  // made: programs can only read it.
  int fd() const { return _fd; }

  // The program's side: maps `fd` read-only (null on failure).
  static const uint8_t *map_readonly(int fd);
  static bool valid(const uint8_t *table, uint32_t index) {
    return __atomic_load_n(&table[index], __ATOMIC_ACQUIRE) != 0;
  }
  static uint32_t generation(const uint8_t *table, uint32_t index) {
    return __atomic_load_n(&gens(const_cast<uint8_t *>(table))[index], __ATOMIC_ACQUIRE);
  }

private:
  static uint32_t *gens(uint8_t *table) { return reinterpret_cast<uint32_t *>(table + kIndices); }
  int _fd = -1;
  uint8_t *_bytes = nullptr;
};

} // namespace l4h
