// Finger-detect thresholds kept in the configuration tables, the DAC sets of
// the sensor tests, the read speeds and the finger-down detection's
// parameters.
#include <cstring>
#include <initializer_list>

#include "fp_core/finger_down.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_log.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "zqtime/time_client.h"

namespace {

// Derives finger-detect thresholds, DAC codes and read speeds from OTP bytes, the configuration
// table and chip registers, and keeps the results in that table and in the shared chip handle.
// pv_kavro_chip_config_init fills the DAC sets and speeds that the sensor tests and the speed
// query use later, so it belongs before them. A manual measurement takes the chip from idle to FDT
// and back to idle, with waits between the commands, and can also refine the finger-up thresholds.
// The sensor tests then choose among the prepared DAC sets and may trigger a capture.
constexpr uint16_t kRegCapture = 0x0054;
constexpr uint16_t kCaptureGo = 0x0110;
constexpr uint16_t kRegFdtOptions = 0x0058;
constexpr uint16_t kFdtShift4 = 0x0100;
constexpr uint16_t kRegLineTime = 0x005C;
constexpr uint16_t kRegNavFrames = 0x0062;
constexpr uint16_t kRegNavCols = 0x0064;
constexpr uint16_t kRegScan = 0x0066;
constexpr uint16_t kRegLines = 0x007C;
constexpr uint16_t kRegFdtDelta = 0x0082;
constexpr uint16_t kRegFdtThreshold = 0x0084;
constexpr uint16_t kRegFdtValues = 0x00A2;
constexpr uint16_t kRegFdtAreas = 0x00C8;
constexpr uint16_t kRegFdtMinAreas = 0x00CA;
constexpr uint16_t kRegIrqClear = 0x0124;
constexpr uint16_t kRegDac0 = 0x0220;
constexpr uint16_t kDacGroups[] = {0x0236, 0x0238, 0x023A};
constexpr uint32_t kMaxSpeed = 10;
constexpr uint32_t kNavType = 0x8000;
constexpr uint32_t kImageType = 0x80;

kavro_chip_handle_t& handle() { return g_kavro_chip_handle; }

uint16_t blockValue(uint32_t block, uint16_t reg) {
    // Starts at zero, so a lookup that leaves the variable alone reads as 0.
    uint16_t v = 0;
    kavro_config_value(handle().config, block, reg, &v);
    return v;
}

// Area i uses the high byte of register 0x0084 + 2 * i, so area 11 lands in 0x009A. Just the low
// eight bits of a value are stored, and values must hold KAVRO_FDT_AREAS entries.
void setThresholds(std::initializer_list<uint32_t> blocks, const uint16_t* values) {
    for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i)
        for (uint32_t b : blocks)
            kavro_config_set_high_byte(b, static_cast<uint16_t>(kRegFdtThreshold + 2 * i), static_cast<uint8_t>(values[i]));
}

// Fetches the areas in one burst, high byte first, so bytes 01 2C become 0x012C. On a bus error
// the caller's words stay as they were.
uint32_t readFdtWords(uint16_t* words) {
    uint8_t raw[2 * KAVRO_FDT_AREAS] = {};
    const uint32_t err = pv_kavro_secspi_read_bytes(kRegFdtValues, raw, sizeof raw);
    if (err == PV_SUCCESS)
        for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i) words[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    return err;
}

// The argument what merely selects the log text: null logs the command code, anything else is
// logged as the message. The bus error is passed on in both cases.
uint32_t command(const char* fn, uint8_t cmd, const char* what) {
    const uint32_t err = pv_kavro_secspi_write_cmd(cmd);
    if (err != PV_SUCCESS) {
        if (what == nullptr)
            KAVRO_LOG(" write cmd failed, cmd=0x%02X", fn, cmd);
        else
            pv_log_line("[PV_TA][E][pv_kavro][%s] %s", fn, what);
        return kavro::exit_with(fn, err);
    }
    return PV_SUCCESS;
}

