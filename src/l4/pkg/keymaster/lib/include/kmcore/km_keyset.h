/* The characteristics of a new key (enforced and date sets) taken from its
 * creation request, the RSA storage rule, and the reply that carries a new
 * sealed blob with them. Shared by key generation and import. */
#ifndef KMCORE_KM_KEYSET_H
#define KMCORE_KM_KEYSET_H

#include <stdint.h>

#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_ENFORCED_MAX 50u /* generation */
#define KM_DATES_MAX 10u
#define KM_IMPORT_SET_MAX 70u /* import: both sets */

/* Entries are copies by value: their byte strings belong to the request. */
typedef struct {
  keymaster_key_param_set_t enforced;
  keymaster_key_param_set_t dates;
  uint32_t enforced_cap, dates_cap;
} km_key_sets;

/* Splits `request` (application id/data and rollback resistance go to
 * neither set, the three dates to the date set) and appends the origin:
 * 0, KM_ERROR_INVALID_ARGUMENT when a set would overflow, or an allocation error. */
int keymaster_split_key_sets(const keymaster_key_param_set_t *request, uint32_t origin, km_key_sets *sets);
/* The import form: sets of `capacity` entries, rollback resistance kept. */
int keymaster_split_import_sets(const keymaster_key_param_set_t *request, km_key_sets *sets);
/* Appends an integer entry to the enforced set: 0 or KM_ERROR_INVALID_ARGUMENT. */
int keymaster_key_sets_add(km_key_sets *sets, uint32_t tag, uint64_t value);
void keymaster_release_key_sets(km_key_sets *sets);
/* Location 2 (RPMB index) for exactly one blob-usage entry of value 0, else 1. */
uint32_t keymaster_rsa_location(const keymaster_key_param_set_t *request);
/* Seals the blob and writes the reply: result 0, the blob length and the
 * two counts at the given header offsets, then blob, enforced and date
 * entries from +104. 0, or an error code (nothing then written). */
int keymaster_reply_key(void *message, uint8_t *header, const uint8_t *blob, uint32_t blob_length,
                        const km_key_sets *sets, uint32_t blob_length_offset, uint32_t enforced_count_offset,
                        uint32_t date_count_offset);
/* Writes a set at message offset `at` if it fits the buffer: 0 with *written,
 * or KM_ERROR_INVALID_INPUT_LENGTH. */
int keymaster_write_set_at(void *message, uint32_t at, const keymaster_key_param_set_t *set, uint32_t *written);

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
extern "C" {
#endif
/* The algorithm of an opened blob (a 4-byte named key is RSA): 0 or -1. */
int keymaster_blob_algorithm(const uint8_t *blob, uint32_t length, uint32_t *algorithm);
/* The creation request, enforced and date lists of an opened blob of any
 * algorithm (any output may be null): 0 or the reader's code. */
int keymaster_read_key_lists(const uint8_t *blob, uint32_t length, keymaster_key_param_set_t *request,
                             keymaster_key_param_set_t *enforced, keymaster_key_param_set_t *dates);
#ifdef __cplusplus
}
#endif
