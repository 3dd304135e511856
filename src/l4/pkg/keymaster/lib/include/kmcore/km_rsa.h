/* RSA keys as byte-string records: conversion to crypto-layer key objects,
 * key generation, the four primitives and the sign/verify operation steps.
 * Results 0 or a negative code. */
#ifndef KMCORE_KM_RSA_H
#define KMCORE_KM_RSA_H

#include <stdint.h>

#include "crypto_primitives/ps_rsa.h"
#include "kmcore/km_keyrec.h"

#ifdef __cplusplus
extern "C" {
#endif

struct keymaster_handler;

/* Largest modulus handled, in bytes (4096 bits). */
#define KM_RSA_MAX_BYTES 512u

/* The last update chunk (at most 256 bytes) of an RSA sign or verify operation. */
extern unsigned char wechat_buf[256];

void keymaster_rsa_malloc(rsa_key *key, uint32_t size);
void keymaster_rsa_free(rsa_key *key);
/* Key objects for the crypto layer (free with keymaster_rsa_object_free):
 * the full key, the public key (N, e) and the private key (N, d). */
int keymaster_malloc_key(const rsa_key *key, uint32_t bits, psRsaKey_t **object);
int malloc_public_key(void *pool, const rsa_key *key, uint32_t bits, psRsaKey_t **object);
int malloc_private_key(void *pool, const rsa_key *key, uint32_t bits, psRsaKey_t **object);
void keymaster_rsa_object_free(psRsaKey_t *object);
/* A new key pair into the record's buffers (each KM_RSA_MAX_BYTES long). */
int keymaster_rsa_key_generate(rsa_key *key, uint32_t bits, uint32_t exponent);

int keymaster_rsa_pub_encrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                              uint32_t *output_length, uint32_t padding, uint32_t digest);
int keymaster_rsa_pri_decrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                              uint32_t *output_length, uint32_t padding, uint32_t digest);
int keymaster_rsa_pri_sign(const rsa_key *key, const uint8_t *data, uint32_t length, uint8_t *output,
                           uint32_t *output_length, uint32_t digest, uint32_t padding);
/* The same with the PSS salt length given (keymaster_rsa_pri_sign uses the
 * digest's length). */
int keymaster_rsa_pri_sign_salt(const rsa_key *key, const uint8_t *data, uint32_t length, uint8_t *output,
                                uint32_t *output_length, uint32_t digest, uint32_t padding, uint32_t salt_length);
int keymaster_rsa_pub_verify(const rsa_key *key, const uint8_t *data, uint32_t length, const uint8_t *signature,
                             uint32_t *signature_length, uint32_t digest, uint32_t padding);

/* Digest or collect the data of a signing or verifying operation. */
int keymaster_rsa_begin(struct keymaster_handler *operation);
int keymaster_rsa_update(struct keymaster_handler *operation, const uint8_t *data, uint32_t length);
int keymaster_rsa_finish(struct keymaster_handler *operation);

#ifdef __cplusplus
}
#endif

#endif
