/* Signed JSON statements of the payment scheme: the export statement that
 * binds a payment key's public key to the device and a user id, and the
 * payment statement that binds a challenge to the finger last identified.
 * Results 0 or a negative keymaster code. */
#ifndef KMCORE_KM_STATEMENT_H
#define KMCORE_KM_STATEMENT_H

#include <stdint.h>

#include "kmcore/km_device_keys.h"
#include "kmcore/km_keyrec.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KM_FP_IDENTIFY_SIZE = 134,  /* wechat_fp_identify_result_t */
  KM_FP_TEXT_OFF_VERSION = 4, /* fp_v, 65 bytes */
  KM_FP_TEXT_OFF_NAME = 69,   /* fp_n, 65 bytes */
  KM_FP_TEXT_SIZE = 65,
  KM_CHALLENGE_MAX = 256,
  KM_EXPORT_STATEMENT_SIZE = 2048,
  KM_PAY_STATEMENT_SIZE = 4096
};

/* The characters sivrel_base64_encode writes for `length` bytes of `data`
 * at line width `width` (each "/" escaped, a "\n" after every `width`). */
uint32_t sivrel_base64_encoded_size(const unsigned char *data, uint32_t length, uint32_t width);
/* Base64 for JSON strings; `output` holds at least the size above (the
 * caller zero-fills it; no terminating zero is written). Returns the
 * characters written. */
uint32_t sivrel_base64_encode(const unsigned char *data, uint32_t length, char *output, uint32_t width);

/* Hash `message` with `digest` (0: the message itself, at most 512 bytes),
 * then sign it with `padding`; PSS always uses a 20-byte salt. */
int keymaster_wechat_pri_sign(const rsa_key *key, const uint8_t *message, uint32_t length, uint8_t *signature,
                              uint32_t *signature_length, uint32_t digest, uint32_t padding);

/* The identify result of the fingerprint application (zeroed first). */
int kmstr_get_fp_info(uint8_t result[KM_FP_IDENTIFY_SIZE]);

/* The export statement of a key whose public key is the DER `der`, into
 * `statement` of `capacity` bytes (zero-terminated); *length gets its length. */
int keymaster_wechat_export_statement(const uint8_t *der, uint32_t der_length, const keymaster_key_param_set_t *request,
                                      char *statement, uint32_t capacity, uint32_t *length);
/* The payment statement for the challenge `raw` (at most 256 bytes). */
int keymaster_wechat_pay_statement(const uint8_t *raw, uint32_t raw_length, const keymaster_key_param_set_t *request,
                                   char *statement, uint32_t capacity, uint32_t *length);
/* The user id of a request list: 0 when it holds exactly one. */
int keymaster_wechat_uid(const keymaster_key_param_set_t *request, uint32_t *uid);

#ifdef __cplusplus
}
#endif

#endif
