// The variants' configuration tables, built from one list of rows: each
// row sets one register in some blocks of some variants. Registers no row
// names are 0: 0x0054 (a block never starts a capture), 0x0066 (no
// interleave, scan mode 0), 0x0070-0x0074 (scrambling off), 0x0124, and the
// chip's read-only registers.
#include <cstring>
#include <initializer_list>

#include "kavro_f_series/kavro_chip.h"

uint8_t g_kavro_e_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_f_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_fn_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_g_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_h_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_j_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_k_config[KAVRO_TABLE_SIZE];
uint8_t g_kavro_l_config[KAVRO_TABLE_SIZE];

namespace {

constexpr uint16_t kStart = 0x0020;
constexpr uint16_t kLengthF = 524;
constexpr uint16_t kLength = 268;

enum Variant : uint8_t { E, F, FN, G, H, J, K, L, kVariants };
constexpr uint16_t bit(Variant v) { return static_cast<uint16_t>(1u << v); }
constexpr uint16_t kAllVariants = 0xFF;
constexpr uint16_t kNotF = kAllVariants & ~(1u << F);

constexpr uint16_t blocks(std::initializer_list<int> list) {
    uint16_t m = 0;
    for (int b : list) m = static_cast<uint16_t>(m | (1u << b));
    return m;
}

struct Row {
    uint16_t reg;
    uint16_t block_mask;  // blocks 0-8
    uint16_t variants;    // bit per Variant
    uint16_t value;
};

// Navigation frames per read and navigation columns of each variant.
constexpr uint8_t kNavFrames[kVariants] = {6, 0, 3, 6, 3, 3, 3, 4};
constexpr uint8_t kNavCols[kVariants] = {26, 0, 25, 28, 25, 25, 25, 25};

// The chip's power-on values of the f trims (initialisation patches them).
constexpr uint16_t kFPowerOn0200 = 0x0000;
constexpr uint16_t kFPowerOn0220 = 0x0008;

constexpr Row kRows[] = {
    // The chip's mode word: wait for the finger to leave in the FDT-up
    // blocks; the capture kind in bits 4-5 of the capture blocks. The manual
    // measurement's block holds the engine (bit 1): only the trigger
    // measures, so a finger resting there raises no finger-down meanwhile.
    {0x0056, blocks({1}), kAllVariants, 0x0002},
    {0x0056, blocks({3, 6}), kAllVariants, 0x0001},
    {0x0056, blocks({7}), kAllVariants, 0x0010},
    {0x0056, blocks({8}), kAllVariants, 0x0020},
    // FDT options: shift 1 everywhere (words stay below 512); k reads bit 9.
    {0x0058, blocks({3, 6}), bit(K), 0x0200},
    // Line time code; the image block's transmit code comes from the OTP.
    {0x005C, blocks({4, 7, 8}), kAllVariants, 0x0040},
    {0x005C, blocks({0, 1, 2, 3, 5, 6}), kAllVariants, 0x0200},
    // Raw lines of an image frame: k 84, g 56 (so the split's 82-byte lines fit).
    {0x007C, blocks({4}), bit(K), 0x5401},
    {0x007C, blocks({4}), bit(G), 0x3801},
    // g's navigation lines are padded the same way.
    {0x007C, blocks({7, 8}), bit(G), 0x3801},
    // FDT delta and thresholds.
    {0x0082, blocks({0, 1, 2, 5}), kAllVariants, 0x3A00},
    {0x0082, blocks({3, 6}), kAllVariants, 0x3800},
    {0x00CA, blocks({2}), kAllVariants, 0x0002},
    // The OTP window's idle value, in every block that covers it.
    {0x0102, blocks({0, 1, 2, 3, 4, 5, 6, 7, 8}), kNotF, 0x0020},
    // f keeps its trims in the tables.
    {0x0200, blocks({0, 1, 2, 3, 4, 5, 6, 7, 8}), bit(F), kFPowerOn0200},
    {0x0220, blocks({0, 1, 2, 3, 4, 5, 6, 7, 8}), bit(F), kFPowerOn0220},
};

uint8_t* const kTables[kVariants] = {g_kavro_e_config, g_kavro_f_config, g_kavro_fn_config, g_kavro_g_config,
                                     g_kavro_h_config, g_kavro_j_config, g_kavro_k_config, g_kavro_l_config};

bool put(uint8_t* table, uint32_t block, uint16_t reg, uint16_t value) {
    uint8_t* b = table + block * KAVRO_BLOCK_SIZE;
    const uint16_t start = static_cast<uint16_t>(b[0] << 8 | b[1]);
    const uint16_t length = static_cast<uint16_t>(b[2] << 8 | b[3]);
    const uint16_t at = static_cast<uint16_t>(reg - start);
    if (at + 1 >= length) return false;
    b[4 + at] = static_cast<uint8_t>(value >> 8);
    b[5 + at] = static_cast<uint8_t>(value);
    return true;
}

void build(Variant v) {
    uint8_t* t = kTables[v];
    std::memset(t, 0, KAVRO_TABLE_SIZE);
    const uint16_t length = v == F ? kLengthF : kLength;
    for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b) {
        uint8_t* p = t + b * KAVRO_BLOCK_SIZE;
        p[0] = kStart >> 8;
        p[1] = kStart & 0xFF;
        p[2] = static_cast<uint8_t>(length >> 8);
        p[3] = static_cast<uint8_t>(length);
    }
    for (const Row& r : kRows) {
        if ((r.variants & bit(v)) == 0) continue;
        for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b)
            if ((r.block_mask & (1u << b)) != 0) put(t, b, r.reg, r.value);
    }
    for (uint16_t reg = 0x0084; reg <= 0x009A; reg += 2) {
        for (uint32_t b : {0u, 1u, 2u, 5u}) put(t, b, reg, 0xC800);
        for (uint32_t b : {3u, 6u}) put(t, b, reg, 0x9E00);
    }
    if (v != F) {
        for (uint32_t b : {7u, 8u}) {
            put(t, b, 0x0062, static_cast<uint16_t>(kNavFrames[v] << 8 | 0x04));
            put(t, b, 0x0064, kNavCols[v]);
        }
    }
}

