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
  FP_CMD_TOO_LONG = 11,
  FP_CMD_REFUSED = -22
};

/* Where the application's shared dataspace is attached in this task (0 when
 * none; a caller detaches it with tvm_ds_ctrl and clears the word). */
extern uint32_t fp_ds_addr;
/* Its size (set with the address). */
extern uint32_t fp_ds_size;

int FP_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *wire, uint32_t device);
int FP_Create_Dataspace(uint32_t device, uint32_t *addr);
/* Copies the header's data length of data from byte 16 to the dataspace,
 * sends the header, copies the reply's header and its data length of data
 * back. *length, when given, holds on entry the room for data after the
 * header and receives the new data length. A request or reply data length
 * beyond FP_CMD_PAYLOAD_MAX, the attached dataspace or that room is refused:
 * FP_CMD_REFUSED, also in header word 2, with data length 0 and nothing more
 * copied. Otherwise the exchange's result (negative on failure). */
int FP_Cmd_Invoke(uint32_t device, uint8_t *buffer, uint32_t *length);
int fp_ipc_InvokeCommand(uint32_t query_class, uint32_t query_id, uint32_t *category, uint8_t *data,
                         uint32_t *length);
int wechat_fp_get_identify_result(unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif
