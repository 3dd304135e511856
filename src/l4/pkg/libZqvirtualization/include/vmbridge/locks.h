/* Locks, atomics, cache maintenance and delays of the virtualization library. */
#ifndef VMBRIDGE_LOCKS_H
#define VMBRIDGE_LOCKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVM_MUTEX_ERR_NULL = -4,     /* null or uninitialised mutex */
  TVM_MUTEX_ERR_BUSY = -1001,  /* held by another thread, or not owned */
  TVM_MUTEX_ERR_DEADLK = -1002 /* already held by the calling thread */
};

/* Sleeping mutex that knows its owner. The owner holds the pthread_self value
 * of the holding thread, which is a native word on this platform. */
typedef struct tvm_mutex {
  uintptr_t owner;
  uint32_t lock;   /* 0 free, 1 held */
  uint32_t marker; /* 1 when initialised */
} tvm_mutex;

#define TVM_MUTEX_INITIALIZER {0, 0, 1}

int tvm_mutex_init(tvm_mutex *m);
int tvm_mutex_lock(tvm_mutex *m);
int tvm_mutex_trylock(tvm_mutex *m);
int tvm_mutex_unlock(tvm_mutex *m);
int tvm_mutex_destroy(tvm_mutex *m);

/* Bare spin lock: lock word and an owner value of the caller's choice. */
typedef struct _mutex_t {
  uint32_t lock;
  unsigned long owner;
} _mutex_t;

enum { SM_RELEASE = 0, SM_ACQUIRE = 1 };

int create_sm(_mutex_t *sm, unsigned long ignored);
int sm_ctrl(_mutex_t *sm, unsigned char op, unsigned long value);

/* -1 when the swap happened (or the old value was non-zero), 0 otherwise. */
int tvm_atomic_cmpxchg(volatile uint32_t *ptr, uint32_t old_val, uint32_t new_val);
int tvm_atomic_xchg(volatile uint32_t *ptr, uint32_t new_val);

int tvm_cache_clean_data(uintptr_t start, uintptr_t end);
int tvm_cache_flush_data(uintptr_t start, uintptr_t end);
int tvm_cache_inv_data(uintptr_t start, uintptr_t end);
void tvm_delay(int ms);

#ifdef __cplusplus
}
#endif

#endif
