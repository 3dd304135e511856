/* The per-algorithm parts the key and operation commands call: generation
 * checks, begin checks, the AES/HMAC adapters that write their own replies,
 * and the EC key operations. Results 0 or a negative keymaster code. */
#ifndef KMCORE_KM_ENGINES_H
#define KMCORE_KM_ENGINES_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

struct keymaster_handler;

/* Registers the begin set-up of every algorithm with the operation list. */
void keymaster_engines_init(void);
void keymaster_aes_register_setup(void);
void keymaster_ecc_register_setup(void);

/* RSA begin check of the padding and digest against the key's list: 0 or
 * the refusal's code. */
int keymaster_begin_tag_handle(void *message, const keymaster_key_param_set_t *key_list,
                               const keymaster_key_param_set_t *begin, uint32_t purpose);

/* AES */
int keymaster_aes_generate_tag_operation(const keymaster_key_param_set_t *request,
                                         const keymaster_key_param_set_t *enforced,
                                         const keymaster_key_param_set_t *dates);
/* The MAC rules every AES key obeys, made or imported: a GCM key names one
 * minimum MAC length, a multiple of 8 from 96 to 128 bits. */
int keymaster_aes_check_mac_rules(const keymaster_key_param_set_t *request);
int keymaster_aes_generate_key(uint8_t *buffer, uint32_t length);
int keymaster_aes_generate_nonce(const keymaster_key_param_set_t *key_list, const keymaster_key_param_set_t *begin,
                                 uint8_t *nonce, uint32_t *nonce_length, uint32_t purpose);
int keymaster_aes_begin_tag_handle(const uint8_t *blob, uint32_t length, const keymaster_key_param_set_t *begin);
int keymaster_aes_padding(uint32_t padding, const uint8_t *input, uint32_t length, uint8_t *output,
                          uint32_t *output_length);
/* Set-up of a new AES operation, run by kmstr_begin: the key from the blob
 * copy, the mode, tag length and cipher kind from the begin list, then the
 * cipher started with the nonce (the generated one when `nonce_length` is
 * not 0, else the list's). 0 or an error code. */
int keymaster_handler_list_aes_init(struct keymaster_handler *record, const keymaster_key_param_set_t *params,
                                    uint8_t *nonce, uint32_t *nonce_length);
/* Keys and starts the operation's cipher (block modes) or AEAD (GCM): 0 or -1. */
int keymaster_aes_begin(struct keymaster_handler *record, const uint8_t *key, uint32_t key_length,
                        const uint8_t *nonce, uint32_t nonce_length);
/* The streaming step over whole blocks (ECB, CBC, CTR) or any data (GCM,
 * with its associated data on the first call only): 0, -1, -21 or -40. */
int keymaster_aes_update(struct keymaster_handler *record, const keymaster_key_param_set_t *params,
                         uint8_t *output, uint32_t *output_length, const uint8_t *input, uint32_t length);
/* The final step of every mode but GCM decryption (for GCM encryption the
 * output is the tag alone): 0 or a negative code. */
int keymaster_aes_finish_encrypt(struct keymaster_handler *record, const uint8_t *input, uint32_t length,
                                 uint8_t *output, uint32_t *output_length);
/* GCM decryption's final step: the computed tag against the held-back one;
 * 0, -1 or KM_ERROR_VERIFICATION_FAILED. */
int keymaster_aes_finish_gcm_decrypt(struct keymaster_handler *record, uint32_t *output_length);
void keymaster_aes_operation_begin(uint32_t purpose, void *message, const uint8_t *blob, uint32_t length,
                                   const keymaster_key_param_set_t *begin);
void keymaster_aes_operation_update(void *message, uint64_t handle, const keymaster_key_param_set_t *params,
                                    const uint8_t *input, uint32_t length);
void keymaster_aes_operation_finish(void *message, const keymaster_key_param_set_t *params, const uint8_t *input,
                                    uint32_t length, struct keymaster_handler *record);

/* HMAC */
int keymaster_hmac_generate_tag_operation(const keymaster_key_param_set_t *request,
                                          const keymaster_key_param_set_t *enforced,
                                          const keymaster_key_param_set_t *dates);
