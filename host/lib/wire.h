// Explicit little-endian packing and the broker channel's message codec.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace l4h::wire {

class Writer {
public:
  Writer() { _b.reserve(512); }
  void u32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    _b.insert(_b.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void bytes(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    _b.insert(_b.end(), c, c + n);
  }
  const std::vector<uint8_t> &data() const { return _b; }
  void clear() { _b.clear(); }

private:
  std::vector<uint8_t> _b;
};

// Reads from an untrusted buffer; any read past the end sets the failed
// flag and yields zeros.
class Reader {
public:
  Reader(const uint8_t *p, size_t n) : _p(p), _n(n) {}
  uint32_t u32() {
    if (_n - _pos < 4 || _pos > _n) {
      _failed = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(_p[_pos + i]) << (8 * i);
    _pos += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
  }
  bool bytes(void *dst, size_t n) {
    if (_n - _pos < n) {
      _failed = true;
      return false;
    }
    std::memcpy(dst, _p + _pos, n);
    _pos += n;
    return true;
  }
  bool failed() const { return _failed; }
  bool at_end() const { return _pos == _n; }

private:
  const uint8_t *_p;
  size_t _n;
  size_t _pos = 0;
  bool _failed = false;
};

// Channel operations besides the IPC operations (which use IpcOp values).
enum ChannelOp : uint32_t {
  CH_IPC_BASE = 0,    // + IpcOp
  CH_HELLO = 100,     // {token u64, want_main u32} -> {thread cap, task id u64, env}
  CH_FETCH_MEM = 101, // {mem id} -> {status} + descriptor
  CH_CACHE_OP = 102,  // {op, start, end}, one way: no reply
  // {selector} -> {status, channel id, slot generation} + the caller's end
  // of a direct channel to the gate's server thread (status 0)
  CH_DIRECT_OPEN = 103,
  // One way: the thread took a message from a direct channel. Its pending
  // open wait, if still pending, ends with a kAnswerTaken answer.
  CH_TAKE = 104,
  // {channel id, tag, n, registers}: a reply with items to a direct caller,
  // resolved by the kernel -> a reply in the caller's view
  CH_REPLY_DIRECT = 105,
  // {channel id}, one way: the caller closed its end of the channel
  CH_DIRECT_CLOSE = 106,
  // The first message on a new channel, one way: {side, 1 with the
  // memory file of its rings (descriptor) or 0}.
  CH_RING = 107,
};

// Error words of answers that end a wait without a message: the runtime
// handles them, the program never sees them.
constexpr uint32_t kAnswerChannel = 0x10000; // {id, label lo, label hi} + a server end
constexpr uint32_t kAnswerTaken = 0x20000;

constexpr size_t kMaxMessage = 1024;

} // namespace l4h::wire
