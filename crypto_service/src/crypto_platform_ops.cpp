/* Platform operations on the engine: SHA compression through the staging
 * buffer, AES blocks and modes, the TRNG word and the AES key record. */
#include <stdio.h>
#include <string.h>

#include <l4host/mmio.h>
#include <vmbridge/locks.h>

#include "crypto_engine.h"
#include "crypto_platform.h"
#include "le_bytes.h"

namespace {

/* TRNG and crypto power windows. */
enum {
  TRNG_CTRL = 0x0,
  TRNG_DATA = 0x8,
  TRNG_START = 0x1,
  TRNG_READY = 0x80000000u,
  POWER_CLOCK_OFF = 0x40,
  POWER_CLOCK_ON = 0x44,
  POWER_CRYPTO_CLOCK = 4
};

uintptr_t g_trng_base = 0;
uintptr_t g_power_base = 0;

/* Key-size index of a key length in bits; -1 when it is not an AES key. */
int key_index(uint32_t bits) {
  switch (bits) {
  case 128:
    return 0;
  case 192:
    return 1;
  case 256:
    return 2;
  default:
    return -1;
  }
}

/* key_index for an operation's key length; a length that is no AES key is
 * logged under the operation's name fn. */
int checked_key_index(const char *fn, uint32_t key_bits) {
  int idx = key_index(key_bits);
  if (idx < 0)
    printf("[%s] key length error : %d bits!!\n", fn, (int)key_bits);
  return idx;
}

/* The staging buffer (its physical address in *phys) with the engine
 * powered on for one operation; the caller powers it off. Null, with the
 * error to return in *err, when there is no staging buffer or no power. */
uint8_t *powered_staging(uint32_t *phys, int *err) {
  uint8_t *staging = static_cast<uint8_t *>(crypto_platform_staging(phys));
  if (staging == nullptr) {
    *err = CRYPTO_ERR_GENERAL;
    return nullptr;
  }
  if (crypto_engine_power(1) != CE_OK) {
    *err = CRYPTO_ERR_ENGINE;
    return nullptr;
  }
  return staging;
}

uint32_t rounds_of(uint32_t bits) { return bits == 128 ? 10 : bits == 192 ? 12 : 14; }

uint32_t bits_of_rounds(uint32_t rounds) {
  switch (rounds) {
  case 10:
    return 128;
  case 12:
    return 192;
  case 14:
    return 256;
  default:
    return 0;
  }
}

int engine_result(int r) { return r == CE_OK ? CRYPTO_OK : CRYPTO_ERR_ENGINE; }

/* Runs the engine's compression over whole blocks, piece by piece through
 * the staging buffer, inside one power window. */
int compress(uint32_t code, uint32_t *state, const uint8_t *data, uint32_t len) {
  uint32_t phys = 0;
  uint8_t *staging = static_cast<uint8_t *>(crypto_platform_staging(&phys));
  if (staging == nullptr || len % SHA_BLOCK_SIZE != 0)
    return CRYPTO_ERR_GENERAL;
  if (crypto_engine_power(1) != CE_OK)
    return CRYPTO_ERR_ENGINE;
  int r = CE_OK;
  while (len > 0 && r == CE_OK) {
    uint32_t piece = len < CRYPTO_PIECE_MAX ? len : (uint32_t)CRYPTO_PIECE_MAX;
    memcpy(staging, data, piece);
    tvm_cache_clean_data((uintptr_t)staging, (uintptr_t)staging + piece);
    r = crypto_engine_sha(code, phys, piece, state);
    data += piece;
    len -= piece;
  }
  crypto_engine_power(0);
  return engine_result(r);
}

} // namespace

int crypto_platform_sha1(uint32_t state[5], const uint8_t *data, uint32_t len) {
  int r = compress(CE_CMD_SHA1, state, data, len);
  if (r != CRYPTO_OK)
    printf("call crypto_platform_sha1 failed!\n");
  return r;
}

int crypto_platform_sha256(uint32_t state[8], const uint8_t *data, uint32_t len) {
  int r = compress(CE_CMD_SHA256, state, data, len);
  if (r != CRYPTO_OK)
    printf("call crypto_platform_sha256 failed!\n");
  return r;
}

