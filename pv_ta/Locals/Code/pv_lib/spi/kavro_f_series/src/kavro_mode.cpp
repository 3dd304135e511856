// The chip-state primitive and the log helpers of the driver.
#include "kavro_f_series/kavro_bus.h"
#include "pv_platform/pv_log.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_log.h"
#include "zqtime/time_client.h"

namespace kavro {

// Moves the chip from one command state to another in a fixed order: idle, then the configuration
// block or an interrupt clear, then the DAC defaults where needed, then the new command.
// kavro_set_mode stops at the first failed transfer and returns its error. It reads the state and
// mode from g_kavro_chip_handle but stores neither, so callers record the new state after success.
// The log helpers give each failure its register line and exit line.
uint32_t exit_with(const char* function, uint32_t err) { return pv_log_exit("[PV_TA][E][pv_kavro]", function, err); }

void read_error(const char* function, uint16_t reg, uint32_t err) {
    KAVRO_LOG(", read register(%04x) error:%d", function, reg, static_cast<int>(err));
}

void write_error(const char* function, uint16_t reg, uint32_t err) {
    KAVRO_LOG(" write register(%04x) error:%d", function, reg, static_cast<int>(err));
}

}  // namespace kavro

namespace {

constexpr uint16_t kRegIrqClear = 0x0124;
constexpr uint16_t kRegDac0 = 0x0220;
constexpr uint16_t kDefaultDac = 8;
constexpr uint16_t kDacGroups[] = {0x0236, 0x0238, 0x023A};
constexpr uint32_t kCommandSettleMs = 1;

}  // namespace

// The variant is the middle 16 bits of the chip id: 0x12345678 gives 0x3456.
uint32_t kavro_variant() { return (g_kavro_chip_handle.chip_id >> 8) & 0xFFFF; }

bool kavro_has_dac_groups() {
    const uint32_t v = kavro_variant();
    return v == KAVRO_ID_K || v == KAVRO_ID_J || v == KAVRO_ID_H;
}

uint32_t kavro_set_mode(uint32_t block, uint8_t command) {
    const char* fn = "kavro_set_mode";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Leaving a capture with the finger on: the finger-up thresholds come
    // from this touch.
    if ((h.cur_chip_state == KAVRO_STATE_IMAGE && (h.mode == 0 || h.mode == 3)) ||
        (h.cur_chip_state == KAVRO_STATE_NAV && h.mode == 4))
        kavro_update_fdt_up_base(1);
    // Any direct change cancels a switch left pending by an earlier interrupt.
    h.switch_pending = 0;
    uint32_t err = PV_SUCCESS;
    // A block is loaded only while the chip idles, so a busy chip is sent there first and given a
    // moment to settle.
    if (h.cur_chip_state != KAVRO_STATE_IDLE) {
        err = pv_kavro_secspi_write_cmd(kavro::kCmdIdle);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" write cmd failed, cmd=0x%02X", fn, command);
            return kavro::exit_with(fn, err);
        }
        zq_msleep(kCommandSettleMs);
    }
    // A missing table, a block number past the last one or an empty block all give 0.
    // kavro_read_otp_info passes KAVRO_BLOCKS for this reason.
    const uint16_t length = h.config != nullptr && block < KAVRO_BLOCKS ? kavro_block_length(h.config, block) : 0;
    if (length != 0) {
        // The first four bytes of a block are not sent; its register data follows them.
        const uint8_t* b = h.config + block * KAVRO_BLOCK_SIZE;
        err = pv_kavro_secspi_write(kavro_block_start(h.config, block), b + 4, length);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" write configuration failed", fn);
            return kavro::exit_with(fn, err);
        }
    } else {
        // With no block to load, all sixteen interrupt bits are cleared instead.
        err = pv_kavro_secspi_write_word(kRegIrqClear, 0xFFFF);
        if (err != PV_SUCCESS) {
            kavro::write_error(fn, kRegIrqClear, err);
            return kavro::exit_with(fn, err);
        }
    }
    // Without a valid OTP the DAC goes back to its default at every change.
    if (h.otp_valid == 0 && kavro_variant() != KAVRO_ID_F) {
        err = pv_kavro_secspi_write_word(kRegDac0, kDefaultDac);
        if (err != PV_SUCCESS) {
            kavro::write_error(fn, kRegDac0, err);
            return kavro::exit_with(fn, err);
        }
        if (kavro_has_dac_groups()) {
            for (uint16_t reg : kDacGroups) {
                err = pv_kavro_secspi_write_word(reg, 0);
                if (err != PV_SUCCESS) {
                    kavro::write_error(fn, reg, err);
                    return kavro::exit_with(fn, err);
                }
            }
        }
    }
    // Idle needs no second command: the chip was idle already or was sent there above.
    if (command != kavro::kCmdIdle) {
        err = pv_kavro_secspi_write_cmd(command);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" write cmd failed, cmd=0x%02X", fn, command);
            return kavro::exit_with(fn, err);
        }
        zq_msleep(kCommandSettleMs);
    }
    return PV_SUCCESS;
}
