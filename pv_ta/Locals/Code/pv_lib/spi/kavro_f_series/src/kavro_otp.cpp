// The kavro OTP: the indirect read through the OTP window, the two CRC
// forms, the factory-test checks and the trims it carries.
#include <cstring>
#include <initializer_list>

#include "kavro_f_series/kavro_bus.h"
#include "pv_platform/pv_log.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "kavro_log.h"
#include "pv_secure_object/pv_secure_object.h"
#include "zqtime/time_client.h"

namespace {

// Reads the 32 OTP bytes through an address, control and data register, checks them and applies
// the trims they hold. kavro_check_otp_crc reads and verifies with the CRC hook in the handle, and
// pv_kavro_test_sensor_validity adds the factory-test hook. The getters copy the OTP already kept
// in the handle without reading the chip. Trims go through trimOf, and are then written either to
// the chip registers or into the configuration tables.
constexpr uint16_t kRegOtpCtl = 0x0102;
constexpr uint16_t kRegOtpAddr = 0x0104;
constexpr uint16_t kRegOtpData = 0x0106;
constexpr uint16_t kOtpIdle = 0x0020;
constexpr uint16_t kOtpLatchRow = 0x0021;
constexpr uint16_t kOtpLoad = 0x0022;
constexpr uint32_t kOtpRows = 8;
constexpr uint32_t kOtpCols = 4;
constexpr uint32_t kOtpPauseMs = 5;

constexpr uint16_t kReg0130 = 0x0130, kReg0140 = 0x0140, kReg0200 = 0x0200, kReg0220 = 0x0220;

uint8_t OTP_CRC8_TAB[256];
struct Crc8Table {
    // Fills the table with the CRC-8 of each byte value, polynomial 0x07, highest bit first. Entry
    // 1 shifts seven times to 0x80, and the eighth shift drops that bit and leaves 0x07. It runs
    // during static initialisation, so the CRC must not be used from another file's static
    // initialisers.
    Crc8Table() {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 0x80) != 0 ? static_cast<uint8_t>((c << 1) ^ 0x07) : static_cast<uint8_t>(c << 1);
            OTP_CRC8_TAB[i] = c;
        }
    }
} g_crc8_table;

// Blank OTP: bytes 8-17 and byte 30 all zero.
bool isBlank(const uint8_t* otp) {
    for (int i = 8; i <= 17; ++i)
        if (otp[i] != 0) return false;
    return otp[30] == 0;
}

// Collects bytes 0 to 19 and then the extra ones in the order given, which affects the CRC. The
// buffer leaves room for twelve extras; the longest list used here has six.
uint8_t crcOf(const uint8_t* otp, std::initializer_list<int> extra) {
    uint8_t bytes[32];
    uint32_t n = 0;
    for (int i = 0; i <= 19; ++i) bytes[n++] = otp[i];
    for (int i : extra) bytes[n++] = otp[i];
    return kavro_otp_crc8(bytes, n);
}

uint32_t crcFailed(const char* fn) {
    pv_log_line("[PV_TA][E][kavro_otp_check] [%s] OTP crc check failed", fn);
    return pv_log_exit("[PV_TA][E][kavro_otp_check] ", fn, PV_ERROR_SENSOR_TEST_FAILED);
}

uint32_t blankAccepted(const char* fn) {
    // Factory-blank parts pass; an all-zero read may also be a sensor that
    // does not answer, so this is said loudly.
    pv_log_line("[PV_TA][E][kavro_otp_check] [%s] blank OTP accepted", fn);
    return PV_SUCCESS;
}

uint32_t ftFailed(const char* fn, const uint8_t* otp) {
    pv_log_line("[PV_TA][E][kavro_otp_check] [%s] otp check failed, otp[0x14]=0x%02X, otp[0x15]=0x%02X", fn, otp[20],
                   otp[21]);
    return pv_log_exit("[PV_TA][E][kavro_otp_check] ", fn, PV_ERROR_SENSOR_TEST_FAILED);
}

