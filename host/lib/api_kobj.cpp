// Kernel-object calls: task, factory, gate, thread, IRQ, ICU, scheduler,
// cache maintenance. Each is one message to the object in the caller's UTCB.
#include <l4host/hooks.h>
#include <l4host/kobj.h>

#include <cstring>

#include "kernel/cap_table.h"
#include "port.h"

namespace l4h {
// Builds requests to kernel objects in the calling thread's own message registers and sends them,
// either as ordinary calls or through kernel_invoke. Word 0 names the operation or, for a factory,
// the kind of object; plain arguments follow, and a capability argument is a map item placed right
// behind the counted words. Factory calls also name the slot that receives the new capability.
// Requests and replies share the same registers, so results have to be read before the next call.
// Cache maintenance sends no object request and only leaves a record.
l4_msgtag_t kernel_invoke(l4_cap_idx_t obj, l4_msgtag_t tag);
}

namespace {

l4_msg_regs_t &mr() { return l4h::ctx().utcb.mr; }

// The null UTCB makes l4_ipc_call use the thread's own, which is the one mr() fills.
l4_msgtag_t call(l4_cap_idx_t obj, long proto, unsigned words, unsigned items = 0) {
  return l4_ipc_call(obj, nullptr, l4_msgtag(proto, words, items, 0), L4_IPC_NEVER);
}

// Prepares one single-cap receive item for `target`.
void rcv_slot(l4_cap_idx_t target) {
  l4_buf_regs_t &br = l4h::ctx().utcb.br;
  // The list starts at br[0], and the zero in br[1] ends it after one item.
  br.bdr = 0;
  br.br[0] = target | L4_RCV_ITEM_SINGLE_CAP;
  br.br[1] = 0;
}

// Fills two registers. `at` must equal the word count given with the tag: with three words in
// mr[0] to mr[2], the item starts at mr[3].
void put_item(unsigned at, l4_cap_idx_t cap, unsigned rights) {
  mr().mr[at] = L4_ITEM_MAP;
  mr().mr[at + 1] = l4_obj_fpage(cap, 0, rights).raw;
}

// Splits the label into two 32-bit registers, low half first: 0x1122334455667788 becomes
// 0x55667788 and 0x11223344. Widening to 64 bits first keeps the shift by 32 defined where
// l4_umword_t has only 32 bits.
void put_label(unsigned at, l4_umword_t label) {
  mr().mr[at] = static_cast<uint32_t>(label);
  mr().mr[at + 1] = static_cast<uint32_t>(static_cast<uint64_t>(label) >> 32);
}

} // namespace

