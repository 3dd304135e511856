/* Key records handed to the blob writers and filled by the readers. */
#ifndef KMCORE_KM_KEYREC_H
#define KMCORE_KM_KEYREC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RSA key as big-endian byte strings (owned, malloc'd); no CRT parts. */
typedef struct {
  uint8_t *modulus;
  uint32_t modulus_length;
  uint8_t *public_exponent;
  uint32_t public_exponent_length;
  uint8_t *private_exponent;
  uint32_t private_exponent_length;
} rsa_key;

typedef struct {
  uint8_t *data;
  uint32_t length;
} keymaster_ecc_part_t;

/* EC key: curve id and the unsigned big-endian coordinates and scalar (owned). */
typedef struct {
  uint32_t curve;
  keymaster_ecc_part_t X;
  keymaster_ecc_part_t Y;
  keymaster_ecc_part_t K;
} keymaster_ecc_key;

/* Wipe and free the buffers of a record the readers filled; pointers cleared. */
void keymaster_rsa_key_release(rsa_key *key);
int keymaster_ecc_keyfree(keymaster_ecc_key *key);

#ifdef __cplusplus
}
#endif

#endif
