/* The payment scheme's paths of export (command 22) and of an RSA signing
 * finish: the statements of km_statement.h, signed and laid out. */
#ifndef KMCORE_KM_PAYMENT_H
#define KMCORE_KM_PAYMENT_H

#include <stdint.h>

#include "kmcore/km_keyrec.h"
#include "kmcore/km_params.h"

#ifdef __cplusplus
extern "C" {
#endif

struct keymaster_handler;

/* Command 22 for a payment key whose public key is `der`: writes the reply
 * into `message` from `header` (a copy of its header). */
void keymaster_wechat_export(void *message, uint8_t *header, const keymaster_key_param_set_t *request,
                             const keymaster_key_param_set_t *enforced, const uint8_t *der, uint32_t der_length);
/* The finish of a signing operation of a payment key with the statement tag:
 * statement then signature into `output` (capacity *output_length), the
 * statement's length into *statement_length. 0 or -21 / -1000. */
int keymaster_wechat_finish(const struct keymaster_handler *operation, const rsa_key *key,
                            const keymaster_key_param_set_t *request, uint8_t *output, uint32_t *output_length,
                            uint32_t *statement_length);

#ifdef __cplusplus
}
#endif

#endif