int crypto_platform_aes(const uint8_t *in, uint8_t *out, uint32_t len, const uint8_t *key, uint32_t key_bits,
                        int mode) {
  int idx = checked_key_index("crypto_platform_aes", key_bits);
  if (idx < 0)
    return CRYPTO_ERR_GENERAL;
  if (crypto_engine_power(1) != CE_OK)
    return CRYPTO_ERR_ENGINE;
  int r = CE_OK;
  for (uint32_t off = 0; off < len && r == CE_OK; off += AES_BLOCK_SIZE) {
    uint32_t n = len - off < AES_BLOCK_SIZE ? len - off : (uint32_t)AES_BLOCK_SIZE;
    uint8_t block_in[AES_BLOCK_SIZE] = {0};
    uint8_t block_out[AES_BLOCK_SIZE];
    memcpy(block_in, in + off, n);
    r = crypto_engine_aes_block(mode == 1, key, (unsigned)idx, block_in, block_out);
    if (r == CE_OK)
      memcpy(out + off, block_out, n);
  }
  crypto_engine_power(0);
  return r == CE_OK ? CRYPTO_OK : CRYPTO_ERR_ENGINE;
}

int crypto_platform_aes_cbc(int mode, const uint8_t *key, uint32_t key_bits, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t len) {
  int idx = checked_key_index("crypto_platform_aes_cbc", key_bits);
  if (idx < 0)
    return CRYPTO_ERR_GENERAL;
  uint32_t phys = 0;
  int err = CRYPTO_OK;
  uint8_t *staging = powered_staging(&phys, &err);
  if (staging == nullptr)
    return err;
  int r = CE_OK;
  while (len > 0 && r == CE_OK) {
    uint32_t piece = len < CRYPTO_PIECE_MAX ? len : (uint32_t)CRYPTO_PIECE_MAX;
    uint32_t padded = (piece + AES_BLOCK_SIZE - 1) & ~(uint32_t)(AES_BLOCK_SIZE - 1);
    memset(staging + piece, 0, padded - piece);
    memcpy(staging, in, piece);
    tvm_cache_clean_data((uintptr_t)staging, (uintptr_t)staging + padded);
    r = crypto_engine_aes_cbc(mode == 1, key, (unsigned)idx, iv, phys, phys, padded / AES_BLOCK_SIZE);
    if (r == CE_OK)
      memcpy(out, staging, piece);
    in += piece;
    out += piece;
    len -= piece;
  }
  crypto_engine_power(0);
  return r;
}

namespace {

/* One CTR run over up to one staged piece: n bytes placed at offset `at`
 * of a zero-padded area; the counter comes back advanced by the blocks. */
int ctr_run(const uint8_t *key, unsigned idx, uint8_t counter[16], uint8_t *staging, uint32_t phys,
            const uint8_t *in, uint8_t *out, uint32_t at, uint32_t n) {
  uint32_t padded = (at + n + AES_BLOCK_SIZE - 1) & ~(uint32_t)(AES_BLOCK_SIZE - 1);
  memset(staging, 0, padded);
  memcpy(staging + at, in, n);
  tvm_cache_clean_data((uintptr_t)staging, (uintptr_t)staging + padded);
  int r = crypto_engine_aes_ctr(key, idx, counter, phys, phys, padded);
  if (r == CE_OK)
    memcpy(out, staging + at, n);
  return r;
}

} // namespace

int crypto_platform_aes_ctr(const uint8_t *key, uint32_t key_bits, uint8_t counter[16], uint32_t *num,
                            const uint8_t *in, uint8_t *out, uint32_t len) {
  int idx = checked_key_index("crypto_platform_aes_ctr", key_bits);
  if (idx < 0)
    return CRYPTO_ERR_GENERAL;
  if (*num >= AES_BLOCK_SIZE) {
    printf("[%s] num was wrong : %d !!\n", "crypto_platform_aes_ctr", (int)*num);
    return CRYPTO_ERR_GENERAL;
  }
  uint32_t phys = 0;
  int err = CRYPTO_OK;
  uint8_t *staging = powered_staging(&phys, &err);
  if (staging == nullptr)
    return err;
  int r = CE_OK;
  /* Leading partial counter block: the counter advances only once the
   * block is used up. */
  if (*num > 0 && len > 0) {
    uint32_t n = AES_BLOCK_SIZE - *num < len ? AES_BLOCK_SIZE - *num : len;
    uint8_t next[16];
    memcpy(next, counter, 16);
    r = ctr_run(key, (unsigned)idx, next, staging, phys, in, out, *num, n);
    if (r == CE_OK) {
      *num = (*num + n) % AES_BLOCK_SIZE;
      if (*num == 0)
        memcpy(counter, next, 16);
      in += n;
      out += n;
      len -= n;
    }
  }
  while (r == CE_OK && len >= AES_BLOCK_SIZE) {
    uint32_t whole = len & ~(uint32_t)(AES_BLOCK_SIZE - 1);
    uint32_t piece = whole < CRYPTO_PIECE_MAX ? whole : (uint32_t)CRYPTO_PIECE_MAX;
    r = ctr_run(key, (unsigned)idx, counter, staging, phys, in, out, 0, piece);
    in += piece;
    out += piece;
    len -= piece;
  }
  /* Trailing partial block: its counter stays current for the next call. */
  if (r == CE_OK && len > 0) {
    uint8_t next[16];
    memcpy(next, counter, 16);
    r = ctr_run(key, (unsigned)idx, next, staging, phys, in, out, 0, len);
    if (r == CE_OK)
      *num = len;
  }
  crypto_engine_power(0);
  return r;
}

