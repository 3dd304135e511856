// Sensor modes on the kavro chip states, the decoding of the chip's
// interrupt status, and the clearing of interrupts with the choice of the
// next chip state.
#include <initializer_list>

#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_log.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_names.h"
#include "pv_spi/pv_irq.h"
#include "zqtime/time_client.h"

namespace {

// Drives the chip as a state machine kept in g_kavro_chip_handle, where mode is what the caller
// asked for and cur_chip_state is what the chip is doing. pv_kavro_set_mode enters a state at
// once. Afterwards each interrupt takes three calls in order: pv_kavro_get_irq_type reads the
// status and reports it as PV_IRQ masks, pv_kavro_clear_irq acknowledges it and picks what
// follows, and pv_kavro_switch_mode carries out the change left in switch_pending and
// next_chip_state. Every state change goes through kavro_set_mode, which itself leaves
// cur_chip_state alone, so the callers here must store it.
constexpr uint16_t kRegCapture = 0x0054;
constexpr uint16_t kCaptureGo = 0x0110;
constexpr uint16_t kRegFdtOptions = 0x0058;
constexpr uint16_t kRegFdtDelta = 0x0082;
constexpr uint16_t kRegFdtThreshold = 0x0084;
constexpr uint16_t kRegIrqClear = 0x0124;
constexpr uint16_t kRegIrqStatus = 0x0126;
constexpr uint16_t kRegBank = 0x0008;
constexpr uint16_t kNormalBank = 0x1111;
constexpr uint16_t kRegResetFlag = 0x000E;
constexpr uint16_t kResetFlag = 0x0010;
constexpr uint16_t kRegMisc = 0x0012;
constexpr uint16_t kMiscInit = 0x0403;
constexpr uint16_t kRegFPowerDown = 0x0204;

bool isImageOrFf(uint32_t mode) { return mode == PV_MODE_IMAGE || mode == PV_MODE_FF; }

int highByte(uint32_t block, uint16_t reg) { return kavro_config_high_byte(block, reg); }

// Each area has its own 16-bit register, two addresses apart, with the threshold in the high byte:
// area 3 is read from 0x0084 + 6 = 0x008A.
int threshold(uint32_t block, uint32_t area) {
    return highByte(block, static_cast<uint16_t>(kRegFdtThreshold + 2 * area));
}

// Navigation has finger detection blocks of its own; every other mode shares the plain pair.
uint32_t fdtUpBlock(uint32_t mode) { return mode == PV_MODE_NAV ? KAVRO_BLOCK_NAV_FDT_UP : KAVRO_BLOCK_FDT_UP; }
uint32_t fdtDownBlock(uint32_t mode) { return mode == PV_MODE_NAV ? KAVRO_BLOCK_NAV_FDT_DOWN : KAVRO_BLOCK_FDT_DOWN; }

uint8_t navCommand() { return kavro_variant() == KAVRO_ID_F ? kavro::kCmdImage : kavro::kCmdNav; }

// Logs a failed write but leaves the exit line and the chip state to the caller. It must follow
// kavro_set_mode, whose idle command comes before the new block and command.
uint32_t startCapture(const char* fn) {
    const uint32_t err = pv_kavro_secspi_write_word(kRegCapture, kCaptureGo);
    if (err != PV_SUCCESS) kavro::write_error(fn, kRegCapture, err);
    return err;
}

// Navigation (block 7) or navigation base (block 8): f starts it with the
// image command alone, the others with the navigation command and a capture.
uint32_t enterNav(const char* fn, uint32_t block) {
    uint32_t err = kavro_set_mode(block, navCommand());
    if (err == PV_SUCCESS && kavro_variant() != KAVRO_ID_F) err = startCapture(fn);
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    g_kavro_chip_handle.sample_suspended = 0;
    return PV_SUCCESS;
}

// Unlike enterNav, this starts a capture on every variant, f included.
uint32_t enterNavBase() {
    const char* fn = "kavro_set_nav_base_mode";
    uint32_t err = kavro_set_mode(KAVRO_BLOCK_NAV_BASE, navCommand());
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" set nav base mode failed", fn);
        return kavro::exit_with(fn, err);
    }
    if ((err = startCapture(fn)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    g_kavro_chip_handle.sample_suspended = 0;
    return PV_SUCCESS;
}

// Runs the finger-up check; true when every area reads the finger gone.
bool fingerGone(uint32_t mode) {
    const char* fn = "kavro_check_finger_up";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Cleared on every check, so a value from an earlier mode can't leak into the reverse handling
    // of pv_kavro_clear_irq, which reads it to choose its margin.
    h.fdt_no_delta = 0;
    if (kavro_variant() == KAVRO_ID_K) {
        uint16_t v = 0;
        // Only variant K can raise the flag: when the options word isn't found in the finger-up
        // block, or when its bit 9 is down. A word of 0x0180 raises it, 0x0380 does not.
        if (!kavro_config_value(h.config, fdtUpBlock(mode), kRegFdtOptions, &v) || (v & 0x0200) == 0)
            h.fdt_no_delta = 1;
    }
    uint16_t values[KAVRO_FDT_AREAS] = {};
    // A failed measurement counts as a finger still present, so pv_kavro_set_mode waits for finger
    // up unless another condition selects finger down.
    const uint32_t err = kavro_read_fdt_base(values);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" get FDT average data failed", fn);
        kavro::exit_with(fn, err);
        return false;
    }
    // The margin comes from the finger-up block while the thresholds come from the finger-down
    // block. With a threshold of 96 and a margin of 16 the limit is 80: a reading of 81 passes, 80
    // does not, and one failing area is enough to say the finger is on. The maths is done in int,
    // so a margin above the threshold gives a negative limit instead of wrapping.
    const int delta = highByte(KAVRO_BLOCK_FDT_UP, kRegFdtDelta);
    bool gone = true;
    for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i)
        if (static_cast<int>(values[i]) <= threshold(KAVRO_BLOCK_FDT_DOWN, i) - delta) gone = false;
    // The same reading also decides which base is renewed: finger down when the sensor is free,
    // finger up when it is covered.
    if (gone) {
        kavro_update_fdt_down_base();
    } else {
        // Called for its log line only. The returned code is dropped, because a finger still on
        // the sensor is a normal answer and not a failure of the mode change.
        kavro::exit_with(fn, PV_ERROR_FINGER_NOT_LEAVE);
        kavro_update_fdt_up_base(0);
    }
    return gone;
}

