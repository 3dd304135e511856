/*
 * Moves records between two processes through one shared memory file that holds two independent
 * rings, one per direction. On the writing side put checks room, copies header and payload in, and
 * publishes them by advancing the head; on the reading side take copies a record out and frees its
 * space by advancing the tail. No lock is held, so a direction bears only one writing and one
 * reading thread at a time. A reader calls set_sleeping and then pending before it sleeps, a
 * writer calls put and then take_sleeper, and that order lets at least one notice the other.
 */
#include "ring.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace l4h::ring {

namespace {

// One direction: its indices on their own cache lines, then the data.
// Indices count bytes ever written and taken; a record is a header of
// length and flags (little-endian u32 each) and the message padded to 8.
constexpr size_t kHeadAt = 0;      // u64, the writer's
constexpr size_t kTailAt = 64;     // u64, the reader's
constexpr size_t kSleepingAt = 128; // u32, the reader's announcement
constexpr size_t kClosedAt = 132;   // u32
constexpr size_t kDataAt = 192;
constexpr size_t kDirBytes = kDataAt + kDataBytes;
// 192 + 65536 = 65728 bytes per direction, 131456 in all. adopt accepts exactly this size, so both
// ends need the same layout constants.
constexpr size_t kBytes = 2 * kDirBytes;
constexpr size_t kHeader = 8;

static_assert(kDirBytes % 64 == 0, "each direction starts on a cache line");

template <typename T> std::atomic_ref<T> at(uint8_t *dir, size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T *>(dir + off));
}

// Ring space a payload of n bytes takes: 5 gives 8 + 8 = 16, 9 gives 8 + 16 = 24. Indices
// therefore stay multiples of 8.
size_t padded(size_t n) { return kHeader + ((n + 7) & ~size_t{7}); }

// Splits the copy where the ring wraps: with pos % kDataBytes = 65528 and n = 20, 8 bytes go to
// the end and 12 to the start. n must not exceed kDataBytes.
void copy_in(uint8_t *data, uint64_t pos, const uint8_t *p, size_t n) {
  const size_t at_ = static_cast<size_t>(pos % kDataBytes);
  const size_t first = n < kDataBytes - at_ ? n : kDataBytes - at_;
  std::memcpy(data + at_, p, first);
  std::memcpy(data, p + first, n - first);
}

void copy_out(const uint8_t *data, uint64_t pos, uint8_t *p, size_t n) {
  const size_t at_ = static_cast<size_t>(pos % kDataBytes);
  const size_t first = n < kDataBytes - at_ ? n : kDataBytes - at_;
  std::memcpy(p, data + at_, first);
  std::memcpy(p + first, data, n - first);
}

void put_u32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

} // namespace

std::shared_ptr<Shared> Shared::create() {
  const int fd = ::memfd_create("l4h-ring", MFD_CLOEXEC);
  if (fd < 0)
    return nullptr;
  // Growing the file fills it with zeros, which is the valid initial state: both rings empty and
  // open, no reader asleep.
  if (::ftruncate(fd, static_cast<off_t>(kBytes)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void *p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<Shared>(new Shared(fd, static_cast<uint8_t *>(p)));
}

std::shared_ptr<Shared> Shared::adopt(int fd) {
  struct stat st {};
  // A shorter file would map, but touching pages past its end would raise SIGBUS. The descriptor
  // is closed on refusal too.
  if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != kBytes) {
    if (fd >= 0)
      ::close(fd);
    return nullptr;
  }
  void *p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED)
    return nullptr;
  return std::shared_ptr<Shared>(new Shared(-1, static_cast<uint8_t *>(p)));
}

Shared::~Shared() {
  ::munmap(_base, kBytes);
  close_fd();
}

void Shared::close_fd() {
  if (_fd >= 0)
    ::close(_fd);
  _fd = -1;
}

uint8_t *Shared::dir(int d) const { return _base + (d == 0 ? 0 : kDirBytes); }

