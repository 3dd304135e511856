// tvm_mutex, the bare spin lock, atomic wrappers, cache calls and delays.
#include "vmbridge/locks.h"

#include <pthread.h>

#include <cstdio>

#include <l4host/l4.h>

#include "vm_log.h"

namespace {

// Provides a polling mutex with owner and initialisation checks, a simpler lock owned by a
// caller-chosen value, and thin atomic, cache and delay wrappers. In both locks a word goes from 0
// to 1 by compare-and-exchange, and the owner is recorded only afterwards. Waiters sleep and
// retry, so there is no queue and no order among them.
constexpr const char *kFile = "vm_mutex";
constexpr int kMutexPollUs = 100000; // waiters poll every 100 ms
constexpr uint32_t kMarker = 1;

uintptr_t self_id() { return static_cast<uintptr_t>(pthread_self()); }

uintptr_t load_owner(const tvm_mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_ACQUIRE); }
void store_owner(tvm_mutex *m, uintptr_t v) { (void)__atomic_exchange_n(&m->owner, v, __ATOMIC_ACQ_REL); }

// A nonzero result means the word was 0 and is now 1, so this caller holds it.
bool try_take(tvm_mutex *m) { return l4_atomic_cmpxchg(&m->lock, 0, 1) != 0; }

// Step 2 of lock and trylock: the word is ours; check the marker.
int finish_acquire(tvm_mutex *m) {
  if (m->marker != kMarker) {
    VM_LOGE(kFile, "[%s:%d/%s]The mutex should be initialized.\n");
    (void)l4_atomic_xchg(&m->lock, 0);
    return TVM_MUTEX_ERR_NULL;
  }
  store_owner(m, self_id());
  return 0;
}

} // namespace

extern "C" {

int tvm_mutex_init(tvm_mutex *m) {
  if (m == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]The parameter 'mutex' is NULL.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  m->owner = 0;
  m->lock = 0;
  // The marker tells an initialised mutex from raw memory; lock, unlock and destroy compare it
  // with kMarker.
  m->marker = kMarker;
  return 0;
}

int tvm_mutex_lock(tvm_mutex *m) {
  if (m == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]The parameter 'mutex' is NULL.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  while (!try_take(m)) {
    // No lock is needed for this test: only this thread stores its own id, and it clears the id
    // before releasing.
    if (load_owner(m) == self_id()) {
      VM_LOGE(kFile, "[%s:%d/%s]Cannot lock the mutex which was locked by this thread.\n");
      return TVM_MUTEX_ERR_DEADLK;
    }
    l4_usleep(kMutexPollUs);
  }
  return finish_acquire(m);
}

int tvm_mutex_trylock(tvm_mutex *m) {
  if (m == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]The parameter 'mutex' is NULL.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  // Failure splits in two: the caller already holds the mutex, or someone else does and the caller
  // may try again.
  if (!try_take(m)) {
    if (load_owner(m) == self_id()) {
      VM_LOGE(kFile, "[%s:%d/%s]Cannot lock the mutex which was locked by this thread.\n");
      return TVM_MUTEX_ERR_DEADLK;
    }
    return TVM_MUTEX_ERR_BUSY;
  }
  return finish_acquire(m);
}

int tvm_mutex_unlock(tvm_mutex *m) {
  if (m == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]The parameter 'mutex' is NULL.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  if (m->marker != kMarker) {
    VM_LOGE(kFile, "[%s:%d/%s]The mutex is NOT be initialized.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  if (__atomic_load_n(&m->lock, __ATOMIC_ACQUIRE) == 0) {
    VM_LOGE(kFile, "[%s:%d/%s]The mutex is NOT be locked.\n");
    return TVM_MUTEX_ERR_BUSY;
  }
  const uintptr_t owner = load_owner(m);
  if (owner != self_id()) {
    // Thread ids are pointer values: none goes to the log.
    VM_LOGE(kFile, "[%s:%d/%s]The mutex is locked by other thread, not me.\n");
    return TVM_MUTEX_ERR_BUSY;
  }
  // The owner is cleared while the word is still held. In the other order a new holder could store
  // its id and have it wiped by this 0.
  store_owner(m, 0);
  (void)l4_atomic_xchg(&m->lock, 0);
  return 0;
}

// Waits until the mutex is free, without an owner check, so the calling thread must have unlocked
// it first.
int tvm_mutex_destroy(tvm_mutex *m) {
  if (m == nullptr) {
    VM_LOGE(kFile, "[%s:%d/%s]The parameter 'mutex' is NULL.\n");
    return TVM_MUTEX_ERR_NULL;
  }
  while (!try_take(m))
    l4_usleep(kMutexPollUs);
  int result = 0;
  if (m->marker == kMarker) {
    // Clearing the marker under the lock makes waiters that take the word afterwards fail in
    // finish_acquire.
    m->marker = 0;
  } else {
    VM_LOGE(kFile, "[%s:%d/%s]The mutex should be initialized.\n");
    result = TVM_MUTEX_ERR_NULL;
  }
  (void)l4_atomic_xchg(&m->lock, 0);
  return result;
}

// The second argument is ignored, and a null pointer is accepted and reported as success.
int create_sm(_mutex_t *sm, unsigned long) {
  if (sm == nullptr)
    return 0;
  sm->lock = 0;
  sm->owner = 0;
  printf("sm->lock = %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&sm->lock)));
  printf("sm->lock = %x\n", sm->lock);
  return 0;
}

int sm_ctrl(_mutex_t *sm, unsigned char op, unsigned long value) {
  if (sm == nullptr)
    return -3;
  if (op == SM_ACQUIRE) {
    while (l4_atomic_cmpxchg(&sm->lock, 0, 1) == 0)
      l4_usleep(1);
    // The owner is whatever value the caller passes, not a thread id; release must present the
    // same value.
    sm->owner = value;
    return 0;
  }
  if (op == SM_RELEASE) {
    if (value != sm->owner)
      return -3;
    (void)l4_atomic_xchg(&sm->lock, 0);
    return 0;
  }
  return -3;
}

// Returns -1 when the exchange took place and 0 when it did not: with 0 stored, a call with 0 and
// 1 returns -1.
int tvm_atomic_cmpxchg(volatile uint32_t *ptr, uint32_t old_val, uint32_t new_val) {
  return l4_atomic_cmpxchg(ptr, old_val, new_val) ? -1 : 0;
}

// Reports the previous value, not success: -1 if it was nonzero, 0 if it was zero.
int tvm_atomic_xchg(volatile uint32_t *ptr, uint32_t new_val) { return l4_atomic_xchg(ptr, new_val) != 0 ? -1 : 0; }

int tvm_cache_clean_data(uintptr_t start, uintptr_t end) { return l4_cache_clean_data(start, end); }
int tvm_cache_flush_data(uintptr_t start, uintptr_t end) { return l4_cache_flush_data(start, end); }
int tvm_cache_inv_data(uintptr_t start, uintptr_t end) { return l4_cache_inv_data(start, end); }

void tvm_delay(int ms) { l4_sleep(ms); }

} // extern "C"
