// Sensor geometry of every chip type, and the configuration clamps that
// follow from it.
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"

namespace {

// Fills g_sensor from a constant table indexed by the configured chip type, then brings g_config
// into the ranges that chip allows. pv_sensor_init clears g_sensor first, while
// pv_sensor_info_init can also run alone on a filled one. The difference shows in words marked
// kKeep: they are 0 after the former and hold their earlier values after the latter.
// g_config.chip_type must be set before either call.
constexpr uint32_t kKeep = 0xFFFFFFFFu;  // the word keeps its value

// The rows below are initialised by position, so a field moved or inserted here shifts the values
// of each row.
struct GeometryRow {
    uint32_t rows, cols;
    uint32_t nav_rows, nav_cols, nav_frames;
    uint32_t nav_delta, nav_count;
    uint32_t sensor_code, sensor_param;
    uint32_t series;
    uint32_t nav_frames_limit;
    uint32_t samples_min, samples_max;
    uint8_t raw_layout_flag;
};

constexpr GeometryRow kQarnelA{68, 118, 68, 15, 0, kKeep, kKeep, kKeep, kKeep, 0, 20, 10, 40, 1};
constexpr GeometryRow kQarnelB{96, 96, 96, 15, 0, kKeep, kKeep, kKeep, kKeep, 0, 20, 8, 30, 1};
constexpr GeometryRow kSeries2A{60, 128, kKeep, kKeep, kKeep, kKeep, kKeep, 0x400F0009, 600, 2, 20, 10, 40, 1};
constexpr GeometryRow kSeries2B{88, 108, kKeep, kKeep, kKeep, kKeep, kKeep, 0x36160041, 800, 2, 20, 8, 40, 1};

// The index is the chip type itself, so the order of the rows must not change. Types that share a
// geometry repeat the same named row.
constexpr GeometryRow kRows[PV_CHIP_TYPE_MAX + 1] = {
    kQarnelA,                                                              // 0
    kQarnelB,                                                              // 1
    kQarnelB,                                                              // 2
    kQarnelA,                                                              // 3
    kQarnelB,                                                              // 4
    kQarnelB,                                                              // 5
    kQarnelA,                                                              // 6
    {64, 176, 64, 26, 6, 100, 60, 0x58100035, 800, 1, 20, 8, 35, 0},       // 7 kavro e
    {88, 108, 88, 108, 2, 100, 60, 0x36160005, 800, 1, 15, 8, 30, 0},      // 8 kavro f
    {88, 108, 108, 25, 3, 100, 60, 0x36160005, 800, 1, 20, 8, 30, 0},      // 9 kavro fn
    {80, 80, 80, 25, 3, 100, 60, 0x2814004D, 800, 1, 20, 8, 45, 0},        // 10 kavro k
    {112, 132, 132, 25, 4, 100, 60, 0x421C0015, 400, 1, 20, 8, 20, 0},     // 11 kavro l
    {54, 176, 54, 28, 6, 100, 60, 0x580D803D, 800, 1, 20, 8, 40, 0},       // 12 kavro g
    {64, 120, 64, 25, 3, 100, 60, 0x3C100015, 400, 1, 20, 8, 30, 0},       // 13 kavro j
    {64, 80, 64, 25, 3, 100, 60, 0x28100055, 800, 1, 20, 8, 50, 0},        // 14 kavro h
    kSeries2A,                                                             // 15
    kSeries2A,                                                             // 16
    kSeries2B,                                                             // 17
    kSeries2B,                                                             // 18
};

constexpr uint32_t kHeartBeatClearedType = 16;
constexpr uint32_t kMaxFingersPerUser = 10;
constexpr uint32_t kNavFramesMax = 20;

// Lets a row leave a word alone while still being able to store a real 0, as the nav_frames of
// kQarnelA does.
void put(uint32_t& word, uint32_t value) {
    if (value != kKeep) word = value;
}

}  // namespace

// The clearing comes first and is not undone: with an unsupported chip type g_sensor is left
// zeroed and the error is returned.
uint32_t pv_sensor_init() {
    std::memset(&g_sensor, 0, sizeof g_sensor);
    return pv_sensor_info_init();
}

uint32_t pv_sensor_info_init() {
    const uint32_t type = g_config.chip_type;
    // Guards the table index, and returns before g_sensor or g_config is changed.
    if (type > PV_CHIP_TYPE_MAX) return PV_ERROR_UNSUPPORT_CHIP;
    const GeometryRow& r = kRows[type];
    pv_sensor_t& s = g_sensor;
    s.rows = r.rows;
    s.cols = r.cols;
    put(s.nav_rows, r.nav_rows);
    put(s.nav_cols, r.nav_cols);
    put(s.nav_frames, r.nav_frames);
    put(s.nav_pixel_delta, r.nav_delta);
    put(s.nav_pixel_count, r.nav_count);
    put(s.algo_sensor_code, r.sensor_code);
    put(s.algo_sensor_param, r.sensor_param);
    s.raw_layout_flag = r.raw_layout_flag;
    g_config.chip_series = r.series;
    // Replaces whatever the configuration held in its last navigation word; the clamp further down
    // then works on this number.
    g_config.nav_config[PV_CONFIG_NAV_WORDS - 1] = r.nav_frames_limit;
    // Type 16 shares its row with type 15, so this difference cannot come from the table.
    if (type == kHeartBeatClearedType) g_config.hbd_supported = 0;
    // Only the two lowest bits survive for series 0: a mode of 7 becomes 3.
    if (r.series == 0) g_config.nav_mode &= 3;

    // The enrolment samples are clamped as the whole word.
    if (g_config.enroll_samples < r.samples_min) {
        // For chip type 8, with a range of 8 to 30, a setting of 5 becomes 8 and one of 50 becomes
        // 30.
        g_config.enroll_samples = r.samples_min;
    } else if (g_config.enroll_samples > r.samples_max) {
        g_config.enroll_samples = r.samples_max;
    }
    // The order counts: the per-user number is settled first, then the total is raised to it. With
    // 12 per user and 5 in total both end at 10; comparing first would have raised the total to
    // 12.
    if (g_config.max_fingers_per_user > kMaxFingersPerUser) g_config.max_fingers_per_user = kMaxFingersPerUser;
    if (g_config.max_fingers_per_user == 0) g_config.max_fingers_per_user = 1;
    if (g_config.max_fingers < g_config.max_fingers_per_user) g_config.max_fingers = g_config.max_fingers_per_user;
    // Navigation frames per event: 1-20, read unsigned (a negative word is
    // a large count, not a small one).
    uint32_t& nav_frames = g_config.nav_config[PV_CONFIG_NAV_WORDS - 1];
    if (nav_frames > kNavFramesMax) nav_frames = kNavFramesMax;
    if (nav_frames == 0) nav_frames = 1;
    // Derived from the row just stored, for example 64 x 176 = 11264.
    s.pixel_count = s.rows * s.cols;
    return PV_SUCCESS;
}
