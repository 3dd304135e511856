/*
 * Hands out zeroed, page-rounded blocks of one physical range. The map of live blocks is ordered
 * by address, so the free space is just the gaps between neighbours and the tail. A SharedBlock
 * points back to its arena and erases its own entry on destruction, so the arena has to outlive
 * its blocks; one mutex guards the map.
 */
#include "nw/shared_arena.h"

#include <utility>

namespace nwsim {

namespace {
constexpr size_t kPage = 4096;
}

SharedBlock::~SharedBlock() { release(); }

SharedBlock::SharedBlock(SharedBlock&& o) noexcept
    : _arena(std::exchange(o._arena, nullptr)), _region(o._region) {}

SharedBlock& SharedBlock::operator=(SharedBlock&& o) noexcept {
  if (this != &o) {
    release();
    _arena = std::exchange(o._arena, nullptr);
    _region = o._region;
  }
  return *this;
}

void SharedBlock::release() {
  if (_arena != nullptr) _arena->free(_region.phys());
  _arena = nullptr;
}

SharedArena::SharedArena(PhysMemory& mem, uint64_t phys, size_t size)
    : _mem(mem), _base(phys), _size(size) {}

SharedBlock SharedArena::allocate(size_t size) {
  if (size == 0 || size > _size) return {};
  const size_t rounded = (size + kPage - 1) & ~(kPage - 1);
  std::lock_guard lock(_mu);
  uint64_t at = _base;
  for (const auto& [p, s] : _live) {
    if (p - at >= rounded) break;  // first fit in the gap before this block
    at = p + s;
  }
  if (at + rounded > _base + _size) return {};
  PhysRegion region(_mem, at, rounded);
  region.fill(0, rounded, 0);
  _live.emplace(at, rounded);
  return SharedBlock(this, PhysRegion(_mem, at, size));
}

bool SharedArena::covers(uint64_t phys, uint64_t len) const {
  std::lock_guard lock(_mu);
  auto it = _live.upper_bound(phys);
  if (it == _live.begin()) return false;
  --it;
  // Compares by subtraction because phys + len could wrap past 2^64 and pass for a huge len.
  return phys >= it->first && len <= it->second && phys - it->first <= it->second - len;
}

void SharedArena::free(uint64_t phys) {
  std::lock_guard lock(_mu);
  _live.erase(phys);
}

}  // namespace nwsim
