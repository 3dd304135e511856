/* Basic types, selectors, rights and protocol numbers of the host platform. */
#ifndef L4HOST_TYPES_H
#define L4HOST_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define L4_BEGIN_DECLS extern "C" {
#define L4_END_DECLS }
#else
#define L4_BEGIN_DECLS
#define L4_END_DECLS
#endif

typedef uint8_t l4_uint8_t;
typedef uint16_t l4_uint16_t;
typedef uint32_t l4_uint32_t;
typedef uint64_t l4_uint64_t;
typedef int8_t l4_int8_t;
typedef int16_t l4_int16_t;
typedef int32_t l4_int32_t;
typedef int64_t l4_int64_t;

/* Native machine words: object addresses used as gate labels fit here. */
typedef uintptr_t l4_umword_t;
typedef intptr_t l4_mword_t;
typedef uintptr_t l4_addr_t;
typedef size_t l4_size_t;
typedef int64_t l4_cpu_time_t;

/* A capability selector: slot index << 12; bit 0x800 marks it invalid. */
typedef uint32_t l4_cap_idx_t;

enum {
  L4_CAP_SHIFT = 12,
  L4_CAP_SIZE = 1u << 12,
  L4_INVALID_CAP_BIT = 0x800,
  L4_CAP_MASK = ~0xFFFu
};
#define L4_INVALID_CAP ((l4_cap_idx_t)0xFFFFF800u)

/* Fixed slots of every task. Named initial capabilities start at index 0x10,
 * the slot allocator's range at index 0x400. */
enum {
  L4_BASE_TASK_CAP = 0x1000,      /* own task ("Current_PD") */
  L4_BASE_FACTORY_CAP = 0x2000,
  L4_BASE_THREAD_CAP = 0x3000,    /* main thread ("Main_EC") */
  L4_BASE_PAGER_CAP = 0x4000,
  L4_BASE_LOG_CAP = 0x5000,
  L4_BASE_ICU_CAP = 0x6000,
  L4_BASE_SCHEDULER_CAP = 0x7000, /* "Scheduler" */
  L4_BASE_MEM_ALLOC_CAP = 0x8000,
  L4_BASE_RM_CAP = 0x9000,
  L4_BASE_PARENT_CAP = 0xA000,
  L4_NAMED_CAP_FIRST_INDEX = 0x10,
  L4_CAP_ALLOC_FIRST_INDEX = 0x400,
  L4_CAP_ALLOC_COUNT = 4096,
  L4_THREAD_CAP_FIRST_INDEX = 0x2000 /* pthread caps live apart */
};

static inline int l4_is_invalid_cap(l4_cap_idx_t c) { return (c & L4_INVALID_CAP_BIT) != 0; }
static inline int l4_is_valid_cap(l4_cap_idx_t c) { return (c & L4_INVALID_CAP_BIT) == 0; }
static inline l4_cap_idx_t l4_cap_from_index(uint32_t index) { return index << L4_CAP_SHIFT; }
static inline uint32_t l4_cap_index(l4_cap_idx_t c) { return c >> L4_CAP_SHIFT; }

/* Object rights (low bits of an object flexpage and of a gate label). */
enum {
  L4_CAP_FPAGE_W = 0x1,
  L4_CAP_FPAGE_S = 0x2,
  L4_CAP_FPAGE_R = 0x4,
  L4_CAP_FPAGE_D = 0x8,
  L4_CAP_FPAGE_RO = 0x4,
  L4_CAP_FPAGE_RW = 0x5,
  L4_CAP_FPAGE_RS = 0x6,
  L4_CAP_FPAGE_RWS = 0x7,
  L4_CAP_FPAGE_RWSD = 0xF
};

/* Memory rights. */
enum {
  L4_FPAGE_X = 0x1,
  L4_FPAGE_W = 0x2,
  L4_FPAGE_R = 0x4,
  L4_FPAGE_RO = 0x4,
  L4_FPAGE_RW = 0x6,
  L4_FPAGE_RWX = 0x7
};

/* Protocol labels of kernel and runtime objects (signed 16-bit tag labels). */
enum {
  L4_PROTO_NONE = 0,
  L4_PROTO_IRQ = -1,
  L4_PROTO_SIGMA0 = -6,
  L4_PROTO_KOBJECT = -10,
  L4_PROTO_TASK = -11,
  L4_PROTO_THREAD = -12,
  L4_PROTO_LOG = -13,
  L4_PROTO_SCHEDULER = -14,
  L4_PROTO_FACTORY = -15,
  L4_PROTO_VM = -16, /* the world-switch object */
  L4_PROTO_IRQ_SENDER = -18, /* IRQ objects */
  L4_PROTO_META = -21,
  L4RE_PROTO_DATASPACE = 0x4000,
  L4RE_PROTO_NAMESPACE = 0x4001,
  L4RE_PROTO_PARENT = 0x4002,
  L4RE_PROTO_MEM_ALLOC = 0x4004,
  L4RE_PROTO_RM = 0x4005
};

/* Negative error codes (errno numbering). */
enum {
  L4_EOK = 0,
  L4_EPERM = 1,
  L4_ENOENT = 2,
  L4_EIO = 5,
  L4_EAGAIN = 11,
  L4_ENOMEM = 12,
  L4_EACCESS = 13,
  L4_EFAULT = 14,
  L4_EBUSY = 16,
  L4_EEXIST = 17,
  L4_ENODEV = 19,
  L4_EINVAL = 22,
  L4_ENOSPC = 28,
  L4_ERANGE = 34,
  L4_ENOSYS = 38,
  L4_EBADPROTO = 39,
  L4_EADDRNOTAVAIL = 99,
  L4_ENOREPLY = 1000 /* a dispatch result of -1000: no reply is sent */
};

#endif
