// Sched_proxy: a sub task's scheduler, the scheduler-server thread, and the
// CPU hot-plug notification.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "cap_slots.h"
#include "vm_log.h"
#include "vmbridge/tasks.h"

namespace {

// Gives sub tasks a scheduler of their own. Requests arrive over IPC gates at one server thread,
// which takes the gate label as the address of the object to call; a Sched_proxy then shifts and
// caps the priority and masks the CPUs before it asks the real scheduler. get_sched_cap starts
// that thread on first use and binds a gate to the proxy. Proxies enter a locked list when
// constructed, so a hot-plug interrupt can rescan them all. Received capabilities land in one
// global slot, which a handler must use or copy before it returns.
constexpr const char *kFile = "sched_proxy";
constexpr const char *kGwFile = "sched_gateway";
constexpr unsigned kMaxCpus = 32;

// All proxies of the program.
class Proxy_list {
public:
  void add(Sched_proxy *p);
  void remove(Sched_proxy *p);
  template <typename F> void each(F f);

private:
  std::mutex _m;
  std::vector<Sched_proxy *> _all;
};

void Proxy_list::add(Sched_proxy *p) {
  std::lock_guard<std::mutex> g(_m);
  _all.push_back(p);
}
void Proxy_list::remove(Sched_proxy *p) {
  std::lock_guard<std::mutex> g(_m);
  std::erase(_all, p);
}
// The lock is held while f runs, so f must not create or destroy a proxy: add and remove take the
// same non-recursive mutex.
template <typename F> void Proxy_list::each(F f) {
  std::lock_guard<std::mutex> g(_m);
  for (Sched_proxy *p : _all)
    f(p);
}

// The list is built on first use, so it is ready even for a proxy constructed during static
// initialisation.
Proxy_list &proxies() {
  static Proxy_list list;
  return list;
}

// Serves every proxy of the program (and the hot-plug interrupt).
class Sched_server {
public:
  static Sched_server *get();
  l4_cap_idx_t thread() const { return _thread; }

private:
  static void *entry(void *self);
  std::atomic<bool> _running{false};
  l4_cap_idx_t _thread = L4_INVALID_CAP;
};

// The hot-plug notification: an interrupt bound to the scheduler, served
// with the proxies; it rescans every proxy.
class Cpu_hotplug_server : public L4::Server_object {
public:
  // An interrupt has no caller waiting for an answer; -L4_ENOREPLY makes serve go back to a plain
  // wait. Each proxy refreshes its CPU set before its sub task is told, so a query sent in
  // response sees the new set.
  int dispatch(l4_umword_t, L4::Ipc::Iostream &) override {
    proxies().each([](Sched_proxy *p) {
      p->rescan_cpus();
      p->hotplug_event();
    });
    return -L4_ENOREPLY;
  }
  void bind(l4_cap_idx_t server_thread);
};

// Failure here is only logged: the proxies still work, but with the CPU sets they read when they
// were constructed.
void Cpu_hotplug_server::bind(l4_cap_idx_t server_thread) {
  const l4_cap_idx_t irq = l4re_util_cap_alloc();
  const l4re_env_t *env = l4re_env();
  if (l4_is_invalid_cap(irq) || l4_msgtag_label(l4_factory_create_irq(env->factory, irq)) < 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Could not allocate IRQ for CPU hotplug\n");
    vmbridge::free_slot(irq);
    return;
  }
  // The label is this object's address, which serve turns back into a pointer, so the object must
  // live as long as the interrupt is attached.
  l4_irq_attach(irq, reinterpret_cast<l4_umword_t>(this), server_thread);
  const l4_msgtag_t t = l4_icu_bind(env->scheduler, 0, irq);
  if (l4_ipc_error(t, l4_utcb()) != 0 || l4_msgtag_label(t) < 0)
    VM_LOGE(kFile, "[%s:%d/%s]Could not bind CPU hotplug IRQ to scheduler\n");
}

void serve(l4_cap_idx_t rcv_slot) {
  L4::Ipc::Iostream ios(l4_utcb());
  l4_umword_t label = 0;
  ios >> L4::Ipc::Small_buf(rcv_slot);
  l4_msgtag_t tag = ios.wait(&label);
  for (;;) {
    if (l4_ipc_error(tag, l4_utcb()) != 0) {
      ios >> L4::Ipc::Small_buf(rcv_slot);
      tag = ios.wait(&label);
      continue;
    }
    // The low two label bits carry rights and are cleared to get the object address: 0x8003
    // becomes 0x8000. A label that leaves zero is answered with -L4_ENOENT.
    const l4_umword_t obj = label & ~static_cast<l4_umword_t>(3);
    int r = -L4_ENOENT;
    if (obj != 0) {
      try {
        r = reinterpret_cast<L4::Server_object *>(obj)->dispatch(label, ios);
      } catch (const L4::Runtime_error &e) {
        r = static_cast<int>(e.err_no());
      }
    }
    // The receive buffer is offered again before each wait, so that the next request can deliver
    // its capability into the slot.
    ios >> L4::Ipc::Small_buf(rcv_slot);
    if (r == -L4_ENOREPLY) {
      tag = ios.wait(&label);
      continue;
    }
    tag = ios.reply_and_wait(&label, r, L4_IPC_SEND_TIMEOUT_0);
  }
}

l4_cap_idx_t g_rcv_slot = L4_INVALID_CAP;

void *Sched_server::entry(void *self) {
  auto *s = static_cast<Sched_server *>(self);
  // _thread is written before _running is set; get waits for the flag and only then reads the
  // capability.
  s->_thread = pthread_l4_cap(pthread_self());
  s->_running = true;
  serve(g_rcv_slot);
  return nullptr;
}

// Starts the server at most once, under a lock. If the thread cannot be created, server stays null
// and a later call tries again.
Sched_server *Sched_server::get() {
  static std::mutex m;
  static Sched_server *server = nullptr;
  std::lock_guard<std::mutex> g(m);
  if (server != nullptr)
    return server;
  auto *s = new Sched_server();
  // The slot must be set before the thread starts, because entry passes it straight to serve.
  g_rcv_slot = l4re_util_cap_alloc();
  pthread_t t;
  if (pthread_create(&t, nullptr, &Sched_server::entry, s) != 0) {
    VM_LOGE(kGwFile, "[%s:%d/%s]Thread creation failed \n");
    delete s;
    return nullptr;
  }
  pthread_detach(t);
  while (!s->_running)
    l4_usleep(1);
  server = s;
  // The hot-plug notification is bound once the thread that serves it runs.
  static Cpu_hotplug_server hotplug;
  hotplug.bind(s->thread());
  return server;
}

} // namespace

