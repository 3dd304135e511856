// The kavro configuration tables against the constraints the driver and the
// chip place on them.
#include <gtest/gtest.h>

#include "kavro_f_series/kavro_chip.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

namespace {

// Checks the eight register tables against limits that hold for each block, then against the
// geometry of the chip type paired with each table. For every table the configuration and g_sensor
// are set up again, so the expected values follow that chip. Values are read by block and register
// address through kavro_config_value. The last part patches the e table in place and looks at the
// raw bytes, so the test resets the shared tables at both ends.
struct Table {
    const char* name;
    uint8_t* table;
    uint32_t chip_type;
    bool f;
};

TEST(KavroTables, ConstraintsHold) {
    kavro_config_tables_reset();
    const Table tables[] = {{"e", g_kavro_e_config, 7, false},   {"f", g_kavro_f_config, 8, true},
                            {"fn", g_kavro_fn_config, 9, false}, {"k", g_kavro_k_config, 10, false},
                            {"l", g_kavro_l_config, 11, false},  {"g", g_kavro_g_config, 12, false},
                            {"j", g_kavro_j_config, 13, false},  {"h", g_kavro_h_config, 14, false}};
    for (const auto& t : tables) {
        pv_config_init();
        // pv_sensor_init derives g_sensor from chip_type, so the type goes in after pv_config_init
        // and before the sensor call.
        g_config.chip_type = t.chip_type;
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS);
        for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b) {
            EXPECT_EQ(kavro_block_start(t.table, b), 0x0020u) << t.name << b;
            EXPECT_EQ(kavro_block_length(t.table, b), t.f ? 524u : 268u) << t.name << b;
            uint16_t v = 0;
            // A failed lookup must stop the test here, since v would otherwise keep an old value
            // and the next check would mean nothing.
            ASSERT_TRUE(kavro_config_value(t.table, b, 0x0054, &v));
            EXPECT_NE(v, 0x0110u) << t.name << b << ": a block never starts a capture";
            ASSERT_TRUE(kavro_config_value(t.table, b, 0x0102, &v));
            EXPECT_TRUE(v != 0x0021 && v != 0x0022) << t.name << b << ": the OTP window stays idle";
            ASSERT_TRUE(kavro_config_value(t.table, b, 0x0124, &v));
            EXPECT_TRUE(v == 0 || v == 0xFFFF) << t.name << b;
            ASSERT_TRUE(kavro_config_value(t.table, b, 0x0066, &v));
            EXPECT_EQ(v & 1, 0) << t.name << b << ": no interleave";
            ASSERT_TRUE(kavro_config_value(t.table, b, 0x0070, &v));
            EXPECT_EQ(v & 1, 0) << t.name << b << ": scrambling off";
            if (b >= 1 && b <= 3) {
                ASSERT_TRUE(kavro_config_value(t.table, b, 0x0058, &v));
                EXPECT_EQ(v & 0x100, 0) << t.name << b << ": FDT shift 1";
            }
        }
        uint16_t tx = 0, lines = 0, frames = 0, cols = 0;
        ASSERT_TRUE(kavro_config_value(t.table, KAVRO_BLOCK_IMAGE, 0x005C, &tx));
        EXPECT_NE(tx & 0x1FF, 0) << t.name << ": a transmit code";
        kavro_config_value(t.table, KAVRO_BLOCK_IMAGE, 0x007C, &lines);
        // With bit 0 set, the high byte gives the line count; with it clear, the sensor's rows
        // count. For k, 0x5401 gives 0x54 = 84 lines against 80 rows.
        const uint32_t image_lines = (lines & 1) != 0 ? lines >> 8 : g_sensor.rows;
        EXPECT_GE(image_lines, g_sensor.rows) << t.name;
        // Two pixels take three bytes, plus four more bytes. For l, 132 columns by 112 lines give
        // 22176 + 4 = 22180, exactly the limit.
        EXPECT_LE(g_sensor.cols * image_lines * 3 / 2 + 4, 22180u) << t.name;
        if (t.chip_type == 12) {
            // With 54 rows the right side is 81 + 1 = 82, so at least 55 lines are needed: 55 * 3
            // / 2 is 82 in integer division.
            EXPECT_GE(image_lines * 3 / 2, g_sensor.rows * 3 / 2 + 1) << "g keeps 82 bytes a line";
        }
        if (!t.f) {
            ASSERT_TRUE(kavro_config_value(t.table, KAVRO_BLOCK_NAV, 0x0062, &frames));
            ASSERT_TRUE(kavro_config_value(t.table, KAVRO_BLOCK_NAV, 0x0064, &cols));
            // Frames sit in the high byte and columns in the low byte of their words: for k,
            // 0x0304 gives 3 frames and 0x0019 gives 25 columns.
            EXPECT_EQ(frames >> 8, g_sensor.nav_frames) << t.name;
            EXPECT_EQ(cols & 0xFF, g_sensor.nav_cols) << t.name;
        }
    }
    // The shipped k values.
    uint16_t v = 0;
    kavro_config_value(g_kavro_k_config, KAVRO_BLOCK_IMAGE, 0x007C, &v);
    EXPECT_EQ(v, 0x5401u);
    kavro_config_value(g_kavro_k_config, KAVRO_BLOCK_NAV, 0x0062, &v);
    EXPECT_EQ(v, 0x0304u);
    kavro_config_value(g_kavro_k_config, KAVRO_BLOCK_NAV, 0x0064, &v);
    EXPECT_EQ(v, 0x0019u);
    // kavro_update_config_array_by_word: 0x0084 at data offset 100 of every block.
    kavro_update_config_array_by_word(g_kavro_e_config, 0x0084, 0x1234);
    // Data begins four bytes into a block and stands for addresses from 0x0020, so 0x0084 - 0x0020
    // = 100. The high byte comes first.
    for (uint32_t b = 0; b < KAVRO_BLOCKS; ++b) {
        EXPECT_EQ(g_kavro_e_config[b * KAVRO_BLOCK_SIZE + 4 + 100], 0x12);
        EXPECT_EQ(g_kavro_e_config[b * KAVRO_BLOCK_SIZE + 4 + 101], 0x34);
    }
    kavro_config_tables_reset();
}

}  // namespace
