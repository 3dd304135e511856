// Sensor geometry of chip types 0-19 and the configuration clamps.
#include <gtest/gtest.h>

#include <cstring>

#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

namespace {

// Runs sensor setup for each chip type in a table of expected values and compares g_sensor and
// g_config with the row. Types with a nonzero sensor code also have rows and columns decoded from
// that code, which ties the two descriptions together. An unsupported type must fail and leave
// both globals as they were. The second test feeds out-of-range settings through
// pv_sensor_info_init and expects them pulled into range. Both tests work on shared globals, so
// each case starts with pv_config_init.
struct Geometry {
    // code and param are the values handed to the algorithm, series is the expected chip_series,
    // and limit is the expected nav_config[7].
    uint32_t type, rows, cols, nav_rows, nav_cols, nav_frames, code, param, series, limit, min, max;
    uint8_t flag;
};

// The table as the sensor maker documents it; 0 in code/param: left as it was.
const Geometry kTable[] = {
    {0, 68, 118, 68, 15, 0, 0, 0, 0, 20, 10, 40, 1},       {1, 96, 96, 96, 15, 0, 0, 0, 0, 20, 8, 30, 1},
    {2, 96, 96, 96, 15, 0, 0, 0, 0, 20, 8, 30, 1},         {3, 68, 118, 68, 15, 0, 0, 0, 0, 20, 10, 40, 1},
    {4, 96, 96, 96, 15, 0, 0, 0, 0, 20, 8, 30, 1},         {5, 96, 96, 96, 15, 0, 0, 0, 0, 20, 8, 30, 1},
    {6, 68, 118, 68, 15, 0, 0, 0, 0, 20, 10, 40, 1},       {7, 64, 176, 64, 26, 6, 0x58100035, 800, 1, 20, 8, 35, 0},
    {8, 88, 108, 88, 108, 2, 0x36160005, 800, 1, 15, 8, 30, 0},
    {9, 88, 108, 108, 25, 3, 0x36160005, 800, 1, 20, 8, 30, 0},
    {10, 80, 80, 80, 25, 3, 0x2814004D, 800, 1, 20, 8, 45, 0},
    {11, 112, 132, 132, 25, 4, 0x421C0015, 400, 1, 20, 8, 20, 0},
    {12, 54, 176, 54, 28, 6, 0x580D803D, 800, 1, 20, 8, 40, 0},
    {13, 64, 120, 64, 25, 3, 0x3C100015, 400, 1, 20, 8, 30, 0},
    {14, 64, 80, 64, 25, 3, 0x28100055, 800, 1, 20, 8, 50, 0},
    {15, 60, 128, 0, 0, 0, 0x400F0009, 600, 2, 20, 10, 40, 1},
    {16, 60, 128, 0, 0, 0, 0x400F0009, 600, 2, 20, 10, 40, 1},
    {17, 88, 108, 0, 0, 0, 0x36160041, 800, 2, 20, 8, 40, 1},
    {18, 88, 108, 0, 0, 0, 0x36160041, 800, 2, 20, 8, 40, 1},
};

TEST(PvSensorGeometry, EveryTypeAndItsDecodedSensorCode) {
    for (const auto& g : kTable) {
        pv_config_init();
        g_config.chip_type = g.type;
        // Set to 1 beforehand so that a cleared flag shows: type 16 must turn it off, while type
        // 15, with the same geometry, must keep it.
        g_config.hbd_supported = 1;
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS) << g.type;
        EXPECT_EQ(g_sensor.rows, g.rows) << g.type;
        EXPECT_EQ(g_sensor.cols, g.cols) << g.type;
        EXPECT_EQ(g_sensor.pixel_count, g.rows * g.cols) << g.type;
        EXPECT_EQ(g_sensor.nav_rows, g.nav_rows) << g.type;
        EXPECT_EQ(g_sensor.nav_cols, g.nav_cols) << g.type;
        EXPECT_EQ(g_sensor.nav_frames, g.nav_frames) << g.type;
        EXPECT_EQ(g_sensor.algo_sensor_code, g.code) << g.type;
        EXPECT_EQ(g_sensor.algo_sensor_param, g.param) << g.type;
        EXPECT_EQ(g_sensor.raw_layout_flag, g.flag) << g.type;
        EXPECT_EQ(g_config.chip_series, g.series) << g.type;
        EXPECT_EQ(g_config.nav_config[7], g.limit) << g.type;
        EXPECT_EQ(g_config.hbd_supported, g.type == 16 ? 0 : 1) << g.type;
        if (g.code != 0) {
            // Rows in bits 14-22, columns in bits 23-31, as the algorithm reads them.
            EXPECT_EQ((g.code >> 14) & 0x1FF, g.rows) << g.type;
            // For type 7, 0x58100035 >> 23 is 176 columns, and bits 14-22 hold 64 rows.
            EXPECT_EQ(g.code >> 23, g.cols) << g.type;
        }
        if (g.series == 1) {
            EXPECT_EQ(g_sensor.nav_pixel_delta, 100u) << g.type;
        }
    }
    pv_config_init();
    pv_sensor_init();
    // Snapshots of a good setup, taken before the failing call, so that a partial update by the
    // rejected type would show.
    const pv_sensor_t before = g_sensor;
    const pv_config_t config_before = g_config;
    g_config.chip_type = 19;
    EXPECT_EQ(pv_sensor_info_init(), PV_ERROR_UNSUPPORT_CHIP);
    EXPECT_EQ(std::memcmp(&before, &g_sensor, sizeof before), 0);
    // The test changed chip_type itself, so it is put back before the whole configuration is
    // compared.
    g_config.chip_type = config_before.chip_type;
    EXPECT_EQ(std::memcmp(&config_before, &g_config, sizeof g_config), 0);
}

