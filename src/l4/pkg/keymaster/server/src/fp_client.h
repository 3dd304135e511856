/* Client of the fingerprint application over its device "fp_client": one
 * command per call, its payload carried in the application's shared
 * dataspace and its 16-byte header in the device message. */
#ifndef KM_FP_CLIENT_H
#define KM_FP_CLIENT_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FP_CMD_BUFFER_SIZE = 0x80000,
  FP_CMD_HEADER_SIZE = 16,
  FP_CMD_PAYLOAD_MAX = 0x7fff0,
  FP_CMD_TOO_LONG = 11
};

/* Where the application's shared dataspace is attached in this task. */
extern uint32_t fp_ds_addr;

int FP_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *wire, uint32_t device);
int FP_Create_Dataspace(uint32_t device, uint32_t *addr);
int FP_Cmd_Invoke(uint32_t device, uint8_t *buffer, uint32_t *length);
int fp_ipc_InvokeCommand(uint32_t query_class, uint32_t query_id, uint32_t *category, uint8_t *data,
                         uint32_t *length);
int wechat_fp_get_identify_result(unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif
