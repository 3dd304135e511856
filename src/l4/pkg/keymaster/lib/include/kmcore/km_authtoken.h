/* Hardware authentication tokens, the per-boot token key, and the gatekeeper's
 * token-MAC (command 30) and password-signature (command 31) commands. */
#ifndef KMCORE_KM_AUTHTOKEN_H
#define KMCORE_KM_AUTHTOKEN_H

#include <stdint.h>

#include "kmcore/km_message.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* auth_token_t: 69 packed bytes; challenge, user id and authenticator id
 * little-endian, authenticator type and timestamp big-endian. */
#define AUTH_TOKEN_SIZE 69u
#define AUTH_TOKEN_MACED_SIZE 37u
#define AUTH_TOKEN_OFF_VERSION 0u
#define AUTH_TOKEN_OFF_CHALLENGE 1u
#define AUTH_TOKEN_OFF_USER_ID 9u
#define AUTH_TOKEN_OFF_AUTHENTICATOR_ID 17u
#define AUTH_TOKEN_OFF_AUTHENTICATOR_TYPE 25u
#define AUTH_TOKEN_OFF_TIMESTAMP 29u
#define AUTH_TOKEN_OFF_HMAC 37u

/* Command 30: the token sits at +16 of the header. */
#define KM_TOKEN_MSG_OFFSET 16u
/* Command 31: the 81-byte block at +16, password length at +41, signature at
 * +65, password at +104. */
#define KM_PWD_HEADER_OFFSET 16u
#define KM_PWD_HEADER_SIZE 25u
#define KM_PWD_LENGTH_OFFSET 41u
#define KM_PWD_SIGNATURE_OFFSET 65u

#define KM_HMAC_KEY_SIZE 32u

/* The per-boot token key (made on first use): 0, or -1 for a null argument
 * or when no random bytes could be had. `buffer` holds at least 32 bytes. */
int kmstr_get_hmac_key(unsigned char *buffer, uint32_t *length);

/* Command 30 on a header copy: MACs token bytes 0-36, writes the MAC to +53. */
int keymaster_gatekeeper_authtoken_encrypt(tciMessage_t *message);

/* Command 31 on the message in the shared buffer: signs the 25 header bytes
 * and the password under the password-signature key, writes it to +65. */
int keymaster_gatekeeper_password_encrypt(tciMessage_t *message);

/* 0 when the last auth-token entry of `params` is a well-formed token with a
 * correct MAC and, given the key's list, one that belongs to the key and to
 * the operation `handle`; -1 otherwise. */
int checkToken(const keymaster_key_param_set_t *params, const keymaster_key_param_set_t *key_list,
               uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif
