/* Keymaster parameter sets: in-memory entries, the wire form (u32 tag, u32 length, value) and lookups. */
#ifndef KMCORE_KM_PARAMS_H
#define KMCORE_KM_PARAMS_H

#include <stdint.h>

#include "kmcore/km_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t *data; /* owned by the entry */
  uint32_t data_length;
} keymaster_blob_value_t;

/* One parameter; the value field is read by the tag's type. */
typedef struct {
  uint32_t tag;
  uint32_t pad;
  union {
    uint32_t integer;  /* enum, repeatable enum, uint, repeatable uint, bool */
    uint64_t long_integer; /* ulong, date, repeatable ulong */
    keymaster_blob_value_t blob; /* bignum, bytes */
    uint8_t raw[8];
  };
} keymaster_key_param_t;

typedef struct {
  keymaster_key_param_t *params; /* owned */
  uint32_t length;
} keymaster_key_param_set_t;

/* Reads `count` wire entries from `wire` (at most `avail` bytes) into a new set.
 * Every entry must lie inside `avail`; a fixed-size value longer than 8 bytes is
 * refused. Result 0 (with *consumed = bytes read), KM_ERROR_INVALID_ARGUMENT for
 * a malformed list, KM_ERROR_MEMORY_ALLOCATION_FAILED. On failure *out is empty. */
int keymaster_param_set_read(const uint8_t *wire, uint32_t avail, uint32_t count, keymaster_key_param_set_t *out,
                             uint32_t *consumed);

/* A command's request: the `count` wire entries right after the message's
 * header, read as keymaster_param_set_read does, and the `length` input bytes
 * behind them. 0 with *input_at (when not null) the input's offset in the
 * message; a reading error (*out empty); or KM_ERROR_INVALID_INPUT_LENGTH when
 * the input would pass the end of the buffer (*out then holds the set). */
int keymaster_param_set_read_request(const void *message, uint32_t count, uint32_t length,
                                     keymaster_key_param_set_t *out, uint32_t *input_at);

/* Bytes the wire form of the set takes. */
uint32_t keymaster_param_set_wire_size(const keymaster_key_param_set_t *set);

/* Writes the set in wire form: 0 with *written, or KM_ERROR_INVALID_INPUT_LENGTH
 * when `capacity` is too small (nothing is then guaranteed about `out`). */
int keymaster_param_set_write(const keymaster_key_param_set_t *set, uint8_t *out, uint32_t capacity,
                              uint32_t *written);

/* Frees the byte strings of bignum and bytes entries once, then the array. */
void keymaster_free_param_set(keymaster_key_param_set_t *set);

/* Deep copy: 0, or KM_ERROR_MEMORY_ALLOCATION_FAILED. */
int keymaster_param_set_copy(const keymaster_key_param_set_t *from, keymaster_key_param_set_t *to);

/* Appends a copy of `param` (byte strings duplicated): 0 or an allocation error. */
int keymaster_param_set_append(keymaster_key_param_set_t *set, const keymaster_key_param_t *param);

/* Lookups: the last entry of a tag (the value a command takes), the first
 * (presence), and the number of entries. */
const keymaster_key_param_t *keymaster_param_find_last(const keymaster_key_param_set_t *set, uint32_t tag);
const keymaster_key_param_t *keymaster_param_find_first(const keymaster_key_param_set_t *set, uint32_t tag);
uint32_t keymaster_param_count(const keymaster_key_param_set_t *set, uint32_t tag);

/* Debugging hook with no output. */
keymaster_key_param_set_t *print_tag(keymaster_key_param_set_t *set);

#ifdef __cplusplus
}
#endif

#endif