// Image or navigation read speed from its capture block.
uint32_t readSpeed(uint32_t block, uint32_t rows) {
    const uint16_t lines = blockValue(block, kRegLines);
    // Bit 0 of the register says whether its high byte carries the line count: 0x5001 gives 80
    // lines, while an even value falls back to the sensor's rows.
    const uint32_t l = (lines & 1) != 0 ? lines >> 8 : rows;
    const uint32_t c = blockValue(block, kRegLineTime);
    const bool interleave = (blockValue(block, kRegScan) & 1) != 0;
    // Without interleave, 80 rows and a line time of 192 give 2 * (192 + 8 + 80) / 5 = 112, and 12
    // * 80 / 112 = 8. With interleave the same input gives 144 and then 13, which the cap below
    // turns into 10. Both divisions round down.
    const uint32_t denominator = (2 * (c + 8 + (interleave ? 2 : 1) * rows)) / 5;
    const uint32_t speed = denominator == 0 ? kMaxSpeed : (interleave ? 24 : 12) * l / denominator;
    return speed > kMaxSpeed ? kMaxSpeed : speed;
}

uint32_t initDefaultDac() {
    const char* fn = "kavro_init_default_dac";
    kavro_chip_handle_t& h = handle();
    const uint16_t tx = blockValue(KAVRO_BLOCK_IMAGE, kRegLineTime) & 0x1FFF;
    // The code is the divisor of both steps below, so zero has to stop here.
    if (tx == 0) {
        KAVRO_LOG(" tx_code shouldn't be 0", fn);
        return PV_ERROR_GENERIC;
    }
    // A larger line time gives smaller steps: tx = 128 makes step 64, and a pixel_dac_step of 10
    // makes pixstep 20.
    const uint16_t step = static_cast<uint16_t>(8192 / static_cast<int>(tx));
    const uint16_t pixstep = static_cast<uint16_t>((h.pixel_dac_step * 256u) / tx);
    uint16_t v = 0;
    uint32_t err = pv_kavro_secspi_read_word(kRegDac0, &v);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" read dac group[0]", fn);
        return err;
    }
    uint32_t groups = 1;
    // Group 0 sits in bits 4 to 12 of its register, hence the shift; the other groups sit in bits
    // 0 to 8 of theirs.
    h.normal_dac[0] = (v >> 4) & 0x1FF;
    if (kavro_has_dac_groups()) {
        for (uint32_t g = 1; g < 4; ++g) {
            if ((err = pv_kavro_secspi_read_word(kDacGroups[g - 1], &v)) != PV_SUCCESS) {
                KAVRO_LOG(" read dac group[%u]", fn, static_cast<unsigned>(g));
                return err;
            }
            h.normal_dac[g] = v & 0x1FF;
        }
        groups = 4;
    }
    for (uint32_t g = 0; g < groups; ++g) {
        // Sets a and b lie one step above and below the normal code: normal 300 with step 64 gives
        // 364 and 236.
        h.dac_set_a[g] = (h.normal_dac[g] + step) & 0x1FF;
        // Below zero the DAC stays at its floor instead of wrapping to a
        // value near the top of its range.
        h.dac_set_b[g] = h.normal_dac[g] > step ? static_cast<uint16_t>(h.normal_dac[g] - step) : 0;
        h.pixel_open_dac[g] = (h.normal_dac[g] + pixstep) & 0x1FF;
    }
    return PV_SUCCESS;
}

}  // namespace