// Each of the four touch modes has its own configuration switch, and only the value 1 turns it on.
bool forcedFdtDown(uint32_t mode) {
    switch (mode) {
        case PV_MODE_FF: return g_config.force_fdt_down_ff == 1;
        case PV_MODE_IMAGE: return g_config.force_fdt_down_image == 1;
        case PV_MODE_KEY: return g_config.force_fdt_down_key == 1;
        case PV_MODE_NAV: return g_config.force_fdt_down_nav == 1;
        default: return false;
    }
}

// Translates a chip state into its block and command. It doesn't record the new state:
// pv_kavro_set_mode does that once this has returned success, so a failure leaves the old state
// and mode in the handle.
uint32_t enterState(uint32_t target, uint32_t mode) {
    const char* fn = "pv_kavro_set_mode";
    uint32_t err = PV_SUCCESS;
    switch (target) {
        case KAVRO_STATE_SLEEP:
            if ((err = kavro_set_mode(KAVRO_NO_BLOCK, kavro::kCmdSleep)) != PV_SUCCESS) KAVRO_LOG(" set SLEEP mode failed", fn);
            break;
        case KAVRO_STATE_FF:
            if ((err = kavro_set_mode(KAVRO_BLOCK_FF, kavro::kCmdFf)) != PV_SUCCESS) KAVRO_LOG(" set FF mode failed", fn);
            break;
        case KAVRO_STATE_IMAGE:
            if ((err = kavro_set_image_mode()) != PV_SUCCESS) KAVRO_LOG(" set IMAGE mode failed", fn);
            break;
        case KAVRO_STATE_FDT_DOWN:
            if ((err = kavro_set_mode(fdtDownBlock(mode), kavro::kCmdFdt)) != PV_SUCCESS)
                KAVRO_LOG(" set FDT DOWN failed, mode=%s, mode_code=%d", fn, pv_strmode(mode), static_cast<int>(mode));
            break;
        case KAVRO_STATE_FDT_UP:
            if ((err = kavro_set_mode(fdtUpBlock(mode), kavro::kCmdFdt)) != PV_SUCCESS)
                KAVRO_LOG(" set FDT UP failed, mode=%s, mode_code=%d", fn, pv_strmode(mode), static_cast<int>(mode));
            break;
        case KAVRO_STATE_IDLE:
            if ((err = kavro_set_mode(KAVRO_NO_BLOCK, kavro::kCmdIdle)) != PV_SUCCESS) KAVRO_LOG(" set IDLE mode failed", fn);
            break;
        case KAVRO_STATE_NAV_BASE:
            if ((err = enterNavBase()) != PV_SUCCESS) KAVRO_LOG(" set NAV mode failed", fn);
            break;
        default: break;
    }
    return err;
}

