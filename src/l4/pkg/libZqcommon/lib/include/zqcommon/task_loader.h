/* Starting sub tasks through the platform loader ("zel_task_loader"). */
#ifndef ZQCOMMON_TASK_LOADER_H
#define ZQCOMMON_TASK_LOADER_H

#include <l4host/l4.h>

enum {
  ZQ_LOADER_OP_START = 0,
  ZQ_LOADER_NAME_MAX = 244 /* name bytes that fit behind the two words */
};

/* Serves a Simple_malloc with a 16 MiB quota to the child and starts it. */
int startTask(const char *name, l4_cap_idx_t task, l4_cap_idx_t second);
/* Hands over the allocator gate; receives the task and a second capability.
 * 0, the loader's reply label, -2000 - IPC error, or 1 without a loader. */
int startTask_with_quota(const char *name, l4_cap_idx_t task, l4_cap_idx_t second, l4_cap_idx_t allocator);
/* Hands over two gates in order; receives the task capability. */
int pd_startTask_with_quota(const char *name, l4_cap_idx_t first, l4_cap_idx_t second_gate, l4_cap_idx_t task);

#endif