int crypto_platform_aes_pka(int mode, const uint8_t *in, uint8_t *out, uint32_t len) {
  if (len > 32) {
    printf("[%s] data length should be smaller than 32: %d\n", "crypto_platform_aes_pka", (int)len);
    return CRYPTO_ERR_GENERAL;
  }
  uint32_t phys = 0;
  int err = CRYPTO_OK;
  uint8_t *staging = powered_staging(&phys, &err);
  if (staging == nullptr)
    return err;
  memset(staging, 0, 32);
  memcpy(staging, in, len);
  tvm_cache_clean_data((uintptr_t)staging, (uintptr_t)staging + 32);
  int r = crypto_engine_hwkey_mem(mode == 1, phys, phys, len / AES_BLOCK_SIZE);
  if (r == CE_OK)
    memcpy(out, staging, len);
  crypto_engine_power(0);
  return r;
}

int crypto_aes_set_key(const uint8_t *key, uint32_t bits, uint8_t *key_record) {
  /* Only real AES key lengths: anything else would copy past the key area. */
  if (key_index(bits) < 0)
    return CRYPTO_ERR_CONTEXT;
  memset(key_record, 0, AES_KEY_AREA_SIZE);
  memcpy(key_record, key, bits / 8);
  put_le32(key_record + AES_KEY_RECORD_ROUNDS, rounds_of(bits));
  return CRYPTO_OK;
}

static int aes_record_block(const uint8_t *in, uint8_t *out, const uint8_t *key_record, int mode) {
  uint32_t bits = bits_of_rounds(get_le32(key_record + AES_KEY_RECORD_ROUNDS));
  if (bits == 0)
    return CRYPTO_ERR_CONTEXT;
  int r = crypto_platform_aes(in, out, AES_BLOCK_SIZE, key_record, bits, mode);
  if (r != CRYPTO_OK)
    printf("call crypto_platform_aes failed!\n");
  return r;
}

int crypto_aes_encrypt(const uint8_t *in, uint8_t *out, const uint8_t *key_record) {
  return aes_record_block(in, out, key_record, 1);
}

int crypto_aes_decrypt(const uint8_t *in, uint8_t *out, const uint8_t *key_record) {
  return aes_record_block(in, out, key_record, 0);
}

void crypto_platform_set_trng(uintptr_t trng_base, uintptr_t power_base) {
  g_trng_base = trng_base;
  g_power_base = power_base;
}

int crypto_trng_word(uint32_t *word, uint32_t *produced) {
  if (g_trng_base == 0 || g_power_base == 0)
    return CRYPTO_ERR_GENERAL;
  writel(POWER_CRYPTO_CLOCK, g_power_base + POWER_CLOCK_ON);
  (void)readl(g_trng_base + TRNG_DATA);
  writel(readl(g_trng_base + TRNG_CTRL) | TRNG_START, g_trng_base + TRNG_CTRL);
  /* A generator that never gets ready is a failure, not a hang. */
  bool ready = false;
  for (unsigned n = 0; n < CRYPTO_TRNG_POLL_LIMIT; ++n)
    if (readl(g_trng_base + TRNG_CTRL) & TRNG_READY) {
      ready = true;
      break;
    }
  uint32_t value = ready ? readl(g_trng_base + TRNG_DATA) : 0;
  writel(readl(g_trng_base + TRNG_CTRL) & ~(uint32_t)TRNG_START, g_trng_base + TRNG_CTRL);
  writel(POWER_CRYPTO_CLOCK, g_power_base + POWER_CLOCK_OFF);
  if (!ready)
    return CRYPTO_ERR_ENGINE;
  *word = value;
  *produced = 4;
  return CRYPTO_OK;
}
