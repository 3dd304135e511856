/* The keymaster command message (tciMessage_t): header words, command numbers,
 * the bounds helper every handler uses, and the command entry. */
#ifndef KMCORE_KM_MESSAGE_H
#define KMCORE_KM_MESSAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KM_TCI_BUFFER_SIZE 0x80000u /* the service's shared buffer */
#define KM_TCI_HEADER_SIZE 104u     /* 26 little-endian words; payload follows */

/* Header word offsets shared by every command. */
#define KM_MSG_COMMAND 0u
#define KM_MSG_RESULT 4u
#define KM_MSG_FLAG 8u
#define KM_MSG_WORD(n) (16u + 4u * (n)) /* command words from +16 */

/* The message lies at the start of the 0x80000-byte shared buffer. */
typedef struct {
  uint8_t header[KM_TCI_HEADER_SIZE];
} tciMessage_t;

typedef enum {
  KM_CMD_GENERATE_KEY = 13,
  KM_CMD_GET_SUPPORT_ALGO = 14,
  KM_CMD_GET_SUPPORT_BLOCK_MODE = 15,
  KM_CMD_GET_SUPPORT_PADDING = 16,
  KM_CMD_GET_SUPPORT_DIGESTS = 17,
  KM_CMD_GET_SUPPORT_IMPORT_FORMAT = 18,
  KM_CMD_GET_SUPPORT_EXPORT_FORMAT = 19,
  KM_CMD_GET_KEY_CHARACTERISTICS = 20,
  KM_CMD_IMPORT_KEY = 21,
  KM_CMD_EXPORT_KEY = 22,
  KM_CMD_DELETE_KEY = 23,
  KM_CMD_NOP = 24,
  KM_CMD_BEGIN = 25,
  KM_CMD_UPDATE = 26,
  KM_CMD_FINISH = 27,
  KM_CMD_ABORT = 28,
  KM_CMD_GET_HMAC_KEY = 29,
  KM_CMD_AUTHTOKEN_MAC = 30,
  KM_CMD_PASSWORD_SIGN = 31,
  KM_CMD_FIRST_TIME_BOOT = 101,
} keymaster_command_t;

/* Header access on a 104-byte header (the message or a local copy). */
uint32_t km_hdr_get_u32(const uint8_t *header, uint32_t offset);
void km_hdr_put_u32(uint8_t *header, uint32_t offset, uint32_t value);
uint64_t km_hdr_get_u64(const uint8_t *header, uint32_t offset);
void km_hdr_put_u64(uint8_t *header, uint32_t offset, uint64_t value);

/* A cursor over the payload: successive regions are carved from +104 on, and
 * each must end inside the 0x80000-byte buffer. */
typedef struct {
  uint8_t *message;
  uint32_t position; /* offset from the start of the message */
} km_payload_cursor_t;

void km_payload_cursor_init(km_payload_cursor_t *cursor, void *message);
/* The next `length` bytes: 0 with *region set, or KM_ERROR_INVALID_INPUT_LENGTH
 * when they would reach past the buffer (the cursor is then unchanged). */
int km_payload_take(km_payload_cursor_t *cursor, uint32_t length, uint8_t **region);
/* Bytes left between the cursor and the end of the buffer. */
uint32_t km_payload_remaining(const km_payload_cursor_t *cursor);

/* 1 when [offset, offset + length) lies inside the payload area of the buffer. */
int km_msg_range_ok(uint32_t offset, uint32_t length);

/* Who sent the command being run: the service frame sets it from the gate a
 * request came through. Commands 29, 30, 31 and 101 and named-key blobs are
 * served to secure-world clients only. Normal world until set. */
typedef enum { KM_CLIENT_NORMAL_WORLD = 0, KM_CLIENT_SECURE_WORLD = 1 } km_client_world_t;
void keymaster_set_client_world(km_client_world_t world);
km_client_world_t keymaster_get_client_world(void);

/* The command entry: runs the command in the message (which lies at the start
 * of a KM_TCI_BUFFER_SIZE buffer) in place. */
int vesk_keymaster_invokeCommand(tciMessage_t *message);

/* Replaces the header by one holding only the result code. */
void keymaster_return_error(void *message, int code);

/* Command 29: the per-boot token key into the message. */
void keymaster_get_hmac_key(void *message);

/* Command 101: clears the RPMB index map when the guard word matches. */
void keymaster_first_time_boot(uint32_t guard);

/* The command-101 guard: a build-time setting shared with the provisioning side. */
#ifndef KM_FIRST_BOOT_GUARD
#define KM_FIRST_BOOT_GUARD 0x4B4D3130u
#endif

#ifdef __cplusplus
}
#endif

#endif
