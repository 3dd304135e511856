/* Shared device references: one device connection per thread, counted. */
#ifndef ZQCOMMON_DEV_REF_H
#define ZQCOMMON_DEV_REF_H

#include <stdint.h>

#include "vmbridge/locks.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVM_DEV_REF_ERR_NULL = -4,
  TVM_DEV_REF_ERR_NOT_USING = -1001,
  TVM_DEV_REF_ERR_IN_USE = -1002
};

typedef struct tvm_dev_ref_link {
  struct tvm_dev_ref_link *next;
  struct tvm_dev_ref_link *prev;
} tvm_dev_ref_link;

/* A static object of its user; initialise with TVM_DEV_REF_INITIALIZER. */
typedef struct tvm_dev_ref {
  tvm_mutex lock;
  tvm_dev_ref_link head;
} tvm_dev_ref;

#define TVM_DEV_REF_INITIALIZER(name) {TVM_MUTEX_INITIALIZER, {&(name).head, &(name).head}}

/* The store is an opaque native word (typically a pointer to the thread's
 * connection record). */
typedef int (*tvm_dev_ref_func)(void *arg);
typedef int (*tvm_dev_ref_store_func)(void *arg, uintptr_t *store);

int tvm_dev_ref_open(tvm_dev_ref *ref, tvm_dev_ref_func func, int *func_rlt, void *arg);
int tvm_dev_ref_open_by_store(tvm_dev_ref *ref, tvm_dev_ref_store_func func, int *func_rlt, void *arg);
int tvm_dev_ref_close(tvm_dev_ref *ref, tvm_dev_ref_func func, int *func_rlt, void *arg);
int tvm_dev_ref_close_by_store(tvm_dev_ref *ref, tvm_dev_ref_store_func func, int *func_rlt, void *arg);
uintptr_t tvm_dev_get_store(tvm_dev_ref *ref);
int tvm_dev_ref_get_ref(tvm_dev_ref *ref);
int tvm_dev_ref_destroy(tvm_dev_ref *ref);

#ifdef __cplusplus
}
#endif

#endif
