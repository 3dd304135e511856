// Notification-queue rings shared with the normal world.
#include "nq_ring.h"

#include <l4host/l4.h>

#include "gate.h"

namespace {
// Sets up, fills and drains a ring whose indices and entries lie in memory shared with a peer.
// Push advances put and pop advances get, both modulo the private ring->max, and both check the
// shared indices before using them as offsets.
enum { GET = 0, PUT = 4, MAX = 8 };
}

int nq_init(nq_ring *ring, uintptr_t base, uint32_t size) {
  if (ring == nullptr || size < NQ_HEADER_SIZE)
    return -1;
  // With size 4096 this gives (4096 - 32) / 32 = 127 slots, of which 126 can be filled at once.
  const uint32_t max = (size - NQ_HEADER_SIZE) / NQ_ENTRY_SIZE;
  if (max == 0)
    return -1;
  ring->header = base;
  ring->entries = base + NQ_HEADER_SIZE;
  ring->max = max;
  gate_wr32(base + GET, 0);
  gate_wr32(base + PUT, 0);
  gate_wr32(base + MAX, max);
  l4_cache_flush_data(base, base + NQ_HEADER_SIZE);
  return 0;
}

int nq_push(nq_ring *ring, const nq_entry *entry) {
  if (ring == nullptr || ring->header == 0 || ring->entries == 0 || entry == nullptr)
    return NQ_ERR_MISSING;
  const uint32_t get = gate_rd32(ring->header + GET);
  const uint32_t put = gate_rd32(ring->header + PUT);
  // The peer moves get; put is ours, but both live in its memory.
  if (get >= ring->max || put >= ring->max)
    return NQ_ERR_BAD_INDEX;
  // With max 4, get 0 and put 3, the next put would be 0 and look empty, so the push is refused.
  if ((put + 1) % ring->max == get)
    return NQ_ERR_FULL;
  const uintptr_t slot = ring->entries + uintptr_t(put) * NQ_ENTRY_SIZE;
  for (unsigned i = 0; i < NQ_ENTRY_WORDS; ++i)
    gate_wr32(slot + 4u * i, entry->w[i]);
  // The entry must reach memory before put moves, or the peer could read a slot whose contents
  // have not arrived.
  l4_cache_flush_data(slot, slot + NQ_ENTRY_SIZE);
  gate_wr32(ring->header + PUT, (put + 1) % ring->max);
  l4_cache_flush_data(ring->header, ring->header + NQ_HEADER_SIZE);
  return 0;
}

int nq_pop(nq_ring *ring, nq_entry *entry) {
  if (ring == nullptr || ring->header == 0 || ring->entries == 0 || entry == nullptr)
    return NQ_ERR_MISSING;
  const uint32_t get = gate_rd32(ring->header + GET);
  const uint32_t put = gate_rd32(ring->header + PUT);
  if (get >= ring->max || put >= ring->max)
    return NQ_ERR_BAD_INDEX;
  // An empty ring returns the same -2 that nq_push uses for a full one.
  if (get == put)
    return NQ_ERR_FULL;
  const uintptr_t slot = ring->entries + uintptr_t(get) * NQ_ENTRY_SIZE;
  for (unsigned i = 0; i < NQ_ENTRY_WORDS; ++i)
    entry->w[i] = gate_rd32(slot + 4u * i);
  gate_wr32(ring->header + GET, (get + 1) % ring->max);
  l4_cache_flush_data(ring->header, ring->header + NQ_HEADER_SIZE);
  return 0;
}
