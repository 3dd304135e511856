/* Key blobs: the 84-byte location header, key material and three parameter
 * lists, sealed under a HUK-derived key with AES-256-GCM. */
#ifndef KMCORE_KM_BLOB_H
#define KMCORE_KM_BLOB_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Location header offsets (little-endian words). */
#define KM_BLOB_HEADER_SIZE 84u
#define KM_BLOB_OFF_TOTAL 0u
#define KM_BLOB_OFF_PART1 4u
#define KM_BLOB_OFF_PART2 8u
#define KM_BLOB_OFF_PART3 12u
#define KM_BLOB_OFF_ENF_BYTES 16u
#define KM_BLOB_OFF_ENF_COUNT 20u
#define KM_BLOB_OFF_DATE_BYTES 24u
#define KM_BLOB_OFF_DATE_COUNT 28u
#define KM_BLOB_OFF_REQ_BYTES 32u
#define KM_BLOB_OFF_REQ_COUNT 36u
#define KM_BLOB_OFF_ALGORITHM 44u
#define KM_BLOB_OFF_KEY_LENGTH 48u /* AES/HMAC key length; RSA 0xFA10 mark */
#define KM_BLOB_OFF_CURVE 52u      /* EC curve; RSA 0xAF01 mark */
#define KM_BLOB_OFF_LOCATION 56u
#define KM_BLOB_OFF_INDEX 60u
#define KM_BLOB_OFF_NAME 64u
#define KM_BLOB_NAME_SIZE 17u

#define KM_BLOB_LOCATION_FILE 1u
#define KM_BLOB_LOCATION_RPMB 2u
#define KM_BLOB_NO_INDEX_MARK1 0xFA10u
#define KM_BLOB_NO_INDEX_MARK2 0xAF01u

#define KM_BLOB_MAX 2048u
#define KM_BLOB_RSA_MAX 4096u
/* A named RPMB key travels as its 4-byte name instead of a blob. */
#define KM_BLOB_NAME_ONLY 4u

/* Sealed form: 12-byte nonce, ciphertext, 16-byte tag. */
#define KM_BLOB_NONCE_SIZE 12u
#define KM_BLOB_TAG_SIZE 16u
#define KM_BLOB_SEAL_OVERHEAD (KM_BLOB_NONCE_SIZE + KM_BLOB_TAG_SIZE)
#define KM_BLOB_SEALED_MAX (KM_BLOB_RSA_MAX + KM_BLOB_SEAL_OVERHEAD)

typedef struct {
  const uint8_t *key_material;
  uint32_t key_material_size;
} keymaster_blob_t;

/* Writers: *length holds the capacity of `out` on entry and the blob length on
 * return. 0 or -1. */
int keymaster_write_rsakey(uint8_t *out, uint32_t *length, uint32_t location, const rsa_key *key,
                           const keymaster_key_param_set_t *request, const keymaster_key_param_set_t *enforced,
                           const keymaster_key_param_set_t *dates);
int keymaster_ecc_write_key_info(uint8_t *out, uint32_t *length, const keymaster_ecc_key *key,
                                 const keymaster_key_param_set_t *request, const keymaster_key_param_set_t *enforced,
                                 const keymaster_key_param_set_t *dates);
int keymaster_aes_write_keyinfo(uint8_t *out, uint32_t *length, const uint8_t *key, uint32_t key_length,
                                const keymaster_key_param_set_t *request, const keymaster_key_param_set_t *enforced,
                                const keymaster_key_param_set_t *dates);
int keymaster_hmac_write_keyinfo(uint8_t *out, uint32_t *length, const uint8_t *key, uint32_t key_length,
                                 const keymaster_key_param_set_t *request, const keymaster_key_param_set_t *enforced,
                                 const keymaster_key_param_set_t *dates);

/* Readers of an opened, checked blob. Any output may be null; the enforced and
 * date sets are filled only when both are given. 0, or KM_ERROR_UNKNOWN_ERROR
 * when the blob does not hold what is asked (outputs then empty). */
int keymaster_read_rsakey(const uint8_t *blob, uint32_t length, rsa_key *key, keymaster_key_param_set_t *request,
                          keymaster_key_param_set_t *enforced, keymaster_key_param_set_t *dates);
int keymaster_ecc_get_keyinfo(const uint8_t *blob, uint32_t length, keymaster_ecc_key *key,
                              keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                              keymaster_key_param_set_t *dates);
/* `key` holds at least *key_length bytes on entry. */
int keymaster_aes_read_keyinfo(const uint8_t *blob, uint32_t length, uint8_t *key, uint32_t *key_length,
                               keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                               keymaster_key_param_set_t *dates);
int keymaster_hmac_read_keyinfo(const uint8_t *blob, uint32_t length, uint8_t *key, uint32_t *key_length,
                                keymaster_key_param_set_t *request, keymaster_key_param_set_t *enforced,
                                keymaster_key_param_set_t *dates);

/* Seals `plain` into `sealed` (capacity `sealed_cap`, needs plain length + 28):
 * a fresh random nonce, AES-256-GCM under the blob-sealing key. 0 or -1. */
int keymaster_sec_file_encrypt(const uint8_t *plain, uint32_t plain_length, uint8_t *sealed, uint32_t sealed_cap,
                               uint32_t *sealed_length);
/* Opens a sealed blob; the tag is compared in constant time. 0, or -1 for a
 * blob that is malformed, too large or fails its tag (`plain` then zeroed). */
int keymaster_sec_file_decrypt(const uint8_t *sealed, uint32_t sealed_length, uint8_t *plain, uint32_t plain_cap,
                               uint32_t *plain_length);
/* Structure check of an opened blob: 0 accepts it. */
int keymaster_compare_hash(const uint8_t *blob, uint32_t length);
/* Open + check for a blob received in a request: 0 with a malloc'd plain copy
 * (free it), or KM_ERROR_UNKNOWN_ERROR after the fatal log line. A blob kept
 * by RPMB index is also refused (KM_ERROR_UNKNOWN_ERROR) once the index map
 * no longer marks its index, i.e. after the key was deleted, or when the map
 * cannot be read. A 4-byte named-key blob is passed through for secure-world
 * clients only. */
int keymaster_blob_open(const uint8_t *sealed, uint32_t sealed_length, uint8_t **plain, uint32_t *plain_length);

int keymaster_read_algo(uint32_t *algorithm, const uint8_t *blob, uint32_t length);
/* Gives the RPMB index an opened (plain) blob holds back to the index map:
 * the map's result, or 0 for a blob kept in a file or made without an index. */
int keymaster_blob_free_index(const uint8_t *blob, uint32_t length);
int keymaster_read_hash_location(void);
int keymaster_read_hash(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif
