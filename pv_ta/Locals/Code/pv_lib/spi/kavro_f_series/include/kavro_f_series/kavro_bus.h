// The kavro link: register writes and reads, one-byte commands, frame CRC and
// the link scrambler. All transfers go through the bus bridge; link
// operations try three times, then report PV_ERROR_SPI_TRANSFER_ERROR.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

inline constexpr uint32_t KAVRO_LINK_BUF_SIZE = 110901;
inline constexpr uint32_t KAVRO_MAX_WRITE = 110896;  // below 110897, even
inline constexpr uint32_t KAVRO_MAX_READ = 110900;
inline constexpr uint32_t KAVRO_REG_ACCESS_MAX = 24;
inline constexpr uint32_t KAVRO_CRC_TRAILER = 4;

struct kavro_reg_access_t {
    uint32_t address;    // low 16 bits used
    uint32_t direction;  // 0 read, else write
    uint32_t size;       // bytes, at most 24
    uint16_t* value;     // host words
};

uint32_t pv_kavro_secspi_write(uint16_t address, const uint8_t* data, uint32_t length);
uint32_t pv_kavro_secspi_read(uint16_t address, uint8_t* destination, uint32_t length, uint32_t speed);
uint32_t pv_kavro_secspi_write_cmd(uint8_t command);
uint32_t pv_kavro_secspi_write_word(uint16_t address, uint16_t value);
uint32_t pv_kavro_secspi_read_word(uint16_t address, uint16_t* value);
uint32_t pv_kavro_secspi_write_bytes(uint16_t address, const uint8_t* data, uint32_t length);
uint32_t pv_kavro_secspi_read_bytes(uint16_t address, uint8_t* destination, uint32_t length);
uint32_t pv_kavro_secspi_read_bytes_by_speed(uint16_t address, uint8_t* destination, uint32_t length, uint32_t speed);
uint32_t pv_kavro_reg_access(kavro_reg_access_t* record);
void endian_exchange(uint8_t* buffer, uint32_t length);

// Chip operations 60 and 61: raw bytes, no swapping, at most 24.
uint32_t pv_kavro_read_register(uint16_t address, uint32_t length, uint8_t* buffer);
uint32_t pv_kavro_write_register(uint16_t address, uint32_t length, uint8_t* buffer);

// CRC-32/MPEG-2 of the frame CRC.
void kavro_crc32_table_init();
uint32_t kavro_crc32(const uint8_t* data, uint32_t n);
// Checks the first n bytes against the trailer at byte n: 0 or PV_ERROR_SPI_RAW_DATA_CRC_FAILED.
uint32_t kavro_crc32_check(const uint8_t* frame, uint32_t n);
extern uint32_t g_crc32_from_host;
extern uint32_t g_crc32_from_chip;

// One scrambler step from lfsr_global: its output word; the state advances.
uint16_t lfsr_prbs(uint32_t state);
extern uint32_t lfsr_global;
// XORs `count` 16-bit words with the scrambler's sequence from `seed`; in and
// out may be the same.
void pv_prbs_decrypt(uint32_t seed, const uint16_t* input, uint16_t* output, uint32_t count);
void pv_prbs_encrypt(uint32_t seed, const uint16_t* input, uint16_t* output, uint32_t count);

// Chip operation 65: turns link scrambling on with a fresh random seed, or off.
uint32_t pv_kavro_enable_encrypt(uint32_t enable);
