// Sleeps, 32-bit atomics, error texts, thread capabilities and host hooks.
#include <l4host/hooks.h>
#include <l4host/misc.h>
#include <sys/mman.h>

#include <cstring>

#include "kernel/clock.h"
#include "broker_client.h"
#include "port.h"

namespace l4h {
// Collects small services that need little or no message traffic: sleeps on the scaled clock,
// atomics, error texts and thread lookup, plus hooks into the simulated kernel. Interrupt and
// cache hooks check broker_mode(): without a broker they call the kernel engine in this process,
// with one they send a message over the thread's channel or port.
l4_msgtag_t kernel_invoke(l4_cap_idx_t obj, l4_msgtag_t tag);
}

extern "C" {

void l4_sleep(int ms) {
  // Zero and negative times return at once; a negative value would otherwise turn into a huge
  // unsigned one.
  if (ms > 0)
    l4h::Clock::sleep_us(static_cast<uint64_t>(ms) * 1000);
}

void l4_usleep(int us) {
  if (us > 0)
    l4h::Clock::sleep_us(static_cast<uint64_t>(us));
}

int l4_atomic_cmpxchg(volatile l4_uint32_t *p, l4_uint32_t old_val, l4_uint32_t new_val) {
  // old_val is a by-value copy, so the value seen on failure is stored there and never reaches the
  // caller, who learns only 1 or 0. The strong form does not fail spuriously.
  return __atomic_compare_exchange_n(p, &old_val, new_val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

l4_uint32_t l4_atomic_xchg(volatile l4_uint32_t *p, l4_uint32_t new_val) {
  return __atomic_exchange_n(p, new_val, __ATOMIC_SEQ_CST);
}

l4_uint32_t l4_atomic_add(volatile l4_uint32_t *p, l4_uint32_t v) {
  // Returns the new value, unlike the exchange above: adding 3 to 5 yields 8.
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}

const char *l4sys_errtostr(long err) {
  // Accepts codes of either sign, so a negative return value can be passed in directly.
  if (err < 0)
    err = -err;
  switch (err) {
  case 0: return "Ok";
  case L4_EPERM: return "Operation not permitted";
  case L4_ENOENT: return "No such entity";
  case L4_EIO: return "I/O error";
  case L4_EAGAIN: return "Try again";
  case L4_ENOMEM: return "Out of memory";
  case L4_EACCESS: return "Permission denied";
  case L4_EFAULT: return "Invalid address";
  case L4_EBUSY: return "Object currently busy";
  case L4_EEXIST: return "Already exists";
  case L4_ENODEV: return "No such device";
  case L4_EINVAL: return "Invalid argument";
  case L4_ENOSPC: return "No space left";
  case L4_ERANGE: return "Out of range";
  case L4_ENOSYS: return "Invalid request";
  case L4_EBADPROTO: return "Unsupported protocol";
  case L4_EADDRNOTAVAIL: return "Address not available";
  case L4_ENOREPLY: return "No reply";
  }
  // IPC failures arrive as -2000 minus the IPC error code: -2003 becomes 2003 here and is looked
  // up as code 3. Codes without a text of their own get the general one.
  if (err > 2000 && err <= 2031) {
    switch (err - 2000) {
    case L4_IPC_ENOT_EXISTENT: return "IPC error: non-existing partner";
    case L4_IPC_SETIMEOUT: return "IPC error: send timeout";
    case L4_IPC_RETIMEOUT: return "IPC error: receive timeout";
    case L4_IPC_SECANCELED: return "IPC error: send canceled";
    case L4_IPC_RECANCELED: return "IPC error: receive canceled";
    case L4_IPC_SEMSGCUT: return "IPC error: send message cut";
    case L4_IPC_REMSGCUT: return "IPC error: receive message cut";
    }
    return "IPC error";
  }
  return "Unknown error";
}

l4_cap_idx_t pthread_l4_cap(pthread_t t) {
  // The calling thread's capability is in its own context, so this case needs no lock.
  if (pthread_equal(t, pthread_self()))
    return l4h::ctx().self;
  l4h::ProgramCtx *p = l4h::ctx().prog;
  // Other threads are found by a scan under the lock, using pthread_equal because pthread_t is
  // opaque. An unknown thread gives L4_INVALID_CAP.
  std::lock_guard g(p->threads_m);
  for (auto &[pt, cap] : p->threads)
    if (pthread_equal(pt, t))
      return cap;
  return L4_INVALID_CAP;
}

int l4h_thread_sched(l4_cap_idx_t thread, unsigned *prio, l4_uint32_t *affinity_map) {
  l4_utcb_t &u = l4h::ctx().utcb;
  u.mr.mr[0] = 3;
  l4_msgtag_t t = l4h::kernel_invoke(thread, l4_msgtag(L4_PROTO_KOBJECT, 1, 0, 0));
  if (l4_msgtag_has_error(t))
    return -L4_ENOENT;
  // A negative label is the kernel's own error and is passed on; only a failed IPC becomes
  // -L4_ENOENT.
  if (l4_msgtag_label(t) < 0)
    return static_cast<int>(l4_msgtag_label(t));
  if (prio)
    *prio = u.mr.mr[0];
  if (affinity_map)
    *affinity_map = u.mr.mr[2];
  return 0;
}

void l4h_set_time_scale(double scale) { l4h::Clock::set_scale(scale); }
double l4h_time_scale(void) { return l4h::Clock::scale(); }

void l4h_irq_raise(unsigned irqnum) {
  if (!l4h::broker_mode()) {
    l4h::Kernel::instance().raise_line(irqnum);
    return;
  }
  // The line belongs to the broker's interrupt controller.
  l4_utcb_t &u = l4h::ctx().utcb;
  u.mr.mr[0] = 3;
  u.mr.mr[1] = irqnum;
  l4h::kernel_invoke(L4_BASE_ICU_CAP, l4_msgtag(L4_PROTO_IRQ, 2, 0, 0));
}

void l4h_cache_record(int op, l4_addr_t start, l4_addr_t end) {
  l4h::ThreadCtx &c = l4h::ctx();
  if (!l4h::broker_mode()) {
    auto task = c.prog->ktask;
    // Threads without a kernel thread are recorded with id 0, and a missing task with an empty
    // name.
    l4h::Kernel::instance().record_cache_op(op, start, end, c.kthread ? c.kthread->id : 0, task ? task->name : "");
    return;
  }
  // The trace lives with the broker, where the harness reads it; nothing
  // comes back, so the record costs no round trip.
  l4h::broker::send_cache_op(c, op, start, end);
}

l4_uint32_t phys_alloc(l4_uint32_t size, l4_uint32_t align) {
  auto p = l4h::Kernel::instance().phys().alloc(size, align);
  // 0 stands for a failed allocation.
  return p ? *p : 0;
}

void phys_free(l4_uint32_t phys, l4_uint32_t) { l4h::Kernel::instance().phys().free(phys); }

void *phys_to_host(l4_uint32_t phys) {
  // Checks only the first byte, so the caller must keep its whole access inside the simulated RAM.
  if (!l4h::PhysRam::contains(phys, 1))
    return nullptr;
  // The whole RAM is mapped once, on first use, and shared by all threads. A failed mapping is
  // remembered as null and not tried again.
  static void *base = [] {
    int fd = l4h::ctx().port->mem_fd(l4h::PhysRam::kMemId);
    void *v = mmap(nullptr, l4h::PhysRam::kPhysSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return v == MAP_FAILED ? nullptr : v;
  }();
  return base ? static_cast<char *>(base) + (phys - l4h::PhysRam::kPhysBase) : nullptr;
}

} // extern "C"
