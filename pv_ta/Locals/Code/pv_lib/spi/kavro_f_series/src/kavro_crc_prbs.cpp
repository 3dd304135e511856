// Frame CRC (CRC-32/MPEG-2) and the link scrambler.
#include <cstring>
#include <initializer_list>

#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_log.h"
#include "kavro_f_series/kavro_bus.h"
#include "kavro_f_series/kavro_chip.h"
#include "kavro_f_series/kavro_link_constants.h"

// Computes and checks the CRC that trails a frame, and XORs 16-bit words with the output of a
// shift register. kavro_crc32_check leaves the computed and the received CRC in two globals.
// lfsr_prbs leaves its next state in lfsr_global, so a stream can be carried over several calls by
// passing that value back as the seed. pv_kavro_enable_encrypt draws a seed, records it in the
// chip handle and patches it into the configuration table in memory; it sends nothing to the chip
// itself.
uint32_t g_crc32_from_host = 0;
uint32_t g_crc32_from_chip = 0;
uint32_t lfsr_global = 0;

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;
constexpr int kSeedDraws = 8;

uint32_t DTable_CRC32[256];
bool g_table_ready = false;

uint32_t bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }

}  // namespace

void kavro_crc32_table_init() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        // Most significant bit first. For i = 1 the value reaches 0x80000000 after seven shifts
        // and the eighth folds in the polynomial, so entry 1 equals kPolynomial.
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolynomial : c << 1;
        DTable_CRC32[i] = c;
    }
    g_table_ready = true;
}

uint32_t kavro_crc32(const uint8_t* data, uint32_t n) {
    if (!g_table_ready) kavro_crc32_table_init();
    uint32_t crc = 0xFFFFFFFFu;
    n &= 0xFFFF;  // frames are shorter than 64 KiB
    for (uint32_t i = 0; i < n; ++i) crc = DTable_CRC32[((crc >> 24) ^ data[i]) & 0xFF] ^ (crc << 8);
    return crc;
}

uint32_t kavro_crc32_check(const uint8_t* frame, uint32_t n) {
    if (frame == nullptr) return PV_ERROR_BAD_PARAMS;
    g_crc32_from_host = kavro_crc32(frame, n);
    const uint8_t* t = frame + n;
    // The trailer holds two 16-bit words, low word first, each with its high byte first: 33 44 11
    // 22 reads as 0x11223344. Four bytes must be readable after the n data bytes.
    g_crc32_from_chip = static_cast<uint32_t>(t[0]) << 8 | t[1] | static_cast<uint32_t>(t[2]) << 24 |
                        static_cast<uint32_t>(t[3]) << 16;
    if (g_crc32_from_host != g_crc32_from_chip) {
        pv_log_line("[PV_TA][E][kavro_crc] [%s] crc check failed, g_crc32_from_host=0x%08X, g_crc32_from_chip=0x%08X",
                       __func__, g_crc32_from_host, g_crc32_from_chip);
        return pv_log_exit("[PV_TA][E][kavro_crc] ", __func__, PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    }
    return PV_SUCCESS;
}

uint16_t lfsr_prbs(uint32_t state) {
    uint32_t out = 0;
    for (unsigned j = 0; j < 8; ++j) out |= bit(state, kavro::kPrbsLowOut[j]) << j;
    for (unsigned j = 0; j < 8; ++j)
        out |= (bit(state, kavro::kPrbsHighOut[j][0]) ^ bit(state, kavro::kPrbsHighOut[j][1])) << (j + 8);
    uint32_t feedback = 0;
    for (unsigned tap : kavro::kPrbsTaps) feedback ^= bit(state, tap);
    // The register moves one bit per output word, with the parity of the taps entering at the
    // feedback bit.
    lfsr_global = (state >> 1) | (feedback << kavro::kPrbsFeedbackBit);
    // The bytes are swapped on return: 0x1234 leaves as 0x3412.
    return static_cast<uint16_t>((out >> 8) | ((out & 0xFF) << 8));
}

void pv_prbs_decrypt(uint32_t seed, const uint16_t* input, uint16_t* output, uint32_t count) {
    if (input == nullptr || output == nullptr) return;
    lfsr_global = seed;
    // Each word is read before its slot is written, so input and output may be the same array. XOR
    // undoes itself, which is why encryption can reuse this loop.
    for (uint32_t i = 0; i < count; ++i) output[i] = static_cast<uint16_t>(input[i] ^ lfsr_prbs(lfsr_global));
}

void pv_prbs_encrypt(uint32_t seed, const uint16_t* input, uint16_t* output, uint32_t count) {
    pv_prbs_decrypt(seed, input, output, count);
}

namespace {

// A non-zero seed: a generator that keeps giving zeros (or fails) is a
// failure, not a reason to spin.
uint32_t generateSeed(uint32_t* seed) {
    for (int draw = 0; draw < kSeedDraws; ++draw) {
        uint8_t b[4];
        const uint32_t err = pv_generate_random(b, sizeof b);
        // A generator error ends the search at once; a zero draw is what gets another try.
        if (err != PV_SUCCESS) return err;
        *seed = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        // Zero is a fixed point of lfsr_prbs: output and feedback are both zero, so data would
        // pass through unscrambled.
        if (*seed != 0) return PV_SUCCESS;
        pv_log_line("[PV_TA][E][pv_kavro][%s] generate key is zero", "kavro_generate_encrypt_key");
    }
    return PV_ERROR_TA_GENERATE_RANDOM;
}

}  // namespace

uint32_t pv_kavro_enable_encrypt(uint32_t enable) {
    kavro_chip_handle_t& h = g_kavro_chip_handle;
    uint32_t seed = 0;
    if (enable != 0) {
        const uint32_t err = generateSeed(&seed);
        if (err != PV_SUCCESS) {
            return pv_log_exit("[PV_TA][E][pv_kavro]", __func__, err);
        }
    }
    // The handle changes only after the draw succeeded, so a failure keeps the previous setting
    // and seed. Disabling stores seed 0.
    h.encrypt_enabled = enable != 0;
    h.encrypt_seed = seed;
    if (h.config == nullptr) return PV_SUCCESS;
    for (uint32_t block : {KAVRO_BLOCK_IMAGE, KAVRO_BLOCK_NAV, KAVRO_BLOCK_NAV_BASE}) {
        uint8_t* b = h.config + block * KAVRO_BLOCK_SIZE;
        const auto put = [&](uint16_t reg, uint16_t v) {
            const uint16_t start = kavro_block_start(h.config, block), length = kavro_block_length(h.config, block);
            // A register below the block's start wraps in 16 bits, for example to 0xFFFE, and then
            // fails the length test instead of writing before the block.
            const uint32_t at = static_cast<uint16_t>(reg - start);
            if (at + 1 < length) {
                b[4 + at] = static_cast<uint8_t>(v >> 8);
                b[5 + at] = static_cast<uint8_t>(v);
            }
        };
        uint16_t ctl = 0;
        kavro_config_value(h.config, block, 0x0070, &ctl);
        // Bit 0 alone is replaced; the other control bits keep their table value.
        put(0x0070, static_cast<uint16_t>((ctl & ~1u) | (h.encrypt_enabled & 1u)));
        // Low half first: seed 0x12345678 puts 0x5678 here and 0x1234 in the next register.
        put(0x0072, static_cast<uint16_t>(seed));
        put(0x0074, static_cast<uint16_t>(seed >> 16));
    }
    return PV_SUCCESS;
}
