/* Secure timer driver: the 13 MHz free-running counter of "MTK67xx_SEC_TIME"
 * behind an operation record. */
#ifndef SEC_TIMER_SECURE_TIMER_H
#define SEC_TIMER_SECURE_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SECURE_TIMER_MAX_OPS = 10,
  SECURE_TIMER_COUNTER_OFFSET = 0x218,
  SECURE_TIMER_COUNTS_PER_US = 13,
  SECURE_TIMER_1US_COUNTS = 7,
  SECURE_TIMER_WRAP_COUNTS = 13000,
  SECURE_TIMER_1MS_READS = 6500
};

/* The six operations, in this order. */
typedef struct secure_timer_ops {
  int (*probe)(void *arg, struct secure_timer_ops *ops);
  void (*enable)(void);
  const char *(*get_info)(void);
  void (*udelay_1us)(void);
  void (*udelay_1ms)(void);
  uint32_t (*read)(void);
} secure_timer_ops;

extern secure_timer_ops arm_secure_time_ops;
extern int secure_timer_ops_alloced;
extern uintptr_t timer_virt_base;

void arm_secure_timer_register_driver(secure_timer_ops *ops);
/* The first record whose probe answers non-zero, or null. */
secure_timer_ops *arm_secure_timer_probe(void *arg);

int secure_timer_probe(void *arg, secure_timer_ops *ops);
void secure_timer_enable(void);
const char *arm_secure_timer_get_info(void);
/* Microseconds: counter / 13; 0 while the window is unmapped. */
uint32_t secure_timer_read(void);
void zq_timer_udelay_1us(void);
void zq_timer_udelay_1ms(void);
void time_module_init(void);

#ifdef __cplusplus
}
#endif

#endif
