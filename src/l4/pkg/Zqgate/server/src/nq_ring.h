/* Notification-queue rings in shared memory: 32-byte header {get, put, max}
 * then max 32-byte entries; one slot stays empty so full and empty differ. */
#ifndef ZQGATE_NQ_RING_H
#define ZQGATE_NQ_RING_H

#include <stdint.h>

enum { NQ_HEADER_SIZE = 32, NQ_ENTRY_SIZE = 32, NQ_ENTRY_WORDS = 8 };
enum { NQ_ERR_MISSING = -1, NQ_ERR_FULL = -2, NQ_ERR_BAD_INDEX = -3 };

typedef struct nq_ring {
  uintptr_t header;  /* 0: no ring */
  uintptr_t entries;
  uint32_t max;      /* the gate's own copy: the header's may be rewritten by the peer */
} nq_ring;

typedef struct nq_entry {
  uint32_t w[NQ_ENTRY_WORDS];
} nq_entry;

int nq_init(nq_ring *ring, uintptr_t base, uint32_t size);
int nq_push(nq_ring *ring, const nq_entry *entry);
/* -2 when empty; -3 when the peer's put index lies outside the ring. */
int nq_pop(nq_ring *ring, nq_entry *entry);

#endif
