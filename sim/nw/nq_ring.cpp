/*
 * Passes fixed-size entries between two sides through a circular buffer in shared memory. Each
 * side advances a private index and stores it in the header only once it has finished with the
 * slot, while the peer's index is loaded afresh and range-checked on each call. Equal indices mean
 * empty, so one slot stays unused.
 */
#include "nw/nq_ring.h"

#include <stdexcept>

#include "nw/abi.h"

namespace nwsim {

namespace {
constexpr size_t kGet = 0;
constexpr size_t kPut = 4;
}  // namespace

NqRing::NqRing(PhysRegion region, Role role) : _region(region), _role(role) {
  if (region.size() < kNqHeaderBytes + kNqEntryBytes)
    throw std::invalid_argument("ring smaller than 64 bytes");
  // A 4096-byte region gives (4096 - 32) / 32 = 127 slots, of which 126 can be filled at once.
  _max = static_cast<uint32_t>((region.size() - kNqHeaderBytes) / kNqEntryBytes);
  _own = 0;
}

NqStatus NqRing::push(const NqEntry& entry) {
  if (!valid() || _role != Role::Producer) return NqStatus::Corrupt;
  const uint32_t get = _region.load32(kGet);
  if (get >= _max) return NqStatus::Corrupt;
  const uint32_t next = (_own + 1) % _max;
  if (next == get) return NqStatus::Full;
  const size_t at = kNqHeaderBytes + size_t{_own} * kNqEntryBytes;
  for (size_t w = 0; w < entry.words.size(); ++w) _region.store32(at + 4 * w, entry.words[w]);
  _own = next;
  _region.store32(kPut, _own);  // published after the entry
  return NqStatus::Ok;
}

NqStatus NqRing::pop(NqEntry& entry) {
  if (!valid() || _role != Role::Consumer) return NqStatus::Corrupt;
  const uint32_t put = _region.load32(kPut);
  if (put >= _max) return NqStatus::Corrupt;
  if (put == _own) return NqStatus::Empty;
  const size_t at = kNqHeaderBytes + size_t{_own} * kNqEntryBytes;
  for (size_t w = 0; w < entry.words.size(); ++w) entry.words[w] = _region.load32(at + 4 * w);
  _own = (_own + 1) % _max;
  // Stored after the copy, because the producer may reuse the slot once it sees this index.
  _region.store32(kGet, _own);
  return NqStatus::Ok;
}

}  // namespace nwsim
