// GCM over the AES block function, with 4-bit multiplication tables.
#pragma once

#include <cstdint>

#include "matrix_s/cipher_context.h"

// H = E(K, 0) and its table.
void gcm128_init(matrixs_gcm_state *g, const psAesKey_t *key);
void gcm128_setiv(matrixs_gcm_state *g, const psAesKey_t *key, const unsigned char *iv, uint32_t len);
// 0, or -1 once message data has been processed or past the length limit.
int32_t gcm128_aad(matrixs_gcm_state *g, const unsigned char *aad, uint32_t len);
// 0, or -1 past the message limit of 2^36 - 32 bytes.
int32_t gcm128_crypt(matrixs_gcm_state *g, const psAesKey_t *key, const unsigned char *in, unsigned char *out,
                     uint32_t len, bool encrypt);
// The full 16-byte tag.
void gcm128_tag(matrixs_gcm_state *g, unsigned char tag[16]);
