/*
 * Turns physical addresses into bounds-checked host memory. A PhysRegion asks its PhysMemory for a
 * span once, at construction, and checks later offsets against that span alone, so the backing
 * memory must outlive the region. OwnedPhysMemory allocates an arena and leaves address lookup to
 * a PhysWindow over it.
 */
#include "nw/phys_memory.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace nwsim {

namespace {
// Swapping is its own inverse, so loads and stores can share this one conversion.
uint32_t to_le(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}
}  // namespace

PhysWindow::PhysWindow(uint64_t phys_base, uint8_t* base, size_t size)
    : _phys_base(phys_base), _base(base), _size(size) {}

std::span<uint8_t> PhysWindow::span(uint64_t phys, size_t len) {
  if (phys < _phys_base) return {};
  const uint64_t off = phys - _phys_base;
  // Written as subtractions so that a huge phys or len cannot wrap. With base 0x1000 and size
  // 0x100, phys 0x10F0 gives off 0xF0 and 0x10 bytes left, so len 0x20 yields an empty span.
  if (off > _size || len > _size - off) return {};
  return {_base + off, len};
}

void OwnedPhysMemory::Free::operator()(uint8_t* p) const { std::free(p); }

static uint8_t* alloc_arena(size_t size) {
  // Rounds up to whole pages, as the alignment requires: 5000 becomes 8192. Size 0 stays 0 and is
  // given one page below.
  const size_t rounded = (size + 4095) & ~size_t{4095};
  void* p = std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded == 0 ? 4096 : rounded);
  return static_cast<uint8_t*>(p);
}

OwnedPhysMemory::OwnedPhysMemory(uint64_t phys_base, size_t size)
    : _mem(alloc_arena(size)), _window(phys_base, _mem.get(), size) {}

std::span<uint8_t> OwnedPhysMemory::span(uint64_t phys, size_t len) {
  return _window.span(phys, len);
}

PhysRegion::PhysRegion(PhysMemory& mem, uint64_t phys, size_t size) : _phys(phys) {
  _bytes = mem.span(phys, size);
  // An empty span is also the failure answer, so a zero-size region is refused outright.
  if (size == 0 || _bytes.size() != size)
    throw std::out_of_range("physical region not backed by memory");
}

uint32_t* PhysRegion::word(size_t off) const {
  if (!fits(off, 4) || (reinterpret_cast<uintptr_t>(_bytes.data() + off) & 3u) != 0)
    throw std::out_of_range("word outside region or misaligned");
  // Shared with the other world: accessed as an aligned word so that the
  // access is atomic; the value is converted from little-endian explicitly.
  return reinterpret_cast<uint32_t*>(_bytes.data() + off);
}

uint32_t PhysRegion::load32(size_t off) const {
  return to_le(std::atomic_ref<uint32_t>(*word(off)).load(std::memory_order_acquire));
}

void PhysRegion::store32(size_t off, uint32_t value) {
  std::atomic_ref<uint32_t>(*word(off)).store(to_le(value), std::memory_order_release);
}

std::span<uint8_t> PhysRegion::bytes(size_t off, size_t len) const {
  if (!fits(off, len)) throw std::out_of_range("bytes outside region");
  return _bytes.subspan(off, len);
}

void PhysRegion::read(size_t off, std::span<uint8_t> out) const {
  auto src = bytes(off, out.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), src.data(), out.size());
}

void PhysRegion::write(size_t off, std::span<const uint8_t> in) {
  auto dst = bytes(off, in.size());
  if (!in.empty()) std::memcpy(dst.data(), in.data(), in.size());
}

void PhysRegion::fill(size_t off, size_t len, uint8_t value) {
  auto dst = bytes(off, len);
  if (len != 0) std::memset(dst.data(), value, len);
}

}  // namespace nwsim
