// Cipher context: AES (ECB, CBC, CTR, CTS, XTS) and DES / triple-DES (ECB,
// CBC) selected by one kind number, in a caller-owned record.
#pragma once

#include <cstdint>

#include "crypto_primitives/ps_aes.h"
#include "matrix_s/block_modes.h"

// Kinds; a kind with zero low four bits is a DES kind.
constexpr uint32_t MATRIXS_CP_AES_ECB = 1;
constexpr uint32_t MATRIXS_CP_AES_CBC = 2;
constexpr uint32_t MATRIXS_CP_AES_CTR = 3;
constexpr uint32_t MATRIXS_CP_AES_CTS = 4;
constexpr uint32_t MATRIXS_CP_AES_XTS = 5;
constexpr uint32_t MATRIXS_AE_AES_GCM = 6;
constexpr uint32_t MATRIXS_AE_AES_CCM = 7;
constexpr uint32_t MATRIXS_CP_DES_ECB = 16;
constexpr uint32_t MATRIXS_CP_DES_CBC = 32;
constexpr uint32_t MATRIXS_CP_DES3_ECB = 48;
constexpr uint32_t MATRIXS_CP_DES3_CBC = 64;

constexpr int32_t MATRIXS_CP_DIR_ENCRYPT = 0;
constexpr int32_t MATRIXS_CP_DIR_DECRYPT = 1;

// Errors: bad set-up or kind, and bad argument / key / length.
constexpr int32_t MATRIXS_ERR_SETUP = -1;
constexpr int32_t MATRIXS_ERR_BAD_INPUT = -0x4000;

constexpr uint32_t MATRIXS_CP_KEY_MAX = 32;

union matrixs_key_schedule {
  psAesKey_t aes;
  psDesKey_t des;
  psDes3Key_t des3;
};

// XTS running state; the tweak T carries from one call to the next.
struct matrixs_xts_state {
  const psAesKey_t *data_key;
  const psAesKey_t *tweak_key;
  block_fn data_block;
  block_fn tweak_block;
  unsigned char T[16];
  unsigned char work[16];
};

// GCM state with the 4-bit multiplication table of the hash key.
struct matrixs_gcm_state {
  uint64_t Htable[16][2];
  unsigned char Yi[16];   // counter block
  unsigned char EK0[16];  // E(K, Y0), masks the tag
  unsigned char EKi[16];  // current key-stream block
  unsigned char Xi[16];   // running GHASH
  uint64_t aad_len;
  uint64_t msg_len;
  uint32_t ares;  // bytes of associated data in the current GHASH block
  uint32_t mres;  // bytes of message data in the current block
};

// CCM state in its streaming form.
struct matrixs_ccm_state {
  unsigned char nonce[16];  // B0, later the counter block
  unsigned char cmac[16];   // running CBC-MAC, later the tag
  uint64_t blocks;
  uint8_t ccm_flags_saved;
  uint32_t ccm_started;
  uint32_t ccm_msg_len;
  uint32_t ccm_done;  // message bytes processed so far
};

// The context holds key schedules and pointers into itself: use it in
// place and never copy a started context.
struct matrixs_cp_context {
  uint32_t kind;
  uint32_t key_len;
  unsigned char key[MATRIXS_CP_KEY_MAX];
  uint32_t key2_len;
  unsigned char key2[MATRIXS_CP_KEY_MAX];
  unsigned char iv[16];
  matrixs_key_schedule schedule;
  union {
    unsigned char ctr_block[16];
    psAesKey_t schedule2;
    matrixs_gcm_state gcm;
    matrixs_ccm_state ccm;
  };
  uint32_t ctr_num;
  matrixs_xts_state xts;
  uint32_t ae_tag_len;
  uint32_t ccm_m;
  uint32_t ae_param;
};

// Zeroes the context and stores kind and keys: 0, or -1 for a null context
// or key, or a key (or second key) longer than 32 bytes.
int32_t matrixs_cp_setkey(matrixs_cp_context *ctx, uint32_t kind, const unsigned char *key, uint32_t key_len,
                          const unsigned char *key2, uint32_t key2_len);
// Builds the schedule(s) and loads the IV (16 bytes for AES, 8 for DES; an
// absent IV is zero): 0, -0x4000 for a bad key or IV, -1 for another kind.
int32_t matrixs_cp_starts(matrixs_cp_context *ctx, const unsigned char *iv, uint32_t iv_len);
// Whole blocks; *out_len holds the capacity on entry and the bytes produced
// on return.
int32_t matrixs_cp_update(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t in_len,
                          unsigned char *out, uint32_t *out_len);
// The last part of the data (any length for CTR, more than 16 bytes for
// CTS, at least 16 for XTS); same length convention.
int32_t matrixs_cp_finish(matrixs_cp_context *ctx, int32_t direction, const unsigned char *in, uint32_t in_len,
                          unsigned char *out, uint32_t *out_len);
