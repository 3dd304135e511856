/* Quota allocation over a parent's allocator: the accounting and the
 * forwarding shared by the allocators a parent serves to its children. */
#ifndef ZQCOMMON_QUOTA_ALLOC_H
#define ZQCOMMON_QUOTA_ALLOC_H

#include <stdint.h>

#include <l4host/l4.h>

namespace zqcommon {

enum { QUOTA_PAGE_SIZE = 4096 };

/* Bytes left under the quota. Requests are compared against this rather
 * than by adding them to used, so a huge size cannot wrap past the quota. */
uint32_t quota_room(uint32_t quota, uint32_t used);

/* A dataspace request rounded up to whole pages. */
uint64_t quota_page_round(uint32_t size);

/* Called once the parent has answered and before a failed slot is given
 * back, so a server can log what the kernel then holds in the slot. */
typedef void (*Quota_report)(long err, l4_cap_idx_t slot);

/* Allocates a slot and asks the parent for a dataspace of size and flags
 * into it. 0 with *slot set; -L4_ENOMEM when no slot is left; otherwise the
 * parent's (negative) error, after the slot was given back. */
long quota_alloc_from_parent(l4_cap_idx_t parent, long size, unsigned long flags, l4_cap_idx_t *slot,
                             Quota_report report = nullptr);

/* Allocates a slot and forwards a factory create request for protocol to the
 * parent with the slot as receive window. 0 with *slot set; -L4_ENOMEM when
 * no slot is left; otherwise -2000 - (the kernel's IPC error) or the reply's
 * nonzero label, after the slot was given back. */
long quota_create_at_parent(l4_cap_idx_t parent, long protocol, l4_cap_idx_t *slot,
                            Quota_report report = nullptr);

/* Reads the size of the child's dataspace ds, asks the parent to free it
 * and then gives the local capability back with release. The parent's error
 * is returned with the capability kept; else 0 and *size as read before the
 * free. */
long quota_free_at_parent(l4_cap_idx_t parent, l4_cap_idx_t ds, void (*release)(l4_cap_idx_t), long *size);

/* Takes a freed size back from *used. false, *used unchanged, when the size
 * is negative or more than is in use: the books no longer match. */
bool quota_refund(uint32_t *used, long size);

} // namespace zqcommon

#endif