extern "C" {

l4_msgtag_t l4_task_unmap(l4_cap_idx_t task, l4_fpage_t fpage, l4_umword_t map_mask) {
  mr().mr[0] = 0;
  mr().mr[1] = fpage.raw;
  mr().mr[2] = static_cast<uint32_t>(map_mask);
  return call(task, L4_PROTO_TASK, 3);
}

l4_msgtag_t l4_task_cap_valid(l4_cap_idx_t task, l4_cap_idx_t cap) {
  // The program's own space: answered from the table the kernel keeps.
  l4h::ThreadCtx &c = l4h::ctx();
  const uint8_t *table = c.prog ? c.prog->cap_table : nullptr;
  // Other tasks, a program without a table and selectors beyond the table's range fall through to
  // the message below. An invalid selector is answered here, with label 0.
  if (task == L4_BASE_TASK_CAP && table != nullptr &&
      (l4_is_invalid_cap(cap) || l4_cap_index(cap) < l4h::CapTable::kIndices)) {
    // No IPC runs on this path, so an error code left by an earlier one must be cleared here.
    c.utcb.tcr.error = 0;
    const bool valid = !l4_is_invalid_cap(cap) && l4h::CapTable::valid(table, l4_cap_index(cap));
    return l4_msgtag(valid ? 1 : 0, 0, 0, 0);
  }
  mr().mr[0] = 1;
  mr().mr[1] = cap;
  return call(task, L4_PROTO_TASK, 2);
}

l4_msgtag_t l4_task_cap_equal(l4_cap_idx_t task, l4_cap_idx_t a, l4_cap_idx_t b) {
  mr().mr[0] = 2;
  mr().mr[1] = a;
  mr().mr[2] = b;
  return call(task, L4_PROTO_TASK, 3);
}

l4_msgtag_t l4_task_map(l4_cap_idx_t dst_task, l4_cap_idx_t src_sel, unsigned rights, l4_cap_idx_t dst_sel) {
  mr().mr[0] = 3;
  mr().mr[1] = src_sel;
  mr().mr[2] = rights;
  mr().mr[3] = dst_sel;
  return call(dst_task, L4_PROTO_TASK, 4);
}

l4_msgtag_t l4_factory_create_gate(l4_cap_idx_t factory, l4_cap_idx_t target, l4_cap_idx_t thread,
                                   l4_umword_t label) {
  mr().mr[0] = 0;
  put_label(1, label);
  unsigned items = 0;
  // The thread is optional: without one the request carries no item, and l4_ipc_gate_bind_thread
  // can name a thread later.
  if (l4_is_valid_cap(thread)) {
    put_item(3, thread, L4_CAP_FPAGE_RWS);
    items = 1;
  }
  rcv_slot(target);
  return call(factory, L4_PROTO_FACTORY, 3, items);
}

l4_msgtag_t l4_factory_create(l4_cap_idx_t factory, long protocol, l4_cap_idx_t target) {
  mr().mr[0] = static_cast<uint32_t>(protocol);
  rcv_slot(target);
  return call(factory, L4_PROTO_FACTORY, 1);
}

l4_msgtag_t l4_factory_create_thread(l4_cap_idx_t factory, l4_cap_idx_t target) {
  return l4_factory_create(factory, L4_PROTO_THREAD, target);
}

l4_msgtag_t l4_factory_create_task(l4_cap_idx_t factory, l4_cap_idx_t target) {
  return l4_factory_create(factory, L4_PROTO_TASK, target);
}

l4_msgtag_t l4_factory_create_irq(l4_cap_idx_t factory, l4_cap_idx_t target) {
  return l4_factory_create(factory, L4_PROTO_IRQ_SENDER, target);
}

l4_msgtag_t l4_ipc_gate_bind_thread(l4_cap_idx_t gate, l4_cap_idx_t thread, l4_umword_t label) {
  mr().mr[0] = 0;
  put_label(1, label);
  put_item(3, thread, L4_CAP_FPAGE_RWS);
  // A gate's selector is also where ordinary calls to its server go, so this request needs the
  // kernel mark to reach the gate itself.
  return l4h::kernel_invoke(gate, l4_msgtag(L4_PROTO_KOBJECT, 3, 1, 0));
}

l4_msgtag_t l4_ipc_gate_get_infos(l4_cap_idx_t gate, l4_umword_t *label) {
  mr().mr[0] = 1;
  l4_msgtag_t t = l4h::kernel_invoke(gate, l4_msgtag(L4_PROTO_KOBJECT, 1, 0, 0));
  // The label comes back low half first. Two shifts by 16 replace one by 32, which would be
  // undefined for a 32-bit l4_umword_t. On an error or a nonzero reply label the caller's variable
  // keeps its value.
  if (label && !l4_msgtag_has_error(t) && l4_msgtag_label(t) == 0)
    *label = static_cast<l4_umword_t>(mr().mr[0]) | (static_cast<l4_umword_t>(mr().mr[1]) << 16 << 16);
  return t;
}

void l4_debugger_set_object_name(l4_cap_idx_t cap, const char *name) {
  if (!name)
    return;
  // The longest name leaves one register for the operation and one for the terminator, so the
  // message never exceeds the register array. Longer names are cut.
  size_t n = strnlen(name, 4 * (L4_UTCB_GENERIC_DATA_SIZE - 2));
  mr().mr[0] = 2;
  // (n + 4) / 4 words always hold at least one zero byte after the name: 3 characters take 1 word,
  // 4 take 2. Clearing first keeps old register contents out of the padding.
  std::memset(&mr().mr[1], 0, 4 * ((n + 4) / 4));
  std::memcpy(&mr().mr[1], name, n);
  l4h::kernel_invoke(cap, l4_msgtag(L4_PROTO_KOBJECT, 1 + static_cast<unsigned>((n + 4) / 4), 0, 0));
}

l4_msgtag_t l4_irq_attach(l4_cap_idx_t irq, l4_umword_t label, l4_cap_idx_t thread) {
  mr().mr[0] = 0;
  put_label(1, label);
  put_item(3, thread, L4_CAP_FPAGE_RWS);
  return call(irq, L4_PROTO_IRQ_SENDER, 3, 1);
}

l4_msgtag_t l4_rcv_ep_bind_thread(l4_cap_idx_t irq, l4_cap_idx_t thread, l4_umword_t label) {
  // The same request as attach, with label and thread in the other order.
  return l4_irq_attach(irq, label, thread);
}

l4_msgtag_t l4_irq_detach(l4_cap_idx_t irq) {
  mr().mr[0] = 1;
  return call(irq, L4_PROTO_IRQ_SENDER, 1);
}

l4_msgtag_t l4_irq_trigger(l4_cap_idx_t irq) {
  mr().mr[0] = 2;
  return call(irq, L4_PROTO_IRQ_SENDER, 1);
}

l4_msgtag_t l4_irq_unmask(l4_cap_idx_t irq) {
  mr().mr[0] = 3;
  return call(irq, L4_PROTO_IRQ_SENDER, 1);
}

l4_msgtag_t l4_irq_receive(l4_cap_idx_t irq, l4_timeout_t timeout) {
  // The line is unmasked before the wait so that it can fire. If that fails, its error tag is
  // returned and no wait begins.
  l4_msgtag_t t = l4_irq_unmask(irq);
  if (l4_msgtag_has_error(t))
    return t;
  return l4_ipc_receive(irq, nullptr, timeout);
}

l4_msgtag_t l4_icu_bind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq) {
  mr().mr[0] = L4_ICU_OP_BIND;
  mr().mr[1] = irqnum;
  // Two plain words, operation and line number, so the item starts at register 2.
  put_item(2, irq, L4_CAP_FPAGE_RWS);
  return call(icu, L4_PROTO_IRQ, 2, 1);
}

