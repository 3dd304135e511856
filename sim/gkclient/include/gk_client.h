/* Stand-in for the gatekeeper client library the gate links (outside the
 * system): fetches the gatekeeper service's shared buffer and runs the
 * command lying in it. */
#ifndef GKCLIENT_GK_CLIENT_H
#define GKCLIENT_GK_CLIENT_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the gate exchanges with the gatekeeper per request. */
#define GK_CLIENT_EXCHANGE 0x1000u

/* Where the gatekeeper's shared buffer is attached (0 when none is). */
extern uint32_t gk_ds_addr;

/* Hands out the shared buffer and attaches it: 0 with *address set, -22 for
 * a null address pointer, another negative value on failure. */
int GK_Create_Dataspace(uint32_t connection, uint32_t *address);
/* Runs the command in the shared buffer (buffer and length are not read):
 * negative on failure. */
int GK_Cmd_Invoke(uint32_t connection, void *buffer, uint32_t *length);
int GK_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t connection);
/* One whole session on "gk_client" as the gate runs it: open, fetch the
 * buffer, copy GK_CLIENT_EXCHANGE bytes in, run, copy them back, close,
 * release. 0, or -1 when a step failed. */
int gk_ipc_InvokeCommand(void *buffer);

#ifdef __cplusplus
}
#endif

#endif
