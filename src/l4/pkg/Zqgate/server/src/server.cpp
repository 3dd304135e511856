// Zqgate: boots against the normal world (world switch, boot buffers,
// service loading) and then only waits; its threads do the work.
#include <cstdio>

#include "gate.h"
#include "zqcommon/env_cap.h"

namespace {

// Boots the gate in three stages and then parks the main thread. The first stage obtains the
// world-switch capability, sigma0 and the fixed address window, then starts the service threads;
// the second maps the buffers whose physical addresses the normal world returns; the third has the
// services loaded round by round and tells the normal world to boot. Each stage uses what the one
// before left in globals, so their order is fixed, and a stage returning false sends main to
// fatal_error_handle.
constexpr int kLoadRounds = 6;
// 15,000,000 microseconds, so a round waits at most 15 seconds for its answer.
constexpr uint32_t kLoadWaitUs = 15000000;

uint32_t g_param_phys = 0, g_drvparam_phys = 0;

bool ree_agent_init() {
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  l4_factory_create(l4re_env()->factory, L4_PROTO_VM, slot);
  g_world_switch = slot;
  g_main_thread = pthread_l4_cap(pthread_self());
  // The factory call's own result is not examined; a label of 1 here is what shows that the slot
  // now holds a capability.
  if (l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, slot)) != 1) {
    GATE_LOGE("capability is invalidate! %d\n", static_cast<int>(slot));
    return false;
  }
  uint32_t sigma0 = L4_INVALID_CAP;
  if (zq_env_find_cap("sigma0", &sigma0) != 0 || l4_is_invalid_cap(sigma0)) {
    GATE_LOGE("get sigma0's capability failed.\n");
    return false;
  }
  g_sigma0 = sigma0;
  l4_addr_t start = WINDOW_START;
  long r = L4Re::Env::env()->rm()->reserve_area(&start, WINDOW_SIZE, 0, 12);
  // The window's addresses are compile-time constants, so a reservation placed anywhere else is as
  // useless as a failed one.
  if (r < 0 || start != WINDOW_START) {
    GATE_LOGE("reserve memory of system failed. Error:%d [0x%08x-0x%08x]\n", static_cast<int>(r),
              static_cast<unsigned>(WINDOW_START), static_cast<unsigned>(WINDOW_END));
    return false;
  }
  uint32_t key_phys = 0;
  int rc = smc_notify_ex(g_world_switch, T_GET_BOOT_PARAMS, 0, &key_phys, nullptr);
  if (rc < 0) {
    GATE_LOGE("send T_GET_BOOT_PARAMS failed. Error:%d\n", rc);
    return false;
  }
  // Rounds down to the page start, since mapping works on whole pages: 0x80001200 becomes
  // 0x80001000.
  if (map_memory(key_phys & ~(PAGE_SIZE_4K - 1), KEY_MEMORY_START, PAGE_SIZE_4K, nullptr) != 0) {
    GATE_LOGE("Cannot map key memory\n");
    return false;
  }
  listener_lists_init();
  key_init_service(255);
  xxxx_init_service(255);
  memory_init_service(255);
  l4_cap_idx_t sched = L4_INVALID_CAP;
  rc = create_thread_xxxx(t_sched_thread, PRIO_GATE, &sched);
  if (rc != 0) {
    GATE_LOGE("create t_sched_thread failed. Error:%d\n", rc);
    return false;
  }
  // The two reply words are physical addresses, kept in globals because ree_agent_map_memory maps
  // them in the next stage.
  rc = smc_notify_ex(g_world_switch, T_ACK_N_KERNEL_OK, 0, &g_param_phys, &g_drvparam_phys);
  if (rc < 0) {
    GATE_LOGE("send T_ACK_N_KERNEL_OK failed. Error:%d\n", rc);
    return false;
  }
  return true;
}

