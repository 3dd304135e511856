// Authorisation checks every algorithm's begin applies to the key's list.
#include "kmcore/km_authorize.h"

#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_defs.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"

namespace {

// One matching entry is enough, as a key may list a tag several times. A null list matches
// nothing, so the purpose check then refuses.
bool has_value(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t value) {
  if (set == nullptr) return false;
  for (uint32_t i = 0; i < set->length; ++i)
    if (set->params[i].tag == tag && set->params[i].integer == value) return true;
  return false;
}

// Treats an absent value and an empty one as equal: a key without the tag accepts no value or an
// empty one, and a key with an empty value accepts none. Otherwise length and bytes must both
// agree.
bool same_bytes(const keymaster_key_param_t *stored, const uint8_t *given, uint32_t length, bool given_present) {
  if (stored == nullptr) return !given_present || length == 0;
  if (!given_present) return stored->blob.data_length == 0;
  if (stored->blob.data_length != length) return false;
  // Empty values match without touching the pointers, and CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  return length == 0 || CRYPTO_memcmp(stored->blob.data, given, length) == 0;
}

}  // namespace

// A number above KM_PURPOSE_VERIFY is unsupported, while a known purpose that the key does not
// list is incompatible.
extern "C" int keymaster_check_purpose(const keymaster_key_param_set_t *key_list, uint32_t purpose) {
  if (purpose > KM_PURPOSE_VERIFY) return KM_ERROR_UNSUPPORTED_PURPOSE;
  if (!has_value(key_list, KM_TAG_PURPOSE, purpose)) {
    KM_LOG("tag value not equal purpose, return\n");
    return KM_ERROR_INCOMPATIBLE_PURPOSE;
  }
  return 0;
}

extern "C" int keymaster_check_dates(const keymaster_key_param_set_t *key_list, uint32_t purpose) {
  if (key_list == nullptr || key_list->length == 0) return 0;
  // Encrypting and signing are held to the origination expiry, any other purpose to the usage
  // expiry. The active date applies to both.
  const bool origination = purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_SIGN;
  // The time comes from the normal world, a world switch away: a key with
  // no date this purpose checks does not ask for it.
  bool asked = false;
  uint64_t now = 0;
  for (uint32_t i = 0; i < key_list->length; ++i) {
    const keymaster_key_param_t &p = key_list->params[i];
    // This condition mirrors the three comparisons below. A new date tag has to be added in both
    // places, or it is skipped here.
    const bool dated = p.tag == KM_TAG_ACTIVE_DATETIME ||
                       (origination && p.tag == KM_TAG_ORIGINATION_EXPIRE_DATETIME) ||
                       (!origination && p.tag == KM_TAG_USAGE_EXPIRE_DATETIME);
    if (!dated) continue;
    if (!asked) {
      now = kmstr_get_timestamp();
      asked = true;
    }
    // The bounds are inclusive: a key active from 1000 and expiring at 1000 passes when now is
    // 1000, but at 1001 it has expired. Repeated dates must each pass.
    if (p.tag == KM_TAG_ACTIVE_DATETIME && p.long_integer > now) {
      KM_LOG("begin active time error, return\n");
      return KM_ERROR_KEY_NOT_YET_VALID;
    }
    if (origination && p.tag == KM_TAG_ORIGINATION_EXPIRE_DATETIME && p.long_integer < now) {
      KM_LOG("begin expire origination time, return\n");
      return KM_ERROR_KEY_EXPIRED;
    }
    if (!origination && p.tag == KM_TAG_USAGE_EXPIRE_DATETIME && p.long_integer < now) {
      KM_LOG("begin expire use time, return\n");
      return KM_ERROR_KEY_EXPIRED;
    }
  }
  return 0;
}

// The given flags tell a value that was not sent from an empty one.
extern "C" int keymaster_check_app_binding(const keymaster_key_param_set_t *key_list, const uint8_t *app_id,
                                           uint32_t app_id_length, int app_id_given, const uint8_t *app_data,
                                           uint32_t app_data_length, int app_data_given) {
  const keymaster_key_param_t *id = keymaster_param_find_last(key_list, KM_TAG_APPLICATION_ID);
  const keymaster_key_param_t *data = keymaster_param_find_last(key_list, KM_TAG_APPLICATION_DATA);
  // Both values share one error code, so the reply does not say which of them was wrong.
  if (!same_bytes(id, app_id, app_id_length, app_id_given != 0) ||
      !same_bytes(data, app_data, app_data_length, app_data_given != 0)) {
    KM_LOG("keymaster application id or data does not match the key\n");
    return KM_ERROR_INVALID_KEY_BLOB;
  }
  return 0;
}

// Takes the id and data from the begin list and passes null, 0 and a cleared flag for an absent
// one.
extern "C" int keymaster_check_app_binding_params(const keymaster_key_param_set_t *key_list,
                                                  const keymaster_key_param_set_t *params) {
  const keymaster_key_param_t *id = keymaster_param_find_last(params, KM_TAG_APPLICATION_ID);
  const keymaster_key_param_t *data = keymaster_param_find_last(params, KM_TAG_APPLICATION_DATA);
  return keymaster_check_app_binding(key_list, id ? id->blob.data : nullptr, id ? id->blob.data_length : 0,
                                     id != nullptr, data ? data->blob.data : nullptr,
                                     data ? data->blob.data_length : 0, data != nullptr);
}

// The first failure is returned. The purpose goes first, so a refused purpose never asks for the
// time.
extern "C" int keymaster_check_begin_auth(const keymaster_key_param_set_t *key_list,
                                          const keymaster_key_param_set_t *begin, uint32_t purpose) {
  int rc = keymaster_check_purpose(key_list, purpose);
  if (rc == 0) rc = keymaster_check_dates(key_list, purpose);
  if (rc == 0) rc = keymaster_check_app_binding_params(key_list, begin);
  return rc;
}

// KM_TAG_NO_AUTH_REQUIRED wins even if the key also names a user. A key with neither tag needs no
// token.
extern "C" int keymaster_key_needs_token(const keymaster_key_param_set_t *key_list) {
  if (keymaster_param_find_first(key_list, KM_TAG_NO_AUTH_REQUIRED) != nullptr) return 0;
  return keymaster_param_find_first(key_list, KM_TAG_USER_SECURE_ID) != nullptr ? 1 : 0;
}