// Runs one manual measurement and returns the area values already shifted. The output is written
// only after the last register read succeeded, so on an error it is untouched. On success the chip
// is left idle with the manual FDT block loaded; a caller that needs another mode has to set it
// again.
uint32_t kavro_read_fdt_base(uint16_t* values) {
    const char* fn = "kavro_read_fdt_base";
    kavro_chip_handle_t& h = handle();
    if (values == nullptr) {
        KAVRO_LOG(" g_kavro_chip_handle.cur_chip_state=%d, bad parameter", fn, static_cast<int>(h.cur_chip_state));
        return PV_ERROR_BAD_PARAMS;
    }
    uint32_t err = command(fn, kavro::kCmdIdle, nullptr);
    if (err != PV_SUCCESS) return err;
    // Recorded only once the command went through, so after an error the handle still names the
    // last mode that was reached.
    h.cur_chip_state = KAVRO_STATE_IDLE;
    zq_msleep(1);
    // The register values begin four bytes into the block, which is why the write below starts at
    // b + 4.
    const uint8_t* b = h.config + KAVRO_BLOCK_MANUAL_FDT * KAVRO_BLOCK_SIZE;
    err = pv_kavro_secspi_write(kavro_block_start(h.config, KAVRO_BLOCK_MANUAL_FDT), b + 4,
                                kavro_block_length(h.config, KAVRO_BLOCK_MANUAL_FDT));
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" write configuration failed", fn);
        return kavro::exit_with(fn, err);
    }
    if ((err = command(fn, kavro::kCmdFdt, "write fdt cmd failed")) != PV_SUCCESS) return err;
    h.cur_chip_state = KAVRO_STATE_FDT_DOWN;
    zq_msleep(1);
    if ((err = command(fn, kavro::kCmdManualFdt, "trigger fdt manual failed")) != PV_SUCCESS) return err;
    // The measurement needs time before the idle command ends it; the table's option bit selects
    // the longer wait.
    zq_msleep((blockValue(KAVRO_BLOCK_MANUAL_FDT, kRegFdtOptions) & kFdtShift4) != 0 ? 6 : 3);
    // The results are read with the chip back in idle, after another 1 ms pause.
    if ((err = command(fn, kavro::kCmdIdle, "switch to idle mode failed")) != PV_SUCCESS) return err;
    h.cur_chip_state = KAVRO_STATE_IDLE;
    zq_msleep(1);
    uint16_t words[KAVRO_FDT_AREAS] = {};
    if ((err = readFdtWords(words)) != PV_SUCCESS) {
        KAVRO_LOG(" read fdt base data failed", fn);
        return kavro::exit_with(fn, err);
    }
    uint16_t options = 0;
    if ((err = pv_kavro_secspi_read_word(kRegFdtOptions, &options)) != PV_SUCCESS) {
        kavro::read_error(fn, kRegFdtOptions, err);
        return kavro::exit_with(fn, err);
    }
    // The shift follows the option bit read back from the chip, not the table. A word of 0x0320
    // (800) becomes 50 with shift 4 and 400 with shift 1.
    const unsigned shift = (options & kFdtShift4) != 0 ? 4 : 1;
    for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i) values[i] = static_cast<uint16_t>((words[i] & 0x0FFF) >> shift);
    return PV_SUCCESS;
}

// Uses the values the chip holds now and starts no measurement. The halved words become the
// thresholds of the FF, manual and finger-down blocks: 400 is stored as 200. A failed read leaves
// the table unchanged.
uint32_t kavro_update_fdt_down_base() {
    const char* fn = "kavro_update_fdt_down_base";
    uint16_t words[KAVRO_FDT_AREAS] = {};
    const uint32_t err = readFdtWords(words);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" read fdt base data failed", fn);
        return kavro::exit_with(fn, err);
    }
    for (uint16_t& w : words) w = static_cast<uint16_t>(w >> 1);
    setThresholds({KAVRO_BLOCK_FF, KAVRO_BLOCK_MANUAL_FDT, KAVRO_BLOCK_FDT_DOWN, KAVRO_BLOCK_NAV_FDT_DOWN}, words);
    return PV_SUCCESS;
}

