// Authenticated-encryption context: AES-GCM (SP 800-38D) and a streaming
// AES-CCM (SP 800-38C) in the cipher context record (kinds 6 and 7).
#pragma once

#include <cstdint>

#include "matrix_s/cipher_context.h"

// Zeroes the context and stores kind and key: 0, or -1 for a null context
// or key or a key longer than 32 bytes.
int32_t matrixs_ae_setkey(matrixs_cp_context *ctx, uint32_t kind, const unsigned char *key, uint32_t key_len);
// GCM: any nonce length, tag length 1-16. CCM: nonce 7-13 bytes, tag length
// 4, 6, ..., 16, and the message length, which must fit the length field.
// `param` is kept for the caller. 0, -0x4000 for a bad key or parameter,
// -1 for another kind.
int32_t matrixs_ae_starts(matrixs_cp_context *ctx, const unsigned char *nonce, uint32_t nonce_len, uint32_t tag_len,
                          uint32_t param, uint32_t msg_len);
// All associated data, before any message data: 0, or -1 for another kind
// or data that comes too late. Null data or length 0 does nothing.
int32_t matrixs_ae_update_add(matrixs_cp_context *ctx, const unsigned char *aad, uint32_t len);
// GCM: any number of bytes. CCM: the whole 16-byte blocks of the input;
// the rest must be given again to the finish. *out_len: capacity on entry,
// bytes produced on return. 0 or a negative error.
int32_t matrixs_ae_update(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t len,
                          unsigned char *out, uint32_t *out_len);
// Encrypts the rest (when input and output are given) and writes the tag
// when *tag_len holds enough room: 0 when the tag was written, -1 otherwise.
int32_t matrixs_ae_encrypt_finish(matrixs_cp_context *ctx, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len, unsigned char *tag, uint32_t *tag_len);
// Decrypts the rest (when given) and writes the computed tag for the caller
// to compare: 0 unless the last data step failed.
int32_t matrixs_ae_decrypt_finish(matrixs_cp_context *ctx, const unsigned char *in, uint32_t len,
                                  unsigned char *out, uint32_t *out_len, unsigned char *tag, uint32_t tag_len);
