// Sub tasks, threads, portals, signal objects and scheduling contexts.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "cap_slots.h"
#include "vm_log.h"
#include "vmbridge/device.h"
#include "vmbridge/tasks.h"
#include "zqcommon/task_loader.h"
#include "zqcommon/thread_server.h"

namespace {

// Creates the tasks, threads, portals and signal objects of a virtual machine program and hands
// them out as capability slots. Portals and signal objects follow one pattern: check the given
// capabilities, take a slot, let the kernel factory fill it, and give it back on failure, so the
// output is written only on success. Starting a task takes more: pdstartTask puts a capability
// provider on a shared thread server, builds a Sched_proxy with its gate, and passes both gates to
// the new task.
constexpr const char *kFile = "vesk_tvm";
constexpr const char *kAllocFile = "vm_allocator";
constexpr const char *kEcFile = "create_ec";
constexpr const char *kImage = "rom/example_hello";

// A call can fail in two ways: the IPC itself fails, or the kernel answers with a negative label.
bool ok(l4_msgtag_t t) { return l4_ipc_error(t, l4_utcb()) == 0 && l4_msgtag_label(t) >= 0; }

// The server is created at the first task start and then shared by the providers of later tasks.
Thread_server &provider_thread_server() {
  static Thread_server ts;
  return ts;
}

// Hands the new thread's kernel capability back to its creator.
struct Ec_start {
  tvm_ec_entry entry;
  std::atomic<l4_cap_idx_t> cap{0};
};

void *ec_trampoline(void *arg) {
  auto *start = static_cast<Ec_start *>(arg);
  // This is read before cap is stored, because that store lets tvm_create_ec return, and start
  // lives on its stack.
  const tvm_ec_entry entry = start->entry;
  start->cap = pthread_l4_cap(pthread_self());
  // start is the creator's; it may be gone from here on.
  return entry(nullptr);
}

} // namespace

// The gate is bound to _thread, not to the thread of Sched_server, so requests to this proxy
// arrive at the loop _thread runs.
int Cap_provider_server::bind_schedule_server(Sched_proxy *proxy, L4::Cap<L4::Ipc_gate> *gate) {
  if (create_ipc_gate(gate, _thread, reinterpret_cast<l4_umword_t>(proxy)) != 0)
    return 1;
  return 0;
}

extern "C" {

int pdstartTask(const cap_info *list, int count, uint32_t task) {
  if (list == nullptr || count <= 0)
    return 1;
  // The scan does not stop at a match, so the last entry of each type wins. A provided entry is
  // required; without a named one the default limit stays. Only the low byte counts: 0x120 gives
  // limit 0x20.
  const cap_info *provided = nullptr;
  unsigned limit = TVM_DEFAULT_PRIO_LIMIT;
  for (int i = 0; i < count; ++i) {
    if (list[i].type == CAP_INFO_PROVIDED)
      provided = &list[i];
    if (list[i].type == CAP_INFO_NAMED)
      limit = list[i].value & 0xFF;
  }
  if (provided == nullptr)
    return 1;
  Thread_server &ts = provider_thread_server();
  auto *provider = new Cap_provider_server(list, count, L4Re::Env::env()->mem_alloc(),
                                           L4::Cap<void>(provided->cap), ts.get_thread_cap());
  const L4::Cap<void> provider_gate = ts.bind_server_obj(provider);
  auto *proxy = new Sched_proxy();
  if (set_sched_par(proxy, limit, 0, 1) != 0) {
    VM_LOGE(kAllocFile, "[%s:%d/%s] set sched para fail \n");
    delete proxy;
    return 1;
  }
  L4::Cap<L4::Ipc_gate> sched_gate;
  // Until this succeeds no gate carries the proxy's address, which is why the failure branch can
  // delete it.
  if (get_sched_cap(proxy, &sched_gate) != 0) {
    VM_LOGE(kAllocFile, "[%s:%d/%s] create schedule cap fail  \n");
    delete proxy;
    return 1;
  }
  const long present = l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, sched_gate.cap()));
  // An unexpected answer is only logged, and the task is started all the same.
  if (present != 1)
    VM_LOGE(kAllocFile, "[%s:%d/%s] the capability is validate! %d  \n", static_cast<int>(present));
  if (pd_startTask_with_quota(kImage, provider_gate.cap(), sched_gate.cap(), task) != 0) {
    VM_LOGE(kAllocFile, "[%s:%d/%s]Create task failed! \n");
    return 1;
  }
  return 0;
}

int tvm_create_pd(uint32_t *task, uint32_t, const cap_info *list, int count) {
  if (task == nullptr || list == nullptr)
    return TVM_ERR_PARAM;
  if (count == 0) {
    VM_LOGE(kFile, "[%s:%d/%s] Parameter error \n");
    return TVM_ERR_PARAM;
  }
  // The slot is taken first because the new task's capability goes into it. A negative count
  // passes the zero check above but is refused by pdstartTask, so it returns TVM_ERR_REG instead
  // of TVM_ERR_PARAM.
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (pdstartTask(list, count, slot) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  create task fail \n");
    vmbridge::revoke_slot(slot);
    return TVM_ERR_REG;
  }
  *task = slot;
  return 0;
}

int tvm_create_ec(uint32_t *thread, uint32_t, tvm_ec_entry entry, void *stack, unsigned long stack_size) {
  if (thread == nullptr || entry == nullptr)
    return TVM_ERR_PARAM;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A stack given by the caller must stay valid as long as the thread runs; the thread is
  // detached, so nobody can join it to learn when it ends.
  if (stack != nullptr) {
    if (int stat = pthread_attr_setstack(&attr, stack, stack_size); stat != 0) {
      VM_LOGE(kEcFile, "[%s:%d/%s]set stack fail stat = %x  \n", stat);
      pthread_attr_destroy(&attr);
      return TVM_ERR_PARAM;
    }
  }
  Ec_start start{entry};
  pthread_t t;
  const int r = pthread_create(&t, &attr, ec_trampoline, &start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    VM_LOGE(kEcFile, "[%s:%d/%s]create thread failed. \n");
    return TVM_ERR_REG;
  }
  pthread_detach(t);
  // Zero means the thread has not reported yet. Returning earlier would destroy start while the
  // thread still uses it.
  while (start.cap.load() == 0)
    l4_usleep(1);
  *thread = start.cap.load();
  return 0;
}

int tvm_create_pt(uint32_t *portal, uint32_t, uint32_t thread, l4_umword_t label) {
  if (portal == nullptr)
    return TVM_ERR_PARAM;
  if (tvm_lookup(thread, 0) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  ec cap invalid \n");
    return TVM_ERR_BAD_SEL;
  }
  const l4_cap_idx_t slot = l4re_util_cap_alloc();
  // The shift leaves the two low label bits free for rights; tvm_reply shifts them out again.
  const l4_msgtag_t t = l4_factory_create_gate(l4re_env()->factory, slot, thread, label << 2);
  if (!ok(t)) {
    VM_LOGE(kFile, "[%s:%d/%s]  Creating portal fail ! error = %d  \n", static_cast<int>(l4_error(t)));
    vmbridge::revoke_slot(slot);
    return TVM_ERR_BAD_SEL;
  }
  *portal = slot;
  return 0;
}

int tvm_pt_ctrl(uint32_t portal, uint32_t thread, l4_umword_t label) {
  if (tvm_lookup(thread, 0) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]Ec cap invalid\n");
    return TVM_ERR_EC_INVALID;
  }
  // The gate object stays the same, so holders of the portal keep their capability while messages
  // go to the new thread.
  const l4_msgtag_t t = l4_ipc_gate_bind_thread(portal, thread, label);
  if (!ok(t)) {
    VM_LOGE(kFile, "[%s:%d/%s]Binding portal fail :error = %d \n", static_cast<int>(l4_error(t)));
    return TVM_ERR_PT;
  }
  return 0;
}

int tvm_create_sg(uint32_t *signal, uint32_t task, uint32_t thread) {
  if (signal == nullptr)
    return TVM_ERR_PARAM;
  // The task is only checked for presence and takes no further part.
  if (tvm_lookup(task, 0) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  pd cap invalid\n");
    return TVM_ERR_PD_INVALID;
  }
  if (tvm_lookup(thread, 0) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  ec cap invalid \n");
    return TVM_ERR_EC_INVALID;
  }
  const l4_cap_idx_t irq = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(irq))
    return TVM_ERR_BAD_SEL;
  l4_msgtag_t t = l4_factory_create_irq(l4re_env()->factory, irq);
  if (!ok(t)) {
    VM_LOGE(kFile, "[%s:%d/%s]Could not create IRQ object: %lx\n", static_cast<unsigned long>(l4_error(t)));
    vmbridge::revoke_slot(irq);
    return TVM_ERR_BAD_SEL;
  }
  t = l4_irq_attach(irq, TVM_SIGNAL_LABEL, thread);
  if (!ok(t)) {
    VM_LOGE(kFile, "[%s:%d/%s]  Error attaching to IRQ : %d \n", static_cast<int>(l4_error(t)));
    // The IRQ object exists by now, so this path uses delete_slot where the one above uses
    // revoke_slot.
    vmbridge::delete_slot(irq);
    return TVM_ERR_REG;
  }
  *signal = irq;
  return 0;
}

// Blocks the calling thread without limit until one message arrives, then drops its label and
// content.
int tvm_ec_ctrl(uint32_t) {
  l4_umword_t label = 0;
  const l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
  if (l4_ipc_error(t, l4_utcb()) != 0) {
    VM_LOGE(kFile, "[%s:%d/%s]  Thread: portal wait error: %x \n", static_cast<unsigned>(l4_ipc_error(t, l4_utcb())));
    return TVM_ERR_REG;
  }
  return 0;
}

int tvm_sc_ctrl(uint32_t scheduler, uint32_t thread, uint32_t parameter) {
  if (scheduler != l4re_env()->scheduler) {
    VM_LOGE(kFile, "[%s:%d/%s]sel_obj_sc: %x \n", scheduler);
    return TVM_ERR_SC_INVALID;
  }
  // The priority is in bits 0 to 7 and the quantum starts at bit 12; bits 8 to 11 are ignored.
  // 0x3E8020 gives priority 32 and quantum 1000.
  l4_sched_param_t sp = l4_sched_param(parameter & 0xFF, parameter >> 12);
  if (!ok(l4_scheduler_run_thread(scheduler, thread, &sp))) {
    VM_LOGE(kFile, "[%s:%d/%s] Run thread  fail \n");
    return TVM_ERR_REG;
  }
  return 0;
}

int tvm_revoke(uint32_t cap, uint32_t) {
  vmbridge::delete_slot(cap);
  return 0;
}

} // extern "C"