// Builds the finger-up thresholds in steps: the current values plus the down delta, an optional
// second measurement that can only lower them, then a fixed value for areas whose mask bit is
// clear. The table is written last, so an error on the way leaves the old thresholds in place.
uint32_t kavro_update_fdt_up_base(uint32_t remeasure) {
    const char* fn = "kavro_update_fdt_up_base";
    kavro_chip_handle_t& h = handle();
    uint16_t dd = 0, du = 0;
    // With fdt_no_delta set both deltas stay 0: nothing is added to the readings, and areas
    // outside the mask get threshold 0.
    if (h.fdt_no_delta == 0) {
        dd = blockValue(KAVRO_BLOCK_FDT_DOWN, kRegFdtDelta) >> 8;
        du = blockValue(KAVRO_BLOCK_FDT_UP, kRegFdtDelta) >> 8;
    }
    uint16_t up[KAVRO_FDT_AREAS] = {};
    uint32_t err = readFdtWords(up);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" read FDT UP base failed", fn);
        return kavro::exit_with(fn, err);
    }
    // A word of 400 with dd = 20 gives 200 + 20 = 220.
    for (uint16_t& w : up) w = static_cast<uint16_t>(((w >> 1) & 0x07FF) + dd);
    // Bit i of this register decides whether area i keeps its measured value.
    uint16_t mask = 0;
    if ((err = pv_kavro_secspi_read_word(kRegFdtAreas, &mask)) != PV_SUCCESS) {
        kavro::read_error(fn, kRegFdtAreas, err);
        return kavro::exit_with(fn, err);
    }
    if (remeasure != 0) {
        // The measurement overwrites cur_chip_state, so the earlier value is put back even when it
        // fails. That restores the handle's record, not the chip's mode.
        const uint32_t state = h.cur_chip_state;
        uint16_t m[KAVRO_FDT_AREAS] = {};
        err = kavro_read_fdt_base(m);
        h.cur_chip_state = state;
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" get fdt base failed", fn);
            return kavro::exit_with(fn, err);
        }
        uint16_t again = 0;
        if ((err = pv_kavro_secspi_read_word(kRegFdtAreas, &again)) != PV_SUCCESS) {
            kavro::read_error(fn, kRegFdtAreas, err);
            return kavro::exit_with(fn, err);
        }
        // An area counts if either reading of the register marked it.
        mask |= again;
        for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i) {
            // m was already shifted by kavro_read_fdt_base, so just the delta is added. The lower
            // value wins: 220 against a candidate of 210 becomes 210.
            const uint16_t candidate = static_cast<uint16_t>(m[i] + dd);
            if ((mask & (1u << i)) != 0 && candidate < up[i]) up[i] = candidate;
        }
    }
    // With mask 0x0003, areas 0 and 1 keep their computed thresholds and the rest take du.
    for (uint32_t i = 0; i < KAVRO_FDT_AREAS; ++i)
        if ((mask & (1u << i)) == 0) up[i] = du;
    setThresholds({KAVRO_BLOCK_FDT_UP, KAVRO_BLOCK_NAV_FDT_UP}, up);
    return PV_SUCCESS;
}

// The returned pointer refers to the handle's own buffer, so the caller must not free it and the
// next call overwrites it. If the measurement fails, the buffer holds zeros and the outputs are
// not set.
uint32_t pv_kavro_get_fdt_base(uint16_t** values, uint32_t* count) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (values == nullptr || count == nullptr) return PV_ERROR_BAD_PARAMS;
    std::memset(h.fdt_values, 0, sizeof h.fdt_values);
    const uint32_t err = kavro_read_fdt_base(h.fdt_values);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" get FDT base failed", fn);
        return kavro::exit_with(fn, err);
    }
    *values = h.fdt_values;
    *count = KAVRO_FDT_AREAS;
    return PV_SUCCESS;
}

// Reads the chip's register rather than the table. The threshold is the high byte: 0x1503 gives
// 21.
uint32_t pv_kavro_get_fdt_threshold(uint16_t* threshold) {
    const char* fn = __func__;
    if (threshold == nullptr) {
        KAVRO_LOG(" invalid parameters", fn);
        return PV_ERROR_BAD_PARAMS;
    }
    uint16_t v = 0;
    const uint32_t err = pv_kavro_secspi_read_word(kRegFdtDelta, &v);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" read fdt delta", fn);
        return err;
    }
    *threshold = v >> 8;
    return PV_SUCCESS;
}

