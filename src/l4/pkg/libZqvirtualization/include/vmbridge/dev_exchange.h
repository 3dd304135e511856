/* One request and its reply on an open device session, as the service
 * clients (keymaster, gatekeeper, fingerprint) run it. */
#ifndef VMBRIDGE_DEV_EXCHANGE_H
#define VMBRIDGE_DEV_EXCHANGE_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packs caps and user into message, runs it on session and unpacks the reply
 * into caps and user. 0, or the failing step's status (packing, the call or
 * unpacking). A failure logs "[file:line/func]Did not ..." with the caller's
 * file and function names, so each client's lines name their own place. */
int tvm_dev_exchange(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t session, const char *file,
                     const char *func);

#ifdef __cplusplus
}
#endif

#endif