uint32_t readWord(const char* fn, uint16_t reg, uint16_t* v) {
    const uint32_t err = pv_kavro_secspi_read_word(reg, v);
    if (err != PV_SUCCESS) {
        kavro::read_error(fn, reg, err);
        kavro::exit_with(fn, err);
    }
    return err;
}

// The trim registers the OTP sets, in the order they are written.
constexpr uint16_t kTrimRegs[] = {kReg0130, kReg0140, kReg0200, kReg0220};

// A trim register's new value from its current one and the OTP.
uint16_t trimOf(uint16_t reg, uint16_t old, const uint8_t* otp) {
    switch (reg) {
        // Bit 7 of byte 18 becomes bit 15 and the rest is kept: 0x80 with an old value of 0x1234
        // gives 0x9234.
        case kReg0130: return static_cast<uint16_t>(((otp[18] & 0x80) << 8) | (old & 0x7FFF));
        case kReg0140: return static_cast<uint16_t>((old & ~1u) | (otp[19] >> 6));
        // Two six-bit trims go to bits 0-5 and 8-13, and bits 6, 7, 14 and 15 keep their old
        // value. Bytes 0x05 and 0x0A with an old value of 0xFFFF give 0xCAC5.
        case kReg0200: return static_cast<uint16_t>((otp[18] & 0x3F) | ((otp[19] & 0x3F) << 8) | (old & 0xC0C0));
        // Byte 31 fills bits 4 to 11 and bit 7 of byte 19 becomes bit 12. With 0x12, 0x80 and an
        // old value of 0x0008 the result is 0x1128.
        default: return static_cast<uint16_t>((old & 0xE00F) | (otp[31] << 4) | ((otp[19] & 0x80) << 5));
    }
}

}  // namespace

// Starts at 0 and inverts the result, so the single byte 0x01 gives 0xF8. Null data or a length of
// 0 gives 0xFF.
uint8_t kavro_otp_crc8(const uint8_t* data, uint32_t length) {
    uint8_t crc = 0;
    for (uint32_t i = 0; data != nullptr && i < length; ++i) crc = OTP_CRC8_TAB[crc ^ data[i]];
    return static_cast<uint8_t>(~crc);
}

// Fills out with eight rows of four bytes, so it must hold 32 bytes. The chip is left idle, and a
// caller that needs another state has to enter it again afterwards.
uint32_t kavro_read_otp_info(uint8_t* out) {
    const char* fn = __func__;
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    if (out == nullptr) return PV_ERROR_BAD_PARAMS;
    if (h.cur_chip_state != KAVRO_STATE_IDLE) {
        const uint32_t err = kavro_set_mode(KAVRO_BLOCKS, kavro::kCmdIdle);
        if (err != PV_SUCCESS) {
            KAVRO_LOG(" switch into idle mode fail, err = %d", fn, static_cast<int>(err));
            return kavro::exit_with(fn, err);
        }
        h.cur_chip_state = KAVRO_STATE_IDLE;
    }
    uint32_t err = pv_kavro_secspi_write_word(kRegOtpCtl, kOtpIdle);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" write 0x%04X register error", fn, kRegOtpCtl);
        return kavro::exit_with(fn, err);
    }
    // The window's transfers are not checked: a broken link gives a wrong
    // OTP, which its CRC refuses.
    for (uint32_t r = 0; r < kOtpRows; ++r) {
        // The row goes in first and is latched by raising the lowest control bit and dropping it
        // again. The columns that follow reuse the same address register.
        pv_kavro_secspi_write_word(kRegOtpAddr, static_cast<uint16_t>(r));
        pv_kavro_secspi_write_word(kRegOtpCtl, kOtpLatchRow);
        pv_kavro_secspi_write_word(kRegOtpCtl, kOtpIdle);
        for (uint32_t c = 0; c < kOtpCols; ++c) {
            // The column sits in the high byte of the address, so column 3 is 0x0300.
            pv_kavro_secspi_write_word(kRegOtpAddr, static_cast<uint16_t>(c * 256));
            pv_kavro_secspi_write_word(kRegOtpCtl, kOtpLoad);
            pv_kavro_secspi_write_word(kRegOtpCtl, kOtpIdle);
            uint16_t v = 0;
            pv_kavro_secspi_read_word(kRegOtpData, &v);
            // Only the low byte of the data word counts. Row 2, column 3 lands in out[11].
            out[4 * r + c] = static_cast<uint8_t>(v);
        }
    }
    return PV_SUCCESS;
}

