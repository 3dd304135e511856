// Memory of the host kernel: memfd-backed memory files, simulated physical
// RAM with its page allocator, and the global attach arena below 4 GiB.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace l4h {

// An anonymous memory file; its id is how processes ask for its descriptor.
class MemFile {
public:
  MemFile(uint32_t id, uint64_t size, const char *name);
  ~MemFile();
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;
  uint32_t id() const { return _id; }
  int fd() const { return _fd; }
  uint64_t size() const { return _size; }

private:
  uint32_t _id;
  int _fd;
  uint64_t _size;
};

// First-fit allocator of aligned ranges within [base, base + size).
class RangeAllocator {
public:
  RangeAllocator(uint64_t base, uint64_t size);
  std::optional<uint64_t> alloc(uint64_t size, uint64_t align);
  // Claims a fixed range; false when any part of it is taken.
  bool claim(uint64_t start, uint64_t size);
  void free(uint64_t start);
  bool contains(uint64_t start, uint64_t size) const;

private:
  uint64_t _base, _end;
  std::map<uint64_t, uint64_t> _used; // start -> size
  mutable std::mutex _m;
};

// Physical RAM: one memory file standing for [kPhysBase, kPhysBase + kPhysSize).
class PhysRam {
public:
  static constexpr uint32_t kPhysBase = 0x40000000u;
  static constexpr uint32_t kPhysSize = 0x20000000u;
  static constexpr uint32_t kMemId = 1;
  PhysRam();
  const MemFile &file() const { return _file; }
  std::optional<uint32_t> alloc(uint32_t size, uint32_t align);
  void free(uint32_t phys);
  static bool contains(uint64_t phys, uint64_t size) {
    return phys >= kPhysBase && size <= kPhysSize && phys - kPhysBase <= kPhysSize - size;
  }

private:
  MemFile _file;
  RangeAllocator _pages;
};

// Addresses handed out by region managers: unique across all tasks and
// processes, below 4 GiB and below the gate's fixed window at 0x3F600000.
// (Above 0x7FFF8000 the address sanitizer keeps its shadow memory.)
RangeAllocator &attach_arena();
constexpr uint64_t kArenaBase = 0x10000000u;
constexpr uint64_t kArenaSize = 0x3F600000u - kArenaBase;

uint64_t round_page(uint64_t v);
constexpr uint64_t kPage = 4096;

} // namespace l4h
