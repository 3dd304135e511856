// The sensor record: image and navigation geometry of the configured chip
// type and the codes handed to the algorithm. One instance, zeroed by
// pv_sensor_init and filled by pv_sensor_info_init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp_core/fp_ta_services.h"

// Highest chip type; 0-6 are series 0, 7-14 the kavro family (series 1),
// 15-18 series 2.
inline constexpr uint32_t PV_CHIP_TYPE_MAX = 18;

struct pv_sensor_t {
    uint32_t rows;               // 0: image rows
    uint32_t cols;               // 4: image columns
    uint32_t nav_rows;           // 8: rows of one navigation frame
    uint32_t nav_cols;           // 12: columns of one navigation frame
    uint32_t nav_frames;         // 16: navigation frames delivered per read
    uint32_t nav_pixel_delta;    // 20: finger-up test: base above frame by at least this much
    uint32_t nav_pixel_count;    // 24: finger-up test: this many such pixels still show a finger
    uint32_t pixel_count;        // 28: rows x cols
    uint32_t word_8;             // 32: not written by the geometry table
    uint32_t algo_sensor_code;   // 36: word 0 of the algorithm configuration
    uint32_t algo_sensor_param;  // 40: word 1 of the algorithm configuration
    uint8_t raw_layout_flag;     // 44: 1 for chip series 0 and 2, 0 for the kavro family
    uint8_t pad_45[3];
};
static_assert(sizeof(pv_sensor_t) == 48, "sensor record size");
static_assert(offsetof(pv_sensor_t, algo_sensor_code) == 36);
static_assert(offsetof(pv_sensor_t, raw_layout_flag) == 44);

extern pv_sensor_t g_sensor;


// Zeroes g_sensor, then pv_sensor_info_init().
uint32_t pv_sensor_init();
// Fills g_sensor for g_config.chip_type and clamps the configuration to what
// that chip supports; PV_ERROR_UNSUPPORT_CHIP for a type above 18, touching nothing.
uint32_t pv_sensor_info_init();
