/* The crypto engine's commands: SHA block compression, single-block AES,
 * AES-CBC and AES-CTR over memory, and the hardware-key operations. */
#include <l4host/mmio.h>

#include "crypto_engine.h"
#include "le_bytes.h"

namespace {

/* Record word i lands at 0xC00 + 4 * (i - 1) for i >= 2. */
constexpr unsigned cmd_word(uint32_t reg) { return (reg - CE_REG_CMD) / 4 + 1; }

// Runs the engine's commands along one path: initialise, place small inputs in SRAM slots, fill a
// cleared record, submit, poll and fetch the result. Bulk data stays in memory at physical
// addresses, while the SHA state travels in the command registers. Once submitted, the AES
// commands end with an SRAM reset even on failure; it wipes keys and data, frees the slots and
// makes the next command initialise the engine again. Slots and registers are shared, so commands
// must run one at a time.
constexpr uint32_t kShaState = 0xC10;
constexpr uint32_t kAesKeyBytes[3] = {16, 24, 32};

void clear_cmd(crypto_engine_cmd *c) {
  // Zero is not the skip value, so unused arguments are written as 0 and nothing stays from the
  // previous command.
  for (unsigned i = 0; i < CE_CMD_WORDS; ++i)
    c->w[i] = 0;
}

// The engine is given SRAM positions in words: byte offset 64 becomes 16.
uint32_t slot_word(uint32_t offset) { return offset / 4; }

/* AES over memory whose 16-byte chaining block (the CBC IV, the CTR counter)
 * the engine keeps in SRAM and leaves there as the value to go on with: it
 * is read back into chain on success. count is blocks for CBC, bytes for
 * CTR; the engine reads it by the command code. */
int aes_mem_chained(uint32_t code, const uint8_t *key, unsigned key_index, uint8_t chain[16], uint32_t src,
                    uint32_t dst, uint32_t count) {
  // Must precede the slot requests, since initialising moves the slot pointers back to their
  // start.
  if (crypto_engine_init() != CE_OK)
    return CE_ERR_INIT;
  if (key_index > 2)
    return CE_ERR_KEY_INDEX;
  uint32_t key_slot, chain_slot;
  // The first slot is at 64, register 0xC40, just behind the last command word at 0xC3C; SRAM and
  // command block share one window. From a fresh start the key gets 64 and the chain 96.
  if (crypto_engine_sram_slot(CE_SLOT_BOTTOM, 32, &key_slot) != CE_OK ||
      crypto_engine_sram_slot(CE_SLOT_BOTTOM, 16, &chain_slot) != CE_OK) {
    // Also gives back the key slot when only the second request failed.
    crypto_engine_sram_reset();
    return CE_ERR_SLOT;
  }
  crypto_engine_sram_write(key_slot, key, kAesKeyBytes[key_index]);
  crypto_engine_sram_write(chain_slot, chain, 16);
  crypto_engine_cmd cmd;
  clear_cmd(&cmd);
  cmd.w[0] = code;
  cmd.w[cmd_word(0xC04)] = src;
  cmd.w[cmd_word(0xC08)] = dst;
  cmd.w[cmd_word(0xC0C)] = count;
  cmd.w[cmd_word(0xC10)] = key_index;
  cmd.w[cmd_word(0xC14)] = slot_word(key_slot);
  cmd.w[cmd_word(0xC18)] = slot_word(chain_slot);
  // The same slot serves as input and output, so the engine's new chaining value replaces the old
  // one.
  cmd.w[cmd_word(0xC1C)] = slot_word(chain_slot);
  crypto_engine_submit(&cmd);
  int r = crypto_engine_poll(nullptr);
  if (r == CE_OK)
    crypto_engine_sram_read(chain_slot, chain, 16);
  // Has to follow the read-back, because it zeroes the SRAM.
  crypto_engine_sram_reset();
  return r;
}

} // namespace

int crypto_engine_sha(uint32_t code, uint32_t phys, uint32_t len, uint32_t *state) {
  const unsigned nwords = code == CE_CMD_SHA1 ? 5 : 8;
  int r = crypto_engine_init();
  if (r != CE_OK)
    return r;
  crypto_engine_cmd cmd;
  clear_cmd(&cmd);
  cmd.w[0] = code;
  cmd.w[cmd_word(0xC04)] = phys;
  // Only whole blocks count: a len of 130 processes 2 blocks, updates state, and then returns
  // CE_ERR_GENERAL for the 2 bytes left over.
  cmd.w[cmd_word(0xC08)] = len / 64;
  cmd.w[cmd_word(0xC0C)] = 1;
  // The registers take the words byte-swapped, 0x67452301 as 0x01234567. They fill record words 5
  // to 9 for SHA-1 and 5 to 12 for SHA-256.
  for (unsigned i = 0; i < nwords; ++i)
    cmd.w[cmd_word(kShaState) + i] = bswap_32(state[i]);
  crypto_engine_submit(&cmd);
  r = crypto_engine_poll(nullptr);
  if (r != CE_OK)
    return r;
  // The result comes back in the registers that carried the state in; after an engine error the
  // caller's state is untouched.
  for (unsigned i = 0; i < nwords; ++i)
    state[i] = bswap_32(readl(crypto_engine_base() + kShaState + 4 * i));
  return (len % 64) ? CE_ERR_GENERAL : CE_OK;
}

