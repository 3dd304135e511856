// Secure monitor calls through the world-switch object, thread creation,
// the scheduling thread and the fatal-error path.
#include <pthread.h>

#include "gate.h"

l4_cap_idx_t g_world_switch = L4_INVALID_CAP;
l4_cap_idx_t g_main_thread = L4_INVALID_CAP;
l4_cap_idx_t g_sigma0 = L4_INVALID_CAP;
sem_t g_start_sem;
sem_t g_global_lock;

namespace {

constexpr long kWorldSwitchLabel = -11;
constexpr uint32_t kStackPageFlags = 0x310; // order 12, memory descriptor flags
pthread_mutex_t g_create_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

int smc_notify_ex(l4_cap_idx_t ws, uint32_t function_id, uint32_t word3, uint32_t *w4, uint32_t *w5) {
  // The descriptor names the page of this thread's stack buffer; the normal
  // world never writes through it here, it only identifies the caller.
  uint8_t stack_buffer[64] = {};
  const uintptr_t page = reinterpret_cast<uintptr_t>(stack_buffer) & ~uintptr_t(0xFFF);
  l4_utcb_t *u = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(u);
  mr->mr[0] = 0;
  mr->mr[1] = static_cast<uint32_t>(page) | kStackPageFlags;
  mr->mr[2] = function_id;
  mr->mr[3] = word3;
  const l4_msgtag_t tag = l4_ipc_call(ws, u, l4_msgtag(kWorldSwitchLabel, word3 ? 4 : 3, 0, 0), L4_IPC_NEVER);
  if (long err = l4_ipc_error(tag, u); err != 0)
    return static_cast<int>(-2000 - err);
  if (w4)
    *w4 = l4_msgtag_words(tag) > 4 ? mr->mr[4] : 0;
  if (w5)
    *w5 = l4_msgtag_words(tag) > 5 ? mr->mr[5] : 0;
  return static_cast<int>(l4_msgtag_label(tag));
}

int smc_notify(l4_cap_idx_t ws, uint32_t function_id) { return smc_notify_ex(ws, function_id, 0, nullptr, nullptr); }

namespace {

// The new thread names its own kernel thread before it runs its entry:
// only a thread that has run knows its capability.
struct Start {
  void *(*entry)(void *);
  volatile l4_cap_idx_t cap;
};
Start g_start{nullptr, L4_INVALID_CAP};

void *start_trampoline(void *) {
  void *(*entry)(void *) = g_start.entry;
  g_start.cap = pthread_l4_cap(pthread_self());
  return entry(nullptr);
}

} // namespace

int create_thread_xxxx(void *(*entry)(void *), int priority, l4_cap_idx_t *cap) {
  // Reached from the main thread and from the fast-call interrupt thread:
  // the one start semaphore must serve one creation at a time.
  pthread_mutex_lock(&g_create_lock);
  sem_init(&g_start_sem, 0, 0);
  pthread_t t;
  g_start.entry = entry;
  g_start.cap = L4_INVALID_CAP;
  int rc = pthread_create(&t, nullptr, start_trampoline, nullptr);
  if (rc != 0) {
    GATE_LOGE("Create Thread failed: Error:[%d]\n", rc);
    pthread_mutex_unlock(&g_create_lock);
    return -1;
  }
  pthread_detach(t);
  while (sem_wait(&g_start_sem) != 0) {
  }
  const l4_cap_idx_t tc = g_start.cap;
  if (cap)
    *cap = tc;
  int result = 0;
  if (priority != 0) {
    l4_sched_param_t sp = l4_sched_param(static_cast<unsigned>(priority) & 0xFF, 0);
    if (l4_error(l4_scheduler_run_thread(l4re_env()->scheduler, tc, &sp)) < 0) {
      GATE_LOGE("Set Thread attribute failed.\n");
      result = -2;
    }
  }
  pthread_mutex_unlock(&g_create_lock);
  return result;
}

void fatal_error_handle(void) {
  GATE_LOGE("There is an fatal error --> switch to linux !!!\n");
  l4_sleep(100);
  int rc = smc_notify(g_world_switch, T_NOTIFY_N_ERR);
  if (rc < 0)
    GATE_LOGE("send T_NOTIFY_N_ERR failed. Error:%d\n", rc);
}

void *t_sched_thread(void *) {
  sem_post(&g_start_sem);
  for (;;) {
    l4_sleep(5000);
    int rc = smc_notify(g_world_switch, T_SCHED_NT);
    if (rc < 0)
      GATE_LOGE("Send T_SCHED_NT failed. Error:%d\n", rc);
  }
  return nullptr;
}
