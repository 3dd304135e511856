/* Zqgate internals: the window layout, SMC ids, shared state and the entry
 * points of the gate's modules (start-up, interrupts, listeners, services). */
#ifndef ZQGATE_GATE_H
#define ZQGATE_GATE_H

#include <semaphore.h>
#include <stdint.h>

#include <l4host/l4.h>

#include "zqcommon/log.h"

/* Console log lines with the "[file:line/function]" prefix. */
#define GATE_LOGE(fmt, ...) dt_log_error("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)
#define GATE_LOGI(fmt, ...) dt_log_info("[%s:%d/%s]" fmt, __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)

/* Secure monitor call function ids. */
enum : uint32_t {
  T_SCHED_NT = 0x33000000u,
  T_ACK_N_NQ = 0x33000002u,
  T_ACK_N_INVOKE_DRV = 0x33000003u,
  T_INVOKE_N_SERVICE = 0x33000004u,
  T_ACK_N_BOOT_OK = 0x33000006u,
  T_ACK_N_KERNEL_OK = 0x33000008u,
  T_NOTIFY_N_ERR = 0x3300000Au,
  T_BOOT_NT_OS = 0xB2000001u,
  T_ACK_T_OS_FOREGROUND = 0xB2000003u,
  T_ACK_T_OS_BACKSTAGE = 0xB2000004u,
  T_ACK_N_FAST_CALL = 0xB2000005u,
  T_ACK_N_INIT_FC_BUF = 0xB2000007u,
  T_GET_BOOT_PARAMS = 0xB2000008u
};

/* The shared-memory window and its regions. */
enum : uint32_t {
  WINDOW_START = 0x3F600000u,
  WINDOW_SIZE = 0x40000000u,
  WINDOW_END = 0x7F600000u,
  KEY_MEMORY_START = 0x3F600000u,
  PARAMETER_BUFFER_START = 0x3F602000u,
  DRIVER_PARAMETER_BUFFER_START = 0x3F604000u,
  BACKWARD_BUFFER_START = 0x3F606000u,
  LOG_BUFFER_START = 0x3F608000u,
  LOG_BUFFER_SIZE = 0x40000u,
  NQ_BUFFER_START = 0x3F649000u,
  NQ_BUFFER_LIMIT = 0x3F64E000u, /* N2T + T2N must end here (SYS_CTRL follows) */
  SYS_CTRL_BUFFER_START = 0x3F64E000u,
  SYS_CTRL_BUFFER_MAX = 0x5000u,
  SERVICE_VFS_START = 0x3F653000u,
  SERVICE_VFS_MAX = 0x100000u,
  SERVICE_TIME_START = 0x3F754000u,
  SERVICE_TIME_MAX = 0x1000u,
  DRIVER_FP_START = 0x3F756000u,
  DRIVER_FP_MAX = 0x100000u,
  DRIVER_GK_START = 0x3F857000u,
  DRIVER_GK_MAX = 0x1000u,
  DRIVER_KM_START = 0x3F859000u,
  DRIVER_KM_MAX = 0x100000u,
  SHARE_MEMORY_START = 0x3F95A000u,
  PAGE_SIZE_4K = 0x1000u
};

enum { SERVICE_ID_TIME = 7, SERVICE_ID_VFS = 8, SERVICE_ID_COUNT = 9 };
enum { DRIVER_ID_FP = 100, DRIVER_ID_KM = 101, DRIVER_ID_GK = 120 };
enum { IRQ_NOS = 280, IRQ_NOS_DRV = 286, IRQ_NOS_REV = 279 };
enum { PRIO_GATE = 255 };

/* Little-endian 32-bit words of shared memory (normal-world owned bytes are
 * never read as structs). */
static inline uint32_t gate_rd32(uintptr_t addr) {
  const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(addr);
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void gate_wr32(uintptr_t addr, uint32_t v) {
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(addr);
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline uint32_t gate_word(uint32_t base, unsigned i) { return gate_rd32((uintptr_t)base + 4u * i); }
static inline void gate_set_word(uint32_t base, unsigned i, uint32_t v) { gate_wr32((uintptr_t)base + 4u * i, v); }

/* ---- program-wide state (vesk_call.cpp) */
extern l4_cap_idx_t g_world_switch;
extern l4_cap_idx_t g_main_thread;
extern l4_cap_idx_t g_sigma0;
extern sem_t g_start_sem;
extern sem_t g_global_lock;

/* ---- secure monitor calls, threads, fatal path (vesk_call.cpp) */
int smc_notify(l4_cap_idx_t ws, uint32_t function_id);
/* The same with message word 3 (7 for a time call) and reply words 4 and 5. */
int smc_notify_ex(l4_cap_idx_t ws, uint32_t function_id, uint32_t word3, uint32_t *w4, uint32_t *w5);
int create_thread_xxxx(void *(*entry)(void *), int priority, l4_cap_idx_t *cap);
void fatal_error_handle(void);
void *t_sched_thread(void *);

/* ---- the window (shared_window.cpp) */
int map_memory(uint32_t phys, uint32_t virt, uint32_t size, uint32_t *mapped);
int map_share_memory(uint32_t phys, uint32_t size, uint32_t *virt);
void unmap_share_memory(uint32_t phys, uint32_t virt, uint32_t end);
void reset_share_memory(void);
/* True when [virt, virt + size) lies inside the region [start, start + max). */
bool gate_range_inside(uint32_t virt, uint32_t size, uint32_t start, uint32_t max);

/* ---- interrupts and work threads (vesk_interrupt.cpp) */
int __nos_irq_enable__(void);
void __nos_handler__(void *);
void __nos_drv_handler__(void *);
void __nos_rev_handler__(void *);
extern sem_t g_service_done[SERVICE_ID_COUNT];

/* ---- listeners (listener.cpp, listener_driver_*.cpp) */
void listener_lists_init(void);
int driver_dispatch(uint32_t request, uint32_t *arg);
int driver_start(uint32_t id, uint32_t address, uint32_t size);
int client_dispatch(uint32_t request, uint32_t size);
int service_start(uint32_t id, uint32_t address, uint32_t size);

/* ---- services (service_*.cpp, smc_invoke_*.cpp) */
int log_init_service(uint32_t id, uint32_t address, uint32_t size);
int key_init_service(uint32_t id);
int xxxx_init_service(uint32_t id);
int memory_init_service(uint32_t id);
int vfs_init_service(uint32_t id, uint32_t address, uint32_t size);
int reetime_init_service(uint32_t id, uint32_t address, uint32_t size);
/* Buffer word 0 after completion; -EIO when the notification failed or the
 * normal world reported the call failed. */
int VESK_vfs_call(uint32_t operation);
int VESK_reetime_call(uint32_t *seconds, uint32_t *microseconds);
/* The loading thread of the second phase, to which TZ_msg relays type 66. */
extern volatile l4_cap_idx_t g_tee_thread;
/* The outward call in flight and whether its completion reported failure. */
extern volatile int g_outward_inflight;
extern volatile int g_outward_failed;

#endif
