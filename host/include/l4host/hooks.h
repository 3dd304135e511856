/* Host-only hooks for tests, device models and the harness. The system's own
 * code never includes this header. */
#ifndef L4HOST_HOOKS_H
#define L4HOST_HOOKS_H

#include "types.h"

L4_BEGIN_DECLS

/* Slot allocator test hooks: a limit below the full range (0 = no limit),
 * and the number of slots in use now. */
void l4h_cap_alloc_set_limit(unsigned limit);
unsigned l4h_cap_alloc_used(void);

/* The time scale of every time-out and sleep (1.0 = real time). Also read
 * from the environment variable L4H_TIME_SCALE at start. */
void l4h_set_time_scale(double scale);
double l4h_time_scale(void);

/* Raises hardware interrupt line n (as a device would). */
void l4h_irq_raise(unsigned irqnum);

/* The scheduling parameters the scheduler recorded for a thread of the
 * calling task (run_thread): 0, or a negative error. Any pointer may be null. */
int l4h_thread_sched(l4_cap_idx_t thread, unsigned *prio, l4_uint32_t *affinity_map);

/* Simulated physical RAM [L4H_PHYS_BASE, L4H_PHYS_BASE + L4H_PHYS_SIZE). */
#define L4H_PHYS_BASE 0x40000000u
#define L4H_PHYS_SIZE 0x20000000u
/* phys_alloc/phys_free manage the page allocator of this process's kernel
 * engine: use them in the harness (launcher) process or in in-process tests.
 * Allocates contiguous pages (size rounded up to 4 KiB, aligned to `align`
 * bytes, a power of two >= 4096, or 0); 0 when exhausted. */
l4_uint32_t phys_alloc(l4_uint32_t size, l4_uint32_t align);
void phys_free(l4_uint32_t phys, l4_uint32_t size);
/* This process's view of a physical address (null outside the RAM). */
void *phys_to_host(l4_uint32_t phys);

/* Records a data-cache operation (the trace that tests can inspect). */
void l4h_cache_record(int op, l4_addr_t start, l4_addr_t end);

L4_END_DECLS

#endif
