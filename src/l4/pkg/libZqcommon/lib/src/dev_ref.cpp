// Per-thread use counts and stores of a shared device reference.
#include "zqcommon/dev_ref.h"

#include <pthread.h>

#include <cstdlib>

#include "zqcommon/log.h"

namespace {

// Counts, per thread, how often a shared device is open, with one Record per thread in a circular
// list that starts and ends at ref->head and is guarded by ref->lock. A thread's first open runs
// the caller's function and adds a record; further opens only count up, and the last close runs
// its function and drops the record. The word an open function puts in its store is kept in the
// record for that thread's later close or query. Return values tell how the bookkeeping went,
// while the function's own result goes to *func_rlt.
constexpr const char *kFile = "tvm_dev_ref";
// File, line and function are put in front of the caller's arguments, so each format has to begin
// with "[%s:%d/%s]". __VA_OPT__ supplies the comma only when further arguments follow.
#define REF_LOGE(fmt, ...) log_error(fmt, kFile, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// One thread's record; the link comes first so a link is its record.
struct Record {
  // Has to stay the first member: the list walks cast a link pointer straight to a Record pointer.
  tvm_dev_ref_link link;
  uint32_t count;
  uintptr_t thread;
  uintptr_t store;
};

uintptr_t self_id() { return static_cast<uintptr_t>(pthread_self()); }

// The caller must hold ref->lock, since other threads add and free records. Gives nullptr when the
// list is empty or the calling thread has no record.
Record *find_own(tvm_dev_ref *ref) {
  for (tvm_dev_ref_link *l = ref->head.next; l != &ref->head; l = l->next) {
    Record *r = reinterpret_cast<Record *>(l);
    if (r->thread == self_id())
      return r;
  }
  return nullptr;
}

void push_front(tvm_dev_ref *ref, Record *r) {
  r->link.next = ref->head.next;
  r->link.prev = &ref->head;
  // Reaches the old first link through head.next, so it must run before the next line overwrites
  // that pointer. In an empty list head.next is the head itself, and its prev is then set
  // correctly too.
  ref->head.next->prev = &r->link;
  ref->head.next = &r->link;
}

void unlink_and_free(Record *r) {
  r->link.prev->next = r->link.next;
  r->link.next->prev = r->link.prev;
  // Poison the links so a stale pointer to the record shows at once.
  r->link.next = reinterpret_cast<tvm_dev_ref_link *>(static_cast<uintptr_t>(0xfadebabe));
  r->link.prev = reinterpret_cast<tvm_dev_ref_link *>(static_cast<uintptr_t>(0xdeadbeef));
  std::free(r);
}

// Takes func as a plain pointer so that both function types can share the check. It runs before
// the lock is taken, so an error return needs no unlock.
int check_args(tvm_dev_ref *ref, const void *func, int *func_rlt) {
  if (ref == nullptr) {
    REF_LOGE("[%s:%d/%s]TVM device reference is NULL.\n");
    return TVM_DEV_REF_ERR_NULL;
  }
  if (func == nullptr) {
    REF_LOGE("[%s:%d/%s]Param 'func' is NULL.\n");
    return TVM_DEV_REF_ERR_NULL;
  }
  if (func_rlt == nullptr) {
    REF_LOGE("[%s:%d/%s]Param 'func_rlt' is NULL.\n");
    return TVM_DEV_REF_ERR_NULL;
  }
  return 0;
}

int lock(tvm_dev_ref *ref) {
  const int r = tvm_mutex_lock(&ref->lock);
  if (r != 0)
    REF_LOGE("[%s:%d/%s]Failed to lock the tvm device.\n");
  return r;
}

int unlock(tvm_dev_ref *ref) {
  const int r = tvm_mutex_unlock(&ref->lock);
  if (r != 0)
    REF_LOGE("[%s:%d/%s]Failed to unlock the tvm device.\n");
  return r;
}

// Calls either kind of function; plain ones ignore the store.
int call(tvm_dev_ref_func func, void *arg, uintptr_t *) { return func(arg); }
int call(tvm_dev_ref_store_func func, void *arg, uintptr_t *store) { return func(arg, store); }

// Open, open, close, close by one thread takes the count through 1, 2, 1 and then frees the
// record; func runs only in the first and last of these calls. It runs with the lock held, so
// other threads' opens and closes of this reference wait for it.
template <typename Fn> int do_open(tvm_dev_ref *ref, Fn func, int *func_rlt, void *arg) {
  if (int r = check_args(ref, reinterpret_cast<const void *>(func), func_rlt); r != 0)
    return r;
  if (int r = lock(ref); r != 0)
    return r;
  if (Record *own = find_own(ref)) {
    ++own->count;
    *func_rlt = 0;
  } else {
    uintptr_t store = 0;
    *func_rlt = call(func, arg, &store);
    // A failed func leaves no record behind, so the thread's next open runs it again.
    if (*func_rlt == 0) {
      Record *r = static_cast<Record *>(std::calloc(1, sizeof(Record)));
      if (r == nullptr) {
        // The connection is open but cannot be recorded; report failure so
        // the caller does not believe it holds a reference.
        *func_rlt = -1;
      } else {
        r->count = 1;
        r->thread = self_id();
        r->store = store;
        push_front(ref, r);
      }
    }
  }
  // Gives 0 even when func failed, so callers have to look at *func_rlt as well.
  return unlock(ref);
}

template <typename Fn> int do_close(tvm_dev_ref *ref, Fn func, int *func_rlt, void *arg) {
  if (int r = check_args(ref, reinterpret_cast<const void *>(func), func_rlt); r != 0)
    return r;
  if (int r = lock(ref); r != 0)
    return r;
  Record *own = find_own(ref);
  // Records belong to threads: a close must come from the thread that did the open, even if others
  // hold the device open.
  if (own == nullptr) {
    // No pointer value (a thread's) goes to the log.
    REF_LOGE("[%s:%d/%s]This thread was NOT using this device.\n");
    (void)unlock(ref);
    return TVM_DEV_REF_ERR_NOT_USING;
  }
  if (own->count > 1) {
    --own->count;
  } else {
    *func_rlt = call(func, arg, &own->store);
    // If func fails, the record stays with its count of 1, so the thread still counts as a user
    // and can try the close again.
    if (*func_rlt == 0)
      unlink_and_free(own);
  }
  return unlock(ref);
}

} // namespace