uint32_t readStatus(const char* fn, uint16_t* status) {
    const uint32_t err = pv_kavro_secspi_read_word(kRegIrqStatus, status);
    if (err != PV_SUCCESS) kavro::read_error(fn, kRegIrqStatus, err);
    return err;
}

uint32_t writeWord(const char* fn, uint16_t reg, uint16_t value) {
    const uint32_t err = pv_kavro_secspi_write_word(reg, value);
    if (err != PV_SUCCESS) kavro::write_error(fn, reg, err);
    return err;
}

// A reset status: the chip has lost its set-up when the reset flag is up.
uint32_t handleReset(const char* fn, uint32_t* type) {
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    const uint32_t v = kavro_variant();
    uint32_t err = PV_SUCCESS;
    // Every variant but K gets its normal register bank selected before the reset flag is read; a
    // failure here ends the handling.
    if (v != KAVRO_ID_K && (err = writeWord(fn, kRegBank, kNormalBank)) != PV_SUCCESS) return err;
    uint16_t flag = 0;
    if ((err = pv_kavro_secspi_read_word(kRegResetFlag, &flag)) != PV_SUCCESS) {
        kavro::read_error(fn, kRegResetFlag, err);
        return err;
    }
    // Only a raised flag is reported to the caller as a reset. With the flag down, type stays as
    // it was, yet the trims below are still applied.
    if ((flag & kResetFlag) != 0) {
        *type |= PV_IRQ_RESET_MASK;
        // Variant f only needs its power-down register zeroed. The others get the misc value
        // first, and the deglitch bypass is enabled only if that write went through.
        if (v == KAVRO_ID_F) {
            err = writeWord(fn, kRegFPowerDown, 0);
        } else if ((err = writeWord(fn, kRegMisc, kMiscInit)) == PV_SUCCESS) {
            err = kavro_enable_spi_bypass_deglitch();
        }
        if (err != PV_SUCCESS) return err;
    }
    // Both hooks are optional and a null one is skipped. Registers come before tables, and an
    // error from the first stops the second.
    if (h.update_dac_register_from_opt != nullptr && (err = h.update_dac_register_from_opt(h.otp_info)) != PV_SUCCESS)
        return err;
    if (h.update_config_array_from_opt != nullptr) err = h.update_config_array_from_opt(h.otp_info);
    return err;
}

}  // namespace

// Translates the driver's logical interrupt bits into the places the variant uses. Logical 0x600
// becomes 0x102 on f (bits 1 and 8), 0xA00 on K, J and H (bits 9 and 11), and stays 0x600 on the
// rest.
uint32_t kavro_get_irq_bit_mask(uint32_t logical) {
    const uint32_t v = kavro_variant();
    const bool kjh = kavro_has_dac_groups();
    // Bits 0 to 8 are the same on every variant; the three above them are placed one by one.
    uint32_t out = logical & 0x1FF;
    if ((logical & (1u << 9)) != 0) out |= v == KAVRO_ID_F ? 1u << 1 : 1u << 9;
    if ((logical & (1u << 10)) != 0) out |= v == KAVRO_ID_F ? 1u << 8 : kjh ? 1u << 11 : 1u << 10;
    // Takes the bit 10 that logical bit 10 vacated on K, J and H. On other variants logical bit 11
    // has no counterpart and is dropped.
    if ((logical & (1u << 11)) != 0 && kjh) out |= 1u << 10;
    return out;
}

