/* Keymaster client compiled into secure-world programs: runs one command
 * message in the keymaster's shared buffer per call (command 29 fetches the
 * per-boot auth-token key). */
#ifndef ZQKEYMASTER_KM_CLIENT_H
#define ZQKEYMASTER_KM_CLIENT_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_CLIENT_MAX_MESSAGE 1024u
#define KM_HMAC_KEY_MESSAGE 136u

/* Where the keymaster's shared buffer is attached during a call, and its
 * size (both set by KM_Create_Dataspace). */
extern uint32_t km_ds_addr;
extern uint32_t km_ds_size;

int get_hmac_key(unsigned char *key, uint32_t *length);
int km_ipc_InvokeCommand(void *buffer, uint32_t *length);
int KM_Create_Dataspace(uint32_t connection, uint32_t *address);
int KM_Cmd_Invoke(uint32_t connection, void *buffer, uint32_t *length);
int KM_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t connection);

#ifdef __cplusplus
}
#endif

#endif
