/* Fingerprint application client (libZqfp): the two device-level operations
 * through which a secure-world program reaches the fingerprint application
 * over an open device session on "fp_client": hand-out and attach of the
 * application's shared dataspace, and one command invocation.
 *
 * Command buffer: the 16-byte header {query_class (command), query_id
 * (value), category (result), length (data length)}, little-endian words,
 * then data-length bytes of data. The data travel in the shared dataspace
 * (from its byte 0), the header in the device message. */
#ifndef ZQFP_FP_CLIENT_H
#define ZQFP_FP_CLIENT_H

#include <stdint.h>

#include "vmbridge/dev_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FP_CMD_HEADER 16u
/* Largest data length of one command: the 512 KiB dataspace less the header. */
#define FP_CMD_MAX_DATA 0x7FFF0u

/* Where the application's shared dataspace is attached during a session, and
 * its size (both set by FP_Create_Dataspace, 0 when none). */
extern uint32_t fp_ds_addr;
extern uint32_t fp_ds_size;

/* 0 and the attach address; -22 for a null pointer, -1 when the exchange
 * fails, else the attach failure. */
int FP_Create_Dataspace(uint32_t session, uint32_t *address);
/* Copies the data to the dataspace, sends the header, copies the reply's
 * header and its data-length bytes back. *length, when given, holds on entry
 * the room for data in the buffer (bytes after the header) and receives the
 * new data length. A request or reply data length beyond FP_CMD_MAX_DATA,
 * the attached dataspace or that room is refused with -22: header word 2
 * then holds -22 and word 3 0, and nothing more is copied. The exchange's
 * result otherwise (negative on failure). */
int FP_Cmd_Invoke(uint32_t session, void *buffer, uint32_t *length);
/* Packs the device message, runs it on the session, unpacks the reply into
 * `caps` and `user`: 0 or the first failing step's negative result. */
int FP_Common_Work(_ds_msg *caps, _user_msg *user, d_msg *message, uint32_t session);

#ifdef __cplusplus
}
#endif

#endif
