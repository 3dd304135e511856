/* Tasks, threads, portals, signal objects, scheduling, and device messages
 * over portals. */
#ifndef VMBRIDGE_TASKS_H
#define VMBRIDGE_TASKS_H

#include <stdint.h>

#include "vmbridge/cap_provider.h"
#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVM_ERR_PD_INVALID = -31,
  TVM_ERR_EC_INVALID = -32,
  TVM_ERR_SC_INVALID = -33,
  TVM_ERR_PT = -34,
  TVM_SIGNAL_LABEL = 0xDEAD,
  TVM_DEFAULT_PRIO_LIMIT = 2
};

typedef void *(*tvm_ec_entry)(void *);
/* Serves one device message: label (gate label >> 2) and the message, which
 * the handler replaces by its reply. */
typedef void (*tvm_reply_handler)(l4_umword_t label, d_msg *msg);

int tvm_create_pd(uint32_t *task, uint32_t ignored, const cap_info *list, int count);
int pdstartTask(const cap_info *list, int count, uint32_t task);
int tvm_create_ec(uint32_t *thread, uint32_t ignored, tvm_ec_entry entry, void *stack, unsigned long stack_size);
int tvm_create_pt(uint32_t *portal, uint32_t ignored, uint32_t thread, l4_umword_t label);
int tvm_pt_ctrl(uint32_t portal, uint32_t thread, l4_umword_t label);
int tvm_create_sg(uint32_t *signal, uint32_t task, uint32_t thread);
int tvm_ec_ctrl(uint32_t ignored);
int tvm_sc_ctrl(uint32_t scheduler, uint32_t thread, uint32_t parameter);
int tvm_revoke(uint32_t cap, uint32_t ignored);
int tvm_call(uint32_t portal, d_msg *msg, int timeout_flag);
/* Serves device messages on the calling thread for ever. */
void tvm_reply(tvm_reply_handler handler);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Confines a sub task's threads to a priority window and a set of CPUs. */
class Sched_proxy : public L4::Server_object {
public:
  Sched_proxy();
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  ~Sched_proxy() override;

  int info(l4_umword_t *cpu_max, l4_sched_cpu_set_t *set);
  int run_thread(L4::Cap<L4::Thread> thread, const l4_sched_param_t &sp);
  int idle_time(const l4_sched_cpu_set_t &set, l4_cpu_time_t *us);
  L4::Cap<L4::Thread> received_thread(const L4::Ipc::Snd_fpage &item);
  L4::Cap<void> rcv_cap() const { return L4::Cap<void>(_rcv_slot); }

  void rescan_cpus();
  void restrict_cpus(l4_umword_t mask);
  void set_prio(unsigned offset, unsigned limit);
  /* The priority a requested one is run at: offset + requested, capped. */
  unsigned effective_prio(unsigned requested) const;
  l4_umword_t effective_cpus() const { return _cpus; }
  /* The proxy's own interrupt, triggered on CPU hot-plug when bound. */
  void hotplug_event();

private:
  l4_umword_t _real_cpus = 1;
  l4_umword_t _restrict = ~static_cast<l4_umword_t>(0);
  l4_umword_t _cpus = 1;
  unsigned _num_cpus = 1;
  unsigned _prio_offset = 0;
  unsigned _prio_limit = TVM_DEFAULT_PRIO_LIMIT;
  l4_cap_idx_t _irq = L4_INVALID_CAP;
  l4_cap_idx_t _rcv_slot = L4_INVALID_CAP;
};

int set_sched_par(Sched_proxy *proxy, unsigned prio_limit, unsigned prio_offset, l4_umword_t cpu_mask);
int get_sched_cap(Sched_proxy *proxy, L4::Cap<L4::Ipc_gate> *gate);
int create_ipc_gate(L4::Cap<L4::Ipc_gate> *gate, L4::Cap<L4::Thread> thread, l4_umword_t label);
#endif

#endif