/* The MAC rules every HMAC key obeys, made or imported: one digest, one
 * minimum MAC length, a multiple of 8 from 64 bits to the digest's length. */
int keymaster_hmac_check_mac_rules(const keymaster_key_param_set_t *request);
int keymaster_hmac_generate_key(uint8_t *buffer, uint32_t length);
int keymaster_hmac_begin_tag_handle(struct keymaster_handler *record, const keymaster_key_param_set_t *key_list,
                                    const keymaster_key_param_set_t *begin);
int keymaster_hmac_begin(struct keymaster_handler *record);
int keymaster_hmac_update(struct keymaster_handler *record, const uint8_t *data, uint32_t length);
/* Sign: the MAC cut to the operation's MAC length. Verify: compares `input`
 * (the MAC to check) and outputs nothing. */
int keymaster_hmac_finish(struct keymaster_handler *record, const uint8_t *input, uint32_t input_length,
                          uint8_t *output, uint32_t *output_length);
int keymaster_hmac_crypt(const uint8_t *key, uint32_t key_length, const uint8_t *data, uint32_t length,
                         uint8_t *output, uint32_t *output_length, uint32_t digest, const uint8_t *iv,
                         uint32_t iv_length);
void keymaster_hmac_operation_begin(uint32_t purpose, void *message, const uint8_t *blob, uint32_t length,
                                    const keymaster_key_param_set_t *begin);

/* EC */
int keymaster_ecc_generate_tag_operation(const keymaster_key_param_set_t *request,
                                         const keymaster_key_param_set_t *enforced,
                                         const keymaster_key_param_set_t *dates);
/* A new key on the curve of `size` bytes (28, 32, 48, 66) into the record's
 * three buffers of that size. */
int keymaster_ecc_genkey(uint32_t size, keymaster_ecc_key *key);
int keymaster_ecc_begin_tag_handle(void *message, const keymaster_key_param_set_t *key_list,
                                   const keymaster_key_param_set_t *begin, uint32_t purpose);
int keymaster_ecc_update(struct keymaster_handler *record, const uint8_t *input, uint32_t length, uint8_t *output,
                         uint32_t *output_length);
int keymaster_ecc_finish(struct keymaster_handler *record, const uint8_t *input, uint32_t length, uint8_t *output,
                         uint32_t *output_length);
/* Command 22's reply for an EC key's opened blob: a header that is zero but
 * for +20, the SubjectPublicKeyInfo DER's length, and the DER from +104.
 * 0, or the failing code with the message untouched. */
int keymaster_ecc_export_key(void *message, const uint8_t *blob, uint32_t length);
/* 0 for the key sizes served (224, 256, 384, 521 bits), else -6. */
int keymaster_ecc_is_key_size_support(uint32_t bits);
/* A zeroed record whose X, Y and K own `size`-byte buffers: 0 or -1. */
int keymaster_ecc_keymalloc(uint32_t size, keymaster_ecc_key *key);
/* The operation's data collection: the digest started (or the collect
 * buffer reset when the digest is none), fed, and finished into the data
 * buffer. 0 or an error code. */
int keymaster_ecc_begin_digest(struct keymaster_handler *record);
int keymaster_ecc_update_digest(struct keymaster_handler *record, const uint8_t *input, uint32_t length);
int keymaster_ecc_finish_digest(struct keymaster_handler *record);
/* ECDSA over a hash with the record's scalar: the DER ECDSA-Sig-Value
 * (capacity 256 bytes) and its length; the signer's non-negative result or
 * a negative code. */
int keymaster_ecc_sign(const keymaster_ecc_key *key, const uint8_t *hash, uint32_t hash_length, uint8_t *output,
                       uint32_t *output_length);
/* 0 when the DER signature is valid for the hash under the record's point, else -1. */
int keymaster_ecc_verify(const keymaster_ecc_key *key, const uint8_t *hash, uint32_t hash_length,
                         const uint8_t *signature, uint32_t signature_length);
/* Curve byte size of a key size in bits (224, 256, 384, 521), else 0. */
uint32_t keymaster_ecc_size_of_bits(uint32_t bits);

#ifdef __cplusplus
}
#endif

#endif