bool ree_agent_map_memory() {
  sem_init(&g_global_lock, 0, 1);
  // Reply words of a call that failed stay 0, which no mapping accepts.
  if (map_memory(g_param_phys, PARAMETER_BUFFER_START, PAGE_SIZE_4K, nullptr) != 0) {
    GATE_LOGE("Cannot map parameter memory(PARAMETER_BUFFER_START)\n");
    return false;
  }
  if (map_memory(g_drvparam_phys, DRIVER_PARAMETER_BUFFER_START, PAGE_SIZE_4K, nullptr) != 0) {
    GATE_LOGE("Cannot map parameter memory(DRIVER_PARAMETER_BUFFER_START)\n");
    return false;
  }
  uint32_t backward = 0, log = 0;
  // This first call fetches the addresses of the two buffers; the plain notify with the same code
  // further down follows once both are mapped.
  int rc = smc_notify_ex(g_world_switch, T_ACK_N_INIT_FC_BUF, 0, &backward, &log);
  if (rc < 0) {
    GATE_LOGE("send T_ACK_N_INIT_FC_BUF failed. Error:%d\n", rc);
    return false;
  }
  if (map_memory(backward, BACKWARD_BUFFER_START, PAGE_SIZE_4K, nullptr) != 0) {
    GATE_LOGE("Cannot map parameter memory(BACKWARD_BUFFER_START)\n");
    return false;
  }
  if (map_memory(log, LOG_BUFFER_START, LOG_BUFFER_SIZE, nullptr) != 0) {
    GATE_LOGE("Cannot map parameter memory(LOG_BUFFER_START)\n");
    return false;
  }
  // The log service writes straight to LOG_BUFFER_START, so it may start only after that mapping
  // exists.
  log_init_service(255, LOG_BUFFER_START, LOG_BUFFER_SIZE);
  rc = smc_notify(g_world_switch, T_ACK_N_INIT_FC_BUF);
  if (rc < 0) {
    GATE_LOGE("send T_ACK_N_INIT_FC_BUF failed. Error:%d\n", rc);
    return false;
  }
  return true;
}

bool ree_agent_load_service() {
  uint32_t signal = L4_INVALID_CAP;
  if (zq_env_find_cap("ned_goon_signal", &signal) != 0 || l4_is_invalid_cap(signal)) {
    GATE_LOGE("can't get ned_goon_signal capbility.\n");
    return false;
  }
  l4_utcb_t *u = l4_utcb();
  int loaded = 0;
  for (int round = 1; round <= kLoadRounds; ++round) {
    // An empty message is the go-ahead for one round; the answer is collected by the wait below.
    l4_msgtag_t t = l4_ipc_send(signal, u, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    if (long err = l4_ipc_error(t, u); err != 0) {
      GATE_LOGE("load service failed! l4_ipc_send error:%d [%d/%d/%d] \n", static_cast<int>(err), round, loaded,
                kLoadRounds);
      continue;
    }
    l4_umword_t label = 0;
    t = l4_ipc_wait(u, &label, l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, kLoadWaitUs));
    if (long err = l4_ipc_error(t, u); err != 0) {
      GATE_LOGE("load service failed! l4_ipc_wait error:%d [%d/%d/%d] \n", static_cast<int>(err), round, loaded,
                kLoadRounds);
      return false;
    }
    // A reply without any words counts as 1, a failure, so stale message registers are never taken
    // for success.
    const uint32_t word0 = l4_msgtag_words(t) >= 1 ? l4_utcb_mr_u(u)->mr[0] : 1;
    if (word0 != 0) {
      GATE_LOGE("load service failed!  [%d/%d/%d]\n", round, loaded, kLoadRounds);
      return false;
    }
    ++loaded;
  }
  // Interrupts are registered before the normal world is told to boot, so the gate is ready for
  // them when it starts running.
  int rc = __nos_irq_enable__();
  if (rc != 0) {
    GATE_LOGE("register irq failed. Error:%d\n", rc);
    return false;
  }
  rc = smc_notify(g_world_switch, T_BOOT_NT_OS);
  if (rc < 0) {
    GATE_LOGE("send T_BOOT_NT_OS failed. Error:%d\n", rc);
    return false;
  }
  return true;
}

} // namespace

int main() {
  // The console log is read while the gate runs: one line at a time.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!ree_agent_init())
    fatal_error_handle();
  if (!ree_agent_map_memory())
    fatal_error_handle();
  if (!ree_agent_load_service())
    fatal_error_handle();
  for (;;) {
    // Receiving from the invalid capability blocks without a partner; should it return anyway, the
    // one-second sleep keeps the loop from spinning.
    l4_ipc_receive(L4_INVALID_CAP, l4_utcb(), L4_IPC_NEVER);
    l4_sleep(1000);
  }
}