Sched_proxy::Sched_proxy() {
  rescan_cpus();
  proxies().add(this);
}

Sched_proxy::~Sched_proxy() { proxies().remove(this); }

void Sched_proxy::set_prio(unsigned offset, unsigned limit) {
  _prio_offset = offset;
  _prio_limit = limit;
}

// With offset 10 and limit 50, a request for 20 gives 30, while a request for 60 gives 70 and is
// cut to 50.
unsigned Sched_proxy::effective_prio(unsigned requested) const {
  const unsigned p = _prio_offset + requested;
  return p > _prio_limit ? _prio_limit : p;
}

void Sched_proxy::rescan_cpus() {
  l4_umword_t cpu_max = 0;
  l4_sched_cpu_set_t set = l4_sched_cpu_set(0, 0, 0);
  const l4_msgtag_t t = l4_scheduler_info(l4re_env()->scheduler, &cpu_max, &set);
  // If the query fails, the last known count and map stay in use.
  if (l4_ipc_error(t, l4_utcb()) == 0 && l4_msgtag_label(t) >= 0) {
    _num_cpus = cpu_max > kMaxCpus ? kMaxCpus : static_cast<unsigned>(cpu_max);
    _real_cpus = set.map;
  }
  // The restriction is applied again after each scan, so a CPU that comes online outside the mask
  // stays hidden: real CPUs 0b1111 with mask 0b0001 leave 0b0001.
  _cpus = _real_cpus & _restrict;
}

