// Outward calls: a file or time request waits in its service buffer, the
// normal world is notified and the caller waits for the completion.
#include <cerrno>
#include <chrono>
#include <thread>

#include "gate.h"

uint32_t g_vfs_buffer = 0, g_vfs_size = 0;
uint32_t g_time_buffer = 0, g_time_size = 0;

// The outward call in flight (one at a time under the global lock), so that
// a failed completion can wake its caller.
volatile int g_outward_inflight = 0;
volatile int g_outward_failed = 0;

namespace {

// The normal world answers most file and time calls within a few hundred
// microseconds: the caller looks for the completion that long, yielding,
// before it sleeps on the semaphore, so that an answer soon after the call
// does not also wait for the caller's wake-up.
constexpr auto kCompletionAwake = std::chrono::microseconds(500);

void wait_completion(sem_t *done) {
  const auto until = std::chrono::steady_clock::now() + kCompletionAwake;
  while (sem_trywait(done) != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      while (sem_wait(done) != 0) {
      }
      return;
    }
    std::this_thread::yield();
  }
}

// 0 when the completion arrived; a negative errno when the notification
// could not be sent (the caller is then not left waiting).
int outward_call(uint32_t id, uint32_t buffer, uint32_t size, uint32_t word3) {
  l4_cache_flush_data(buffer, buffer + size);
  while (sem_wait(&g_global_lock) != 0) {
  }
  g_outward_failed = 0;
  g_outward_inflight = static_cast<int>(id);
  gate_set_word(BACKWARD_BUFFER_START, 0, id);
  l4_cache_flush_data(BACKWARD_BUFFER_START, BACKWARD_BUFFER_START + PAGE_SIZE_4K);
  const int rc = smc_notify_ex(g_world_switch, T_INVOKE_N_SERVICE, word3, nullptr, nullptr);
  if (rc < 0) {
    GATE_LOGE("send T_INVOKE_N_SERVICE failed. Error:%d\n", rc);
    g_outward_inflight = 0;
    sem_post(&g_global_lock);
    return -EIO;
  }
  wait_completion(&g_service_done[id]);
  const bool failed = g_outward_failed != 0;
  g_outward_inflight = 0;
  sem_post(&g_global_lock);
  l4_cache_inv_data(buffer, buffer + size);
  return failed ? -EIO : 0;
}

} // namespace

int VESK_vfs_call(uint32_t) {
  const int rc = outward_call(SERVICE_ID_VFS, g_vfs_buffer, g_vfs_size, 0);
  if (rc != 0)
    return rc;
  return static_cast<int32_t>(gate_word(g_vfs_buffer, 0));
}

int VESK_reetime_call(uint32_t *seconds, uint32_t *microseconds) {
  const int rc = outward_call(SERVICE_ID_TIME, g_time_buffer, g_time_size, SERVICE_ID_TIME);
  if (rc != 0)
    return rc;
  if (seconds)
    *seconds = gate_word(g_time_buffer, 0);
  if (microseconds)
    *microseconds = gate_word(g_time_buffer, 1);
  return 0;
}
