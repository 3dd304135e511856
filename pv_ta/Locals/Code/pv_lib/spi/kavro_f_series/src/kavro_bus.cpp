// The kavro link: framing of register writes and reads and of commands.
#include "kavro_f_series/kavro_bus.h"
#include "pv_platform/pv_log.h"

#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "kavro_f_series/kavro_link_constants.h"
#include "pv_spi/pv_spi_bridge.h"

namespace {

// Turns register addresses, data and one-byte commands into frames for the SPI bridge and reports
// success or an error code. Words travel high byte first, so the word helpers and
// pv_kavro_reg_access convert to and from the host's order, while the byte helpers and the raw
// register calls pass bytes in wire order. Register traffic ends in pv_kavro_secspi_write or
// pv_kavro_secspi_read, which share two static buffers, so transfers must not overlap. A failed
// transfer is tried up to three times in all, except a read's address phase.
constexpr int kAttempts = 3;
// One frame byte, two address bytes and two word-count bytes; KAVRO_LINK_BUF_SIZE must hold this
// on top of KAVRO_MAX_WRITE.
constexpr uint32_t kWriteHeader = 5;
constexpr uint32_t kAddressPhase = 3;

uint8_t g_tx_buf[KAVRO_LINK_BUF_SIZE];
uint8_t g_rx_buf[KAVRO_LINK_BUF_SIZE];



}  // namespace

uint32_t pv_kavro_secspi_write(uint16_t address, const uint8_t* data, uint32_t length) {
    // The frame counts 16-bit words, so an odd byte length can't be expressed: 4 bytes give a
    // count of 0x0002 in bytes 3 and 4. Length 0 passes and sends the header alone.
    if (length % 2 != 0 || length > KAVRO_MAX_WRITE) {
        pv_log_line("[PV_TA][E][kavro_bus] [%s] invalid parameters", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t words = length / 2;
    g_tx_buf[0] = kavro::kWriteFrame;
    g_tx_buf[1] = static_cast<uint8_t>(address >> 8);
    g_tx_buf[2] = static_cast<uint8_t>(address);
    g_tx_buf[3] = static_cast<uint8_t>(words >> 8);
    g_tx_buf[4] = static_cast<uint8_t>(words);
    if (data != nullptr) std::memcpy(g_tx_buf + kWriteHeader, data, length);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (pv_spi_write(g_tx_buf, g_rx_buf, length + kWriteHeader) == PV_SUCCESS) return PV_SUCCESS;
    }
    pv_log_line("[PV_TA][E][kavro_bus] [%s] PV_ERROR_SPI_TRANSFER_ERROR", __func__);
    return PV_ERROR_SPI_TRANSFER_ERROR;
}

uint32_t pv_kavro_secspi_read(uint16_t address, uint8_t* destination, uint32_t length, uint32_t speed) {
    if (destination == nullptr || length > KAVRO_MAX_READ) {
        pv_log_line("[PV_TA][E][kavro_bus] [%s] invalid parameters", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The address goes out again in each attempt, as a separate three-byte transfer before the
        // data phase. If that transfer fails, its error is returned at once with no further
        // attempt.
        uint8_t phase[kAddressPhase] = {kavro::kWriteFrame, static_cast<uint8_t>(address >> 8),
                                        static_cast<uint8_t>(address)};
        uint8_t echo[kAddressPhase];
        const uint32_t err = pv_spi_write(phase, echo, kAddressPhase);
        if (err != PV_SUCCESS) return err;
        std::memset(g_tx_buf, 0xFF, sizeof g_tx_buf);
        g_tx_buf[0] = kavro::kReadFrame;
        // One extra byte is clocked for the read frame itself, so the data starts at g_rx_buf[1];
        // destination is written only after a good transfer.
        if (pv_spi_read(g_tx_buf, g_rx_buf, length + 1, speed) == PV_SUCCESS) {
            std::memcpy(destination, g_rx_buf + 1, length);
            return PV_SUCCESS;
        }
    }
    pv_log_line("[PV_TA][E][kavro_bus] [%s] PV_ERROR_SPI_TRANSFER_ERROR", __func__);
    return PV_ERROR_SPI_TRANSFER_ERROR;
}

uint32_t pv_kavro_secspi_write_cmd(uint8_t command) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t tx = command, rx = 0;
        if (pv_spi_write(&tx, &rx, 1) == PV_SUCCESS) return PV_SUCCESS;
    }
    pv_log_line("[PV_TA][E][kavro_bus] [%s] PV_ERROR_SPI_TRANSFER_ERROR", __func__);
    return pv_log_exit("[PV_TA][E][kavro_bus] ", __func__, PV_ERROR_SPI_TRANSFER_ERROR);
}

