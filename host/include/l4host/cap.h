// L4::Cap<T>: a typed capability selector, and the kernel-object interfaces
// reached through it (task, thread, factory, IPC gate, IRQ, ICU, scheduler).
#ifndef L4HOST_CAP_H
#define L4HOST_CAP_H

#include <type_traits>

#include "kobj.h"

namespace L4 {

// Base of every object interface: it only knows its selector.
class Kobject {
public:
  explicit Kobject(l4_cap_idx_t c = L4_INVALID_CAP) : _c(c) {}
  l4_cap_idx_t cap() const { return _c; }

protected:
  l4_cap_idx_t _c;
};

// Holds a T by value, and that T is just a selector number. Copying or destroying a Cap therefore
// neither duplicates nor releases the kernel object. T needs a constructor from a selector and a
// cap() method.
template <typename T> class Cap {
public:
  enum Cap_type { Invalid = L4_INVALID_CAP };
  Cap() : _obj(L4_INVALID_CAP) {}
  Cap(Cap_type) : _obj(L4_INVALID_CAP) {}
  explicit Cap(l4_cap_idx_t c) : _obj(c) {}
  // Converts towards a base only: Cap<Thread> becomes Cap<Kobject>, while the reverse fails to
  // compile and needs cap_cast. U must be a complete type here.
  template <typename U> Cap(Cap<U> const &o) : _obj(o.cap()) { static_assert(std::is_base_of_v<T, U>); }

  l4_cap_idx_t cap() const { return _obj.cap(); }
  // Looks at the selector value only; whether the slot really holds an object is what validate()
  // asks.
  bool is_valid() const { return l4_is_valid_cap(cap()); }
  explicit operator bool() const { return is_valid(); }
  static Cap invalid() { return Cap(L4_INVALID_CAP); }
  // The kernel's validity answer for this selector in the own task (label 1/0).
  l4_msgtag_t validate() const { return l4_task_cap_valid(L4_BASE_TASK_CAP, cap()); }
  l4_fpage_t fpage(unsigned rights = L4_CAP_FPAGE_RWSD) const { return l4_obj_fpage(cap(), 0, rights); }
  l4_umword_t snd_base() const { return cap(); }
  // Gives a pointer to const, which is why the interface methods are const: they act on the kernel
  // object and leave the stored selector alone.
  T const *operator->() const { return &_obj; }
  T const &operator*() const { return _obj; }
  bool operator==(Cap const &o) const { return cap() == o.cap(); }

private:
  T _obj;
};

// A separate specialization because a void member cannot exist. It stores the bare selector and
// has no operator->, so it must be cast before an object method can be called.
template <> class Cap<void> {
public:
  enum Cap_type { Invalid = L4_INVALID_CAP };
  Cap() : _c(L4_INVALID_CAP) {}
  Cap(Cap_type) : _c(L4_INVALID_CAP) {}
  explicit Cap(l4_cap_idx_t c) : _c(c) {}
  // Accepts a capability of any type without a base check, so Factory and Task methods can take
  // typed capabilities where the type does not matter.
  template <typename U> Cap(Cap<U> const &o) : _c(o.cap()) {}
  l4_cap_idx_t cap() const { return _c; }
  bool is_valid() const { return l4_is_valid_cap(_c); }
  explicit operator bool() const { return is_valid(); }
  static Cap invalid() { return Cap(L4_INVALID_CAP); }
  l4_msgtag_t validate() const { return l4_task_cap_valid(L4_BASE_TASK_CAP, _c); }
  l4_fpage_t fpage(unsigned rights = L4_CAP_FPAGE_RWSD) const { return l4_obj_fpage(_c, 0, rights); }
  l4_umword_t snd_base() const { return _c; }
  bool operator==(Cap const &o) const { return _c == o._c; }

private:
  l4_cap_idx_t _c;
};

// Neither cast checks anything, at compile time or at run time: both rewrap the same number, and
// the caller vouches for the object's type.
template <typename T, typename U> Cap<T> cap_cast(Cap<U> const &c) { return Cap<T>(c.cap()); }
template <typename T, typename U> Cap<T> cap_reinterpret_cast(Cap<U> const &c) { return Cap<T>(c.cap()); }

class Thread : public Kobject {
public:
  using Kobject::Kobject;
};

class Task : public Kobject {
public:
  using Kobject::Kobject;
  l4_msgtag_t unmap(l4_fpage_t fpage, l4_umword_t map_mask) const { return l4_task_unmap(_c, fpage, map_mask); }
  l4_msgtag_t cap_valid(Cap<void> const &c) const { return l4_task_cap_valid(_c, c.cap()); }
  // Compares through the task, whereas operator== compares selector numbers, so two different
  // selectors for one object are unequal there.
  l4_msgtag_t cap_equal(Cap<void> const &a, Cap<void> const &b) const { return l4_task_cap_equal(_c, a.cap(), b.cap()); }
};

class Ipc_gate : public Kobject {
public:
  using Kobject::Kobject;
  // A waiting thread sees the label with rights merged into its low two bits, so keep those clear:
  // 0x1000 can arrive as 0x1003.
  l4_msgtag_t bind_thread(Cap<Thread> const &t, l4_umword_t label) const {
    return l4_ipc_gate_bind_thread(_c, t.cap(), label);
  }
  l4_msgtag_t get_infos(l4_umword_t *label) const { return l4_ipc_gate_get_infos(_c, label); }
};

class Irq : public Kobject {
public:
  using Kobject::Kobject;
  // The label comes first here but second in bind_thread.
  l4_msgtag_t attach(l4_umword_t label, Cap<Thread> const &t) const { return l4_irq_attach(_c, label, t.cap()); }
  l4_msgtag_t bind_thread(Cap<Thread> const &t, l4_umword_t label) const {
    return l4_rcv_ep_bind_thread(_c, t.cap(), label);
  }
  l4_msgtag_t detach() const { return l4_irq_detach(_c); }
  l4_msgtag_t trigger() const { return l4_irq_trigger(_c); }
  l4_msgtag_t unmask() const { return l4_irq_unmask(_c); }
  // Waits for ever by default; a time-out shows up as the error flag in the returned tag.
  l4_msgtag_t receive(l4_timeout_t to = L4_IPC_NEVER) const { return l4_irq_receive(_c, to); }
};

class Icu : public Kobject {
public:
  using Kobject::Kobject;
  l4_msgtag_t bind(unsigned irqnum, Cap<Irq> const &irq) const { return l4_icu_bind(_c, irqnum, irq.cap()); }
  l4_msgtag_t unbind(unsigned irqnum, Cap<Irq> const &irq) const { return l4_icu_unbind(_c, irqnum, irq.cap()); }
};

class Scheduler : public Kobject {
public:
  using Kobject::Kobject;
  l4_msgtag_t run_thread(Cap<Thread> const &t, l4_sched_param_t const &sp) const {
    return l4_scheduler_run_thread(_c, t.cap(), &sp);
  }
  l4_msgtag_t info(l4_umword_t *cpu_max, l4_sched_cpu_set_t *cpus) const {
    return l4_scheduler_info(_c, cpu_max, cpus);
  }
  l4_msgtag_t idle_time(l4_sched_cpu_set_t const &cpus, l4_cpu_time_t *us) const {
    return l4_scheduler_idle_time(_c, &cpus, us);
  }
};

class Factory : public Kobject {
public:
  using Kobject::Kobject;
  l4_msgtag_t create_gate(Cap<void> const &target, Cap<Thread> const &thread, l4_umword_t label) const {
    return l4_factory_create_gate(_c, target.cap(), thread.cap(), label);
  }
  l4_msgtag_t create_thread(Cap<void> const &target) const { return l4_factory_create_thread(_c, target.cap()); }
  l4_msgtag_t create_task(Cap<void> const &target) const { return l4_factory_create_task(_c, target.cap()); }
  l4_msgtag_t create_irq(Cap<void> const &target) const { return l4_factory_create_irq(_c, target.cap()); }
  // The C call takes the protocol before the target. Both are integers there, so a swap would
  // compile silently.
  l4_msgtag_t create(Cap<void> const &target, long protocol) const {
    return l4_factory_create(_c, protocol, target.cap());
  }
};

} // namespace L4

#endif
