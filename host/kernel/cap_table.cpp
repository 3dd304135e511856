/*
 * Creates the memory file behind a capability table, maps it writable for the owner and then seals
 * it; map_readonly gives a reader its view of the same pages. The writable mapping must precede
 * the seal, which refuses new ones but leaves existing ones alone.
 */
#include "cap_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace l4h {

CapTable::CapTable() {
  _fd = memfd_create("l4h-cap-table", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (_fd < 0 || ftruncate(_fd, kBytes) != 0)
    throw std::runtime_error("cannot create a capability table");
  void *p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
  if (p == MAP_FAILED) {
    ::close(_fd);
    throw std::runtime_error("cannot map a capability table");
  }
  _bytes = static_cast<uint8_t *>(p);
  // The kernel's own mapping stays writable; every later one is read-only.
  if (fcntl(_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    munmap(_bytes, kBytes);
    ::close(_fd);
    throw std::runtime_error("cannot seal a capability table");
  }
}

CapTable::~CapTable() {
  munmap(_bytes, kBytes);
  ::close(_fd);
}

const uint8_t *CapTable::map_readonly(int fd) {
  void *p = mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(p);
}

} // namespace l4h