// A set shorter than the 12 areas is refused rather than read past its end.
uint32_t pv_kavro_update_fdt_base(uint16_t* values, uint32_t count) {
    if (values == nullptr || count < KAVRO_FDT_AREAS) {
        KAVRO_LOG(" bad input params", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    // Finger-down and finger-up blocks receive the same values here, without any delta; entries
    // beyond the area count are ignored.
    setThresholds({KAVRO_BLOCK_FF, KAVRO_BLOCK_MANUAL_FDT, KAVRO_BLOCK_FDT_DOWN, KAVRO_BLOCK_FDT_UP,
                   KAVRO_BLOCK_NAV_FDT_DOWN, KAVRO_BLOCK_NAV_FDT_UP},
                  values);
    return PV_SUCCESS;
}

// Order matters: the OTP values go into the table first, because the DAC steps, the read speeds
// and the detection record are computed from the registers they change.
uint32_t pv_kavro_chip_config_init() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (h.otp_valid == 0) {
        KAVRO_LOG(" OTP crc check failed in boot phase", fn);
        return PV_ERROR_SENSOR_TEST_FAILED;
    }
    const uint8_t t = h.otp_info[22];
    // Byte 22 counts only when byte 23 is its complement, as with 0x73 and 0x8C. Otherwise the
    // table keeps its line time and deltas.
    if (t != 0 && t == static_cast<uint8_t>(~h.otp_info[23])) {
        // For t = 0x73 the high nibble gives 0x70 + 16 = 128. The low nibble gives (3 * 100 + 200)
        // * 256 / 128 = 1000, and 1000 / 48 = 20 is the delta.
        const uint32_t code = (t & 0xF0u) + 16;
        kavro_config_set(h.config, KAVRO_BLOCK_IMAGE, kRegLineTime, static_cast<uint16_t>(code));
        const uint32_t x = (((t & 0x0Fu) * 100 + 200) * 256) / code;
        const uint8_t d = static_cast<uint8_t>(x / 48);
        for (uint32_t b : {KAVRO_BLOCK_FF, KAVRO_BLOCK_MANUAL_FDT, KAVRO_BLOCK_FDT_DOWN, KAVRO_BLOCK_NAV_FDT_DOWN})
            kavro_config_set_high_byte(b, kRegFdtDelta, d);
        // The finger-up blocks get a delta two lower, 18 in the same example.
        for (uint32_t b : {KAVRO_BLOCK_FDT_UP, KAVRO_BLOCK_NAV_FDT_UP})
            kavro_config_set_high_byte(b, kRegFdtDelta, static_cast<uint8_t>(d - 2));
    }
    uint32_t err = initDefaultDac();
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" init default dac fail, err:%d", fn, static_cast<int>(err));
        return err;
    }
    h.image_speed = readSpeed(KAVRO_BLOCK_IMAGE, g_sensor.rows);
    h.nav_speed = readSpeed(KAVRO_BLOCK_NAV, g_sensor.nav_rows);
    // By now the DAC sets and speeds are already in the handle; this stops just the setup of
    // finger-down detection.
    if (g_config.chip_series != 1) {
        KAVRO_LOG(" it must be kavro_f_series chip", "kavro_init_fdt_params_from_chip_config");
        KAVRO_LOG(" read fdt init params failed", fn);
        return PV_ERROR_GENERIC;
    }
    fdt_init_para record;
    // Fields not assigned below, such as the navigation ones on variant F, reach pv_fdt_init as
    // zero.
    std::memset(&record, 0, sizeof record);
    record.min_area_count = static_cast<uint8_t>(blockValue(KAVRO_BLOCK_FDT_DOWN, kRegFdtMinAreas));
    record.threshold_gain = static_cast<uint8_t>(blockValue(KAVRO_BLOCK_FDT_DOWN, kRegFdtDelta) >> 8);
    if (kavro_variant() != KAVRO_ID_F) {
        const uint16_t frames = blockValue(KAVRO_BLOCK_NAV, kRegNavFrames);
        record.kept[0] = static_cast<uint8_t>(frames);
        record.kept[1] = static_cast<uint8_t>(frames >> 8);
        record.nav_rows = static_cast<uint8_t>(blockValue(KAVRO_BLOCK_NAV, kRegNavCols));
    }
    // The three bases come from the same register in different blocks, low 12 bits only: 0x1080
    // gives 128.
    record.threshold_divisor = blockValue(KAVRO_BLOCK_FDT_DOWN, kRegLineTime) & 0x0FFF;
    record.nav_threshold_base = blockValue(KAVRO_BLOCK_NAV, kRegLineTime) & 0x0FFF;
    record.image_threshold_base = blockValue(KAVRO_BLOCK_IMAGE, kRegLineTime) & 0x0FFF;
    record.sensor_rows = g_sensor.rows;
    record.sensor_cols = g_sensor.cols;
    if ((err = pv_fdt_init(1, g_config.chip_type, &record)) != PV_SUCCESS) {
        KAVRO_LOG(" fdt init failed", fn);
        return err;
    }
    return PV_SUCCESS;
}

// Types other than 0x8000 and 0x80 get speed 1 and still succeed.
uint32_t pv_kavro_f_series_get_speed(uint32_t type, uint32_t* speed) {
    if (speed == nullptr) return kavro::exit_with(__func__, PV_ERROR_GENERIC);
    *speed = type == kNavType ? handle().nav_speed : type == kImageType ? handle().image_speed : 1;
    return PV_SUCCESS;
}

