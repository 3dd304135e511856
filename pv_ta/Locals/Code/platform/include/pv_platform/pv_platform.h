// The application's platform services beyond those the algorithm side uses
// (fp_core/fp_ta_services.h): sleeps, auth-token MACs, AES-ECB, the version
// text, the heap hook of the algorithm core, and the hooks that inform other
// trusted applications (they do nothing in this build and return 0).
#pragma once

#include <cstdint>

#include "fp_core/cpl.h"
#include "fp_core/fp_ta_services.h"

// Resizes a block of the application's heap (nullptr as malloc does).
void* pv_realloc(void* block, uint32_t size);
// The heap behind cpl_malloc/cpl_free: pv_malloc_with_default_value and pv_free.
// The application installs it with cpl_set_heap at start.
const CplHeap* pv_algo_heap();

// Busy-waits until at least (ms + 1) ms have passed on the secure clock.
void pv_sleep(uint32_t ms);

// Hardware auth tokens (69 bytes): HMAC-SHA256 of bytes 0-36 under the
// keymaster's per-boot key, written at byte 37. PV_ERROR_GENERIC when the key
// or the MAC cannot be had (the token is left as it was).
uint32_t pv_generate_hmac(uint8_t* token);
// Turns the timestamp at bytes 29-36 from little-endian microseconds into
// big-endian milliseconds, then pv_generate_hmac.
uint32_t pv_generate_hmac_authenticate(uint8_t* token);
uint32_t pv_generate_hmac_enroll(uint8_t* token);
inline constexpr uint32_t PV_AUTH_TOKEN_SIZE = 69;
inline constexpr uint32_t PV_AUTH_TOKEN_MAC_OFFSET = 37;
inline constexpr uint32_t PV_AUTH_TOKEN_TIME_OFFSET = 29;

// AES-ECB over `length` bytes (a multiple of 16) with a 16, 24 or 32-byte key;
// in and out may be the same buffer. PV_ERROR_GENERIC for a null pointer or a
// bad key, PV_ERROR_BAD_PARAMS for a length that is not whole blocks.
uint32_t pv_aes_encrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, uint32_t key_length);
uint32_t pv_aes_decrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, uint32_t key_length);

// Copies the first min(length, 3) bytes of "1.0"; returns 0.
uint32_t pv_get_tee_version(uint8_t* buffer, uint32_t length);

// Told that a match result went out.
uint32_t pv_sync_auth_result_notify();
