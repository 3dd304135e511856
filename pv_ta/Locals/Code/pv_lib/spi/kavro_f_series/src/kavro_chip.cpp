// The kavro chip handle: detection of the variant, its initialisation with
// the OTP from the stored copy, the normal world's copy or the chip, and the
// identity operations.
#include <cstring>
#include <initializer_list>

#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_log.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_names.h"
#include "pv_platform/pv_platform.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"

// Identifies the connected sensor, prepares it and settles which copy of its OTP to use, keeping
// the results in one global handle. pv_kavro_detect_sensor must come first: it clears the handle
// and stores the chip id that pv_kavro_chip_init later looks up in kVariants to bind tables and
// check functions. Initialisation then derives the geometry, sets up registers, checks frame sizes
// and reads the OTP; the vendor comes last. The identity getters afterwards answer from the
// handle, except pv_kavro_get_chip_id, which reads the chip again.
kavro_chip_handle_t g_kavro_chip_handle;

namespace {

constexpr char kOtpObject[] = "pv_otp_info.so";
constexpr uint32_t kOtpKeySize = 16;
constexpr uint32_t kIdleMode = 8;
constexpr uint32_t kDefaultSpeed = 9;

constexpr uint16_t kRegChipId = 0x0000;
constexpr uint16_t kRegVendorBank = 0x0008;
constexpr uint16_t kRegVendorId = 0x0006;
constexpr uint16_t kVendorBank = 0x1010;
constexpr uint16_t kNormalBank = 0x1111;
constexpr uint16_t kRegMisc = 0x0012;
constexpr uint16_t kMiscInit = 0x0403;
constexpr uint16_t kRegDeglitchA = 0x0130;
constexpr uint16_t kRegDeglitchB = 0x0140;
constexpr uint16_t kRegTrim = 0x0200;
constexpr uint16_t kRegDac0 = 0x0220;
constexpr uint16_t kRegFPowerDown = 0x0204;
constexpr uint16_t kRegFProbe = 0x0234;
constexpr uint16_t kRegIrqClear = 0x0124;
constexpr uint16_t kRegScan = 0x0066;
constexpr uint16_t kRegLines = 0x007C;
constexpr uint16_t kRegNavFrames = 0x0062;
constexpr uint16_t kRegNavCols = 0x0064;
constexpr uint16_t kDacGroups[] = {0x0236, 0x0238, 0x023A};
constexpr uint8_t kOtpFallback[3] = {0xF1, 0xFB, 0x09};  // bytes 26-28 of a rejected OTP
constexpr uint16_t kDefaultDac = 8;

// The largest frames the application's buffers hold: the raw image area
// (22180 bytes with its trailer) and the navigation area (below 110904).
constexpr uint32_t kRawImageArea = 22180;
constexpr uint32_t kRawNavArea = 110904;

// Fills the operation slots a variant doesn't need, so applyOtpUpdates can call both pointers
// without a null check.
uint32_t noOperation(const uint8_t*) { return PV_SUCCESS; }

// What differs between chips, one row per id. initConfiguration copies the operations, table and
// DAC step into the handle, while the vendor list is read later through g_variant. For the scan
// mode, eco_checked takes precedence over scan_from_table, and with neither set the mode is 0.
struct Variant {
    uint32_t id;
    uint32_t chip_type;
    uint8_t* config;
    kavro_otp_op_t crc;
    kavro_otp_op_t ft;
    kavro_otp_op_t dac;
    kavro_otp_op_t config_from_otp;
    uint32_t pixel_dac_step;
    bool scan_from_table;  // scan mode from register 0x0066 of the image block
    bool eco_checked;      // scan mode 0 needs ECO 0xA1 or 0xA3
    const char* eco_log;
    const kavro_vendor_params_t* vendors;
};

constexpr kavro_vendor_params_t kFourVendors[4] = {{0, 270, 0}, {16, 270, 0}, {1, 270, 0}, {17, 270, 0}};
constexpr kavro_vendor_params_t kOneVendor[4] = {{0, 270, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};

const Variant kVariants[] = {
    {KAVRO_ID_F, 8, g_kavro_f_config, kavro_efglfn_calculate_otp_crc, kavro_efglfn_check_ft_test_info, noOperation,
     kavro_f_update_config_array_from_opt, 20, false, false, nullptr, kFourVendors},
    {KAVRO_ID_L, 11, g_kavro_l_config, kavro_efglfn_calculate_otp_crc, kavro_efglfn_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 20, false, false, nullptr, kFourVendors},
    {KAVRO_ID_E, 7, g_kavro_e_config, kavro_efglfn_calculate_otp_crc, kavro_efglfn_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 20, false, true, "kavro_e_get_scan_mode", kFourVendors},
    {KAVRO_ID_G, 12, g_kavro_g_config, kavro_efglfn_calculate_otp_crc, kavro_efglfn_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 20, false, true, "kavro_g_get_scan_mode", kFourVendors},
    {KAVRO_ID_K, 10, g_kavro_k_config, kavro_kjh_calculate_otp_crc, kavro_kjh_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 15, true, false, nullptr, kOneVendor},
    {KAVRO_ID_FN, 9, g_kavro_fn_config, kavro_efglfn_calculate_otp_crc, kavro_efglfn_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 20, false, false, nullptr, kFourVendors},
    {KAVRO_ID_H, 14, g_kavro_h_config, kavro_kjh_calculate_otp_crc, kavro_kjh_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 15, true, false, nullptr, kOneVendor},
    {KAVRO_ID_J, 13, g_kavro_j_config, kavro_kjh_calculate_otp_crc, kavro_kjh_check_ft_test_info,
     kavro_common_update_dac_register_from_opt, noOperation, 20, true, false, nullptr, kOneVendor},
};

const Variant* variantOf(uint32_t chip_id) {
    // The id sits in bits 8-23, with the ECO version in the low byte: 0x00123401 yields 0x1234.
    // The top byte is ignored.
    const uint32_t id = (chip_id >> 8) & 0xFFFF;
    for (const Variant& v : kVariants)
        if (v.id == id) return &v;
    return nullptr;
}

// Set by initConfiguration and cleared by detection; readVendor and otpRejected rely on it, so
// they may run only after a successful initConfiguration.
const Variant* g_variant = nullptr;

uint32_t readChipId(uint32_t* chip_id) {
    uint16_t words[2] = {};
    kavro_reg_access_t r{kRegChipId, 0, sizeof words, words};
    const uint32_t err = pv_kavro_reg_access(&r);
    // The first word holds the low half: words 0x3401 and 0x0012 combine to 0x00123401. chip_id is
    // left alone on failure.
    if (err == PV_SUCCESS) *chip_id = words[0] | static_cast<uint32_t>(words[1]) << 16;
    return err;
}

uint32_t readWord(const char* fn, uint16_t reg, uint16_t* value) {
    const uint32_t err = pv_kavro_secspi_read_word(reg, value);
    if (err != PV_SUCCESS) kavro::read_error(fn, reg, err);
    return err;
}

uint32_t writeWord(const char* fn, uint16_t reg, uint16_t value) {
    const uint32_t err = pv_kavro_secspi_write_word(reg, value);
    if (err != PV_SUCCESS) kavro::write_error(fn, reg, err);
    return err;
}

// Sets bit 15 of 0x0130 and bit 0 of 0x0140 by read-modify-write so the registers' other bits
// survive. The chain stops at the first error, and that code is what the caller gets.
uint32_t bypassDeglitch() {
    const char* fn = "kavro_enable_spi_bypass_deglitch";
    uint16_t v = 0;
    uint32_t err = readWord(fn, kRegDeglitchA, &v);
    if (err == PV_SUCCESS) err = writeWord(fn, kRegDeglitchA, static_cast<uint16_t>(v | 0x8000));
    if (err == PV_SUCCESS) err = readWord(fn, kRegDeglitchB, &v);
    if (err == PV_SUCCESS) err = writeWord(fn, kRegDeglitchB, static_cast<uint16_t>(v | 0x0001));
    if (err != PV_SUCCESS) return kavro::exit_with(fn, err);
    return PV_SUCCESS;
}

// Binds the variant's table, operations and scan mode.
uint32_t initConfiguration() {
    const char* fn = "kavro_init_configuration";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    const Variant* v = variantOf(h.chip_id);
    if (v == nullptr) {
        KAVRO_LOG(" unsupport sensor, chip id=0x%08X", fn, h.chip_id);
        KAVRO_LOG(" init configuration failed", fn);
        return PV_ERROR_SENSOR_NOT_AVAILABLE;
    }
    g_variant = v;
    h.config = v->config;
    h.calculate_otp_crc = v->crc;
    h.check_ft_test_info = v->ft;
    h.update_dac_register_from_opt = v->dac;
    h.update_config_array_from_opt = v->config_from_otp;
    h.pixel_dac_step = v->pixel_dac_step;
    h.raw_data_split = kavro_split_for(v->id);
    h.scan_mode = 0;
    // For these variants the scan mode stays 0 whatever the ECO byte says; an unlisted one is only
    // logged and doesn't stop initialisation.
    if (v->eco_checked) {
        const uint32_t eco = h.chip_id & 0xFF;
        if (eco != 0xA1 && eco != 0xA3)
            KAVRO_LOG(" invalid ECO version, adapt the default scan mode 0, chip_id=0x%08X", v->eco_log, h.chip_id);
    } else if (v->scan_from_table) {
        uint16_t scan = 0;
        if (kavro_config_value(h.config, KAVRO_BLOCK_IMAGE, kRegScan, &scan)) h.scan_mode = (scan >> 1) & 3;
    }
    return PV_SUCCESS;
}

// Lines and interleave flags from the tables.
uint32_t initGeometry() {
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    uint16_t scan = 0;
    if (kavro_config_value(h.config, KAVRO_BLOCK_IMAGE, kRegScan, &scan)) {
        // Writes the chosen mode back to bits 1-2 of the table so that table and handle agree,
        // keeping the rest: 0x0001 with mode 2 becomes 0x0005. Bit 0 is the interleave flag. Needs
        // initConfiguration to have set config and scan_mode.
        const uint16_t updated = static_cast<uint16_t>((scan & ~0x6u) | ((h.scan_mode & 3) << 1));
        uint8_t* b = h.config + KAVRO_BLOCK_IMAGE * KAVRO_BLOCK_SIZE + 4 + (kRegScan - kavro_block_start(h.config, 4));
        b[0] = static_cast<uint8_t>(updated >> 8);
        b[1] = static_cast<uint8_t>(updated);
        h.image_interleave = updated & 1;
    }
    uint16_t lines = 0;
    // An odd value means the high byte overrides the line count: 0x5401 gives 84 lines and 0x3801
    // gives 56, while 0 falls back to the sensor's rows. The test on lines runs only if the lookup
    // filled it.
    h.image_lines = kavro_config_value(h.config, KAVRO_BLOCK_IMAGE, kRegLines, &lines) && (lines & 1) != 0
                        ? lines >> 8
                        : g_sensor.rows;
    const uint32_t id = (h.chip_id >> 8) & 0xFFFF;
    const bool by_cols = id == KAVRO_ID_L || id == KAVRO_ID_FN;
    h.nav_lines = kavro_config_value(h.config, KAVRO_BLOCK_NAV, kRegLines, &lines) && (lines & 1) != 0
                      ? lines >> 8
                      : (by_cols ? g_sensor.cols : g_sensor.rows);
    uint16_t nav_scan = 0;
    h.nav_interleave = kavro_config_value(h.config, KAVRO_BLOCK_NAV, kRegScan, &nav_scan) ? nav_scan & 1 : 0;

    return PV_SUCCESS;
}

// Frames must fit the application's buffers: an image of n = cols x lines x
// 3/2 bytes and its trailer within the raw image area, and a navigation read
// (its frames, padded so the low 10 bits of the length are ones) ending
// before the navigation area's end.
uint32_t checkFrameSizes() {
    const kavro_chip_handle_t& h = g_kavro_chip_handle;
    const uint32_t id = (h.chip_id >> 8) & 0xFFFF;
    // Two 12-bit pixels take 3 bytes, hence 3/2. The cast makes the product 64 bits wide, so a
    // large geometry can't wrap round to a small size that passes the limits.
    const uint64_t image_n = static_cast<uint64_t>(g_sensor.cols) * h.image_lines * 3 / 2;
    const uint64_t nav_n = static_cast<uint64_t>(g_sensor.nav_cols) * h.nav_lines * 3 / 2;
    const uint64_t frames = id == KAVRO_ID_F || id == KAVRO_ID_H ? 5 : 1;
    // Setting the low 10 bits rounds up to one below a multiple of 1024: 5000 becomes 5119. The
    // largest navigation read that passes is therefore 110591, as the next step, 111615, exceeds
    // the area.
    const uint64_t nav_read = ((nav_n + KAVRO_CRC_TRAILER) * frames) | 0x3FF;
    if (image_n + KAVRO_CRC_TRAILER > kRawImageArea || nav_read >= kRawNavArea) {
        KAVRO_LOG(" frames do not fit: image %u bytes, navigation read %u bytes", "pv_kavro_chip_init",
                  static_cast<unsigned>(image_n), static_cast<unsigned>(nav_read));
        return PV_ERROR_SENSOR_NOT_AVAILABLE;
    }
    return PV_SUCCESS;
}

// Relies on otp_info already holding the bytes read from the chip, so kavro_read_otp_info must
// succeed before a copy is compared.
bool sameChipPrefix(const uint8_t* copy) {
    return std::memcmp(copy, g_kavro_chip_handle.otp_info, kOtpKeySize) == 0;
}

// A copy of the OTP is accepted only when it also passes the variant's CRC
// and factory checks.
bool copyChecks(const uint8_t* copy) {
    const kavro_chip_handle_t& h = g_kavro_chip_handle;
    return h.calculate_otp_crc(copy) == PV_SUCCESS && h.check_ft_test_info(copy) == PV_SUCCESS;
}

void applyOtpUpdates() {
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    h.update_dac_register_from_opt(h.otp_info);
    h.update_config_array_from_opt(h.otp_info);
}

enum class OtpSource { Accepted, Rejected };

// Steps 8 and 9: the stored copy, then the normal world's copy.
bool acceptStoredOrHalCopy(uint8_t* hal_otp, const uint32_t* hal_otp_length, uint32_t* err) {
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    uint8_t* stored = nullptr;
    uint32_t stored_length = 0;
    const uint32_t load = pv_so_load_persistent_object(kOtpObject, &stored, &stored_length);
    if (load == PV_SUCCESS) {
        // The length is tested first, since the comparisons after it read the buffer as a full
        // OTP.
        const bool ok = stored_length == KAVRO_OTP_SIZE && sameChipPrefix(stored) && copyChecks(stored);
        if (ok) std::memcpy(h.otp_info, stored, KAVRO_OTP_SIZE);
        pv_free(stored);
        if (ok) {
            applyOtpUpdates();
            return true;
        }
        // A stored copy from another chip or with failing checks is removed, so later starts don't
        // load it again.
        pv_so_delete_persistent_object(kOtpObject);
    } else {
        kavro::exit_with("pv_kavro_load_otp_info", load);
    }
    if (hal_otp == nullptr || hal_otp_length == nullptr || *hal_otp_length == 0) return false;
    uint8_t plain[KAVRO_OTP_SIZE];
    // The key is the first 16 OTP bytes just read from this chip, so a copy made under a different
    // prefix won't come out as this chip's OTP.
    const uint32_t dec = pv_aes_decrypt(hal_otp, plain, KAVRO_OTP_SIZE, h.otp_info, kOtpKeySize);
    if (dec != PV_SUCCESS) {
        KAVRO_LOG(" decrypt otp info from hal fail, err = %d", "kavro_check_sensor_otp_info", static_cast<int>(dec));
        *err = dec;
        return false;
    }
    if (!sameChipPrefix(plain) || !copyChecks(plain)) return false;
    std::memcpy(h.otp_info, plain, KAVRO_OTP_SIZE);
    pv_kavro_save_otp_info(h.otp_info);
    applyOtpUpdates();
    return true;
}

void otpAccepted(uint8_t* hal_otp, uint32_t* hal_otp_length) {
    const char* fn = "kavro_check_sensor_otp_info";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    h.otp_valid = 1;
    if (hal_otp != nullptr && hal_otp_length != nullptr) {
        // Hands the normal world a fresh encrypted copy whichever source was used. If encryption
        // fails the length becomes 0, which the next initialisation treats as no copy, and this
        // one still goes on.
        const uint32_t enc = pv_aes_encrypt(h.otp_info, hal_otp, KAVRO_OTP_SIZE, h.otp_info, kOtpKeySize);
        *hal_otp_length = enc == PV_SUCCESS ? KAVRO_OTP_SIZE : 0;
        if (enc != PV_SUCCESS) KAVRO_LOG(" encrypt otp info from chip fail, err = %d", fn, static_cast<int>(enc));
    }
}

uint32_t readVendor() {
    const char* fn = "pv_kavro_chip_init";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // K takes the vendor from OTP byte 24, so otp_info must be final by now; the others have it
    // behind a register bank.
    if (g_variant->id == KAVRO_ID_K) {
        h.vendor_id = h.otp_info[24];
    } else {
        uint16_t v = 0;
        uint32_t err = writeWord(fn, kRegVendorBank, kVendorBank);
        if (err == PV_SUCCESS) err = readWord(fn, kRegVendorId, &v);
        // The bank is switched back even when the select or the read failed, so that an error
        // doesn't leave the vendor bank selected. The first error is the one reported.
        const uint32_t back = writeWord(fn, kRegVendorBank, kNormalBank);
        if (err == PV_SUCCESS) err = back;
        if (err != PV_SUCCESS) return err;
        h.vendor_id = v;
    }
    h.vendor_params = g_variant->vendors[0];
    for (int i = 0; i < 4; ++i) {
        // The first match wins: id 17 picks the last row of kFourVendors, and in kOneVendor id 0
        // stops at the first row before reaching the zero fillers. An unknown id keeps row 0.
        if (g_variant->vendors[i].vendor_id == h.vendor_id) {
            h.vendor_params = g_variant->vendors[i];
            break;
        }
    }
    return PV_SUCCESS;
}

// Puts default values in place although initialisation fails: OTP bytes 26-28, the DAC at 8 and,
// for K, J and H, the DAC groups at 0. Results of the register writes are dropped so that the
// original cause reaches the caller.
uint32_t otpRejected(uint32_t err) {
    const char* fn = "kavro_check_sensor_otp_info";
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    std::memcpy(h.otp_info + 26, kOtpFallback, sizeof kOtpFallback);
    h.otp_valid = 0;
    writeWord(fn, kRegDac0, kDefaultDac);
    const uint32_t id = g_variant->id;
    if (id == KAVRO_ID_K || id == KAVRO_ID_J || id == KAVRO_ID_H)
        for (uint16_t reg : kDacGroups) writeWord(fn, reg, 0);
    if (id == KAVRO_ID_F) kavro_update_config_arrays(kRegDac0, kDefaultDac);
    kavro::exit_with(fn, err);
    KAVRO_LOG(" OTP check failed", "pv_kavro_chip_init");
    return kavro::exit_with("pv_kavro_chip_init", err);
}

}  // namespace

uint32_t kavro_enable_spi_bypass_deglitch() { return bypassDeglitch(); }

uint32_t pv_kavro_detect_sensor() {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // Everything from an earlier detection goes, including the bound config and the OTP, so
    // pv_kavro_chip_init must run again afterwards.
    std::memset(&h, 0, sizeof h);
    h.cur_chip_state = h.next_chip_state = KAVRO_STATE_IDLE;
    h.mode = kIdleMode;
    h.image_speed = h.nav_speed = kDefaultSpeed;
    h.finger_up_confirmed = 1;
    g_variant = nullptr;
    const uint32_t err = readChipId(&h.chip_id);
    if (err != PV_SUCCESS) {
        kavro::read_error(fn, kRegChipId, err);
        return kavro::exit_with(fn, err);
    }
    const Variant* v = variantOf(h.chip_id);
    if (v == nullptr) return kavro::exit_with(fn, PV_ERROR_SENSOR_NOT_AVAILABLE);
    g_config.chip_type = v->chip_type;
    pv_sensor_info_init();
    return err;
}

uint32_t pv_kavro_chip_init(uint8_t*, uint8_t*, uint8_t* hal_otp, uint32_t* hal_otp_length) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    const uint32_t id = (h.chip_id >> 8) & 0xFFFF;
    uint16_t value = 0;
    uint32_t err = PV_SUCCESS;
    if (id == KAVRO_ID_F && (err = readWord(fn, kRegFProbe, &value)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    if ((err = initConfiguration()) != PV_SUCCESS) return kavro::exit_with(fn, err);
    if ((err = initGeometry()) != PV_SUCCESS) return kavro::exit_with(fn, err);
    if ((err = writeWord(fn, kRegIrqClear, 0xFFFF)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    kavro_crc32_table_init();
    if (id == KAVRO_ID_F) {
        // F's trims come from the chip itself and are copied into its tables, replacing the
        // built-in power-on values.
        for (uint16_t reg : {kRegTrim, kRegDac0}) {
            if ((err = readWord(fn, reg, &value)) != PV_SUCCESS) return kavro::exit_with(fn, err);
            kavro_update_config_arrays(reg, value);
        }
        if ((err = writeWord(fn, kRegFPowerDown, 0)) != PV_SUCCESS) return kavro::exit_with(fn, err);
    } else {
        if ((err = writeWord(fn, kRegMisc, kMiscInit)) != PV_SUCCESS) return kavro::exit_with(fn, err);
        if ((err = bypassDeglitch()) != PV_SUCCESS) return kavro::exit_with(fn, err);
        uint16_t frames = 0, cols = 0;
        // The high byte is the frame count, so 0x0604 gives 6 frames; the column count is the low
        // byte of the next register.
        if (kavro_config_value(h.config, KAVRO_BLOCK_NAV, kRegNavFrames, &frames)) g_sensor.nav_frames = frames >> 8;
        if (kavro_config_value(h.config, KAVRO_BLOCK_NAV, kRegNavCols, &cols)) g_sensor.nav_cols = cols & 0xFF;
    }
    // Placed after the branch above because nav_cols may just have been replaced from the table;
    // an earlier check would use the old width.
    if ((err = checkFrameSizes()) != PV_SUCCESS) return kavro::exit_with(fn, err);

    // The OTP.
    err = kavro_read_otp_info(h.otp_info);
    // Without this read there's neither a prefix to compare nor a key, so no copy is tried.
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" read otp info from chip fail, err = %d", "kavro_check_sensor_otp_info", static_cast<int>(err));
        return otpRejected(err);
    }
    uint32_t hal_err = PV_SUCCESS;
    if (!acceptStoredOrHalCopy(hal_otp, hal_otp_length, &hal_err)) {
        if (hal_err != PV_SUCCESS) return otpRejected(hal_err);
        uint8_t checked[KAVRO_OTP_SIZE];
        err = kavro_check_otp_crc(KAVRO_OTP_ATTEMPTS, checked);
        if (err != PV_SUCCESS) {
            std::memcpy(h.otp_info, checked, KAVRO_OTP_SIZE);
            return otpRejected(err);
        }
        std::memcpy(h.otp_info, checked, KAVRO_OTP_SIZE);
        pv_kavro_save_otp_info(h.otp_info);
    }
    otpAccepted(hal_otp, hal_otp_length);
    if ((err = readVendor()) != PV_SUCCESS) return kavro::exit_with(fn, err);
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_chip_id(uint8_t* buffer, uint32_t length) {
    const char* fn = __func__;
    if (buffer == nullptr || length < 4) {
        KAVRO_LOG(" bad parameter", fn);
        return kavro::exit_with(fn, PV_ERROR_BAD_PARAMS);
    }
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    // The chip is taken out of a running mode for the read and returned to it afterwards; when
    // it's already idle neither switch is made.
    const bool was_idle = h.cur_chip_state == KAVRO_STATE_IDLE;
    uint32_t err = PV_SUCCESS;
    if (!was_idle) {
        err = kavro_set_mode(KAVRO_BLOCKS, kavro::kCmdIdle);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" switch into idle mode fail, err = %d", fn, static_cast<int>(err));
            return kavro::exit_with(fn, err);
        }
        h.cur_chip_state = KAVRO_STATE_IDLE;
    }
    uint32_t id = 0;
    err = readChipId(&id);
    // Restoring happens before the read error is examined, so a failed read doesn't by itself
    // leave the chip idle. A failed restore is logged and recorded as idle, but the result of the
    // call still depends on the read alone.
    if (!was_idle && g_spi_function.set_mode != nullptr) {
        const uint32_t back = g_spi_function.set_mode(h.mode);
        if (back != PV_SUCCESS) {
            h.cur_chip_state = KAVRO_STATE_IDLE;
            KAVRO_LOG(" set mode failed, mode=%s", fn, pv_strmode(h.mode));
        }
    }
    if (err != PV_SUCCESS) {
        kavro::read_error(fn, kRegChipId, err);
        return kavro::exit_with(fn, err);
    }
    // Lowest byte first: 0x00123401 is returned as 01 34 12 00.
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(id >> (8 * i));
    KAVRO_LOG("----chip_id = %x%x%x", fn, buffer[2], buffer[1], buffer[0]);
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_vendor_id(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < 2) {
        KAVRO_LOG(" invalid parameters", __func__);
        return kavro::exit_with(__func__, PV_ERROR_BAD_PARAMS);
    }
    std::memcpy(buffer, &g_kavro_chip_handle.vendor_id, 2);
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_orientation(uint16_t* first, uint16_t* second) {
    // Both values stay 0 if initialisation stopped early, for example on a rejected OTP, since
    // readVendor is reached only after acceptance.
    if (first == nullptr || second == nullptr) {
        KAVRO_LOG(" bad parameter", __func__);
        return kavro::exit_with(__func__, PV_ERROR_BAD_PARAMS);
    }
    *first = g_kavro_chip_handle.vendor_params.orientation;
    *second = g_kavro_chip_handle.vendor_params.second;
    return PV_SUCCESS;
}

uint32_t pv_kavro_init_finished() { return PV_SUCCESS; }
uint32_t pv_kavro_pre_get_image() { return PV_SUCCESS; }
uint32_t pv_kavro_pre_get_nav_image() { return PV_SUCCESS; }
uint32_t pv_kavro_pre_get_nav_base_image() { return PV_SUCCESS; }

// The family has no ESD detection: never an event.
uint32_t pv_kavro_esd_check(uint8_t* flag) {
    if (flag != nullptr) *flag = 0;
    return PV_SUCCESS;
}
