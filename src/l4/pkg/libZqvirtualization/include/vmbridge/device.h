/* The device API: sessions on device capabilities and device messages. */
#ifndef VMBRIDGE_DEVICE_H
#define VMBRIDGE_DEVICE_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
#define TVM_OPT_ZERO = 0
extern "C" {
#else
#define TVM_OPT_ZERO
#endif

/* Status codes of the device API. */
enum {
  TVM_ERR_TIMEOUT = -1,
  TVM_ERR_IPC = -2,
  TVM_ERR_BAD_SEL = -3,
  TVM_ERR_PARAM = -4,
  TVM_ERR_REG = -7,
  TVM_ERR_NOTIFY_OBJ = -36,
  TVM_ERR_BAD_DEV = -340,
  TVM_ERR_OPEN = -341,
  TVM_ERR_BAD_SESSION = -342,
  TVM_IPC_ERR_BASE = -2000 /* logged IPC failures: -2000 - kernel code */
};

/* Device protocol (word 0 of a request on a device capability). */
enum { TVM_DEV_OPEN = 0, TVM_DEV_REGISTER = 1, TVM_DEV_CLOSE = 2, TVM_DEV_UNREGISTER = 3 };

enum { TVM_OP_DEV_TIMEOUT_US = 5000000 };

/* 0 when the own task holds an object at cap, else -3. */
int tvm_lookup(uint32_t cap, uint32_t ignored);
/* Returns count slots to the slot allocator (no unmap); others skipped. */
void release_src(unsigned char count, unsigned long *caps);

/* The trailing flags argument is unused; some callers pass 0. */
int tvm_open_dev(uint32_t dev, uint32_t *session, int flags TVM_OPT_ZERO);
/* Request in msg (header low nibble = capabilities expected back); the reply
 * replaces it. A non-zero timeout flag bounds the wait for the reply by 5 s. */
int tvm_op_dev(uint32_t session, d_msg *msg, int timeout_flag);
int tvm_close_dev(uint32_t dev, uint32_t session, int flags TVM_OPT_ZERO);
int tvm_reg_dev(uint32_t dev, uint32_t obj, uint32_t *out);
int tvm_unreg_dev(uint32_t dev, uint32_t session);

#ifdef __cplusplus
}
#endif

#endif
