/* Kernel objects: task, factory, IPC gate, thread, IRQ, ICU and scheduler. */
#ifndef L4HOST_KOBJ_H
#define L4HOST_KOBJ_H

#include "ipc.h"

L4_BEGIN_DECLS

/* ---- task -------------------------------------------------------------------- */
enum {
  L4_FP_OTHER_SPACES = 0x0,
  L4_FP_ALL_SPACES = 0x80000000u,
  /* Destroys the object too, but only when the unmapped slot holds the D right. */
  L4_FP_DELETE_OBJ = 0xC0000000u
};

/* Empties the slot named by an object fpage (and, with L4_FP_ALL_SPACES, the
 * copies derived from it); a memory fpage turns the pages inaccessible. */
l4_msgtag_t l4_task_unmap(l4_cap_idx_t task, l4_fpage_t fpage, l4_umword_t map_mask);
/* Reply label 1 when the selector names a live object in the task, else 0. */
l4_msgtag_t l4_task_cap_valid(l4_cap_idx_t task, l4_cap_idx_t cap);
/* Reply label 1 when both selectors name the same object. */
l4_msgtag_t l4_task_cap_equal(l4_cap_idx_t task, l4_cap_idx_t a, l4_cap_idx_t b);
/* Maps a capability of the caller into another task at dst_sel. */
l4_msgtag_t l4_task_map(l4_cap_idx_t dst_task, l4_cap_idx_t src_sel, unsigned rights, l4_cap_idx_t dst_sel);

/* ---- factory (label L4_PROTO_FACTORY) ----------------------------------------
 * Request words: word 0 = protocol of the new object, then its arguments:
 *   0 (IPC gate): label low 32 bits, label high 32 bits; optional map item of
 *     the thread to bind to;
 *   L4_PROTO_THREAD, L4_PROTO_TASK, L4_PROTO_IRQ_SENDER, L4_PROTO_VM: none;
 *   L4RE_PROTO_DATASPACE: size, flags (through a memory allocator).
 * One single-cap receive item names the slot for the new object. */
l4_msgtag_t l4_factory_create_gate(l4_cap_idx_t factory, l4_cap_idx_t target, l4_cap_idx_t thread,
                                   l4_umword_t label);
l4_msgtag_t l4_factory_create_thread(l4_cap_idx_t factory, l4_cap_idx_t target);
l4_msgtag_t l4_factory_create_task(l4_cap_idx_t factory, l4_cap_idx_t target);
l4_msgtag_t l4_factory_create_irq(l4_cap_idx_t factory, l4_cap_idx_t target);
/* Any protocol without arguments (e.g. L4_PROTO_VM for the world switch). */
l4_msgtag_t l4_factory_create(l4_cap_idx_t factory, long protocol, l4_cap_idx_t target);

/* ---- IPC gate ------------------------------------------------------------------ */
/* Binds (or rebinds) the gate to a thread; messages then arrive there with
 * label | (the invoker's rights & 3). */
l4_msgtag_t l4_ipc_gate_bind_thread(l4_cap_idx_t gate, l4_cap_idx_t thread, l4_umword_t label);
l4_msgtag_t l4_ipc_gate_get_infos(l4_cap_idx_t gate, l4_umword_t *label);

/* ---- thread ------------------------------------------------------------------------ */
/* Records a name for traces and capability dumps. */
void l4_debugger_set_object_name(l4_cap_idx_t cap, const char *name);

/* ---- IRQ objects (label L4_PROTO_IRQ_SENDER) ------------------------------------
 * A trigger while the bound thread is not receiving, or while the line is
 * masked, leaves one pending bit (triggers coalesce). Delivery of a hardware
 * line masks it until l4_irq_unmask. */
l4_msgtag_t l4_irq_attach(l4_cap_idx_t irq, l4_umword_t label, l4_cap_idx_t thread);
l4_msgtag_t l4_rcv_ep_bind_thread(l4_cap_idx_t irq, l4_cap_idx_t thread, l4_umword_t label);
l4_msgtag_t l4_irq_detach(l4_cap_idx_t irq);
l4_msgtag_t l4_irq_trigger(l4_cap_idx_t irq);
l4_msgtag_t l4_irq_unmask(l4_cap_idx_t irq);
/* Unmasks, then waits for the next delivery. */
l4_msgtag_t l4_irq_receive(l4_cap_idx_t irq, l4_timeout_t timeout);

/* ---- ICU (label L4_PROTO_IRQ) -----------------------------------------------------
 * Request words: 0 bind {irqnum} + map item of the IRQ; 1 unbind {irqnum};
 * 2 info -> {number of lines}. The scheduler also accepts bind (CPU hot-plug
 * notification, answered with 0). */
enum { L4_ICU_OP_BIND = 0, L4_ICU_OP_UNBIND = 1, L4_ICU_OP_INFO = 2 };
l4_msgtag_t l4_icu_bind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq);
l4_msgtag_t l4_icu_unbind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq);

/* ---- scheduler (label L4_PROTO_SCHEDULER) -----------------------------------------
 * Request words: 0 info {granularity/offset word} -> {cpu_max, map};
 * 1 run_thread {prio, quantum, gran_offset, map} + map item of the thread;
 * 2 idle_time -> {low, high}. */
enum { L4_SCHEDULER_OP_INFO = 0, L4_SCHEDULER_OP_RUN_THREAD = 1, L4_SCHEDULER_OP_IDLE_TIME = 2 };

typedef struct l4_sched_cpu_set_t {
  l4_umword_t gran_offset; /* granularity in bits 24-31, offset in bits 0-23 */
  l4_umword_t map;
} l4_sched_cpu_set_t;

static inline l4_sched_cpu_set_t l4_sched_cpu_set(l4_umword_t offset, unsigned granularity, l4_umword_t map) {
  l4_sched_cpu_set_t s;
  s.gran_offset = ((l4_umword_t)granularity << 24) | (offset & 0xFFFFFFu);
  s.map = map;
  return s;
}

typedef struct l4_sched_param_t {
  unsigned prio;
  l4_cpu_time_t quantum;
  l4_sched_cpu_set_t affinity;
} l4_sched_param_t;

static inline l4_sched_param_t l4_sched_param(unsigned prio, l4_cpu_time_t quantum) {
  l4_sched_param_t p;
  p.prio = prio;
  p.quantum = quantum;
  p.affinity = l4_sched_cpu_set(0, 0, 1);
  p.affinity.map = ~(l4_umword_t)0;
  return p;
}

l4_msgtag_t l4_scheduler_run_thread(l4_cap_idx_t scheduler, l4_cap_idx_t thread, const l4_sched_param_t *sp);
l4_msgtag_t l4_scheduler_info(l4_cap_idx_t scheduler, l4_umword_t *cpu_max, l4_sched_cpu_set_t *cpus);
l4_msgtag_t l4_scheduler_idle_time(l4_cap_idx_t scheduler, l4_sched_cpu_set_t const *cpus, l4_cpu_time_t *us);

/* ---- data cache maintenance (no-ops here, recorded in a trace) --------------------- */
enum { L4_CACHE_OP_CLEAN = 0, L4_CACHE_OP_FLUSH = 1, L4_CACHE_OP_INV = 2 };
int l4_cache_clean_data(l4_addr_t start, l4_addr_t end);
int l4_cache_flush_data(l4_addr_t start, l4_addr_t end);
int l4_cache_inv_data(l4_addr_t start, l4_addr_t end);

L4_END_DECLS

#endif
