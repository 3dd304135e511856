/* Named counting semaphores kept by the "TZ_sem" service. */
#ifndef ZQMSG_NAMED_SEM_H
#define ZQMSG_NAMED_SEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_SEM_OP_CREATE = 1,
  ZQ_SEM_OP_SIGNAL = 2,
  ZQ_SEM_OP_WAIT = 3,
  ZQ_SEM_OP_DELETE = 4,
  ZQ_SEM_STATUS_ACQUIRED = 0,
  ZQ_SEM_STATUS_END = 3,
  ZQ_SEM_NAME_MAX = 236, /* name bytes that fit the message registers */
  ZQ_SEM_POLL_MS = 10
};

#define ZQ_SEM_WAIT_FOREVER 0xFFFFFFFFul

/* -1 also for a name longer than 236 bytes (it would not fit the message). */
int zq_cre_sem(unsigned long *id, int first_count, int second_count, const char *name);
int zq_wai_sem(unsigned long id, int count, unsigned long timeout);
int zq_sig_sem(unsigned long id, int count);
int zq_del_sem(unsigned long id);

#ifdef __cplusplus
}
#endif

#endif