// Succeeds at the first read that passes the CRC hook. On failure out still receives the bytes of
// the last attempt, or zeros when attempts is 0.
uint32_t kavro_check_otp_crc(uint32_t attempts, uint8_t* out) {
    const char* fn = __func__;
    const kavro_chip_handle_t& h = g_kavro_chip_handle;
    uint8_t buffer[KAVRO_OTP_SIZE] = {};
    uint32_t read_err = PV_SUCCESS;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt != 0) zq_msleep(kOtpPauseMs);
        std::memset(buffer, 0, sizeof buffer);
        read_err = kavro_read_otp_info(buffer);
        if (read_err != PV_SUCCESS) {
            KAVRO_LOG(" read OTP data error", fn);
            continue;
        }
        // Without a hook no read can be accepted, so the attempts run out and the check fails.
        if (h.calculate_otp_crc != nullptr && h.calculate_otp_crc(buffer) == PV_SUCCESS) {
            if (out != nullptr) std::memcpy(out, buffer, sizeof buffer);
            return PV_SUCCESS;
        }
    }
    if (out != nullptr) std::memcpy(out, buffer, sizeof buffer);
    // The last attempt decides the error: its read failure if it had one, otherwise a failed
    // sensor test.
    if (read_err != PV_SUCCESS) return kavro::exit_with(fn, read_err);
    KAVRO_LOG(" OTP crc check failed", fn);
    return kavro::exit_with(fn, PV_ERROR_SENSOR_TEST_FAILED);
}

uint32_t kavro_efglfn_calculate_otp_crc(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    if (isBlank(otp)) return blankAccepted(fn);
    uint8_t sum = 0;
    for (int i = 0; i <= 19; ++i) sum = static_cast<uint8_t>(sum + otp[i]);
    // The value that brings the sum of bytes 0-19, 29, 30 and 31 to zero modulo 256. If the others
    // add up to 0xF0, byte 30 must be 0x10.
    const uint8_t checksum = static_cast<uint8_t>(0 - (sum + otp[31] + otp[29]));
    if (checksum == otp[30]) return PV_SUCCESS;
    // These variants accept several forms, tried one after the other: the plain sum, then a CRC
    // with two extra bytes, then the longer one chosen below.
    if (crcOf(otp, {29, 31}) == otp[30]) return PV_SUCCESS;
    // When both top bits of byte 28 are up, bytes 26 and 27 are left out of the CRC.
    const uint8_t last = (otp[28] & 0xC0) == 0xC0 ? crcOf(otp, {28, 29, 31}) : crcOf(otp, {26, 27, 28, 29, 31});
    if (last == otp[30]) return PV_SUCCESS;
    return crcFailed(fn);
}

uint32_t kavro_kjh_calculate_otp_crc(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    if (isBlank(otp)) return blankAccepted(fn);
    if (crcOf(otp, {25, 26, 27, 28, 29, 31}) == otp[30]) return PV_SUCCESS;
    return crcFailed(fn);
}

uint32_t kavro_efglfn_check_ft_test_info(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    // A wider blank test than isBlank: bytes 20 to 28 must be zero as well. Bytes 18 and 19 are
    // not looked at.
    bool blank = otp[30] == 0;
    for (int i = 8; i <= 28 && blank; ++i)
        if ((i <= 17 || i >= 20) && otp[i] != 0) blank = false;
    if (blank) return PV_SUCCESS;
    const uint32_t f = (otp[8] >> 1) & 0x1F;
    // The second value takes its low two bits from byte 8 and its high two from byte 9. With byte
    // 8 at 0x20 and byte 9 at 0 the part passes; byte 9 at 1 makes the value 4, and bytes 20 and
    // 21 decide.
    if (f == 16 && (otp[8] >> 6) + 4u * (otp[9] & 3) < 4) return PV_SUCCESS;
    if (otp[20] != 0 && otp[21] != 0) return PV_SUCCESS;
    return ftFailed(fn, otp);
}