TEST(PvSensorGeometry, Clamps) {
    // Type 8 accepts 8 to 30 samples, so 5 rises to 8, 40 drops to 30 and 20 stays. 0x00010009
    // must give 50: looking at its low 16 bits alone would leave 9, which is within type 14's
    // range.
    const struct {
        uint32_t type, samples_in, samples_out;
    } samples[] = {{8, 5, 8}, {8, 40, 30}, {8, 20, 20}, {14, 0x00010009, 50}, {0, 9, 10}};
    for (const auto& s : samples) {
        pv_config_init();
        g_config.chip_type = s.type;
        g_config.enroll_samples = s.samples_in;
        pv_sensor_info_init();
        EXPECT_EQ(g_config.enroll_samples, s.samples_out) << s.type << " " << s.samples_in;
    }
    // Fingers per user are held to 1 to 10, and the total may not be below the clamped per-user
    // value. With 12 and 4 requested, 12 becomes 10 first and then 4 rises to 10, not to 12.
    const struct {
        uint32_t per_user_in, per_user_out, fingers_in, fingers_out;
    } fingers[] = {{0, 1, 32, 32}, {12, 10, 4, 10}, {12, 10, 32, 32}, {5, 5, 3, 5}};
    for (const auto& f : fingers) {
        pv_config_init();
        g_config.max_fingers_per_user = f.per_user_in;
        g_config.max_fingers = f.fingers_in;
        pv_sensor_info_init();
        EXPECT_EQ(g_config.max_fingers_per_user, f.per_user_out);
        EXPECT_EQ(g_config.max_fingers, f.fingers_out);
    }
    // Series 0 keeps only navigation modes X and Y.
    pv_config_init();
    g_config.chip_type = 1;
    g_config.nav_mode = 7;
    pv_sensor_info_init();
    // 7 has the three lowest bits set; 3 keeps the lower two.
    EXPECT_EQ(g_config.nav_mode, 3u);
}

}  // namespace
