/* The one shared dataspace a service hands its connected client: made,
 * mapped and zeroed when the connection opens, wiped and given back when it
 * closes. */
#ifndef ZQCOMMON_SHARED_BUFFER_H
#define ZQCOMMON_SHARED_BUFFER_H

#include <l4host/l4.h>

/* Allocates a dataspace of size bytes into a fresh slot, attaches it and
 * zeroes it. On success cap and addr hold it; on failure the slot is given
 * back (cap invalid) and addr stays as it was. Log lines carry func as the
 * function name, so each service's lines name its own caller. */
void zq_shared_buffer_create(l4_cap_idx_t &cap, void *&addr, unsigned long size, const char *func);
/* Zeroes the first size bytes, detaches and frees the dataspace and gives
 * back its slot; addr is null afterwards whatever failed. */
void zq_shared_buffer_release(l4_cap_idx_t &cap, void *&addr, unsigned long size, const char *func);

#endif