Shared::Put Shared::room(int d, size_t n) const {
  if (n == 0 || n > kMaxRecord)
    return Put::Closed;
  uint8_t *b = dir(d);
  if (at<uint32_t>(b, kClosedAt).load(std::memory_order_acquire) != 0)
    return Put::Closed;
  // The writer's own index needs no ordering. The acquire on the tail pairs with the release in
  // take, so the reader has finished copying before its bytes are overwritten.
  const uint64_t head = at<uint64_t>(b, kHeadAt).load(std::memory_order_relaxed);
  const uint64_t tail = at<uint64_t>(b, kTailAt).load(std::memory_order_acquire);
  // With head 70000 and tail 8000, 62000 bytes are used and 3536 free: a payload of 3528 fits
  // exactly, one of 3529 is Full.
  const uint64_t used = head - tail;
  if (used > kDataBytes)
    return Put::Closed; // the reader's index is nonsense: the channel is broken
  return padded(n) <= kDataBytes - used ? Put::Ok : Put::Full;
}

Shared::Put Shared::put(int d, const uint8_t *p, size_t n, uint32_t flags) {
  const Put r = room(d, n);
  if (r != Put::Ok)
    return r;
  uint8_t *b = dir(d);
  const uint64_t head = at<uint64_t>(b, kHeadAt).load(std::memory_order_relaxed);
  uint8_t header[kHeader];
  put_u32(header, static_cast<uint32_t>(n));
  put_u32(header + 4, flags);
  copy_in(b + kDataAt, head, header, kHeader);
  copy_in(b + kDataAt, head + kHeader, p, n);
  // Published before the writer looks for a sleeping reader (take_sleeper).
  at<uint64_t>(b, kHeadAt).store(head + padded(n), std::memory_order_seq_cst);
  return Put::Ok;
}

ssize_t Shared::take(int d, uint8_t *buf, size_t cap, uint32_t *flags) {
  uint8_t *b = dir(d);
  const uint64_t head = at<uint64_t>(b, kHeadAt).load(std::memory_order_acquire);
  const uint64_t tail = at<uint64_t>(b, kTailAt).load(std::memory_order_relaxed);
  if (head == tail)
    return -2;
  const uint64_t avail = head - tail;
  // A tail ahead of the head wraps to a huge difference and is caught here as well.
  if (avail > kDataBytes || avail < kHeader)
    return -1;
  // The header is copied out once, so the length that is checked is the length used, even if the
  // peer rewrites the memory meanwhile.
  uint8_t header[kHeader];
  copy_out(b + kDataAt, tail, header, kHeader);
  const uint32_t n = get_u32(header);
  if (n == 0 || n > kMaxRecord || padded(n) > avail)
    return -1;
  *flags = get_u32(header + 4);
  const bool fits = n <= cap;
  if (fits)
    copy_out(b + kDataAt, tail + kHeader, buf, n);
  // A record too big for cap is still consumed, so the next take starts at the following one; the
  // broken-ring returns above leave the tail alone.
  at<uint64_t>(b, kTailAt).store(tail + padded(n), std::memory_order_release);
  return fits ? static_cast<ssize_t>(n) : -1;
}

bool Shared::pending(int d) const {
  uint8_t *b = dir(d);
  return at<uint64_t>(b, kHeadAt).load(std::memory_order_seq_cst) !=
         at<uint64_t>(b, kTailAt).load(std::memory_order_relaxed);
}

// Records already in the ring can still be taken, since take does not look at this flag.
void Shared::close_dir(int d) { at<uint32_t>(dir(d), kClosedAt).store(1, std::memory_order_release); }

void Shared::set_sleeping(int d, bool on) {
  // Sequentially consistent, like the head's store in put and the loads in pending and
  // take_sleeper: with weaker ordering both sides could miss each other, and the reader would
  // sleep on a waiting record.
  at<uint32_t>(dir(d), kSleepingAt).store(on ? 1 : 0, std::memory_order_seq_cst);
}

bool Shared::take_sleeper(int d) {
  auto s = at<uint32_t>(dir(d), kSleepingAt);
  // The plain load spares the usual case a write to the shared cache line; the exchange lets just
  // one caller claim the sleeper.
  return s.load(std::memory_order_seq_cst) != 0 && s.exchange(0, std::memory_order_seq_cst) != 0;
}

} // namespace l4h::ring
