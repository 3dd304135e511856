/* Time client: normal-world time ("TZ_reetime"), the secure time service
 * ("time_client"), and fine delays on the secure timer. */
#ifndef ZQTIME_TIME_CLIENT_H
#define ZQTIME_TIME_CLIENT_H

#include <stdint.h>

#include "sec_timer/secure_timer.h"
#include "zqcommon/dev_ref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {seconds, milliseconds}. */
typedef struct TEE_Time {
  uint32_t seconds;
  uint32_t millis;
} TEE_Time;

enum {
  TIME_OP_INIT = 0,
  TIME_OP_DESTROY = 1,
  TIME_OP_WAIT = 4,
  TIME_OP_QUICK_TIME = 5,
  TIME_OP_SWITCH_FLAG = 6,
  ZQ_MSLEEP_BUSY_MAX_MS = 5
};

/* The program's secure timer operations; set once after probing. */
extern secure_timer_ops *zq_exact_time;
/* One "time_client" connection per thread. */
extern tvm_dev_ref tvm_ref_time;

int GetREETime(TEE_Time *time);
int GetSystemTime(TEE_Time *time);
int GetSystemTimeQuick(TEE_Time *time);
int SetSystemSwitchFlag(void);
int TimeWait(uint32_t argument);
int GetExactTime(uint32_t *seconds, uint32_t *microseconds);
int zq_msleep(unsigned int ms);
int mt_msleep(unsigned int ms);

int Lib_timeOpen(void);
int Lib_timeClose(void);

#ifdef __cplusplus
}
#endif

#endif
