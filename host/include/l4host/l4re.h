/* The runtime environment: initial capability table, slot allocator, memory
 * allocator, region manager and dataspaces (C interface). */
#ifndef L4HOST_L4RE_H
#define L4HOST_L4RE_H

#include "ipc.h"

L4_BEGIN_DECLS

/* One entry of the initial capability table. The name is not terminated when
 * it is 16 characters long; the table ends at the first entry whose flags are
 * L4RE_ENV_CAP_END. */
typedef struct l4re_env_cap_entry_t {
  l4_uint32_t cap;
  l4_uint32_t flags;
  char name[16];
} l4re_env_cap_entry_t;

#define L4RE_ENV_CAP_END 0xFFFFFFFFu

typedef struct l4re_env_t {
  l4_cap_idx_t parent;
  l4_cap_idx_t rm;
  l4_cap_idx_t mem_alloc;
  l4_cap_idx_t log;
  l4_cap_idx_t main_thread;
  l4_cap_idx_t factory;
  l4_cap_idx_t scheduler;
  l4_cap_idx_t icu;
  l4_cap_idx_t task;
  l4_cap_idx_t first_free_cap;
  l4re_env_cap_entry_t *caps;
} l4re_env_t;

/* The calling program's environment (its task's, in in-process tests). */
l4re_env_t *l4re_env(void);
/* Looks a name up in the initial table; L4_INVALID_CAP when absent. */
l4_cap_idx_t l4re_env_get_cap(const char *name);

/* ---- capability-slot allocator ------------------------------------------------ */
l4_cap_idx_t l4re_util_cap_alloc(void);
void l4re_util_cap_free(l4_cap_idx_t cap);
/* Frees the slot after unmapping it from the own task. */
void l4re_util_cap_free_um(l4_cap_idx_t cap);

/* ---- memory allocator (protocol L4RE_PROTO_MEM_ALLOC) ------------------------
 * Request words: op 0 alloc {0, size, flags} + one receive item, reply label
 * 0 and a map item of the new dataspace (read-write); op 1 free {1} + a map
 * item of the dataspace. */
enum {
  L4RE_MA_OP_ALLOC = 0,
  L4RE_MA_OP_FREE = 1,
  L4RE_MA_CONTINUOUS = 0x01,
  L4RE_MA_PINNED = 0x02,
  L4RE_MA_SUPER_PAGES = 0x04
};
long l4re_ma_alloc_srv(l4_cap_idx_t srv, long size, l4_cap_idx_t mem, unsigned long flags);
long l4re_ma_free_srv(l4_cap_idx_t srv, l4_cap_idx_t mem);
long l4re_ma_alloc(long size, l4_cap_idx_t mem, unsigned long flags);
long l4re_ma_free(l4_cap_idx_t mem);

/* ---- dataspace (protocol L4RE_PROTO_DATASPACE) ----------------------------------
 * Word 0 is the opcode: 0 map {offset, spot, flags} -> one memory send item
 * for the page; 1 clear {offset, size}; 2 stats -> {size, flags}; 3 copy,
 * 4 take, 5 release, 7 allocate (-38 on host dataspaces); 6 phys {offset}
 * -> {phys, contiguous size}, for contiguous dataspaces only. */
enum {
  L4RE_DS_OP_MAP = 0,
  L4RE_DS_OP_CLEAR = 1,
  L4RE_DS_OP_STATS = 2,
  L4RE_DS_OP_COPY = 3,
  L4RE_DS_OP_TAKE = 4,
  L4RE_DS_OP_RELEASE = 5,
  L4RE_DS_OP_PHYS = 6,
  L4RE_DS_OP_ALLOCATE = 7,
  L4RE_DS_MAP_FLAG_RO = 0,
  L4RE_DS_MAP_FLAG_RW = 1
};
long l4re_ds_size(l4_cap_idx_t ds);
int l4re_ds_phys(l4_cap_idx_t ds, l4_addr_t offset, l4_addr_t *phys_addr, l4_size_t *phys_size);

/* ---- region manager (protocol L4RE_PROTO_RM) -------------------------------------- */
enum {
  L4RE_RM_READ_ONLY = 0x01,
  L4RE_RM_NO_ALIAS = 0x02,
  L4RE_RM_PAGER = 0x04,
  L4RE_RM_RESERVED = 0x08,
  L4RE_RM_SEARCH_ADDR = 0x20,
  L4RE_RM_IN_AREA = 0x40,
  L4RE_RM_EAGER_MAP = 0x80,
  /* detach flags */
  L4RE_RM_DETACH_FREE = 0x1,
  L4RE_RM_DETACH_KEEP = 0x2,
  /* detach results (>= 0) */
  L4RE_RM_DETACHED_WHOLE = 0,
  L4RE_RM_DETACHED_SPLIT = 1,
  L4RE_RM_DETACHED_FRONT = 2,
  L4RE_RM_DETACHED_TAIL = 3
};
int l4re_rm_attach_srv(l4_cap_idx_t rm, void **start, unsigned long size, unsigned long flags, l4_cap_idx_t mem,
                       l4_addr_t offs, unsigned char align);
int l4re_rm_detach_srv(l4_cap_idx_t rm, l4_addr_t addr, l4_cap_idx_t *mem, l4_cap_idx_t task);
int l4re_rm_attach(void **start, unsigned long size, unsigned long flags, l4_cap_idx_t mem, l4_addr_t offs,
                   unsigned char align);
int l4re_rm_detach(void *addr);
int l4re_rm_reserve_area(l4_addr_t *start, unsigned long size, unsigned flags, unsigned char align);
int l4re_rm_free_area(l4_addr_t addr);

L4_END_DECLS

#endif