// Loads the image block and then starts the first capture. The state is not stored here, so both
// callers set cur_chip_state to IMAGE after success.
uint32_t kavro_set_image_mode() {
    const char* fn = "kavro_set_image_mode";
    uint32_t err = kavro_set_mode(KAVRO_BLOCK_IMAGE, kavro::kCmdImage);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" set image mode failed", fn);
        return kavro::exit_with(fn, err);
    }
    if ((err = startCapture(fn)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    // With the flag down, pv_kavro_clear_irq starts the next frame itself after each image
    // interrupt, until pv_kavro_data_sample_suspend is called.
    g_kavro_chip_handle.sample_suspended = 0;
    return PV_SUCCESS;
}

// Picks a target state, enters it unless the chip is already there, and stores state and mode only
// after success. For the touch modes the target depends on a fresh measurement, so the same
// request can end in finger-down or finger-up detection.
uint32_t pv_kavro_set_mode(uint32_t mode) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    if (mode > PV_MODE_HBD_DEBUG) {
        KAVRO_LOG(" bad parameter, mode=%s, mode_code=%d", fn, pv_strmode(mode), static_cast<int>(mode));
        return PV_ERROR_BAD_PARAMS;
    }
    uint32_t target = KAVRO_STATE_IDLE;
    switch (mode) {
        case PV_MODE_HBD:
        case PV_MODE_HBD_DEBUG:
            KAVRO_LOG(" mode not support 0x%04X", fn, static_cast<unsigned>(mode));
            KAVRO_LOG(" unknown new mode=%s, mode_code=%d", fn, pv_strmode(mode), static_cast<int>(mode));
            return PV_ERROR_BAD_PARAMS;
        case PV_MODE_SLEEP: target = KAVRO_STATE_SLEEP; break;
        case PV_MODE_NAV_BASE: target = KAVRO_STATE_NAV_BASE; break;
        case PV_MODE_DEBUG:
        case PV_MODE_FINGER_BASE: target = KAVRO_STATE_IMAGE; break;
        case PV_MODE_IDLE: target = KAVRO_STATE_IDLE; break;
        default: {
            // The measurement leaves the chip idle: "already in FDT down"
            // means the state before it.
            const uint32_t before = h.cur_chip_state;
            // Measured even when the configuration or the earlier state already settles the
            // target, because the check also renews the finger detection bases.
            const bool gone = fingerGone(mode);
            h.finger_up_confirmed = 1;
            // Any one of the three conditions is enough to wait for a new touch. Otherwise the
            // finger resting on the sensor must leave first.
            if (forcedFdtDown(mode) || before == KAVRO_STATE_FDT_DOWN || gone) {
                target = KAVRO_STATE_FDT_DOWN;
            } else {
                target = KAVRO_STATE_FDT_UP;
                // Lowered only when the finger is still on. In image and FF mode this makes
                // pv_kavro_get_irq_type hold back the first finger-up it sees.
                h.finger_up_confirmed = 0;
            }
        }
    }
    // No chip access when the state already fits, but the mode is still stored: it selects the
    // blocks and the follow-up states later.
    if (target == h.cur_chip_state) {
        h.mode = mode;
        return PV_SUCCESS;
    }
    const uint32_t err = enterState(target, mode);
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    // Both fields change only after enterState, because kavro_set_mode looks at the old state and
    // old mode to decide whether a capture is being left. Storing them earlier would make it judge
    // by the new ones.
    h.cur_chip_state = target;
    h.mode = mode;
    return PV_SUCCESS;
}

// Carries out the change that pv_kavro_clear_irq requested. With nothing pending it returns
// success without touching the chip, so it can be called after every interrupt.
uint32_t pv_kavro_switch_mode() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    if (h.switch_pending == 0) return PV_SUCCESS;
    const uint32_t next = h.next_chip_state;
    uint32_t err = PV_SUCCESS;
    switch (next) {
        case KAVRO_STATE_IMAGE:
            if ((err = kavro_set_image_mode()) != PV_SUCCESS) KAVRO_LOG(" set image mode failed", fn);
            break;
        case KAVRO_STATE_FDT_DOWN:
            if ((err = kavro_set_mode(fdtDownBlock(h.mode), kavro::kCmdFdt)) != PV_SUCCESS)
                KAVRO_LOG(" set FDT DOWN mode failed", fn);
            break;
        case KAVRO_STATE_FDT_UP:
            if ((err = kavro_set_mode(fdtUpBlock(h.mode), kavro::kCmdFdt)) != PV_SUCCESS)
                KAVRO_LOG(" set FDT UP mode failed", fn);
            break;
        case KAVRO_STATE_NAV:
            if ((err = enterNav("kavro_set_nav_mode", KAVRO_BLOCK_NAV)) != PV_SUCCESS) KAVRO_LOG(" set nav mode failed", fn);
            break;
        default:
            KAVRO_LOG(" invalid next chip mode=%d", fn, static_cast<int>(next));
            // An unexpected target is dropped and reported as success; the chip keeps its state
            // and the request is not tried again.
            h.switch_pending = 0;
            return PV_SUCCESS;
    }
    // Cleared on failure too, so a failed switch isn't repeated by the next call. In that case
    // cur_chip_state keeps its former value and the error goes to the caller.
    h.switch_pending = 0;
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    h.cur_chip_state = next;
    return PV_SUCCESS;
}

