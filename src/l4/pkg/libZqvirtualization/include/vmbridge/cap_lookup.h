/* Named capability lookup: pseudo names, the initial table, then the parent. */
#ifndef VMBRIDGE_CAP_LOOKUP_H
#define VMBRIDGE_CAP_LOOKUP_H

#include <stdint.h>

#include "vmbridge/device.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVM_CAP_REQ_PROTO = 0x6001,      /* named capability from the parent */
  TVM_CAP_PROVIDED_PROTO = 0x6000, /* the provider's "provided" capability */
  TVM_CAP_NAME_MAX_REQ = 63        /* longest n (name + NUL) the parent serves */
};

/* 0 and the selector; -4 for a null pointer; -3 when the name is found
 * nowhere (then *cap is the invalid selector). */
int tvm_get(uint32_t *cap, const char *name, int flags TVM_OPT_ZERO);
/* 0 found in the cache or at the parent; 1 not found (*cap invalid). */
int sub_pd_get_cap(const char *name, uint32_t *cap);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <l4host/l4.h>

/* Sends the named-capability request to the parent with slot as receive
 * window: 0 when the parent answered word 0 = 0, else 1. */
int _get_cap(const char *name, L4::Cap<void> *slot);

/* The program's cache of names obtained from its parent (never shrinks). */
class Cap_table {
public:
  static Cap_table &instance();
  /* 0 and the cached selector, or 1. Caller holds the lock. */
  int find_cap_index(const char *name, uint32_t *cap) const;
  /* Appends {name cut to 127 characters, cap}. Caller holds the lock. */
  void add(const char *name, uint32_t cap);
  void lock();
  void unlock();

private:
  struct Node {
    Node *next;
    Node *prev;
    char name[128];
    uint32_t cap;
  };
  Node *_head = nullptr;
  volatile uint32_t _lock = 0;
};
#endif

#endif