l4_msgtag_t l4_icu_unbind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq) {
  mr().mr[0] = L4_ICU_OP_UNBIND;
  mr().mr[1] = irqnum;
  put_item(2, irq, L4_CAP_FPAGE_RWS);
  return call(icu, L4_PROTO_IRQ, 2, 1);
}

l4_msgtag_t l4_scheduler_run_thread(l4_cap_idx_t scheduler, l4_cap_idx_t thread, const l4_sched_param_t *sp) {
  mr().mr[0] = L4_SCHEDULER_OP_RUN_THREAD;
  // sp is read without a check and must not be null. Fields wider than a register are cut to 32
  // bits.
  mr().mr[1] = sp->prio;
  mr().mr[2] = static_cast<uint32_t>(sp->quantum);
  mr().mr[3] = static_cast<uint32_t>(sp->affinity.gran_offset);
  mr().mr[4] = static_cast<uint32_t>(sp->affinity.map);
  put_item(5, thread, L4_CAP_FPAGE_RWS);
  return call(scheduler, L4_PROTO_SCHEDULER, 5, 1);
}

l4_msgtag_t l4_scheduler_info(l4_cap_idx_t scheduler, l4_umword_t *cpu_max, l4_sched_cpu_set_t *cpus) {
  mr().mr[0] = L4_SCHEDULER_OP_INFO;
  // The set works both ways: its gran_offset goes out with the request, and its map is filled from
  // the reply.
  mr().mr[1] = cpus ? static_cast<uint32_t>(cpus->gran_offset) : 0;
  l4_msgtag_t t = call(scheduler, L4_PROTO_SCHEDULER, 2);
  if (!l4_msgtag_has_error(t) && l4_msgtag_label(t) >= 0) {
    if (cpu_max)
      *cpu_max = mr().mr[0];
    if (cpus)
      cpus->map = mr().mr[1];
  }
  return t;
}

l4_msgtag_t l4_scheduler_idle_time(l4_cap_idx_t scheduler, l4_sched_cpu_set_t const *, l4_cpu_time_t *us) {
  mr().mr[0] = L4_SCHEDULER_OP_IDLE_TIME;
  l4_msgtag_t t = call(scheduler, L4_PROTO_SCHEDULER, 1);
  // The time spans two registers, low half first: 1 and 2 give 0x200000001. It is written only
  // when the call succeeded.
  if (us && !l4_msgtag_has_error(t) && l4_msgtag_label(t) >= 0)
    *us = static_cast<l4_cpu_time_t>(mr().mr[0] | (static_cast<uint64_t>(mr().mr[1]) << 32));
  return t;
}

// Always reports success, as the range is only recorded and no memory is touched.
static int cache_op(int op, l4_addr_t start, l4_addr_t end) {
  l4h_cache_record(op, start, end);
  return 0;
}

int l4_cache_clean_data(l4_addr_t start, l4_addr_t end) { return cache_op(L4_CACHE_OP_CLEAN, start, end); }
int l4_cache_flush_data(l4_addr_t start, l4_addr_t end) { return cache_op(L4_CACHE_OP_FLUSH, start, end); }
int l4_cache_inv_data(l4_addr_t start, l4_addr_t end) { return cache_op(L4_CACHE_OP_INV, start, end); }

} // extern "C"
