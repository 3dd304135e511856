/* Message tags, the per-thread UTCB, time-outs, flexpages and IPC calls. */
#ifndef L4HOST_IPC_H
#define L4HOST_IPC_H

#include "types.h"

L4_BEGIN_DECLS

/* ---- message tag ---------------------------------------------------------
 * bits 0-5 untyped words, 6-11 typed items, 12-15 flags, 16-31 label (s16). */
typedef struct l4_msgtag_t {
  l4_int32_t raw;
#ifdef __cplusplus
  long label() const { return (long)(l4_int16_t)((l4_uint32_t)raw >> 16); }
  unsigned words() const { return (unsigned)raw & 0x3Fu; }
  unsigned items() const { return ((unsigned)raw >> 6) & 0x3Fu; }
  unsigned flags() const { return (unsigned)raw & 0xF000u; }
  bool has_error() const { return ((unsigned)raw & 0x8000u) != 0; }
#endif
} l4_msgtag_t;

enum {
  L4_MSGTAG_ERROR = 0x8000, /* set in a returned tag when the IPC failed */
  L4_MSGTAG_FLAGS = 0xF000
};

static inline l4_msgtag_t l4_msgtag(long label, unsigned words, unsigned items, unsigned flags) {
  l4_msgtag_t t;
  t.raw = (l4_int32_t)(((l4_uint32_t)(label & 0xFFFF) << 16) | (flags & 0xF000u) |
                       ((items & 0x3Fu) << 6) | (words & 0x3Fu));
  return t;
}
static inline long l4_msgtag_label(l4_msgtag_t t) { return (long)(l4_int16_t)((l4_uint32_t)t.raw >> 16); }
static inline unsigned l4_msgtag_words(l4_msgtag_t t) { return (unsigned)t.raw & 0x3Fu; }
static inline unsigned l4_msgtag_items(l4_msgtag_t t) { return ((unsigned)t.raw >> 6) & 0x3Fu; }
static inline unsigned l4_msgtag_flags(l4_msgtag_t t) { return (unsigned)t.raw & 0xF000u; }
static inline int l4_msgtag_has_error(l4_msgtag_t t) { return ((unsigned)t.raw & L4_MSGTAG_ERROR) != 0; }

/* ---- UTCB ------------------------------------------------------------------ */
enum {
  L4_UTCB_GENERIC_DATA_SIZE = 63, /* message registers: 63 x 32 bits = 252 bytes */
  L4_UTCB_GENERIC_BUFFERS_SIZE = 58,
  L4_UTCB_MSG_BYTES = 252
};

typedef union l4_msg_regs_t {
  l4_uint32_t mr[L4_UTCB_GENERIC_DATA_SIZE];
  l4_uint8_t bytes[L4_UTCB_MSG_BYTES];
} l4_msg_regs_t;

typedef struct l4_buf_regs_t {
  l4_uint32_t bdr; /* index of the first receive item in br[] */
  l4_uint32_t br[L4_UTCB_GENERIC_BUFFERS_SIZE];
} l4_buf_regs_t;

typedef struct l4_thread_regs_t {
  l4_uint32_t error; /* IPC error of the last call, see L4_IPC_E* */
  l4_umword_t user[3];
} l4_thread_regs_t;

typedef struct l4_utcb_t {
  l4_msg_regs_t mr;
  l4_buf_regs_t br;
  l4_thread_regs_t tcr;
  /* Host only: the memory that the last message received mapped into this
   * thread's memory receive window, {addr, mem_id, offset lo, offset hi,
   * size}; size 0 when it mapped none. The thread maps the memory file into
   * its own address space (there is no page table for the kernel to fill). */
  l4_uint32_t mapped[5];
} l4_utcb_t;

/* The calling thread's UTCB (thread-local). */
l4_utcb_t *l4_utcb(void);
static inline l4_msg_regs_t *l4_utcb_mr(void) { return &l4_utcb()->mr; }
static inline l4_buf_regs_t *l4_utcb_br(void) { return &l4_utcb()->br; }
static inline l4_thread_regs_t *l4_utcb_tcr(void) { return &l4_utcb()->tcr; }
static inline l4_msg_regs_t *l4_utcb_mr_u(l4_utcb_t *u) { return &u->mr; }
static inline l4_buf_regs_t *l4_utcb_br_u(l4_utcb_t *u) { return &u->br; }
static inline l4_thread_regs_t *l4_utcb_tcr_u(l4_utcb_t *u) { return &u->tcr; }