uint32_t pv_kavro_secspi_write_word(uint16_t address, uint16_t value) {
    const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return pv_kavro_secspi_write(address, data, sizeof data);
}

uint32_t pv_kavro_secspi_read_word(uint16_t address, uint16_t* value) {
    if (value == nullptr) return PV_ERROR_BAD_PARAMS;
    uint8_t data[2];
    const uint32_t err = pv_kavro_secspi_read(address, data, sizeof data, 1);
    // The high byte arrives first: 0x04 then 0x03 becomes 0x0403. On failure value keeps what the
    // caller had.
    if (err == PV_SUCCESS) *value = static_cast<uint16_t>(data[0] << 8 | data[1]);
    return err;
}

uint32_t pv_kavro_secspi_write_bytes(uint16_t address, const uint8_t* data, uint32_t length) {
    return pv_kavro_secspi_write(address, data, length);
}

uint32_t pv_kavro_secspi_read_bytes(uint16_t address, uint8_t* destination, uint32_t length) {
    return pv_kavro_secspi_read(address, destination, length, 1);
}

uint32_t pv_kavro_secspi_read_bytes_by_speed(uint16_t address, uint8_t* destination, uint32_t length, uint32_t speed) {
    // Speed 0 means the default, 1, which the other read helpers also use.
    return pv_kavro_secspi_read(address, destination, length, speed == 0 ? 1 : speed);
}

void endian_exchange(uint8_t* buffer, uint32_t length) {
    // Swaps within pairs only; an odd last byte stays put, so 01 02 03 becomes 02 01 03.
    for (uint32_t i = 0; buffer != nullptr && i + 1 < length; i += 2) {
        const uint8_t b = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = b;
    }
}

uint32_t pv_kavro_reg_access(kavro_reg_access_t* record) {
    if (record == nullptr || record->value == nullptr || record->size > KAVRO_REG_ACCESS_MAX) {
        pv_log_line("[PV_TA][E][kavro_bus] [%s] illegal register size", __func__);
        return PV_ERROR_BAD_PARAMS;
    }
    uint8_t bytes[KAVRO_REG_ACCESS_MAX];
    const auto address = static_cast<uint16_t>(record->address);
    uint32_t err = PV_SUCCESS;
    if (record->direction != 0) {
        // Swapping is done in a local copy, so a write leaves the caller's words as they were.
        std::memcpy(bytes, record->value, record->size);
        endian_exchange(bytes, record->size);
        err = pv_kavro_secspi_write(address, bytes, record->size);
    } else {
        err = pv_kavro_secspi_read(address, bytes, record->size, 1);
        if (err == PV_SUCCESS) {
            endian_exchange(bytes, record->size);
            std::memcpy(record->value, bytes, record->size);
        }
    }
    if (err != PV_SUCCESS) return pv_log_exit("[PV_TA][E][kavro_bus] ", "pv_kavro_reg_access", err);
    return PV_SUCCESS;
}

namespace {

// Unlike pv_kavro_reg_access this does no byte swapping: buffer holds the wire's high-byte-first
// order. The public function's name is passed in so the log shows the entry point.
uint32_t rawRegister(const char* function, bool write, uint16_t address, uint32_t length, uint8_t* buffer) {
    if (buffer == nullptr) {
        pv_log_line("[PV_TA][E][pv_kavro][%s] content container is null", function);
        return pv_log_exit("[PV_TA][E][pv_kavro]", function, PV_ERROR_BAD_PARAMS);
    }
    if (length > KAVRO_REG_ACCESS_MAX) {
        pv_log_line("[PV_TA][E][pv_kavro][%s] illegal buffer size", function);
        return pv_log_exit("[PV_TA][E][pv_kavro]", function, PV_ERROR_BAD_PARAMS);
    }
    const uint32_t err = write ? pv_kavro_secspi_write(address, buffer, length)
                               : pv_kavro_secspi_read(address, buffer, length, 1);
    if (err != PV_SUCCESS) return pv_log_exit("[PV_TA][E][pv_kavro]", function, err);
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_kavro_read_register(uint16_t address, uint32_t length, uint8_t* buffer) {
    return rawRegister(__func__, false, address, length, buffer);
}

uint32_t pv_kavro_write_register(uint16_t address, uint32_t length, uint8_t* buffer) {
    return rawRegister(__func__, true, address, length, buffer);
}