void Sched_proxy::restrict_cpus(l4_umword_t mask) {
  _restrict = mask;
  _cpus = _real_cpus & _restrict;
}

void Sched_proxy::hotplug_event() {
  if (l4_is_valid_cap(_irq))
    l4_irq_trigger(_irq);
}

int Sched_proxy::info(l4_umword_t *cpu_max, l4_sched_cpu_set_t *set) {
  *cpu_max = _num_cpus;
  const unsigned offset = set->gran_offset & 0xFFFFFF;
  const unsigned gran = set->gran_offset >> 24;
  if (offset >= _num_cpus)
    return -L4_ERANGE;
  l4_umword_t map = 0;
  const unsigned step = 1u << gran;
  // Each result bit stands for step CPUs and is set if at least one of them is usable. With 4
  // CPUs, offset 0, gran 1 and _cpus 0b0100, bit 0 covers CPUs 0 and 1 and stays clear, bit 1
  // covers 2 and 3 and is set, so map is 0b10.
  for (unsigned cpu = offset, bit = 0; cpu < _num_cpus && bit < sizeof(l4_umword_t) * 8; cpu += step, ++bit) {
    for (unsigned k = 0; k < step && cpu + k < _num_cpus; ++k)
      if (_cpus & (static_cast<l4_umword_t>(1) << (cpu + k)))
        map |= static_cast<l4_umword_t>(1) << bit;
  }
  set->map = map;
  return 0;
}

int Sched_proxy::run_thread(L4::Cap<L4::Thread> thread, const l4_sched_param_t &sp) {
  l4_sched_param_t p = sp;
  p.prio = effective_prio(sp.prio);
  p.affinity.map = sp.affinity.map & _cpus;
  // With a zero gran_offset bit i of the map means CPU i, which is how _cpus is numbered.
  p.affinity.gran_offset = 0;
  const l4_msgtag_t t = l4_scheduler_run_thread(l4re_env()->scheduler, thread.cap(), &p);
  if (l4_ipc_error(t, l4_utcb()) != 0)
    return vmbridge::ipc_err_code(l4_ipc_error(t, l4_utcb()));
  return static_cast<int>(l4_msgtag_label(t));
}

int Sched_proxy::idle_time(const l4_sched_cpu_set_t &, l4_cpu_time_t *) { return -L4_ENOSYS; }

// The result names the shared receive slot, not a copy, so it holds only until the next request
// arrives.
L4::Cap<L4::Thread> Sched_proxy::received_thread(const L4::Ipc::Snd_fpage &item) {
  if (!item.cap_received())
    return L4::Cap<L4::Thread>::invalid();
  return L4::Cap<L4::Thread>(g_rcv_slot);
}