/* ---- time-outs ---------------------------------------------------------------
 * A relative time-out in microseconds; the two special values are "never"
 * (wait for ever) and 0 (do not wait at all). Every wait runs on the
 * platform's one scaled clock. */
typedef struct l4_timeout_s {
  l4_uint32_t us;
} l4_timeout_s;

typedef struct l4_timeout_t {
  l4_timeout_s snd;
  l4_timeout_s rcv;
} l4_timeout_t;

#define L4_TIMEOUT_US_NEVER 0xFFFFFFFFu
static inline l4_timeout_s l4_timeout_from_us(l4_uint32_t us) {
  l4_timeout_s t;
  t.us = us;
  return t;
}
static inline l4_timeout_t l4_timeout(l4_timeout_s snd, l4_timeout_s rcv) {
  l4_timeout_t t;
  t.snd = snd;
  t.rcv = rcv;
  return t;
}
static inline l4_timeout_t l4_ipc_timeout_us(l4_uint32_t snd_us, l4_uint32_t rcv_us) {
  return l4_timeout(l4_timeout_from_us(snd_us), l4_timeout_from_us(rcv_us));
}
#define L4_IPC_TIMEOUT_NEVER (l4_timeout_from_us(L4_TIMEOUT_US_NEVER))
#define L4_IPC_TIMEOUT_0 (l4_timeout_from_us(0))
#define L4_IPC_NEVER (l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, L4_TIMEOUT_US_NEVER))
#define L4_IPC_BOTH_TIMEOUT_0 (l4_ipc_timeout_us(0, 0))
#define L4_IPC_SEND_TIMEOUT_0 (l4_ipc_timeout_us(0, L4_TIMEOUT_US_NEVER))
#define L4_IPC_RECV_TIMEOUT_0 (l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 0))

/* ---- IPC errors (low five bits of tcr.error) ------------------------------ */
enum {
  L4_IPC_ENOT_EXISTENT = 1, /* destination empty, invalid, deleted, or gate unbound */
  L4_IPC_SETIMEOUT = 2,     /* send phase timed out (also time-out 0, receiver busy) */
  L4_IPC_RETIMEOUT = 3,     /* receive phase timed out */
  L4_IPC_SECANCELED = 4,
  L4_IPC_RECANCELED = 5,
  L4_IPC_SEMSGCUT = 0xE,    /* message too long: words + 2 * items > 63 */
  L4_IPC_REMSGCUT = 0xF,
  L4_IPC_ERROR_MASK = 0x1F
};

/* The low five bits of the last IPC's error code, or 0 when the tag shows no
 * error. */
static inline long l4_ipc_error(l4_msgtag_t tag, l4_utcb_t *utcb) {
  if (!l4_msgtag_has_error(tag))
    return 0;
  return (long)(utcb->tcr.error & L4_IPC_ERROR_MASK);
}
/* The reply label, or -2000 - (IPC error code) when the IPC itself failed. */
static inline long l4_error(l4_msgtag_t tag) {
  if (l4_msgtag_has_error(tag))
    return -2000 - (long)(L4_IPC_ERROR_MASK & l4_utcb()->tcr.error);
  return l4_msgtag_label(tag);
}

/* ---- flexpages and items ------------------------------------------------------
 * Object flexpage: selector | 0x30 | rights. Memory flexpage: address |
 * order << 6 | 0x10 | rights (page | 0x316 = 4 KiB read-write). */
typedef struct l4_fpage_t {
  l4_uint32_t raw;
} l4_fpage_t;

enum {
  L4_FPAGE_TYPE_MASK = 0x30,
  L4_FPAGE_MEMORY = 0x10,
  L4_FPAGE_OBJ = 0x30,
  L4_FPAGE_RIGHTS_MASK = 0xF,
  L4_WHOLE_ADDRESS_SPACE = 63
};