// Writes group 0, then groups 1 to 3 where the chip has them, so dac4 needs four entries there.
// The first bus error ends the sequence, and no capture is triggered on a partly written set.
uint32_t kavro_set_sensor_dac_value(const uint16_t* dac4, uint32_t trigger) {
    const char* fn = "kavro_update_dac_value";
    uint16_t v = 0;
    // Read first because group 0 shares its register: the mask 0xE00F keeps the neighbouring bits.
    // 0x2003 with DAC 0x0FF becomes 0x2FF3.
    uint32_t err = pv_kavro_secspi_read_word(kRegDac0, &v);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" READ reg=0x0220 failed", fn);
    } else if ((err = pv_kavro_secspi_write_word(kRegDac0, static_cast<uint16_t>((v & 0xE00F) | (dac4[0] & 0x1FF) << 4))) !=
               PV_SUCCESS) {
        KAVRO_LOG(" write reg=0x0220 failed", fn);
    } else if (kavro_has_dac_groups()) {
        for (uint32_t g = 1; g < 4 && err == PV_SUCCESS; ++g)
            if ((err = pv_kavro_secspi_write_word(kDacGroups[g - 1], dac4[g] & 0x1FF)) != PV_SUCCESS)
                KAVRO_LOG(" write reg=0x%04X failed", fn, static_cast<unsigned>(kDacGroups[g - 1]));
    }
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" update dac value failed", "pv_kavro_set_sensor_dac_value");
        return err;
    }
    // Comes last so that the capture runs with the new DAC codes.
    if (trigger != 0 && (err = pv_kavro_secspi_write_word(kRegCapture, kCaptureGo)) != PV_SUCCESS) {
        KAVRO_LOG(" write trigger cmd failed", "pv_kavro_set_sensor_dac_value");
        return err;
    }
    return PV_SUCCESS;
}

// Selector 1 restores the normal codes; any other value applies the pixel-open set, raised by
// pixstep.
uint32_t pv_kavro_update_dac_for_sensor_pixel_open_test(uint32_t which, uint32_t trigger) {
    const kavro_chip_handle_t& h = handle();
    return kavro_set_sensor_dac_value(which == 1 ? h.normal_dac : h.pixel_open_dac, trigger);
}

// Needs pv_kavro_start_sensor_broken_check first. Selector 1 applies the normal codes; other
// values alternate between the lowered and the raised set from call to call.
uint32_t pv_kavro_update_dac_for_sensor_broken_check(uint32_t which, uint32_t trigger) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = handle();
    if (h.broken_check_enabled == 0) {
        KAVRO_LOG(" sensor broken check is disabled", fn);
        return PV_ERROR_BAD_PARAMS;
    }
    // Pending interrupts are cleared before the DAC changes, so that an old one is not taken for
    // the result of the new capture.
    const uint32_t err = pv_kavro_secspi_write_word(kRegIrqClear, 0xFFFF);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" write clear irq error", fn);
        return err;
    }
    if (which == 1) {
        kavro_set_sensor_dac_value(h.normal_dac, trigger);
    } else {
        kavro_set_sensor_dac_value(h.broken_dac_toggle != 0 ? h.dac_set_b : h.dac_set_a, trigger);
        h.broken_dac_toggle = h.broken_dac_toggle != 0 ? 0 : 1;
    }
    return PV_SUCCESS;
}

uint32_t pv_kavro_start_sensor_broken_check() {
    kavro_chip_handle_t& h = handle();
    if (h.broken_check_enabled != 0) {
        KAVRO_LOG(" need to stop first", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    // The toggle starts at 1, so the first test call uses dac_set_b and the second dac_set_a.
    h.broken_check_enabled = h.broken_dac_toggle = 1;
    return PV_SUCCESS;
}

uint32_t pv_kavro_stop_sensor_broken_check() {
    kavro_chip_handle_t& h = handle();
    // A stop without a running check changes nothing and still succeeds.
    if (h.broken_check_enabled != 0) {
        h.broken_check_enabled = h.broken_dac_toggle = 0;
        std::memset(h.dac_set_a, 0, sizeof h.dac_set_a);
        std::memset(h.dac_set_b, 0, sizeof h.dac_set_b);
    }
    return PV_SUCCESS;
}
