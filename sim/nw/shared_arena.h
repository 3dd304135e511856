// Page-granular allocator of normal-world memory that clients share with
// the secure world (request blocks, name buffers, status words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "nw/phys_memory.h"

namespace nwsim {

class SharedArena;

// One allocation; freed when the block is destroyed. Move-only.
class SharedBlock {
 public:
  SharedBlock() = default;
  ~SharedBlock();
  SharedBlock(SharedBlock&& o) noexcept;
  SharedBlock& operator=(SharedBlock&& o) noexcept;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  bool valid() const { return _arena != nullptr; }
  uint64_t phys() const { return _region.phys(); }
  size_t size() const { return _region.size(); }
  PhysRegion& region() { return _region; }
  const PhysRegion& region() const { return _region; }

 private:
  friend class SharedArena;
  SharedBlock(SharedArena* arena, PhysRegion region) : _arena(arena), _region(region) {}
  void release();
  SharedArena* _arena = nullptr;
  PhysRegion _region;
};

class SharedArena {
 public:
  SharedArena(PhysMemory& mem, uint64_t phys, size_t size);
  SharedArena(const SharedArena&) = delete;
  SharedArena& operator=(const SharedArena&) = delete;

  // A zeroed block of at least `size` bytes (rounded up to 4 KiB), or an
  // invalid block when the arena has no room.
  SharedBlock allocate(size_t size);
  // Whether [phys, phys + len) lies inside one live allocation.
  bool covers(uint64_t phys, uint64_t len) const;

 private:
  friend class SharedBlock;
  void free(uint64_t phys);

  PhysMemory& _mem;
  uint64_t _base;
  size_t _size;
  mutable std::mutex _mu;
  std::map<uint64_t, size_t> _live;  // phys -> rounded size
};

}  // namespace nwsim
