/* RSA primitives over rsa_key records that the operation flow calls (the RSA
 * engine supplies them). Results 0 or a negative code. */
#ifndef KMCORE_KM_RSA_H
#define KMCORE_KM_RSA_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"

#ifdef __cplusplus
extern "C" {
#endif

int keymaster_rsa_pub_encrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                              uint32_t *output_length, uint32_t padding, uint32_t digest);
int keymaster_rsa_pri_decrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                              uint32_t *output_length, uint32_t padding, uint32_t digest);
int keymaster_rsa_pri_sign(const rsa_key *key, const uint8_t *data, uint32_t length, uint8_t *output,
                           uint32_t *output_length, uint32_t digest, uint32_t padding);
int keymaster_rsa_pub_verify(const rsa_key *key, const uint8_t *data, uint32_t length, const uint8_t *signature,
                             uint32_t *signature_length, uint32_t digest, uint32_t padding);

#ifdef __cplusplus
}
#endif

#endif
