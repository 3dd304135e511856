/* Crypto engine registers: initialisation, power gate, command submission,
 * status polling and the SRAM slot allocator. */
#include "crypto_engine.h"

#include <l4host/mmio.h>

#include "le_bytes.h"

namespace {

struct engine_state {
  uintptr_t base;
  uint32_t sram_bottom;
  uint32_t sram_top;
  int initialised;
  int powered; /* inside a power window opened by crypto_engine_power(1) */
};

engine_state g_engine = {0, CE_SRAM_FIRST_SLOT, CE_SRAM_SIZE, 0, 0};

uint32_t reg_read(uint32_t off) { return readl(g_engine.base + off); }
void reg_write(uint32_t off, uint32_t v) { writel(v, g_engine.base + off); }

} // namespace

void crypto_engine_set_base(uintptr_t base) {
  g_engine.base = base;
  g_engine.initialised = 0;
  g_engine.powered = 0;
}

uintptr_t crypto_engine_base(void) { return g_engine.base; }

int crypto_engine_init(void) {
  if (g_engine.base == 0)
    return CE_ERR_GENERAL;
  if (g_engine.initialised)
    return CE_OK;
  g_engine.sram_bottom = CE_SRAM_FIRST_SLOT;
  g_engine.sram_top = CE_SRAM_SIZE;
  /* Reset pulse on the low control bits: cleared, then set. */
  uint32_t ctrl = reg_read(CE_REG_CONTROL);
  reg_write(CE_REG_CONTROL, ctrl & ~(uint32_t)CE_CONTROL_RESET_BITS);
  reg_write(CE_REG_CONTROL, ctrl | CE_CONTROL_RESET_BITS);
  reg_write(CE_REG_CONFIG, CE_CONFIG_INIT);
  reg_write(CE_REG_0x020, CE_REG_0x020_INIT);
  /* An SRAM reset inside a power window (every AES command ends with one)
   * re-initialises the engine on the next command; the gate stays open then,
   * or the following commands of the same operation would run gated. */
  reg_write(CE_REG_POWER, g_engine.powered ? CE_POWER_RUN : CE_POWER_IDLE);
  reg_write(CE_REG_INT_CTRL, CE_INT_CTRL_ALL);
  reg_write(CE_REG_INT_CTRL, CE_INT_CTRL_ALL);
  reg_write(CE_REG_INT_CTRL, CE_INT_CTRL_ALL);
  reg_write(CE_REG_INT_CTRL, CE_INT_CTRL_FINAL);
  g_engine.initialised = 1;
  return CE_OK;
}

int crypto_engine_power(int on) {
  g_engine.powered = on ? 1 : 0;
  int r = crypto_engine_init();
  if (r != CE_OK) {
    g_engine.powered = 0;
    return r;
  }
  reg_write(CE_REG_POWER, on ? CE_POWER_RUN : CE_POWER_IDLE);
  return CE_OK;
}

void crypto_engine_submit(const crypto_engine_cmd *cmd) {
  if (cmd->w[0] != CE_CMD_SKIP)
    reg_write(CE_REG_CMD, cmd->w[0]);
  for (unsigned i = 2; i < CE_CMD_WORDS; ++i)
    if (cmd->w[i] != CE_CMD_SKIP)
      reg_write(CE_REG_CMD + 4 * (i - 1), cmd->w[i]);
  reg_write(CE_REG_START, 0);
}

int crypto_engine_poll(uint32_t *status) {
  /* A hung or failing engine must not pass as a finished command: the wait
   * is bounded and the error bit is checked. */
  uint32_t st = 0;
  for (unsigned n = 0; n < CE_POLL_LIMIT; ++n) {
    st = reg_read(CE_REG_STATUS);
    if (st != 0)
      break;
  }
  if (status)
    *status = st;
  if (st == 0)
    return CE_ERR_ENGINE;
  reg_write(CE_REG_STATUS, st);
  return (st & CE_STATUS_ERROR) ? CE_ERR_ENGINE : CE_OK;
}

int crypto_engine_sram_slot(int kind, uint32_t size, uint32_t *offset) {
  switch (kind) {
  case CE_SLOT_BOTTOM:
    if (g_engine.sram_bottom + size > g_engine.sram_top)
      return CE_ERR_SLOT;
    break;
  case CE_SLOT_BOTTOM_LOW:
    if (g_engine.sram_bottom + size > CE_SRAM_MIDDLE)
      return CE_ERR_SLOT;
    break;
  case CE_SLOT_TOP:
    if (size > g_engine.sram_top || g_engine.sram_top - size < CE_SRAM_MIDDLE ||
        g_engine.sram_top - size < g_engine.sram_bottom)
      return CE_ERR_SLOT;
    g_engine.sram_top -= size;
    *offset = g_engine.sram_top;
    return CE_OK;
  default:
    /* Nothing is handed out for other kinds; refusing keeps callers from
     * using an offset that was never set. */
    return CE_ERR_SLOT;
  }
  *offset = g_engine.sram_bottom;
  g_engine.sram_bottom += size;
  return CE_OK;
}

void crypto_engine_sram_reset(void) {
  if (g_engine.base != 0) {
    for (uint32_t off = 0; off < CE_SRAM_SIZE; off += 4)
      reg_write(CE_SRAM_BASE + off, 0);
    reg_write(CE_REG_SRAM_CTRL, 0);
  }
  g_engine.sram_bottom = CE_SRAM_FIRST_SLOT;
  g_engine.sram_top = CE_SRAM_SIZE;
  g_engine.initialised = 0;
}

void crypto_engine_sram_write(uint32_t offset, const uint8_t *src, size_t len) {
  for (size_t i = 0; i < len; i += 4) {
    uint8_t word[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && i + k < len; ++k)
      word[k] = src[i + k];
    reg_write(CE_SRAM_BASE + offset + (uint32_t)i, get_le32(word));
  }
}

void crypto_engine_sram_read(uint32_t offset, uint8_t *dst, size_t len) {
  for (size_t i = 0; i < len; i += 4) {
    uint8_t word[4];
    put_le32(word, reg_read(CE_SRAM_BASE + offset + (uint32_t)i));
    for (size_t k = 0; k < 4 && i + k < len; ++k)
      dst[i + k] = word[k];
  }
}
