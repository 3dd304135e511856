// Simulated physical memory as the normal world reaches it: bounds-checked
// spans at (phys, len), and regions with little-endian word access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace nwsim {

// What the normal world needs of physical RAM. The host layer implements it
// over its shared memory; tests use OwnedPhysMemory.
class PhysMemory {
 public:
  virtual ~PhysMemory() = default;
  // The bytes [phys, phys + len) as one contiguous span, or an empty span
  // when any of them is not backed.
  virtual std::span<uint8_t> span(uint64_t phys, size_t len) = 0;
};

// Physical memory [phys_base, phys_base + size) over a mapping that someone
// else owns and keeps alive (for example a shared-memory mapping).
class PhysWindow final : public PhysMemory {
 public:
  PhysWindow(uint64_t phys_base, uint8_t* base, size_t size);
  std::span<uint8_t> span(uint64_t phys, size_t len) override;

 private:
  uint64_t _phys_base;
  uint8_t* _base;
  size_t _size;
};

// A zero-filled, page-aligned arena of its own.
class OwnedPhysMemory final : public PhysMemory {
 public:
  OwnedPhysMemory(uint64_t phys_base, size_t size);
  std::span<uint8_t> span(uint64_t phys, size_t len) override;

 private:
  struct Free { void operator()(uint8_t* p) const; };
  std::unique_ptr<uint8_t, Free> _mem;
  PhysWindow _window;
};

// A region of physical memory. Offsets are checked against the region's
// size (std::out_of_range on a fault, which is a bug of the caller: values
// that come from the secure world are checked before they become offsets).
// 32-bit words are read and written atomically, little-endian, because the
// secure world reads and writes the same words concurrently.
class PhysRegion {
 public:
  PhysRegion() = default;
  // Throws std::out_of_range when the memory does not back the whole region.
  PhysRegion(PhysMemory& mem, uint64_t phys, size_t size);

  uint64_t phys() const { return _phys; }
  size_t size() const { return _bytes.size(); }
  bool valid() const { return !_bytes.empty(); }
  bool fits(uint64_t off, uint64_t len) const {
    return off <= _bytes.size() && len <= _bytes.size() - off;
  }

  uint32_t load32(size_t off) const;
  void store32(size_t off, uint32_t value);
  void read(size_t off, std::span<uint8_t> out) const;
  void write(size_t off, std::span<const uint8_t> in);
  void fill(size_t off, size_t len, uint8_t value);
  std::span<uint8_t> bytes(size_t off, size_t len) const;

 private:
  uint32_t* word(size_t off) const;
  uint64_t _phys = 0;
  std::span<uint8_t> _bytes;
};

}  // namespace nwsim