uint32_t kavro_kjh_check_ft_test_info(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    if (isBlank(otp)) return PV_SUCCESS;
    // Both test bytes have to be non-zero; one alone is not enough.
    if (otp[20] != 0 && otp[21] != 0) return PV_SUCCESS;
    return ftFailed(fn, otp);
}

// Makes a single read, with the CRC before the factory test, so the test hook only sees bytes that
// passed. A missing test hook counts as a failure.
uint32_t pv_kavro_test_sensor_validity() {
    const char* fn = __func__;
    uint8_t buffer[KAVRO_OTP_SIZE];
    uint32_t err = kavro_check_otp_crc(1, buffer);
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" OTP CRC check failed", fn);
        return kavro::exit_with(fn, err);
    }
    const kavro_chip_handle_t& h = g_kavro_chip_handle;
    err = h.check_ft_test_info != nullptr ? h.check_ft_test_info(buffer) : PV_ERROR_GENERIC;
    if (err != PV_SUCCESS) {
        KAVRO_LOG(" OTP FT test check failed", fn);
        return kavro::exit_with(fn, err);
    }
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_sensor_otp_info(uint8_t* buffer, uint32_t length) {
    // The whole OTP is copied, so a longer buffer is fine and a shorter one is refused.
    if (buffer == nullptr || length < KAVRO_OTP_SIZE) {
        KAVRO_LOG(" bad parameter, buf_len=%u", __func__, length);
        return kavro::exit_with(__func__, PV_ERROR_BAD_PARAMS);
    }
    std::memcpy(buffer, g_kavro_chip_handle.otp_info, KAVRO_OTP_SIZE);
    return PV_SUCCESS;
}

uint32_t pv_kavro_get_sensor_id(uint8_t* buffer, uint32_t length) {
    // Here length is the number of bytes to copy from the start of the OTP, so it may be smaller
    // than the OTP but not larger.
    if (buffer == nullptr || length > KAVRO_OTP_SIZE) {
        KAVRO_LOG(" bad parameters", __func__);
        return kavro::exit_with(__func__, PV_ERROR_BAD_PARAMS);
    }
    std::memcpy(buffer, g_kavro_chip_handle.otp_info, length);
    return PV_SUCCESS;
}

// Reads KAVRO_OTP_SIZE bytes from otp, so the caller must pass at least that many.
uint32_t pv_kavro_save_otp_info(const uint8_t* otp) {
    const uint32_t err = pv_so_save_persistent_object("pv_otp_info.so", otp, KAVRO_OTP_SIZE);
    if (err != PV_SUCCESS) return kavro::exit_with(__func__, err);
    return PV_SUCCESS;
}

uint32_t kavro_common_update_dac_register_from_opt(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    // Read-modify-write, one register after the other, stopping at a failure.
    for (uint16_t reg : kTrimRegs) {
        uint16_t v = 0;
        uint32_t err = readWord(fn, reg, &v);
        if (err != PV_SUCCESS) return err;
        // Each new value builds on what the chip holds now, which keeps the bits outside the trim.
        // After a failure the registers already done keep their new values.
        err = pv_kavro_secspi_write_word(reg, trimOf(reg, v, otp));
        if (err != PV_SUCCESS) {
            kavro::write_error(fn, reg, err);
            return kavro::exit_with(fn, err);
        }
    }
    return PV_SUCCESS;
}

// f keeps its trims in the configuration tables instead of the chip.
uint32_t kavro_f_update_config_array_from_opt(const uint8_t* otp) {
    const char* fn = __func__;
    if (otp == nullptr) return PV_ERROR_BAD_PARAMS;
    for (uint16_t reg : kTrimRegs) {
        uint16_t v = 0;
        const uint32_t err = readWord(fn, reg, &v);
        if (err != PV_SUCCESS) return err;
        // The chip's current value is only the starting point; the result goes to the tables and
        // no register is written here.
        kavro_update_config_arrays(reg, trimOf(reg, v, otp));
    }
    return PV_SUCCESS;
}