extern "C" {

int tvm_dev_ref_open(tvm_dev_ref *ref, tvm_dev_ref_func func, int *func_rlt, void *arg) {
  return do_open(ref, func, func_rlt, arg);
}

int tvm_dev_ref_open_by_store(tvm_dev_ref *ref, tvm_dev_ref_store_func func, int *func_rlt, void *arg) {
  return do_open(ref, func, func_rlt, arg);
}

int tvm_dev_ref_close(tvm_dev_ref *ref, tvm_dev_ref_func func, int *func_rlt, void *arg) {
  return do_close(ref, func, func_rlt, arg);
}

int tvm_dev_ref_close_by_store(tvm_dev_ref *ref, tvm_dev_ref_store_func func, int *func_rlt, void *arg) {
  return do_close(ref, func, func_rlt, arg);
}

// 0 stands for a null reference, a failed lock and a thread without a record alike, so a stored 0
// cannot be told apart from these.
uintptr_t tvm_dev_get_store(tvm_dev_ref *ref) {
  if (ref == nullptr) {
    REF_LOGE("[%s:%d/%s]TVM device reference is NULL.\n");
    return 0;
  }
  if (lock(ref) != 0)
    return 0;
  const Record *own = find_own(ref);
  const uintptr_t store = own != nullptr ? own->store : 0;
  (void)unlock(ref);
  return store;
}

// Gives the calling thread's own count, not the total: 0 when it has no record, -1 on a null
// reference or a lock error.
int tvm_dev_ref_get_ref(tvm_dev_ref *ref) {
  if (ref == nullptr) {
    REF_LOGE("[%s:%d/%s]TVM device reference is NULL.\n");
    return -1;
  }
  if (lock(ref) != 0)
    return -1;
  const Record *own = find_own(ref);
  const int count = own != nullptr ? static_cast<int>(own->count) : 0;
  if (unlock(ref) != 0)
    return -1;
  return count;
}

int tvm_dev_ref_destroy(tvm_dev_ref *ref) {
  if (ref == nullptr) {
    REF_LOGE("[%s:%d/%s]TVM device reference is NULL.\n");
    return TVM_DEV_REF_ERR_NULL;
  }
  if (int r = tvm_mutex_lock(&ref->lock); r != 0) {
    REF_LOGE("[%s:%d/%s]Failed to lock the tvm device. %d\n", r);
    return r;
  }
  for (tvm_dev_ref_link *l = ref->head.next; l != &ref->head; l = l->next) {
    const Record *r = reinterpret_cast<const Record *>(l);
    if (r->count != 0) {
      REF_LOGE("[%s:%d/%s]There are some others which are using the device. a thread's ref=%d\n",
               static_cast<int>(r->count));
      (void)tvm_mutex_unlock(&ref->lock);
      return TVM_DEV_REF_ERR_IN_USE;
    }
  }
  tvm_dev_ref_link *l = ref->head.next;
  while (l != &ref->head) {
    // Read before the free, because the link lies inside the record being freed.
    tvm_dev_ref_link *next = l->next;
    std::free(reinterpret_cast<Record *>(l));
    l = next;
  }
  ref->head.next = ref->head.prev = &ref->head;
  if (int r = tvm_mutex_unlock(&ref->lock); r != 0) {
    REF_LOGE("[%s:%d/%s]Failed to unlock the tvm device. %d\n", r);
    return r;
  }
  // Comes after the unlock, so this thread no longer holds the mutex it destroys. Callers must see
  // to it that no other thread still uses the reference.
  if (int r = tvm_mutex_destroy(&ref->lock); r != 0) {
    REF_LOGE("[%s:%d/%s]Failed to destroy the tvm device. %d\n", r);
    return r;
  }
  return 0;
}

} // extern "C"
