/* Device-bound secrets: random bytes, the HUK and SoC id from secure storage,
 * keys derived from the HUK per purpose, the attestation key and the device id. */
#ifndef KMCORE_KM_DEVICE_KEYS_H
#define KMCORE_KM_DEVICE_KEYS_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_HUK_SIZE 32u
#define KM_ATTK_SIZE 512u
#define KM_ATTK_COPIES 20u
#define KM_UNIQUE_ID_SIZE 16u

/* Random bytes from the crypto engine: 0, or -1 when the source failed (the
 * buffer must then not be used). */
int kmstr_generate_random(unsigned char *buffer, uint32_t length);
int keymaster_generate_random(unsigned char *buffer, uint32_t length);

int kmstr_get_key_by_name(const char *device, unsigned char *buffer, uint32_t length, int selector);
/* The storage sessions kmstr_get_key_by_name keeps (one per device name,
 * opened at first use) end here; the next request opens them again. */
void kmstr_end_storage_sessions(void);
int kmstr_get_huk_by_sel(int32_t handle, unsigned char *buffer, uint32_t length);
int kmstr_get_socid_by_sel(int32_t handle, unsigned char *buffer, uint32_t length);
int kmstr_get_huk(unsigned char *buffer, uint32_t length);
int kmstr_get_socid(unsigned char *buffer, uint32_t length);

/* Purposes of the keys derived from the HUK; no derived key serves two. */
typedef enum {
  KM_HUK_PURPOSE_BLOB_SEAL = 1,
  KM_HUK_PURPOSE_PASSWORD_SIGN = 2,
} km_huk_purpose_t;
/* 32-byte key for one purpose: HMAC-SHA256(HUK, purpose label). 0 or -1. */
int kmstr_get_derived_key(km_huk_purpose_t purpose, unsigned char out[32]);

/* AES-256-ECB under the HUK in place: mode 1 encrypt, 2 decrypt. */
int kmstr_encrypt_data(unsigned char *data, uint32_t length, int mode);

int kmstr_get_attk(uint32_t number, unsigned char *data, uint32_t length);
/* Loads the attestation key: modulus and private exponent, 256 bytes each. */
int keymaster_get_attk_prikey(rsa_key *key);
/* The test attestation key from configuration (set by the program). */
void keymaster_set_attk_test(const unsigned char modulus[256], const unsigned char private_exponent[256]);
void keymaster_get_attk_test(rsa_key *key);
int keymaster_get_unique_id(unsigned char *buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