// Gives the mode last stored in the handle, which is not the chip state: in image mode the chip
// may be waiting for a finger or capturing.
uint32_t pv_kavro_get_mode(uint32_t* mode) {
    if (mode == nullptr) return PV_ERROR_BAD_PARAMS;
    *mode = g_kavro_chip_handle.mode;
    return PV_SUCCESS;
}

uint32_t pv_kavro_detect_finger_up() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Stored before the switch, so the mode is KEY even when the chip already waits for finger up
    // or when the switch below fails.
    h.mode = PV_MODE_KEY;
    if (h.cur_chip_state == KAVRO_STATE_FDT_UP) return PV_SUCCESS;
    const uint32_t err = kavro_set_mode(KAVRO_BLOCK_FDT_UP, kavro::kCmdFdt);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" switch to fdt up mode failed", fn);
        return kavro::exit_with(fn, err);
    }
    h.cur_chip_state = KAVRO_STATE_FDT_UP;
    return PV_SUCCESS;
}

// Ends a navigation capture and waits for the finger to leave. Both the mode and the chip state
// must be navigation; pv_kavro_clear_irq sets that state when it serves a frame in this mode.
uint32_t pv_kavro_nav_complete() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    if (h.mode != PV_MODE_NAV) {
        KAVRO_LOG(" g_kavro_chip_handle.mode=%s, g_kavro_chip_handle.mode=%d is not nav mode", fn, pv_strmode(h.mode),
                  static_cast<int>(h.mode));
        return PV_ERROR_GENERIC;
    }
    if (h.cur_chip_state != KAVRO_STATE_NAV) {
        KAVRO_LOG(" error g_kavro_chip_handle.cur_chip_state=%d", fn, static_cast<int>(h.cur_chip_state));
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t err = kavro_set_mode(KAVRO_BLOCK_NAV_FDT_UP, kavro::kCmdFdt);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" set fdt up failed", fn);
        return kavro::exit_with(fn, err);
    }
    h.cur_chip_state = KAVRO_STATE_FDT_UP;
    return PV_SUCCESS;
}

// Sets a flag only; a running capture goes on. The effect comes at the next image interrupt, where
// pv_kavro_clear_irq starts no further frame.
uint32_t pv_kavro_data_sample_suspend() {
    g_kavro_chip_handle.sample_suspended = 1;
    return PV_SUCCESS;
}

uint32_t pv_kavro_data_sample_resume() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Nothing to resume unless the chip is in one of these two capture states and sampling was
    // suspended.
    if ((h.cur_chip_state != KAVRO_STATE_IMAGE && h.cur_chip_state != KAVRO_STATE_NAV_BASE) || h.sample_suspended == 0)
        return PV_SUCCESS;
    // Lowered before the status is read. If an interrupt is still waiting, the function returns
    // with the flag down, and clearing that frame starts the next capture in image mode.
    h.sample_suspended = 0;
    uint16_t status = 0;
    uint32_t err = readStatus(fn, &status);
    if (err != PV_SUCCESS) return err;
    if (status != 0) return PV_SUCCESS;  // the last frame's interrupt is still to be served
    if ((err = startCapture(fn)) != PV_SUCCESS) return err;
    h.cur_chip_state = KAVRO_STATE_IMAGE;
    // Raised again after the capture started here, so a resume yields one frame and the clearing
    // of its interrupt does not start another.
    h.sample_suspended = 1;
    h.switch_pending = 0;
    return PV_SUCCESS;
}

// The value 1 lets a lone reverse interrupt re-enter finger-down detection at once in image, FF
// and navigation mode; with other values that is left to the next switch.
uint32_t pv_kavro_set_data_base_status(uint32_t status) {
    g_kavro_chip_handle.data_base_status = status;
    return PV_SUCCESS;
}

