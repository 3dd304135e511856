// Configuration defaults, checked on the record's bytes at their offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "pv_platform/pv_config.h"

namespace {

// Little-endian value of `width` bytes at `off` of the record.
uint32_t valueAt(size_t off, int width) {
    uint8_t b[PV_CONFIG_SIZE];
    // Copying the record into bytes lets the tests check the layout itself: a field that moves to
    // another offset fails even if its value is right.
    std::memcpy(b, &g_config, sizeof b);
    uint32_t v = 0;
    // Starts at the highest byte so that the one at off ends up lowest: bytes 2C 01 at offset 126
    // give 0x012C, which is 300.
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b[off + i];
    return v;
}
uint32_t u32At(size_t off) { return valueAt(off, 4); }
uint32_t u16At(size_t off) { return valueAt(off, 2); }
uint32_t u8At(size_t off) { return valueAt(off, 1); }

TEST(PvConfig, InitGivesChipType14Defaults) {
    // With every byte set to 0xA5 first, a field that pv_config_init skips cannot pass for one of
    // the many zero defaults.
    std::memset(&g_config, 0xA5, sizeof g_config);
    pv_config_init();
    const struct {
        size_t off;
        int width;
        uint32_t value;
    } fields[] = {
        {0, 4, 14},   {4, 4, 0},    {8, 4, 32},   {12, 4, 5},    {16, 1, 0},    {17, 1, 1},  {18, 1, 0},
        {19, 1, 0},   {20, 4, 0},   {24, 4, 0},   {28, 4, 1},    {32, 4, 1},    {36, 4, 2},  {40, 4, 1},
        {44, 4, 0},   {48, 4, 0},   {52, 4, 0},   {56, 4, 1},    {60, 4, 0},    {64, 4, 2000}, {68, 4, 8},
        {72, 4, 25},  {76, 4, 75},  {80, 4, 70},  {84, 4, 20},   {88, 1, 1},    {89, 1, 1},  {92, 4, 0},
        {96, 4, 1},   {100, 4, 1},  {104, 4, 0},  {108, 4, 0},   {112, 4, 1},   {116, 4, 0}, {120, 4, 1},
        {124, 1, 0},  {126, 2, 300}, {128, 2, 150}, {132, 4, 5}, {136, 4, 1200}, {140, 4, 1}, {144, 4, 0},
        {148, 4, 0},  {152, 4, 1},  {156, 1, 1},  {160, 4, 1},   {164, 1, 1},   {165, 1, 1}, {166, 1, 0},
        {167, 1, 0},  {168, 1, 0},  {169, 1, 0},
    };
    for (const auto& f : fields) {
        const uint32_t got = valueAt(f.off, f.width);
        // The table carries no field names, so the offset in the message is what identifies a
        // failing row.
        EXPECT_EQ(got, f.value) << "byte " << f.off;
    }
}

TEST(PvConfig, TypeDependentDefaultsOneRowPerType) {
    // -1: the field keeps what it held (set to 7777 / 0x55 before).
    const struct {
        uint32_t type;
        // These are signed so that -1 can mark a field the call must leave alone.
        int area, rate, limit126, limit128, broken;
    } rows[] = {
        {0, 65, 15, -1, -1, -1},   {1, 65, 15, -1, -1, -1},   {2, 65, 15, -1, -1, -1},   {3, 65, 15, -1, -1, -1},
        {4, 65, 15, -1, -1, -1},   {5, 65, 15, -1, -1, -1},   {6, 65, 15, -1, -1, -1},   {7, 65, 15, 600, 300, 0},
        {8, 65, 15, 600, 300, 0},  {9, 65, 15, 600, 300, 0},  {10, 65, 15, 400, 200, 0}, {11, 65, 15, 600, 300, 0},
        {12, 65, 15, 600, 300, 0}, {13, 65, 15, 600, 300, 0}, {14, 75, 20, 300, 150, 0}, {15, 65, 15, -1, -1, -1},
        {16, 65, 15, -1, -1, -1},  {17, 65, 15, -1, -1, -1},  {18, 65, 15, -1, -1, -1},
    };
    for (const auto& r : rows) {
        // Each row starts from the full defaults, so nothing set for the previous type carries
        // over. The markers must come after this call, which would overwrite them.
        pv_config_init();
        g_config.under_saturated_limit = 7777;
        g_config.limit_128 = 7777;
        g_config.broken_check_enabled = 0x55;
        // This element is the word read back at offset 52, and chip_series is the one at offset 4.
        // Both default to 0, so 9 and 2 survive only if the call by type does not touch them.
        g_config.nav_config[7] = 9;
        g_config.chip_series = 2;
        pv_config_init_by_chip_type(r.type);
        EXPECT_EQ(u32At(76), static_cast<uint32_t>(r.area)) << r.type;
        EXPECT_EQ(u32At(84), static_cast<uint32_t>(r.rate)) << r.type;
        // For type 10 this expects 400, and for type 3 the marker 7777.
        EXPECT_EQ(u16At(126), r.limit126 < 0 ? 7777u : static_cast<uint32_t>(r.limit126)) << r.type;
        EXPECT_EQ(u16At(128), r.limit128 < 0 ? 7777u : static_cast<uint32_t>(r.limit128)) << r.type;
        // The marker here is 0x55 because the field is a single byte, too small for 7777.
        EXPECT_EQ(u8At(124), r.broken < 0 ? 0x55u : static_cast<uint32_t>(r.broken)) << r.type;
        EXPECT_EQ(u32At(52), 9u) << "frames per navigation event belong to the geometry";
        EXPECT_EQ(u32At(4), 2u) << "the series belongs to the geometry";
    }
}

}  // namespace
