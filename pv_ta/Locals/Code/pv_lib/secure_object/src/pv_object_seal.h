// The seal of a stored object: nonce (12) || AES-256-GCM ciphertext || tag
// (16), the object's name as associated data, under HMAC-SHA256 of the
// storage space's hardware key and a purpose label of its own.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_SEAL_NONCE_SIZE = 12;
inline constexpr uint32_t PV_SEAL_TAG_SIZE = 16;
inline constexpr uint32_t PV_SEAL_OVERHEAD = PV_SEAL_NONCE_SIZE + PV_SEAL_TAG_SIZE;

// out holds length + PV_SEAL_OVERHEAD bytes. PV_SUCCESS, or the code of the
// key, random or cipher failure.
uint32_t pv_seal_object(const char* name, const uint8_t* in, uint32_t length, uint8_t* out);
// out holds sealed_length - PV_SEAL_OVERHEAD bytes. PV_ERROR_CORRUPT_OBJECT
// when the seal does not open.
uint32_t pv_open_object_seal(const char* name, const uint8_t* sealed, uint32_t sealed_length, uint8_t* out);
