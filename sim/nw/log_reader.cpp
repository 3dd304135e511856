/*
 * Follows the write position of a shared ring and turns new bytes into lines. prepare() has to
 * write the header before polling starts. Each poll() takes what lies between the private cursor
 * and the position, and an unfinished line waits in _partial for the next poll.
 */
#include "nw/log_reader.h"

#include "nw/abi.h"

namespace nwsim {

LogRingReader::LogRingReader(PhysRegion ring)
    : _ring(ring), _capacity(static_cast<uint32_t>(ring.size() - kLogDataOffset)) {}

void LogRingReader::prepare() {
  _ring.store32(kLogSizeOffset, static_cast<uint32_t>(_ring.size()));
  _ring.store32(kLogPositionOffset, 0);
  _cursor = 0;
  _partial.clear();
}

LogRingReader::Poll LogRingReader::poll() {
  Poll out;
  if (!_ring.valid()) return out;
  const uint32_t pos = _ring.load32(kLogPositionOffset);
  out.position = pos;
  // Positions count from the start of the data area: a ring of 0x40000 bytes allows 0 to 262127.
  if (pos >= _capacity) {
    out.refused = true;
    return out;
  }
  if (pos != _cursor) {
    if (pos > _cursor) {
      take(_ring.bytes(kLogDataOffset + _cursor, pos - _cursor).data(), pos - _cursor, out.lines);
    } else {  // the writer wrapped
      take(_ring.bytes(kLogDataOffset + _cursor, _capacity - _cursor).data(), _capacity - _cursor,
           out.lines);
      take(_ring.bytes(kLogDataOffset, pos).data(), pos, out.lines);
    }
    _cursor = pos;
  }
  return out;
}

void LogRingReader::take(const uint8_t* p, size_t n, std::vector<std::string>& lines) {
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    // The byte that finds the line full is not lost: it starts the next one, unless it is the
    // newline itself.
    if (c == '\n' || _partial.size() >= kMaxLine) {
      lines.push_back(std::move(_partial));
      _partial.clear();
      if (c == '\n') continue;
    }
    if (c != '\0') _partial.push_back(c);
  }
}

}  // namespace nwsim
