// The application's named objects, each a whole file in the storage space of
// the trusted file system: "finger_%d_%d.so" and "finger_%d_%d_bak.so",
// "auth_token.so", "pv_calibration.so", "pv_fdt_base.so", "pv_nav_base.so",
// "pv_otp_info.so". Names are at most 63 characters.
//
// Each object is sealed inside the file cipher (AES-256-GCM under a key of
// the space's hardware key, the name as associated data), so that the
// normal world, which keeps the files, can neither read nor forge nor swap
// them. An old copy of the same object can still be put back.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

inline constexpr uint32_t PV_SO_NAME_MAX = 63;
inline constexpr uint32_t PV_AUTH_TOKEN_RECORD_SIZE = 18;

// Loads a whole object into a new buffer (the caller frees it with pv_free).
// PV_ERROR_OPEN_SECURE_OBJECT_FAILED when missing, PV_ERROR_READ_SECURE_OBJECT_FAILED
// when empty or larger than its kind allows, PV_ERROR_CORRUPT_OBJECT when its
// seal does not open (it then counts as missing).
uint32_t pv_so_load_persistent_object(const char* name, uint8_t** data, uint32_t* length);
// Writes "name.tmp" and renames it over the object, so that a failed save
// leaves the old object.
uint32_t pv_so_save_persistent_object(const char* name, const uint8_t* data, uint32_t length);
uint32_t pv_so_delete_persistent_object(const char* name);

uint32_t pv_so_get_auth_token_len(uint32_t* length);
// F4, user id LE, F5, authenticator id LE; PV_ERROR_BAD_PARAMS for a buffer under 18 bytes.
uint32_t pv_so_get_auth_token_pdu(uint8_t* buffer, uint32_t length, uint64_t user_id, uint64_t authenticator_id);
uint32_t pv_so_load_auth_token(uint64_t* user_id, uint64_t* authenticator_id, const uint8_t* buffer, uint32_t length);

// Largest content a kind of object may have (0: none allowed).
uint32_t pv_so_max_size(const char* name);
