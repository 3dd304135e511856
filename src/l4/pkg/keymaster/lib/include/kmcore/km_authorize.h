/* Authorisation checks shared by every algorithm at begin, update and
 * finish: purpose, validity dates, application binding and auth tokens. */
#ifndef KMCORE_KM_AUTHORIZE_H
#define KMCORE_KM_AUTHORIZE_H

#include <stdint.h>

#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The key's list must name `purpose`: 0 or KM_ERROR_INCOMPATIBLE_PURPOSE
 * (KM_ERROR_UNSUPPORTED_PURPOSE for a purpose above 3). */
int keymaster_check_purpose(const keymaster_key_param_set_t *key_list, uint32_t purpose);
/* Active-from for every purpose; origination expiry for encrypt and sign,
 * usage expiry for decrypt and verify: 0, KM_ERROR_KEY_NOT_YET_VALID or
 * KM_ERROR_KEY_EXPIRED. */
int keymaster_check_dates(const keymaster_key_param_set_t *key_list, uint32_t purpose);
/* The application id and data given must equal those the key was made with
 * (both absent counts as equal): 0 or KM_ERROR_INVALID_KEY_BLOB. */
int keymaster_check_app_binding(const keymaster_key_param_set_t *key_list, const uint8_t *app_id,
                                uint32_t app_id_length, int app_id_given, const uint8_t *app_data,
                                uint32_t app_data_length, int app_data_given);
/* The same with the values taken from a parameter set. */
int keymaster_check_app_binding_params(const keymaster_key_param_set_t *key_list,
                                       const keymaster_key_param_set_t *params);
/* Purpose, dates and binding together, in that order. */
int keymaster_check_begin_auth(const keymaster_key_param_set_t *key_list, const keymaster_key_param_set_t *begin,
                               uint32_t purpose);
/* 1 when the key asks for an auth token on every use. */
int keymaster_key_needs_token(const keymaster_key_param_set_t *key_list);

#ifdef __cplusplus
}
#endif

#endif
