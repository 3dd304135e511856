/* One channel operation: read the arguments from the channel buffer at the
 * protocol's offsets, run the driver operation, leave the results there. */
#include "crypto_channel_ops.h"

#include "le_bytes.h"

namespace {

// Turns one opcode into driver calls whose arguments and results lie in a single buffer. The
// random, hash update and key operations go through helpers that check the count, length or key
// size found in the buffer before the driver sees it; the others pass fixed offsets straight on.
// The hash context or AES key record starts at offset 0 and must stay there between the operations
// that use it. Hash and AES driver results are folded into three answers: done, refused for a bad
// context, failed for anything else.
int channel_result(int r) {
  if (r == CRYPTO_OK)
    return CRYPTO_CHANNEL_OK;
  return r == CRYPTO_ERR_CONTEXT ? CRYPTO_CHANNEL_REFUSED : CRYPTO_CHANNEL_FAILED;
}

bool piece_length_ok(uint32_t len) { return len >= 1 && len <= CRYPTO_MAX_PIECE; }

int random_bytes(const crypto_driver_ops *ops, uint8_t *buf) {
  // Read as signed, so 0xFFFFFFFF becomes -1 and is refused below.
  int32_t count = (int32_t)get_le32(buf + CRYPTO_RANDOM_COUNT);
  if (count < 1 || count > CRYPTO_MAX_PIECE)
    return CRYPTO_CHANNEL_REFUSED;
  uint8_t *out = buf + CRYPTO_RANDOM_DATA;
  // Output goes out in whole words: a count of 10 takes three words, 12 bytes. The maximum of 8192
  // ends at offset 8196, inside the buffer.
  while (count > 0) {
    uint32_t word = 0, produced = 0;
    int r = ops->trng_word(&word, &produced);
    if (r != CRYPTO_OK || produced != 4)
      return CRYPTO_CHANNEL_FAILED;
    put_le32(out, word);
    out += 4;
    count -= 4;
    // Updated after each word, so after a TRNG failure the buffer shows how much was outstanding.
    put_le32(buf + CRYPTO_RANDOM_COUNT, (uint32_t)count);
  }
  return CRYPTO_CHANNEL_OK;
}

int sha_update(int (*update)(uint8_t *, const uint8_t *, uint32_t), uint8_t *buf, uint32_t len_off,
               uint32_t data_off) {
  uint32_t len = get_le32(buf + len_off);
  // Bounds the driver's read: with SHA-256 data at 116, the largest piece ends at 8308 of 12288
  // bytes.
  if (!piece_length_ok(len))
    return CRYPTO_CHANNEL_REFUSED;
  return channel_result(update(buf, buf + data_off, len));
}

int aes_set_key(int (*set_key)(const uint8_t *, uint32_t, uint8_t *), uint8_t *buf) {
  uint32_t bits = get_le32(buf + CRYPTO_AES_KEY_BITS);
  // This check also keeps the copy below within the 32 bytes of key.
  if (bits != 128 && bits != 192 && bits != 256)
    return CRYPTO_CHANNEL_REFUSED;
  /* The key sits behind the record it is copied into; take it out first. */
  uint8_t key[32];
  for (uint32_t i = 0; i < bits / 8; ++i)
    key[i] = buf[CRYPTO_AES_KEY + i];
  int r = set_key(key, bits, buf);
  // The volatile writes keep the compiler from dropping the wipe of an array that is about to go
  // out of scope. It runs whether or not the driver accepted the key.
  for (unsigned i = 0; i < sizeof(key); ++i)
    ((volatile uint8_t *)key)[i] = 0;
  return channel_result(r);
}

} // namespace

int crypto_channel_run(const crypto_driver_ops *ops, uint8_t *buf, uint32_t opcode) {
  switch (opcode) {
  case CRYPTO_OP_RANDOM:
    return random_bytes(ops, buf);
  case CRYPTO_OP_SHA1_INIT:
    return channel_result(ops->sha1_init(buf));
  case CRYPTO_OP_SHA1_UPDATE:
    return sha_update(ops->sha1_update, buf, CRYPTO_SHA1_LEN, CRYPTO_SHA1_DATA);
  case CRYPTO_OP_SHA1_FINAL:
    return channel_result(ops->sha1_final(buf, buf + CRYPTO_SHA1_DIGEST));
  case CRYPTO_OP_SHA224_INIT:
    return channel_result(ops->sha224_init(buf));
  case CRYPTO_OP_SHA224_UPDATE:
    return sha_update(ops->sha224_update, buf, CRYPTO_SHA256_LEN, CRYPTO_SHA256_DATA);
  case CRYPTO_OP_SHA224_FINAL:
    return channel_result(ops->sha224_final(buf, buf + CRYPTO_SHA256_DIGEST));
  case CRYPTO_OP_SHA256_INIT:
    return channel_result(ops->sha256_init(buf));
  case CRYPTO_OP_SHA256_UPDATE:
    return sha_update(ops->sha256_update, buf, CRYPTO_SHA256_LEN, CRYPTO_SHA256_DATA);
  case CRYPTO_OP_SHA256_FINAL:
    return channel_result(ops->sha256_final(buf, buf + CRYPTO_SHA256_DIGEST));
  case CRYPTO_OP_AES_SET_ENC_KEY:
    return aes_set_key(ops->aes_set_encrypt_key, buf);
  case CRYPTO_OP_AES_SET_DEC_KEY:
    return aes_set_key(ops->aes_set_decrypt_key, buf);
  case CRYPTO_OP_AES_ENCRYPT:
    // The input reuses the place of the key size and key, which is free once the record is made.
    // The output at 260 starts right behind the 16 input bytes.
    return channel_result(ops->aes_encrypt(buf + CRYPTO_AES_IN, buf + CRYPTO_AES_OUT, buf));
  case CRYPTO_OP_AES_DECRYPT:
    return channel_result(ops->aes_decrypt(buf + CRYPTO_AES_IN, buf + CRYPTO_AES_OUT, buf));
  default:
    return CRYPTO_CHANNEL_REFUSED;
  }
}
