/* The keymaster's RPMB store: block layout, the ready record, key-info record
 * with its counter, index map, hash entries and named key slots. */
#ifndef KMCORE_KM_RPMB_STORE_H
#define KMCORE_KM_RPMB_STORE_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_RPMB_BLOCK_SIZE 256u

#define KM_RPMB_BLOCK_ZERO 0u
#define KM_RPMB_BLOCK_ATTK_FIRST 1u
#define KM_RPMB_BLOCK_KEY_INFO 48u
#define KM_RPMB_BLOCK_INDEX_MAP 49u
#define KM_RPMB_INDEX_COUNT 768u
#define KM_RPMB_BLOCK_HASH 52u
#define KM_RPMB_HASH_ENTRY_SIZE 16u
/* Named slot s at blocks 52 + 8s: the space (128 blocks) has no room to keep
 * them apart from the hash entries; nothing stores both. */
#define KM_RPMB_BLOCK_NAMED 52u
#define KM_RPMB_NAMED_SLOTS 8u
#define KM_RPMB_NAMED_SIZE 2048u
#define KM_RPMB_NAMED_FORMAT_MARKER 0x4B4D5431u /* "1TMK" on the wire */

/* ZeroKMSTR, 84 bytes at block 0 (little-endian words). */
#define KM_ZERO_SIZE 84u
#define KM_ZERO_OFF_READY 0u
#define KM_ZERO_OFF_HASH 8u
#define KM_ZERO_OFF_LAST 40u
#define KM_ZERO_OFF_CURRENT 44u
#define KM_ZERO_OFF_UID 48u
#define KM_ZERO_OFF_UID_LEN 80u
typedef struct {
  uint8_t bytes[KM_ZERO_SIZE];
} ZeroKMSTR;

/* rpmb_key_info_t, 40 bytes at block 48. */
#define KM_KEY_INFO_SIZE 40u
typedef struct {
  uint64_t counter;
  uint32_t count;
  uint8_t slots[8];
  uint8_t spare[16];
  uint32_t marker;
} rpmb_key_info_t;
void keymaster_key_info_pack(const rpmb_key_info_t *info, uint8_t out[KM_KEY_INFO_SIZE]);
void keymaster_key_info_unpack(const uint8_t in[KM_KEY_INFO_SIZE], rpmb_key_info_t *info);

/* Block transfers inside an open space: 0 or -1. */
int kmstr_read_data(uint32_t block, void *data, uint32_t length);
int kmstr_write_data(uint32_t block, const void *data, uint32_t length);

int kmstr_get_zero_data(ZeroKMSTR *record);
int kmstr_set_zero_data(const ZeroKMSTR *record);

int keymaster_read_rpmb_offset(uint32_t block, uint32_t offset, void *data, uint32_t length);
int keymaster_write_rpmb_offset(uint32_t block, uint32_t offset, const void *data, uint32_t length);

int keymaster_read_rpmb_key_info(rpmb_key_info_t *record);
int keymaster_write_rpmb_key_info(const rpmb_key_info_t *record);
int keymaster_get_rpmb_counter(uint64_t *value);

/* Takes the first free index of the map: 0, KM_RPMB_INDEX_FULL when every
 * index is taken, -1 when the device could not be read or written. */
#define KM_RPMB_INDEX_FULL (-2)
int keymaster_rpmb_get_index(uint32_t *index);
int keymaster_rpmb_delete_index(uint32_t index);
int keymaster_rpmb_clear_index(void);
/* Whether the index map marks `index` used: 1 used, 0 free, -1 for an index
 * out of range or a map that cannot be read. */
int keymaster_rpmb_index_in_use(uint32_t index);

int keymaster_rpmb_get_hash(uint32_t index, uint8_t *entry);
int keymaster_rpmb_put_hash(uint32_t index, const uint8_t *entry);

int keymaster_write_rpmb_key(const void *data, uint32_t length, char name[4]);
int keymaster_read_rpmb_key(void *data, const char *name);
int keymaster_delete_rpmb_key(const char *name);
int keymaster_delete_rpmb_all_key(void);

/* Named key record (an unsealed RSA blob layout) in `record`, which holds
 * KM_RPMB_NAMED_SIZE bytes; *length gets the total also when it is too long. */
int keymaster_write_rpmb_key_params(uint8_t *record, uint32_t *length, const rsa_key *key,
                                    const keymaster_key_param_set_t *request,
                                    const keymaster_key_param_set_t *enforced,
                                    const keymaster_key_param_set_t *dates);
/* Reads a named slot back; any output may be null. 0 or -1. */
int keymaster_read_rpmb_key_params(const char *name, rsa_key *key, keymaster_key_param_set_t *request,
                                   keymaster_key_param_set_t *enforced, keymaster_key_param_set_t *dates);

/* Named-key reset flag (set by command 101). */
void keymaster_set_named_key_reset(void);
int keymaster_get_named_key_reset(void);

void swap_bytes(uint8_t *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