int Sched_proxy::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  const long proto = l4_msgtag_label(ios.tag());
  uint32_t op = 0xFFFFFFFFu;
  ios >> op;
  if (proto == L4_PROTO_IRQ) {
    if (op == L4_ICU_OP_BIND) {
      uint32_t irqnum = 0;
      ios >> irqnum;
      L4::Ipc::Snd_fpage item;
      ios >> item;
      if (!item.cap_received())
        return -L4_EINVAL;
      // Keep our own copy: the receive slot is reused by the next request.
      const l4_cap_idx_t irq = l4re_util_cap_alloc();
      if (l4_is_invalid_cap(irq) || l4_msgtag_label(l4_task_map(L4_BASE_TASK_CAP, g_rcv_slot, L4_CAP_FPAGE_RWS,
                                                                irq)) < 0)
        return -L4_ENOMEM;
      _irq = irq;
      return 0;
    }
    // Resetting _irq to invalid also silences hotplug_event, which triggers only a valid
    // capability.
    if (op == L4_ICU_OP_UNBIND) {
      vmbridge::revoke_slot(_irq);
      _irq = L4_INVALID_CAP;
      return 0;
    }
    if (op == L4_ICU_OP_INFO) {
      ios << static_cast<uint32_t>(1);
      return 0;
    }
    return -L4_ENOSYS;
  }
  if (proto == L4_PROTO_SCHEDULER) {
    if (op == L4_SCHEDULER_OP_INFO) {
      uint32_t gran_offset = 0;
      ios >> gran_offset;
      l4_umword_t cpu_max = 0;
      l4_sched_cpu_set_t set{gran_offset, 0};
      if (int r = info(&cpu_max, &set); r < 0)
        return r;
      ios << static_cast<uint32_t>(cpu_max) << static_cast<uint32_t>(set.map);
      return 0;
    }
    if (op == L4_SCHEDULER_OP_RUN_THREAD) {
      uint32_t prio = 0, quantum = 0, gran_offset = 0, map = 0;
      ios >> prio >> quantum >> gran_offset >> map;
      L4::Ipc::Snd_fpage item;
      ios >> item;
      L4::Cap<L4::Thread> thread = received_thread(item);
      if (!thread.is_valid())
        return -L4_EINVAL;
      l4_sched_param_t sp = l4_sched_param(prio, quantum);
      sp.affinity.gran_offset = gran_offset;
      sp.affinity.map = map;
      return run_thread(thread, sp);
    }
    if (op == L4_SCHEDULER_OP_IDLE_TIME) {
      l4_cpu_time_t us = 0;
      return idle_time(l4_sched_cpu_set(0, 0, 1), &us);
    }
    return -L4_ENOSYS;
  }
  return -L4_EBADPROTO;
}

// The limit comes before the offset here but after it in set_prio. The call (proxy, limit, 0, 1)
// means no offset and CPU 0 only.
int set_sched_par(Sched_proxy *proxy, unsigned prio_limit, unsigned prio_offset, l4_umword_t cpu_mask) {
  if (proxy == nullptr)
    return 1;
  proxy->set_prio(prio_offset, prio_limit);
  proxy->restrict_cpus(cpu_mask);
  return 0;
}

// On failure the slot is given back and *gate is left as it was. The label needs its two low bits
// free, since serve clears them.
int create_ipc_gate(L4::Cap<L4::Ipc_gate> *gate, L4::Cap<L4::Thread> thread, l4_umword_t label) {
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    VM_LOGE(kGwFile, "[%s:%d/%s]<!ERROR!> CAN'T ALLOC CAP : %s \n", l4sys_errtostr(-L4_ENOMEM));
    return 1;
  }
  const l4_msgtag_t t = l4_factory_create_gate(l4re_env()->factory, slot, thread.cap(), label);
  if (l4_ipc_error(t, l4_utcb()) != 0 || l4_msgtag_label(t) < 0) {
    VM_LOGE(kGwFile, "[%s:%d/%s]<!ERROR!> CAP INVALID\n");
    vmbridge::revoke_slot(slot);
    return 1;
  }
  *gate = L4::Cap<L4::Ipc_gate>(slot);
  return 0;
}

// The server comes first because the gate needs its thread. The gate then carries the proxy's raw
// address, so the proxy must outlive it.
int get_sched_cap(Sched_proxy *proxy, L4::Cap<L4::Ipc_gate> *gate) {
  if (proxy == nullptr || gate == nullptr)
    return 1;
  Sched_server *server = Sched_server::get();
  if (server == nullptr)
    return 1;
  if (create_ipc_gate(gate, L4::Cap<L4::Thread>(server->thread()), reinterpret_cast<l4_umword_t>(proxy)) != 0) {
    VM_LOGE(kGwFile, "[%s:%d/%s][%s][%d] create schedule cap fail \n", __func__, __LINE__);
    return 1;
  }
  proxy->set_obj_cap(gate->cap());
  return 0;
}
