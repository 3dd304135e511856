// Interrupt handlers (fast calls, driver requests, completions), the
// notification-queue thread, the driver thread and the loading thread.
#include <l4host/l4.h>

#include "gate.h"
#include "nq_ring.h"
#include "zqcommon/env_cap.h"

// Turns three interrupts from the normal world into work and acknowledges it by secure monitor
// calls. The general handler runs setup commands on the spot and answers in the same parameter
// page, while its wake calls and the driver interrupt send an empty message to a waiting thread.
// The queue thread takes requests from one ring and returns them through the other; the driver
// thread serves one fixed page. The third interrupt posts the semaphore on which an outward call
// waits. Pages are invalidated before reading and flushed before the other side is notified.
sem_t g_service_done[SERVICE_ID_COUNT];
// Set once the loading thread exists; used for the wake call here and by the message service to
// pass on load notices.
volatile l4_cap_idx_t g_tee_thread = L4_INVALID_CAP;

namespace {

enum : uint32_t { CALL_FAST = 256, CALL_WAKE = 512 };
enum : uint32_t { FC_NQ = 64, FC_SERVICE = 66, FC_SYS_CTRL = 68, FC_DRIVER = 70 };
enum : uint32_t { WAKE_NQ = 0x75000002u, WAKE_TEE = 0x75000006u };
constexpr uint32_t kNqInvalidateSize = 0x4000;
constexpr int kLoadRounds = 6;
constexpr uint32_t kLoadWaitUs = 5000000;

nq_ring g_n2t, g_t2n;
l4_cap_idx_t g_nq_thread = L4_INVALID_CAP;
l4_cap_idx_t g_drv_thread = L4_INVALID_CAP;
l4irq_t *g_irqs[3] = {};

// The message carries no words: its arrival is the signal. With no timeout the sender blocks until
// the receiver waits, so an error means something other than a busy thread.
void send_empty(l4_cap_idx_t to, long *err) {
  l4_utcb_t *u = l4_utcb();
  const l4_msgtag_t t = l4_ipc_send(to, u, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
  *err = l4_ipc_error(t, u);
}

// Maps both rings before initialising either, and stops at the first failure. The size sum is
// taken in 64 bits, since 0xFFFFF000 + 0x2000 would otherwise wrap to 0x1000 and pass.
int fc_nq(uint32_t n2t_phys, uint32_t n2t_size, uint32_t t2n_phys, uint32_t t2n_size) {
  // Both rings share the window up to the SYS_CTRL buffer.
  if (n2t_size == 0 || t2n_size == 0 || uint64_t(n2t_size) + t2n_size > NQ_BUFFER_LIMIT - NQ_BUFFER_START) {
    GATE_LOGE("Incorrect NQ buffer(N2T). Error:%d\n", -1);
    return -1;
  }
  uint32_t n2t = 0, t2n = 0;
  int rc = map_memory(n2t_phys, NQ_BUFFER_START, n2t_size, &n2t);
  if (rc != 0) {
    GATE_LOGE("Map NQ buffer(N2T) fails. Error:%d\n", rc);
    return rc;
  }
  // The second ring follows the first directly: with n2t_size 0x2000 it is placed 0x2000 into the
  // window.
  rc = map_memory(t2n_phys, NQ_BUFFER_START + n2t_size, t2n_size, &t2n);
  if (rc != 0) {
    GATE_LOGE("Map NQ buffer(T2N) fails. Error:%d\n", rc);
    return rc;
  }
  rc = nq_init(&g_n2t, n2t, n2t_size);
  if (rc != 0) {
    GATE_LOGE("Incorrect NQ buffer(N2T). Error:%d\n", rc);
    return rc;
  }
  rc = nq_init(&g_t2n, t2n, t2n_size);
  if (rc != 0) {
    GATE_LOGE("Incorrect NQ buffer(T2N). Error:%d\n", rc);
    return rc;
  }
  return 0;
}

// The id selects a fixed place and its largest size, both settled before anything is mapped. The
// service is then started with the mapped address, which includes the page offset of phys.
int fc_service(uint32_t id, uint32_t phys, uint32_t size) {
  uint32_t virt = 0, max = 0;
  if (id == SERVICE_ID_VFS) {
    virt = SERVICE_VFS_START;
    max = SERVICE_VFS_MAX;
  } else if (id == SERVICE_ID_TIME) {
    virt = SERVICE_TIME_START;
    max = SERVICE_TIME_MAX;
  } else {
    // No place in the window: nothing is mapped.
    GATE_LOGE("Initialize driver Failed. service_id:%d vdrv_size:%d\n", static_cast<int>(id), static_cast<int>(size));
    return -1;
  }
  if (size > max || size == 0) {
    GATE_LOGE("Initialize driver Failed. service_id:%d vdrv_size:%d\n", static_cast<int>(id), static_cast<int>(size));
    return -1;
  }
  uint32_t mapped = 0;
  int rc = map_memory(phys, virt, size, &mapped);
  if (rc != 0) {
    GATE_LOGE("Map SYS_CTRL buffer fails. Error:%d\n", rc);
    return rc;
  }
  if (service_start(id, mapped, size) != 0) {
    GATE_LOGE("Initialize Service Failed. service_id:%d adrress:%X\n", static_cast<int>(id), mapped);
    return -1;
  }
  return 0;
}

int fc_sys_ctrl(uint32_t phys, uint32_t size) {
  if (size == 0 || size > SYS_CTRL_BUFFER_MAX) {
    GATE_LOGE("Map SYS_CTRL buffer fails. Error:%d\n", -1);
    return -1;
  }
  int rc = map_memory(phys, SYS_CTRL_BUFFER_START, size, nullptr);
  if (rc != 0)
    GATE_LOGE("Map SYS_CTRL buffer fails. Error:%d\n", rc);
  return rc;
}

// An unknown id succeeds here, whereas fc_service refuses one. Known ids follow the same path:
// place, size check, mapping, start.
int fc_driver(uint32_t id, uint32_t phys, uint32_t size) {
  uint32_t virt = 0, max = 0;
  switch (id) {
  case DRIVER_ID_FP: virt = DRIVER_FP_START; max = DRIVER_FP_MAX; break;
  case DRIVER_ID_GK: virt = DRIVER_GK_START; max = DRIVER_GK_MAX; break;
  case DRIVER_ID_KM: virt = DRIVER_KM_START; max = DRIVER_KM_MAX; break;
  default: return 0; // accepted, nothing done
  }
  if (size > max || size == 0) {
    GATE_LOGE("Initialise driver Failed. driver_id:%d fdrv_size:%d\n", static_cast<int>(id), static_cast<int>(size));
    return -1;
  }
  uint32_t mapped = 0;
  int rc = map_memory(phys, virt, size, &mapped);
  if (rc != 0) {
    GATE_LOGE("Map SYS_CTRL buffer fails. Error:%d\n", rc);
    return rc;
  }
  rc = driver_start(id, mapped, size);
  // Positive results from driver_start count as success and are reported to the normal world as 0.
  if (rc < 0) {
    GATE_LOGE("Initialise driver Failed. driver_id:%d adrress:%X\n", static_cast<int>(id), mapped);
    return rc;
  }
  return 0;
}

void __nos_fch_handler__(uint32_t p) {
  const uint32_t cmd = gate_word(p, 2);
  // Copied out first, because the reply below reuses words 2 and 4 of the same page.
  const uint32_t a0 = gate_word(p, 4), a1 = gate_word(p, 5), a2 = gate_word(p, 6), a3 = gate_word(p, 7);
  int result;
  switch (cmd) {
  case FC_NQ: result = fc_nq(a0, a1, a2, a3); break;
  case FC_SERVICE: result = fc_service(a0, a1, a2); break;
  case FC_SYS_CTRL: result = fc_sys_ctrl(a0, a1); break;
  case FC_DRIVER: result = fc_driver(a0, a1, a2); break;
  default:
    GATE_LOGE("Unknown command !\n");
    result = -1;
    break;
  }
  gate_set_word(p, 1, CALL_FAST);
  // The answer's code is the command plus one, so FC_NQ (64) is answered with 65, and word 4
  // carries the result even for an unknown command.
  gate_set_word(p, 2, cmd + 1);
  gate_set_word(p, 3, 4);
  gate_set_word(p, 4, static_cast<uint32_t>(result));
  // The reply must reach memory before the notification, or the normal world could read the old
  // words.
  l4_cache_flush_data(p, p + PAGE_SIZE_4K);
  int rc = smc_notify(g_world_switch, T_ACK_N_FAST_CALL);
  if (rc < 0)
    GATE_LOGE("Send T_ACK_N_FAST_CALL failed. Error:%d\n", rc);
}

// Hands the wake to a thread and returns without an acknowledgement; for queue work the thread
// sends its own when an entry is done. Other codes are ignored.
void __nos_sch_handler__(uint32_t p) {
  const uint32_t code = gate_word(p, 2);
  long err = 0;
  if (code == WAKE_NQ) {
    send_empty(g_nq_thread, &err);
  } else if (code == WAKE_TEE) {
    send_empty(g_tee_thread, &err);
    if (err != 0)
      GATE_LOGE("sel_work_thread_tee hasn't been started yet! System Error!!!!\n");
  }
}

// Carries one request through: map its block, let client_dispatch work on it in place, push the
// same entry to the answering ring, then release the block and notify. Word 1 of the entry is the
// block's size and word 2 its physical address.
void handle_nq_entry(nq_entry &e) {
  uint32_t block = 0;
  const uint32_t size = e.w[1];
  if (map_share_memory(e.w[2], size, &block) != 0)
    return; // logged; no mapping was made, nothing to answer with
  int rc = client_dispatch(block, size);
  if (rc == -1) {
    GATE_LOGE("The request can't be handled. Error:%d\n", rc);
    return;
  }
  // A full ring is retried after asking for the normal world to be scheduled, which gives it a
  // chance to drain entries. Other errors leave the loop.
  while ((rc = nq_push(&g_t2n, &e)) != 0) {
    GATE_LOGE("Push RES-Block failed. Error:%d\n", rc);
    if (rc != NQ_ERR_FULL)
      break; // a ring the peer broke is never drained by waiting
    int s = smc_notify(g_world_switch, T_SCHED_NT);
    if (s < 0)
      GATE_LOGE("Send T_SCHED_NT failed. Error:%d\n", s);
  }
  gate_set_word(PARAMETER_BUFFER_START, 1, CALL_WAKE);
  gate_set_word(PARAMETER_BUFFER_START, 2, 96);
  l4_cache_flush_data(PARAMETER_BUFFER_START, PARAMETER_BUFFER_START + PAGE_SIZE_4K);
  // Comes before the notification because it also flushes the block, so the normal world finds the
  // finished answer in memory.
  unmap_share_memory(e.w[2], block, block + size);
  int s = smc_notify(g_world_switch, T_ACK_N_NQ);
  if (s < 0)
    GATE_LOGE("Send T_ACK_N_NQ failed. Error:%d\n", s);
}

void *__smc_work_thread_nq__(void *) {
  // Releases create_thread_xxxx, which holds its creation lock and sleeps on this semaphore until
  // the new thread posts.
  sem_post(&g_start_sem);
  l4_utcb_t *u = l4_utcb();
  for (;;) {
    l4_umword_t label = 0;
    l4_msgtag_t t = l4_ipc_wait(u, &label, L4_IPC_NEVER);
    if (long err = l4_ipc_error(t, u); err != 0) {
      GATE_LOGE("IPC Receive failed (CMD_FCH_NOTIFY). IPC error: %x\n\n", static_cast<unsigned>(err));
      continue;
    }
    // Drops stale cache lines so that ring contents written by the normal world since the last
    // wake are seen.
    l4_cache_inv_data(NQ_BUFFER_START, NQ_BUFFER_START + kNqInvalidateSize);
    // One wake may stand for several entries, so the ring is drained until nq_pop reports
    // something other than success. An entry whose first word is 0 is consumed and skipped.
    for (;;) {
      nq_entry e{};
      int rc = nq_pop(&g_n2t, &e);
      if (rc == NQ_ERR_BAD_INDEX) {
        GATE_LOGE("Incorrect NQ buffer(N2T). Error:%d\n", rc);
        break;
      }
      if (rc != 0)
        break;
      if (e.w[0] == 0)
        continue;
      handle_nq_entry(e);
    }
  }
  return nullptr;
}

void *__smc_work_thread_drv__(void *) {
  sem_post(&g_start_sem);
  l4_utcb_t *u = l4_utcb();
  for (;;) {
    l4_umword_t label = 0;
    l4_msgtag_t t = l4_ipc_wait(u, &label, L4_IPC_NEVER);
    if (long err = l4_ipc_error(t, u); err != 0) {
      GATE_LOGE("IPC Receive failed. IPC error: %x\n\n", static_cast<unsigned>(err));
      continue;
    }
    // The length travels both ways: driver_dispatch gets the request's length and may change it,
    // and the value is written back to the same word for the answer.
    uint32_t length = gate_word(DRIVER_PARAMETER_BUFFER_START, 1);
    int rc = driver_dispatch(DRIVER_PARAMETER_BUFFER_START, &length);
    gate_set_word(DRIVER_PARAMETER_BUFFER_START, 1, length);
    l4_cache_flush_data(DRIVER_PARAMETER_BUFFER_START, DRIVER_PARAMETER_BUFFER_START + PAGE_SIZE_4K);
    if (rc == -1)
      GATE_LOGE("The request can't be handled. Error:%d\n", rc);
    // Sent even when the dispatch returned -1, so the normal world is told that the request is
    // over.
    int s = smc_notify(g_world_switch, T_ACK_N_INVOKE_DRV);
    if (s < 0)
      GATE_LOGE("Send T_ACK_N_INVOKE_DRV failed. Error:%d\n", s);
  }
  return nullptr;
}

// Waits for the wake that starts loading, then runs six rounds, each a go-on signal followed by a
// wait for one load notice. A failed send or a timed-out wait uses up its round. The boot notice
// follows the last round whatever the count of loaded programs; the two early returns do not reach
// it.
void *__smc_work_thread_tee__(void *) {
  sem_post(&g_start_sem);
  l4_utcb_t *u = l4_utcb();
  l4_umword_t label = 0;
  l4_msgtag_t t = l4_ipc_wait(u, &label, L4_IPC_NEVER);
  if (l4_ipc_error(t, u) != 0) {
    GATE_LOGE("call l4_ipc_wait failed. \n");
    return nullptr;
  }
  l4_sleep(200);
  uint32_t signal = L4_INVALID_CAP;
  if (zq_env_find_cap("ned_goon_signal", &signal) != 0 || l4_is_invalid_cap(signal)) {
    GATE_LOGE("Can't get ned_goon_signal capbility.\n");
    return nullptr;
  }
  int loaded = 0;
  for (int round = 1; round <= kLoadRounds; ++round) {
    t = l4_ipc_send(signal, u, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    if (l4_ipc_error(t, u) != 0) {
      GATE_LOGE("call l4_ipc_send failed. \n");
      continue;
    }
    // The receive limit is 5,000,000 microseconds, 5 seconds. The relay in the message service
    // sends with a zero timeout, so a notice gets through while this thread is waiting.
    t = l4_ipc_wait(u, &label, l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, kLoadWaitUs));
    if (long err = l4_ipc_error(t, u); err != 0) {
      GATE_LOGE("call l4_ipc_wait failed. error: %d\n", static_cast<int>(err));
      continue;
    }
    // A message without words is read as 1, not loaded, because the register would hold no value
    // from the sender.
    const uint32_t value = l4_msgtag_words(t) >= 1 ? l4_utcb_mr_u(u)->mr[0] : 1;
    if (value == 0)
      ++loaded;
    else
      GATE_LOGE("skip loading tee! [%d/%d/%d]\n", round, loaded, kLoadRounds);
  }
  int rc = smc_notify(g_world_switch, T_ACK_N_BOOT_OK);
  if (rc < 0)
    GATE_LOGE("Send T_ACK_N_BOOT_OK failed. Error:%d\n", rc);
  return nullptr;
}

} // namespace

void __nos_handler__(void *) {
  const uint32_t p = PARAMETER_BUFFER_START;
  l4_cache_inv_data(p, p + PAGE_SIZE_4K);
  // A zero first word means that no call is waiting. The invalidation above must come first, or
  // this test could see a cached old value.
  if (gate_word(p, 0) == 0)
    return;
  const uint32_t type = gate_word(p, 1);
  if (type == CALL_FAST)
    __nos_fch_handler__(p);
  else if (type == CALL_WAKE)
    __nos_sch_handler__(p);
  else
    GATE_LOGE("Unknown call !\n");
}

void __nos_drv_handler__(void *) {
  // Done here because the driver thread reads the page without invalidating it.
  l4_cache_inv_data(DRIVER_PARAMETER_BUFFER_START, DRIVER_PARAMETER_BUFFER_START + PAGE_SIZE_4K);
  long err = 0;
  send_empty(g_drv_thread, &err);
  if (err != 0)
    GATE_LOGE("__smc_work_thread_drv__ hasn't been started yet! System Error!!!!\n");
}

void __nos_rev_handler__(void *) {
  l4_cache_inv_data(BACKWARD_BUFFER_START, BACKWARD_BUFFER_START + PAGE_SIZE_4K);
  // Read as signed so that the normal world can report failure: 0xFFFFFFFF becomes -1 and takes
  // the first branch.
  const int32_t id = static_cast<int32_t>(gate_word(BACKWARD_BUFFER_START, 0));
  if (id < 0) {
    GATE_LOGE("N_ACK_T_INVOKE_DRV Failed!!! service_id=%d\n", id);
    // The call in flight failed: its caller must not wait for ever holding
    // the lock of every outward call.
    const int inflight = g_outward_inflight;
    // With no call in flight nothing is posted; a surplus count would let the next outward call
    // return before its answer came.
    if (inflight == SERVICE_ID_TIME || inflight == SERVICE_ID_VFS) {
      // Set before the post, since the woken caller reads the flag right after its wait.
      g_outward_failed = 1;
      sem_post(&g_service_done[inflight]);
    }
    return;
  }
  if (id != SERVICE_ID_TIME && id != SERVICE_ID_VFS) {
    // Only the file and time services wait for completions.
    GATE_LOGE("N_ACK_T_INVOKE_DRV Failed!!! service_id=%d\n", id);
    return;
  }
  sem_post(&g_service_done[id]);
}

int __nos_irq_enable__(void) {
  static const int lines[3] = {IRQ_NOS, IRQ_NOS_DRV, IRQ_NOS_REV};
  static void (*const handlers[3])(void *) = {__nos_handler__, __nos_drv_handler__, __nos_rev_handler__};
  // Releases what an earlier call requested, so that enabling again does not request a line still
  // held.
  for (int i = 0; i < 3; ++i) {
    if (g_irqs[i] != nullptr) {
      l4irq_release(g_irqs[i]);
      g_irqs[i] = nullptr;
    }
  }
  for (int i = 0; i < 3; ++i) {
    g_irqs[i] = l4irq_request(lines[i], handlers[i], nullptr, PRIO_GATE, L4_IRQ_F_NONE);
    if (g_irqs[i] == nullptr) {
      GATE_LOGE("Request IRQ: %d failed.\n", lines[i]);
      return -1;
    }
  }
  l4_cap_idx_t cap = L4_INVALID_CAP;
  // Creation returns after the new thread has posted the start semaphore, by which time its
  // capability is known and stored.
  if (create_thread_xxxx(__smc_work_thread_nq__, 0, &g_nq_thread) != 0) {
    GATE_LOGE("Create __smc_work_thread_nq__ failed.\n");
    return -1;
  }
  if (create_thread_xxxx(__smc_work_thread_tee__, 0, &cap) != 0) {
    GATE_LOGE("Create __smc_work_thread_tee__ failed.\n");
    return -1;
  }
  // Goes through a local variable because g_tee_thread is volatile and its address does not fit
  // the plain pointer parameter.
  g_tee_thread = cap;
  if (create_thread_xxxx(__smc_work_thread_drv__, 0, &g_drv_thread) != 0) {
    GATE_LOGE("Create __smc_work_thread_drv__ failed.\n");
    return -1;
  }
  return 0;
}