struct Builder {
    Builder() { kavro_config_tables_reset(); }
} g_builder;

}  // namespace

void kavro_config_tables_reset() {
    for (int v = 0; v < kVariants; ++v) build(static_cast<Variant>(v));
}

uint16_t kavro_block_start(const uint8_t* table, uint32_t block) {
    const uint8_t* b = table + block * KAVRO_BLOCK_SIZE;
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint16_t kavro_block_length(const uint8_t* table, uint32_t block) {
    const uint8_t* b = table + block * KAVRO_BLOCK_SIZE;
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
}

bool kavro_config_value(const uint8_t* table, uint32_t block, uint16_t reg, uint16_t* value) {
    if (table == nullptr || block >= KAVRO_BLOCKS) return false;
    const uint16_t at = static_cast<uint16_t>(reg - kavro_block_start(table, block));
    if (at + 1 >= kavro_block_length(table, block)) return false;
    const uint8_t* p = table + block * KAVRO_BLOCK_SIZE + 4 + at;
    if (value != nullptr) *value = static_cast<uint16_t>(p[0] << 8 | p[1]);
    return true;
}

void kavro_update_config_array_by_word(uint8_t* table, uint16_t reg, uint16_t value) {
    if (table == nullptr) return;
    for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b) put(table, b, reg, value);
}

bool kavro_config_set(uint8_t* table, uint32_t block, uint16_t reg, uint16_t value) {
    if (table == nullptr || block >= KAVRO_BLOCKS) return false;
    return put(table, block, reg, value);
}

uint8_t kavro_config_high_byte(uint32_t block, uint16_t reg) {
    uint16_t v = 0;
    return kavro_config_value(g_kavro_chip_handle.config, block, reg, &v) ? static_cast<uint8_t>(v >> 8) : 0;
}

void kavro_config_set_high_byte(uint32_t block, uint16_t reg, uint8_t value) {
    uint8_t* t = g_kavro_chip_handle.config;
    uint16_t v = 0;
    if (kavro_config_value(t, block, reg, &v)) kavro_config_set(t, block, reg, static_cast<uint16_t>((v & 0x00FF) | value << 8));
}

void kavro_update_config_arrays(uint16_t reg, uint16_t value) {
    kavro_update_config_array_by_word(g_kavro_chip_handle.config, reg, value);
}
