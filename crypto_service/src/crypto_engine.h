/* Command interface of the MT6753 crypto engine: registers, power gate,
 * command block, status polling, SRAM slots and the engine's commands. */
#ifndef CRYPTO_SERVICE_CRYPTO_ENGINE_H
#define CRYPTO_SERVICE_CRYPTO_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Register offsets in the "MTK6753_CRYPTO" window. */
enum {
  CE_REG_CONTROL = 0x000,
  CE_REG_CONFIG = 0x004,
  CE_REG_0x020 = 0x020,
  CE_REG_POWER = 0x024,
  CE_REG_START = 0x400,
  CE_REG_STATUS = 0x804,
  CE_REG_SRAM_CTRL = 0x808,
  CE_REG_INT_CTRL = 0x80C,
  CE_REG_CMD = 0xC00,
  CE_SRAM_BASE = 0xC00,
  CE_SRAM_SIZE = 896
};

/* Register values the driver writes. */
enum {
  CE_CONTROL_RESET_BITS = 0x7,
  CE_CONFIG_INIT = 0x80FF1800u,
  CE_REG_0x020_INIT = 0x887F,
  CE_CONFIG_HW_KEY = 0x2000,
  CE_POWER_IDLE = 0x00020002u,
  CE_POWER_RUN = 0,
  CE_INT_CTRL_ALL = 0xFFFFFFFFu,
  CE_INT_CTRL_FINAL = 2,
  CE_STATUS_ERROR = 0x80000000u,
  CE_STATUS_SECOND = 0x2,
  CE_CMD_SKIP = 0xDADADADAu, /* a record word with this value is not written */
  CE_CMD_WORDS = 17
};

/* Engine command codes. */
enum {
  CE_CMD_AES_CTR = 30,
  CE_CMD_AES_DEC = 32,
  CE_CMD_AES_ENC = 33,
  CE_CMD_AES_CBC_DEC = 38,
  CE_CMD_AES_CBC_ENC = 39,
  CE_CMD_SHA1 = 64,
  CE_CMD_SHA256 = 65,
  CE_CMD_HWKEY_BLOCK_DEC = 120,
  CE_CMD_HWKEY_BLOCK_ENC = 121,
  CE_CMD_HWKEY_MEM_DEC = 122,
  CE_CMD_HWKEY_MEM_ENC = 123
};

/* SRAM slot kinds and the boundaries the allocator keeps. */
enum {
  CE_SLOT_BOTTOM = 2,       /* from the bottom, up to the top pointer */
  CE_SLOT_BOTTOM_LOW = 3,   /* from the bottom, below CE_SRAM_MIDDLE */
  CE_SLOT_TOP = 4,          /* from the top, not below CE_SRAM_MIDDLE */
  CE_SRAM_FIRST_SLOT = 64,
  CE_SRAM_MIDDLE = 192
};

/* Results of this layer. */
enum {
  CE_OK = 0,
  CE_ERR_GENERAL = -1,
  CE_ERR_SLOT = 4,         /* SRAM slot refused */
  CE_ERR_INIT = 11,        /* engine could not be initialised */
  CE_ERR_KEY_INDEX = 12,   /* key-size index above 2 */
  CE_ERR_ENGINE = -5,      /* the engine reported an error or never finished */
  CE_POLL_LIMIT = 1000000  /* status reads before an operation counts as hung */
};

/* One command: word 0 goes to 0xC00, words 2-16 to 0xC04-0xC3C, word 1 is
 * not used. Callers clear the record first. */
typedef struct crypto_engine_cmd {
  uint32_t w[CE_CMD_WORDS];
} crypto_engine_cmd;

/* Hands the register window over; the registers are programmed by the
 * first command. A zero base leaves the engine unusable. */
void crypto_engine_set_base(uintptr_t base);
uintptr_t crypto_engine_base(void);

/* Idempotent initialisation: -1 without a base, 0 otherwise. */
int crypto_engine_init(void);
/* Initialises, then opens (on != 0) or closes the power/clock gate. */
int crypto_engine_power(int on);
/* Writes the command block and starts the command. */
void crypto_engine_submit(const crypto_engine_cmd *cmd);
/* Waits while the engine is busy and clears the status. 0 when the command
 * finished cleanly; CE_ERR_ENGINE when the error bit is set or the engine
 * stays busy for CE_POLL_LIMIT reads. The status read is stored in *status
 * when it is not null. */
int crypto_engine_poll(uint32_t *status);
/* Hands out an SRAM slot of size bytes; 0 and its byte offset, or 4. */
int crypto_engine_sram_slot(int kind, uint32_t size, uint32_t *offset);
/* Clears the SRAM, resets the slot pointers and the initialised flag. */
void crypto_engine_sram_reset(void);
/* Copies bytes into / out of the SRAM at a byte offset (whole words). */
void crypto_engine_sram_write(uint32_t offset, const uint8_t *src, size_t len);
void crypto_engine_sram_read(uint32_t offset, uint8_t *dst, size_t len);

/* SHA-1 (CE_CMD_SHA1, 5 state words) or SHA-256 (CE_CMD_SHA256, 8 words)
 * over len bytes of whole 64-byte blocks at a physical address; the state
 * is updated in place. -1 when len is not a multiple of 64 (the whole
 * blocks are still processed), CE_ERR_ENGINE on an engine failure. */
int crypto_engine_sha(uint32_t code, uint32_t phys, uint32_t len, uint32_t *state);

/* One AES block with a raw key of the key-size index (0, 1, 2 for 128, 192,
 * 256 bits); encrypt != 0 runs command 33, else 32. */
int crypto_engine_aes_block(int encrypt, const uint8_t *key, unsigned key_index, const uint8_t in[16],
                            uint8_t out[16]);

/* AES-CBC over whole 16-byte blocks at physical addresses; the IV is
 * updated in place. */
int crypto_engine_aes_cbc(int encrypt, const uint8_t *key, unsigned key_index, uint8_t iv[16], uint32_t src,
                          uint32_t dst, uint32_t blocks);
/* AES-CTR over len bytes at physical addresses; the counter block is
 * updated in place. */
int crypto_engine_aes_ctr(const uint8_t *key, unsigned key_index, uint8_t counter[16], uint32_t src, uint32_t dst,
                          uint32_t len);
/* Hardware-key AES over whole blocks in memory (commands 122/123). */
int crypto_engine_hwkey_mem(int encrypt, uint32_t src, uint32_t dst, uint32_t blocks);
/* Hardware-key AES of one block through the SRAM (commands 120/121). */
int crypto_engine_hwkey_block(int encrypt, const uint8_t in[16], uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif
