// Factory, scheduler and interrupt controller.
#include "services.h"


namespace l4h {
namespace {

// The outcome travels in the tag's label, 0 for success or a negative error code, and words says
// how many message registers hold an answer.
l4_msgtag_t reply(long label, unsigned words = 0) { return l4_msgtag(label, words, 0, 0); }
unsigned words_of(l4_msgtag_t t) { return l4_msgtag_words(t); }
// Joins registers i (low half) and i + 1 (high half), so the caller must have checked that both
// were sent. Two shifts by 16 stand for one by 32, which would be undefined where l4_umword_t has
// 32 bits; there the high half just drops out. With {0x1230, 1} the result is 0x100001230 in 64
// bits and 0x1230 in 32.
l4_umword_t label_of(const l4_utcb_t &u, unsigned i) {
  return static_cast<l4_umword_t>(u.mr.mr[i]) | (static_cast<l4_umword_t>(u.mr.mr[i + 1]) << 16 << 16);
}

} // namespace

// ---- factory ----------------------------------------------------------------------
l4_msgtag_t Factory::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_FACTORY || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  auto task = caller.task.lock();
  if (!task)
    return reply(-L4_EINVAL);
  // Protocol numbers are negative, so the register is sign-extended: 0xFFFFFFFF becomes -1 and can
  // match a case label.
  long proto = static_cast<int32_t>(u.mr.mr[0]);
  KobjRef obj;
  switch (proto) {
  case 0: { // IPC gate {label lo, label hi} [+ thread item]
    auto g = std::make_shared<Gate>();
    // The label fills registers 1 and 2, hence three words; a shorter message keeps the gate's
    // default.
    if (words_of(tag) >= 3)
      g->label = label_of(u, 1);
    if (l4_msgtag_items(tag) >= 1) {
      // The thread is optional. An item that names no live thread is passed over, and the gate is
      // still created.
      Slot *t = k.item_slot(*task, u, tag, 0, nullptr);
      if (t && t->obj && t->obj->kind() == Kind::Thread && !t->obj->deleted())
        g->bound = std::static_pointer_cast<Thread>(t->obj);
    }
    obj = g;
    break;
  }
  case L4_PROTO_THREAD: obj = std::make_shared<Thread>(); break;
  case L4_PROTO_TASK: obj = std::make_shared<Task>(); break;
  case L4_PROTO_IRQ_SENDER: obj = std::make_shared<Irq>(); break;
  case L4_PROTO_VM:
    if (!k.vm_factory)
      return reply(-L4_ENOSYS);
    obj = k.vm_factory();
    break;
  case L4RE_PROTO_DATASPACE: {
    // A size or flags word that was not sent counts as 0, so stale register contents are never
    // used.
    uint64_t size = words_of(tag) >= 2 ? u.mr.mr[1] : 0;
    unsigned flags = words_of(tag) >= 3 ? u.mr.mr[2] : 0;
    obj = MemAllocObj::make_ds(k, size, flags);
    if (!obj)
      return reply(-L4_ENOMEM);
    break;
  }
  default: return reply(-L4_ENOSYS);
  }
  // Catches a vm_factory that returned null; make_shared throws instead.
  if (!obj)
    return reply(-L4_ENOMEM);
  obj->name = std::string(kind_name(obj->kind())) + "@" + task->name;
  if (!k.give_cap(*task, u, 0, obj, L4_CAP_FPAGE_RWSD))
    return reply(-L4_EINVAL);
  return reply(0);
}

// ---- scheduler ----------------------------------------------------------------------
l4_msgtag_t SchedulerObj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  long label = l4_msgtag_label(tag);
  // Has to come before the protocol check below, which would hand this label to the base class.
  if (label == L4_PROTO_IRQ) { // the CPU hot-plug notification bind
    hotplug_binds++;
    return reply(0);
  }
  if (label != L4_PROTO_SCHEDULER || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  switch (u.mr.mr[0]) {
  case L4_SCHEDULER_OP_INFO: {
    // Only the low 24 bits are the offset. It is copied out before register 0 and 1 are
    // overwritten with the answer.
    uint32_t offset = words_of(tag) >= 2 ? (u.mr.mr[1] & 0xFFFFFF) : 0;
    if (offset >= k.cpu_count)
      return reply(-L4_ERANGE);
    u.mr.mr[0] = k.cpu_count;
    // One bit for each CPU from offset upwards: 4 CPUs and offset 1 give 0b1111 >> 1 = 0b111.
    u.mr.mr[1] = ((1u << k.cpu_count) - 1) >> offset;
    return reply(0, 2);
  }
  case L4_SCHEDULER_OP_RUN_THREAD: {
    auto task = caller.task.lock();
    Slot *t = task ? k.item_slot(*task, u, tag, 0, nullptr) : nullptr;
    // Five words are needed because the affinity is read from register 4.
    if (!t || !t->obj || t->obj->kind() != Kind::Thread || words_of(tag) < 5)
      return reply(-L4_EINVAL);
    auto &th = static_cast<Thread &>(*t->obj);
    th.prio = u.mr.mr[1];
    th.quantum = u.mr.mr[2];
    th.affinity = u.mr.mr[4];
    return reply(0);
  }
  case L4_SCHEDULER_OP_IDLE_TIME:
    u.mr.mr[0] = 0;
    u.mr.mr[1] = 0;
    return reply(0, 2);
  }
  return reply(-L4_ENOSYS);
}

// ---- ICU -------------------------------------------------------------------------------
l4_msgtag_t IcuObj::invoke(Kernel &k, Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) {
  if (l4_msgtag_label(tag) != L4_PROTO_IRQ || words_of(tag) < 1)
    return Kobject::invoke(k, caller, u, tag, rights);
  auto task = caller.task.lock();
  switch (u.mr.mr[0]) {
  case L4_ICU_OP_BIND: {
    // A missing task, a short message and an absent item all end as a null slot, so one test below
    // refuses them.
    Slot *s = task && words_of(tag) >= 2 ? k.item_slot(*task, u, tag, 0, nullptr) : nullptr;
    if (!s || !s->obj || s->obj->kind() != Kind::Irq)
      return reply(-L4_EINVAL);
    auto irq = std::static_pointer_cast<Irq>(s->obj);
    irq->hardware = true;
    irq->line = static_cast<int>(u.mr.mr[1]);
    // The table holds a weak reference, so a bound line does not keep its Irq alive. Binding the
    // line again replaces the earlier entry.
    k.icu_lines[u.mr.mr[1]] = irq;
    return reply(0);
  }
  case L4_ICU_OP_UNBIND:
    // Erasing a line that was never bound does nothing, so unbinding twice also succeeds.
    if (words_of(tag) >= 2)
      k.icu_lines.erase(u.mr.mr[1]);
    return reply(0);
  case L4_ICU_OP_INFO:
    u.mr.mr[0] = 1024;
    return reply(0, 1);
  case 3: { // host-only: a device model raises a line
    if (words_of(tag) < 2)
      return reply(-L4_EINVAL);
    auto it = k.icu_lines.find(u.mr.mr[1]);
    // A line with no Irq, or with one already deleted, loses the interrupt and still reports
    // success. The locked pointer keeps the Irq alive during the trigger.
    if (it != k.icu_lines.end())
      if (auto irq = it->second.lock(); irq && !irq->deleted())
        k.irq_trigger(*irq);
    return reply(0);
  }
  }
  return reply(-L4_ENOSYS);
}

} // namespace l4h