int crypto_engine_aes_block(int encrypt, const uint8_t *key, unsigned key_index, const uint8_t in[16],
                            uint8_t out[16]) {
  if (key_index > 2)
    return CE_ERR_KEY_INDEX;
  int r = crypto_engine_init();
  if (r != CE_OK)
    return r;
  uint32_t key_slot, in_slot, out_slot;
  // From a fresh start the slots are at 64, 96 and 112, passed on as words 16, 24 and 28.
  if (crypto_engine_sram_slot(CE_SLOT_BOTTOM, 32, &key_slot) != CE_OK ||
      crypto_engine_sram_slot(CE_SLOT_BOTTOM, 16, &in_slot) != CE_OK ||
      crypto_engine_sram_slot(CE_SLOT_BOTTOM, 16, &out_slot) != CE_OK) {
    crypto_engine_sram_reset();
    return CE_ERR_SLOT;
  }
  crypto_engine_sram_write(key_slot, key, kAesKeyBytes[key_index]);
  crypto_engine_sram_write(in_slot, in, 16);
  crypto_engine_cmd cmd;
  clear_cmd(&cmd);
  cmd.w[0] = encrypt ? CE_CMD_AES_ENC : CE_CMD_AES_DEC;
  /* The key size travels in the otherwise unused first argument, so that
   * 128- and 192-bit keys run as what they are. */
  cmd.w[cmd_word(0xC04)] = key_index;
  cmd.w[cmd_word(0xC08)] = slot_word(key_slot);
  cmd.w[cmd_word(0xC0C)] = slot_word(in_slot);
  cmd.w[cmd_word(0xC10)] = slot_word(out_slot);
  crypto_engine_submit(&cmd);
  r = crypto_engine_poll(nullptr);
  if (r == CE_OK)
    crypto_engine_sram_read(out_slot, out, 16);
  crypto_engine_sram_reset();
  return r;
}

int crypto_engine_aes_cbc(int encrypt, const uint8_t *key, unsigned key_index, uint8_t iv[16], uint32_t src,
                          uint32_t dst, uint32_t blocks) {
  return aes_mem_chained(encrypt ? CE_CMD_AES_CBC_ENC : CE_CMD_AES_CBC_DEC, key, key_index, iv, src, dst, blocks);
}

int crypto_engine_aes_ctr(const uint8_t *key, unsigned key_index, uint8_t counter[16], uint32_t src, uint32_t dst,
                          uint32_t len) {
  return aes_mem_chained(CE_CMD_AES_CTR, key, key_index, counter, src, dst, len);
}

int crypto_engine_hwkey_mem(int encrypt, uint32_t src, uint32_t dst, uint32_t blocks) {
  if (crypto_engine_init() != CE_OK)
    return CE_ERR_INIT;
  uintptr_t base = crypto_engine_base();
  // Must come after initialisation, which rewrites the whole register without this bit.
  writel(readl(base + CE_REG_CONFIG) | CE_CONFIG_HW_KEY, base + CE_REG_CONFIG);
  crypto_engine_cmd cmd;
  clear_cmd(&cmd);
  cmd.w[0] = encrypt ? CE_CMD_HWKEY_MEM_ENC : CE_CMD_HWKEY_MEM_DEC;
  cmd.w[cmd_word(0xC04)] = src;
  cmd.w[cmd_word(0xC08)] = dst;
  cmd.w[cmd_word(0xC0C)] = blocks;
  crypto_engine_submit(&cmd);
  int r = crypto_engine_poll(nullptr);
  // No slots were taken, but the reset forces a new initialisation, which clears the hardware-key
  // bit before the next command.
  crypto_engine_sram_reset();
  return r;
}

int crypto_engine_hwkey_block(int encrypt, const uint8_t in[16], uint8_t out[16]) {
  int r = crypto_engine_power(1);
  if (r != CE_OK)
    return r;
  uint32_t in_slot, out_slot;
  // The input comes from the bottom, the output from the top: 896 - 16 = 880, word 220.
  if (crypto_engine_sram_slot(CE_SLOT_BOTTOM, 16, &in_slot) != CE_OK ||
      crypto_engine_sram_slot(CE_SLOT_TOP, 16, &out_slot) != CE_OK) {
    crypto_engine_sram_reset();
    crypto_engine_power(0);
    return CE_ERR_SLOT;
  }
  crypto_engine_sram_write(in_slot, in, 16);
  uintptr_t base = crypto_engine_base();
  writel(readl(base + CE_REG_CONFIG) | CE_CONFIG_HW_KEY, base + CE_REG_CONFIG);
  crypto_engine_cmd cmd;
  clear_cmd(&cmd);
  cmd.w[0] = encrypt ? CE_CMD_HWKEY_BLOCK_ENC : CE_CMD_HWKEY_BLOCK_DEC;
  cmd.w[cmd_word(0xC0C)] = slot_word(in_slot);
  cmd.w[cmd_word(0xC10)] = slot_word(out_slot);
  crypto_engine_submit(&cmd);
  r = crypto_engine_poll(nullptr);
  if (r == CE_OK)
    crypto_engine_sram_read(out_slot, out, 16);
  crypto_engine_sram_reset();
  // The reset cleared the initialised flag, so this call initialises again, dropping the
  // hardware-key bit, and closes the gate. Its result is ignored so that r still reports the
  // command.
  crypto_engine_power(0);
  return r;
}