// Reads the status against what the current chip state can raise. A status with a bit outside that
// set reports none of the state's own events, though a reset bit in it is still handled at the
// end. Success with a type of 0 is therefore a normal result.
uint32_t pv_kavro_get_irq_type(uint32_t* type) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    if (type == nullptr) return PV_ERROR_BAD_PARAMS;
    *type = 0;
    uint16_t status = 0;
    uint32_t err = readStatus(fn, &status);
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    const uint32_t reset = kavro_get_irq_bit_mask(KAVRO_IRQ_RESET);
    // Both bits are translated together, since the variants may place them differently in the
    // status word.
    const uint32_t down_up = kavro_get_irq_bit_mask(KAVRO_IRQ_FINGER_DOWN | KAVRO_IRQ_FINGER_UP);
    const uint32_t s = status;
    switch (h.cur_chip_state) {
        case KAVRO_STATE_SLEEP: break;
        case KAVRO_STATE_FF:
        case KAVRO_STATE_FDT_DOWN:
        case KAVRO_STATE_FDT_UP: {
            const uint32_t allowed = kavro_get_irq_bit_mask(KAVRO_IRQ_FINGER_DOWN | KAVRO_IRQ_FDT_REVERSE |
                                                            KAVRO_IRQ_FINGER_UP | KAVRO_IRQ_RESET);
            if ((s & ~allowed) != 0) break;
            if ((s & down_up) != 0) {
                // The chip state decides the direction, not which of the two bits is up: in
                // finger-up detection it means the finger left, in the other two states that it
                // arrived.
                if (h.cur_chip_state != KAVRO_STATE_FDT_UP) {
                    *type |= PV_IRQ_FINGER_DOWN_MASK;
                    h.broken_dac_toggle = 1;
                } else if (h.finger_up_confirmed != 0 || !isImageOrFf(h.mode)) {
                    *type |= PV_IRQ_FINGER_UP_MASK;
                } else {
                    // The first finger-up after a capture is held back; the
                    // next clear_irq serves it.
                    h.finger_up_confirmed = h.pending_finger_up = 1;
                }
            }
            if ((s & KAVRO_IRQ_FDT_REVERSE) != 0) *type |= PV_IRQ_FDT_REVERSE_MASK;
            break;
        }
        case KAVRO_STATE_IMAGE:
        case KAVRO_STATE_NAV:
        case KAVRO_STATE_NAV_BASE:
            if ((s & ~(reset | KAVRO_IRQ_FRAME_READY)) != 0) break;
            if ((s & KAVRO_IRQ_FRAME_READY) != 0)
                *type |= h.cur_chip_state == KAVRO_STATE_IMAGE ? PV_IRQ_IMAGE_MASK : PV_IRQ_NAV_MASK;
            break;
        case KAVRO_STATE_IDLE:
            if ((s & ~(reset | KAVRO_IRQ_IDLE_TIMER)) != 0) break;
            if ((s & KAVRO_IRQ_IDLE_TIMER) != 0) *type |= PV_IRQ_TMR_IRQ_MNT_MASK;
            break;
        default:
            KAVRO_LOG(" unknown chip mode=%d", fn, static_cast<int>(h.cur_chip_state));
            return PV_ERROR_BAD_PARAMS;
    }
    // Placed after the switch so that it covers every known state, also sleep and the cases that
    // stopped at an unexpected bit.
    if ((s & reset) != 0 && (err = handleReset(fn, type)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    return PV_SUCCESS;
}

// Acknowledges first and decides afterwards. Depending on state, mode and type, it re-enters
// finger detection, starts another frame, or leaves a pending switch for pv_kavro_switch_mode.
uint32_t pv_kavro_clear_irq(uint32_t type) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Adds the finger-up that pv_kavro_get_irq_type held back, so a call with a type of 0 can
    // still do work here.
    if (isImageOrFf(h.mode) && h.pending_finger_up != 0 && h.cur_chip_state == KAVRO_STATE_FDT_UP) {
        h.pending_finger_up = 0;
        type |= PV_IRQ_FINGER_UP_MASK;
    }
    struct Map {
        uint32_t type, logical;
    };
    // Image and navigation frames share one chip interrupt. Several bits may be set at once, and
    // each matching row adds its logical bit.
    static constexpr Map kMap[] = {
        {PV_IRQ_RESET_MASK, KAVRO_IRQ_RESET},
        {PV_IRQ_TMR_IRQ_MNT_MASK, KAVRO_IRQ_IDLE_TIMER},
        {PV_IRQ_FINGER_DOWN_MASK, KAVRO_IRQ_FINGER_DOWN},
        {PV_IRQ_FINGER_UP_MASK, KAVRO_IRQ_FINGER_UP},
        {PV_IRQ_ONE_FRAME_DONE_MASK, KAVRO_IRQ_FRAME_DONE},
        {PV_IRQ_IMAGE_MASK | PV_IRQ_NAV_MASK, KAVRO_IRQ_FRAME_READY},
        {PV_IRQ_ESD_IRQ_MASK, KAVRO_IRQ_ESD},
        {PV_IRQ_ADC_FIFO_FULL_MASK, KAVRO_IRQ_ADC_FIFO_FULL},
        {PV_IRQ_ADC_FIFO_HALF_MASK, KAVRO_IRQ_ADC_FIFO_HALF},
        {PV_IRQ_FDT_REVERSE_MASK, KAVRO_IRQ_FDT_REVERSE},
    };
    uint32_t logical = 0;
    for (const Map& m : kMap)
        if ((type & m.type) != 0) logical |= m.logical;
    // With no known bit there is nothing to acknowledge: the clear register isn't written and the
    // state stays.
    if (logical == 0) {
        KAVRO_LOG(" without valid interrupt, irq_type=%s, irq_type_code=0x%08X", fn, pv_strirq(type),
                  static_cast<unsigned>(type));
        return PV_SUCCESS;
    }
    // The translation sets no bit above 11, so narrowing to the 16-bit register loses nothing.
    uint32_t err = writeWord(fn, kRegIrqClear, static_cast<uint16_t>(kavro_get_irq_bit_mask(logical)));
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    // A reset overrides the other bits in type: the chip is taken as idle and no follow-up is
    // chosen.
    if ((type & PV_IRQ_RESET_MASK) != 0) {
        h.cur_chip_state = KAVRO_STATE_IDLE;
        return PV_SUCCESS;
    }
    const bool down = (type & PV_IRQ_FINGER_DOWN_MASK) != 0;
    const bool up = (type & PV_IRQ_FINGER_UP_MASK) != 0;
    const bool reverse = (type & PV_IRQ_FDT_REVERSE_MASK) != 0;
    if (down || up || reverse) {
        // Applies only when reverse comes alone. Together with a finger-down or finger-up it is
        // handled as that event below.
        if (h.cur_chip_state == KAVRO_STATE_FDT_DOWN && reverse && !down && !up) {
            // The reading rose above the thresholds: take the new level as the
            // finger-down base unless it is all below them anyway.
            const char* rfn = "kavro_update_reverse_irq_fdt_down_base";
            const int delta = h.fdt_no_delta == 1 ? 0 : highByte(KAVRO_BLOCK_FDT_DOWN, kRegFdtDelta);
            uint16_t values[KAVRO_FDT_AREAS] = {};
            err = kavro_read_fdt_base(values);
            // The measurement may have changed the state. Putting it back makes kavro_set_mode
            // below send the idle command before it loads the block.
            h.cur_chip_state = KAVRO_STATE_FDT_DOWN;
            if (err == PV_SUCCESS) {
                bool all_below = true;
                // With a threshold of 96 and a margin of 16, a reading of 112 or more counts as
                // risen and 111 does not. One such area is enough to renew the thresholds of all
                // areas in all four blocks.
                for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i)
                    if (static_cast<int>(values[i]) >= delta + threshold(KAVRO_BLOCK_FDT_DOWN, i)) all_below = false;
                if (!all_below)
                    for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i)
                        for (uint32_t b : {KAVRO_BLOCK_FF, KAVRO_BLOCK_MANUAL_FDT, KAVRO_BLOCK_FDT_DOWN,
                                           KAVRO_BLOCK_NAV_FDT_DOWN})
                            kavro_config_set_high_byte(b, static_cast<uint16_t>(kRegFdtThreshold + 2 * i),
                                        static_cast<uint8_t>(values[i]));
            } else {
                // A failed measurement is only logged. The old thresholds stay and detection is
                // entered again as usual.
                kavro::exit_with(rfn, err);
            }
            if (h.data_base_status != 1 && (isImageOrFf(h.mode) || h.mode == PV_MODE_NAV)) {
                // The measurement left the chip idle; FDT down is entered by
                // the next switch.
                h.switch_pending = 1;
                h.next_chip_state = KAVRO_STATE_FDT_DOWN;
                h.cur_chip_state = KAVRO_STATE_IDLE;
                return PV_SUCCESS;
            }
            // Navigation gets here only with a base status of 1, since the branch above returns
            // for any other value.
            const uint32_t block = h.mode == PV_MODE_NAV && h.data_base_status == 1 ? KAVRO_BLOCK_NAV_FDT_DOWN
                                                                                   : KAVRO_BLOCK_FDT_DOWN;
            err = kavro_set_mode(block, kavro::kCmdFdt);
            if (err != PV_SUCCESS) {
                KAVRO_LOG(" set FDT DOWN mode failed", fn);
                h.cur_chip_state = KAVRO_STATE_IDLE;
                return kavro::exit_with(fn, err);
            }
            h.cur_chip_state = KAVRO_STATE_FDT_DOWN;
            return PV_SUCCESS;
        }
        if (h.cur_chip_state == KAVRO_STATE_FDT_DOWN) {
            // Key mode goes straight to finger-up detection without a capture, so its finger-up
            // base is taken now, while the finger is on.
            if (h.mode == PV_MODE_KEY) kavro_update_fdt_up_base(0);
        } else if (h.cur_chip_state == KAVRO_STATE_FDT_UP) {
            // The finger has just left, which is the moment to measure the level that the next
            // touch is compared with.
            kavro_update_fdt_down_base();
        }
    }
    if ((type & (PV_IRQ_IMAGE_MASK | PV_IRQ_NAV_MASK)) != 0) {
        // No new frame is started in navigation. The state set here is the one
        // pv_kavro_nav_complete asks for.
        if (h.mode == PV_MODE_NAV) {
            h.cur_chip_state = KAVRO_STATE_NAV;
            return PV_SUCCESS;
        }
        // A switch that is already pending takes precedence over another frame.
        if (h.switch_pending == 0) {
            if (h.sample_suspended == 0) {
                if ((err = startCapture(fn)) != PV_SUCCESS) return kavro::exit_with(fn, err);
                h.cur_chip_state = KAVRO_STATE_IMAGE;
                return PV_SUCCESS;
            }
            // Sampling was suspended, so image and FF mode now wait for the finger to leave. Other
            // modes fall through and keep their state.
            if (isImageOrFf(h.mode)) {
                h.switch_pending = 1;
                h.next_chip_state = KAVRO_STATE_FDT_UP;
                return PV_SUCCESS;
            }
        }
    }
    // A touch leads to the work of the mode: a capture for image and FF, a navigation frame for
    // navigation, finger-up detection for key.
    if ((h.cur_chip_state == KAVRO_STATE_FF || h.cur_chip_state == KAVRO_STATE_FDT_DOWN) && down) {
        h.cur_chip_state = KAVRO_STATE_IDLE;
        h.switch_pending = 1;
        switch (h.mode) {
            case PV_MODE_IMAGE:
            case PV_MODE_FF: h.next_chip_state = KAVRO_STATE_IMAGE; break;
            case PV_MODE_NAV: h.next_chip_state = KAVRO_STATE_NAV; break;
            case PV_MODE_KEY: h.next_chip_state = KAVRO_STATE_FDT_UP; break;
            // Other modes have no work after a touch, so the request raised above is taken back
            // and the chip stays idle.
            default: h.switch_pending = 0; break;
        }
        return PV_SUCCESS;
    }
    if ((h.cur_chip_state == KAVRO_STATE_FDT_UP || h.cur_chip_state == KAVRO_STATE_FF) && up) {
        h.cur_chip_state = KAVRO_STATE_IDLE;
        // After the finger has left, these four modes wait for the next touch, which closes the
        // cycle. Any other mode stays idle.
        if (isImageOrFf(h.mode) || h.mode == PV_MODE_KEY || h.mode == PV_MODE_NAV) {
            h.switch_pending = 1;
            h.next_chip_state = KAVRO_STATE_FDT_DOWN;
        }
    }
    return PV_SUCCESS;
}
