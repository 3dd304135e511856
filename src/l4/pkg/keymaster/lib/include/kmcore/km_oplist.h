// Operation records (keymaster_handler), the list of open operations, the
// generic begin, abort, and the time stamp.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_digest.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_params.h"
#include "matrix_s/cipher_context.h"
#include "matrix_s/mac_context.h"

// At most this many operations are open at once; a begin beyond it ends the
// least recently used operation (begun, updated or looked up last).
constexpr uint32_t KM_MAX_OPERATIONS = 16;

struct keymaster_handler {
  keymaster_handler *next;
  keymaster_handler *prev;
  uint64_t handle;
  uint32_t reserved;
  uint32_t purpose;
  uint8_t *data;  // owned: RSA/EC collect buffer or digest output
  uint32_t data_length;
  uint8_t *blob;  // owned: the operation's copy of the opened key blob
  uint32_t blob_length;
  uint32_t algorithm;
  uint32_t block_mode;
  uint32_t padding;
  uint32_t digest;
  psDigestContext_t digest_context;
  matrixs_cp_context *cipher;  // owned (AES)
  uint32_t tag_length;
  uint32_t direction;
  int32_t update_count;
  uint32_t cipher_kind;
  uint8_t pending[16];
  uint32_t pending_length;
  uint32_t processed_length;
  matrixs_mc_context *mac;  // owned (HMAC)
  uint32_t mac_length;
  // The last update chunk of an RSA signing operation, the challenge of a
  // payment statement; challenge_length is 0 before any chunk and
  // KM_CHALLENGE_TOO_LONG after a chunk of more than 256 bytes.
  uint8_t challenge[256];
  uint32_t challenge_length;
};
constexpr uint32_t KM_CHALLENGE_TOO_LONG = 0xFFFFFFFFu;

extern "C" {

extern keymaster_handler keymaster_handler_head;
extern uint32_t keymaster_handler_list_init_flag;

void keymaster_handler_list_init(void);
void keymaster_handler_list_add(keymaster_handler *record);
void keymaster_handler_list_remove(keymaster_handler *record);
// The open operation with this handle, or null; a found operation becomes
// the most recently used.
keymaster_handler *keymaster_handler_find(uint64_t handle);
uint32_t keymaster_handler_count(void);

// A new record with a fresh, non-zero handle unused by any open operation,
// not yet linked (ending the least recently used operation when all slots
// are taken): 0, KM_ERROR_MEMORY_ALLOCATION_FAILED
// or KM_ERROR_UNKNOWN_ERROR (no random bytes).
int keymaster_handler_create(keymaster_handler **record);

// Per-algorithm set-up run by kmstr_begin on the new record; 0 or an error
// code (the record is then discarded and begin fails with it).
typedef int (*keymaster_begin_setup_fn)(keymaster_handler *record, const keymaster_key_param_set_t *params,
                                        uint8_t *nonce, uint32_t *nonce_length);
// Installs the set-up step of one algorithm (RSA, EC, AES, HMAC engines).
void keymaster_register_begin_setup(uint32_t algorithm, keymaster_begin_setup_fn fn);

// Opens an operation on an opened blob: 0 with *handle, or an error code.
int kmstr_begin(uint32_t purpose, const keymaster_blob_t *blob, const keymaster_key_param_set_t *params,
                uint64_t *handle, uint8_t *nonce, uint32_t *nonce_length);
// RSA encryption and decryption step: 0 or a negative code.
int kmstr_update(uint64_t handle, const keymaster_key_param_set_t *params, const uint8_t *input,
                 uint32_t input_length, uint32_t *consumed, uint8_t *output, uint32_t *output_length);
// RSA finish; ends the operation unless stated otherwise: 0 or a negative code.
int kmstr_finish(uint64_t handle, const keymaster_key_param_set_t *params, const uint8_t *input,
                 uint32_t input_length, uint8_t *output, uint32_t *output_length, uint32_t *statement_length);
int kmstr_abort(uint64_t handle);
void kmstr_handle_pdelete(keymaster_handler *record);
uint64_t kmstr_get_timestamp(void);
// Random bytes for the padding routines, from the default generator: the
// generator's result (the length, or its negative error). `context` is unused.
int keymaster_random(void *context, unsigned char *buffer, uint32_t length);
}
