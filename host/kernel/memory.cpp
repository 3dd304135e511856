/*
 * Backs the kernel's memory with memfd files and hands out address ranges from a sorted map of
 * those in use. Physical RAM pairs one such file with an allocator over its addresses; the attach
 * arena is an allocator alone, with no memory behind it. The allocators take their own lock to
 * change the map.
 */
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace l4h {

uint64_t round_page(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

MemFile::MemFile(uint32_t id, uint64_t size, const char *name) : _id(id), _size(size) {
  _fd = memfd_create(name, MFD_CLOEXEC);
  if (_fd < 0)
    throw std::runtime_error("memfd_create failed");
  // The destructor does not run when a constructor throws, so the descriptor is closed by hand
  // here.
  if (ftruncate(_fd, static_cast<off_t>(size)) != 0) {
    ::close(_fd);
    throw std::runtime_error("ftruncate of a memory file failed");
  }
}

MemFile::~MemFile() { ::close(_fd); }

RangeAllocator::RangeAllocator(uint64_t base, uint64_t size) : _base(base), _end(base + size) {}

bool RangeAllocator::contains(uint64_t start, uint64_t size) const {
  return start >= _base && size <= _end - _base && start - _base <= (_end - _base) - size;
}

std::optional<uint64_t> RangeAllocator::alloc(uint64_t size, uint64_t align) {
  if (size == 0)
    return std::nullopt;
  if (align < kPage)
    align = kPage;
  std::lock_guard g(_m);
  // Walks the gaps in address order; the mask needs `align` to be a power of two. With base
  // 0x1000, a used range 0x1000..0x2000 and size 0x2000, the first gap is empty and the candidate
  // moves on to 0x2000.
  uint64_t cand = (_base + align - 1) & ~(align - 1);
  for (auto it = _used.begin();; ++it) {
    uint64_t limit = it == _used.end() ? _end : it->first;
    if (cand <= limit && limit - cand >= size) {
      _used.emplace(cand, size);
      return cand;
    }
    if (it == _used.end())
      return std::nullopt;
    cand = (it->first + it->second + align - 1) & ~(align - 1);
  }
}

bool RangeAllocator::claim(uint64_t start, uint64_t size) {
  if (size == 0 || !contains(start, size))
    return false;
  std::lock_guard g(_m);
  // Used ranges are disjoint, so checking the two neighbours of `start` is enough.
  auto next = _used.lower_bound(start);
  if (next != _used.end() && next->first < start + size)
    return false;
  if (next != _used.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second > start)
      return false;
  }
  _used.emplace(start, size);
  return true;
}

void RangeAllocator::free(uint64_t start) {
  std::lock_guard g(_m);
  _used.erase(start);
}

PhysRam::PhysRam() : _file(kMemId, kPhysSize, "l4h-phys-ram"), _pages(kPhysBase, kPhysSize) {}

std::optional<uint32_t> PhysRam::alloc(uint32_t size, uint32_t align) {
  auto r = _pages.alloc(round_page(size), align);
  if (!r)
    return std::nullopt;
  return static_cast<uint32_t>(*r);
}

void PhysRam::free(uint32_t phys) { _pages.free(phys); }

RangeAllocator &attach_arena() {
  static RangeAllocator arena(kArenaBase, kArenaSize);
  return arena;
}

} // namespace l4h
