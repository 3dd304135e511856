/* Sleeps, 32-bit atomics, error texts and the pthread-to-capability query. */
#ifndef L4HOST_MISC_H
#define L4HOST_MISC_H

#include <pthread.h>

#include "types.h"

L4_BEGIN_DECLS

/* Sleep on the platform clock (scaled in tests). */
void l4_sleep(int ms);
void l4_usleep(int us);

/* 32-bit atomics: the lock words they guard are 32-bit fields.
 * l4_atomic_cmpxchg returns 1 when *p was old and is now new_val, else 0. */
int l4_atomic_cmpxchg(volatile l4_uint32_t *p, l4_uint32_t old_val, l4_uint32_t new_val);
/* Stores new_val and returns the previous value. */
l4_uint32_t l4_atomic_xchg(volatile l4_uint32_t *p, l4_uint32_t new_val);
l4_uint32_t l4_atomic_add(volatile l4_uint32_t *p, l4_uint32_t v);

/* Text for a negative (or positive) L4/errno code, e.g. -12 "Out of memory". */
const char *l4sys_errtostr(long err);

/* The kernel thread capability of a pthread of this program; the calling
 * thread joins its task on first use. L4_INVALID_CAP for a thread that never
 * entered the kernel. */
l4_cap_idx_t pthread_l4_cap(pthread_t t);

L4_END_DECLS

#endif
