// The shared memory of a channel between two threads: one ring of
// messages per direction, so that a message between two awake threads
// costs a copy and a cache line, not a system call on each side.
//
// Each direction has one writer side and one reader side. Side 0 writes
// direction 0 and reads direction 1; side 1 the other way round. The
// memory is shared with another program, so everything read from it is
// checked: a peer that scribbles on it breaks the channel, nothing more.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace l4h::ring {

// Bytes of messages each direction holds.
constexpr size_t kDataBytes = 64 * 1024;
// The largest message a ring carries.
constexpr size_t kMaxRecord = 8 * 1024;
// A record whose descriptor travels beside it on the socket.
constexpr uint32_t kWithDescriptor = 1;

class Shared {
public:
  // A fresh, zeroed memory file and its mapping; null when either fails.
  static std::shared_ptr<Shared> create();
  // Maps a memory file received from the peer (checks its size); takes
  // the descriptor (closed once mapped). Null when it is not a ring.
  static std::shared_ptr<Shared> adopt(int fd);
  ~Shared();
  Shared(const Shared &) = delete;
  Shared &operator=(const Shared &) = delete;

  // The memory file, to hand to the two ends (-1 once closed).
  int fd() const { return _fd; }
  void close_fd();

  enum class Put { Ok, Full, Closed };
  // Whether a record of n bytes fits in direction d now (the writer's
  // view: only the reader frees space).
  Put room(int d, size_t n) const;
  // Appends one record (n <= kMaxRecord) to direction d.
  Put put(int d, const uint8_t *p, size_t n, uint32_t flags);
  // Takes the next record of direction d: its length, -2 when none, -1
  // when the ring is broken or the record does not fit in cap (dropped).
  ssize_t take(int d, uint8_t *buf, size_t cap, uint32_t *flags);
  // Whether direction d holds a record not yet taken.
  bool pending(int d) const;

  // No new record gets into direction d (its writer sees Closed).
  void close_dir(int d);

  // The reader of direction d announces it is about to sleep; it checks
  // pending() again afterwards. A writer that appended since takes the
  // sleeper (true at most once per sleep) and wakes it.
  void set_sleeping(int d, bool on);
  bool take_sleeper(int d);

private:
  Shared(int fd, uint8_t *base) : _fd(fd), _base(base) {}
  uint8_t *dir(int d) const;
  int _fd;
  uint8_t *_base;
};

} // namespace l4h::ring