static inline l4_fpage_t l4_obj_fpage(l4_cap_idx_t cap, unsigned order, unsigned rights) {
  l4_fpage_t f;
  (void)order;
  f.raw = (cap & L4_CAP_MASK) | L4_FPAGE_OBJ | (rights & L4_FPAGE_RIGHTS_MASK);
  return f;
}
static inline l4_fpage_t l4_fpage(l4_addr_t address, unsigned order, unsigned rights) {
  l4_fpage_t f;
  f.raw = (l4_uint32_t)(address & ~(l4_addr_t)0xFFF) | ((order & 0x3Fu) << 6) | L4_FPAGE_MEMORY |
          (rights & 0x7u);
  return f;
}
static inline l4_fpage_t l4_fpage_invalid(void) {
  l4_fpage_t f;
  f.raw = 0;
  return f;
}
static inline unsigned l4_fpage_rights(l4_fpage_t f) { return f.raw & L4_FPAGE_RIGHTS_MASK; }
static inline unsigned l4_fpage_type(l4_fpage_t f) { return f.raw & L4_FPAGE_TYPE_MASK; }
static inline unsigned l4_fpage_order(l4_fpage_t f) { return (f.raw >> 6) & 0x3Fu; }
static inline l4_uint32_t l4_fpage_page(l4_fpage_t f) { return f.raw & ~0xFFFu; }

/* Send items are two words {control, fpage}. Control bit 3 marks a map
 * item; bits 4-7 carry extra object rights (0xE8 "all rights", accepted and
 * ignored); bits 12-31 the send base (hot spot) for memory. */
enum {
  L4_ITEM_MAP = 0x8,
  L4_ITEM_CONT = 0x1, /* in received item words: something was received */
  L4_MAP_ITEM_GRANT = 0x2,
  L4_MAP_ITEM_MAP = 0x0,
  L4_FPAGE_C_OBJ_RIGHTS = 0xF0,
  L4_FPAGE_ALL_OBJ_RIGHTS_CTRL = 0xE8
};

static inline l4_umword_t l4_map_control(l4_umword_t snd_base, unsigned cache, unsigned grant) {
  return (snd_base & ~(l4_umword_t)0xFFF) | L4_ITEM_MAP | ((cache & 0x7u) << 4) | (grant & L4_MAP_ITEM_GRANT);
}
static inline l4_umword_t l4_map_obj_control(l4_umword_t snd_base, unsigned grant) {
  return l4_map_control(snd_base, 0, grant);
}

/* Receive items start at br[bdr]. A one-word item "selector |
 * L4_RCV_ITEM_SINGLE_CAP" receives one capability into that selector; a
 * two-word item {L4_ITEM_MAP control, object fpage} names the receive slot
 * through its fpage; {L4_ITEM_MAP control, memory fpage} is a memory
 * receive window: the first memory item received maps at most 2^order bytes
 * from the fpage's address, inside a region attached from a served
 * dataspace (see l4_utcb_t.mapped). */
enum {
  L4_RCV_ITEM_SINGLE_CAP = 0xA, /* map bit | single-cap bit */
  L4_RCV_ITEM_LOCAL_ID = 0x4
};

/* ---- IPC ------------------------------------------------------------------------ */
l4_msgtag_t l4_ipc_call(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout);
l4_msgtag_t l4_ipc_send(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout);
/* Closed receive from one thread or IRQ; L4_INVALID_CAP blocks for ever. */
l4_msgtag_t l4_ipc_receive(l4_cap_idx_t src, l4_utcb_t *utcb, l4_timeout_t timeout);
/* Open wait; *label receives the gate label | (rights & 3), 0 for a thread. */
l4_msgtag_t l4_ipc_wait(l4_utcb_t *utcb, l4_umword_t *label, l4_timeout_t timeout);
l4_msgtag_t l4_ipc_reply_and_wait(l4_utcb_t *utcb, l4_msgtag_t tag, l4_umword_t *label, l4_timeout_t timeout);
l4_msgtag_t l4_ipc_reply(l4_utcb_t *utcb, l4_msgtag_t tag, l4_timeout_t timeout);
l4_msgtag_t l4_ipc_send_and_wait(l4_cap_idx_t dest, l4_utcb_t *utcb, l4_msgtag_t tag, l4_umword_t *label,
                                 l4_timeout_t timeout);

L4_END_DECLS

#endif
