// F-series navigation back end: keeps the navigation base frame, the frame
// geometry and the detector's configuration, and runs the move detection
// frame by frame.
#pragma once

#include <cstdint>

#include "nav/pv_nav.h"

// Fills the table with this back end's operations; 1003 for a null table.
uint32_t pv_nav_api_init(pv_nav_apis_t* apis);

uint32_t pv_kavro_f_series_nav_init(uint32_t chip_type, uint32_t a, uint32_t b, uint32_t c);
uint32_t pv_kavro_f_series_nav_set_mode(uint32_t mode);
uint32_t pv_kavro_f_series_nav_set_config(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                          uint32_t w5, uint32_t w6, uint32_t w7);
// The count must equal rows x columns of the configured geometry.
uint32_t pv_kavro_f_series_nav_set_base(const uint16_t* frame, uint32_t count);
uint32_t pv_kavro_f_series_nav_get_base(uint16_t** frame, uint32_t* count);
uint32_t pv_kavro_f_series_nav_get_base_state(uint8_t* state);
uint32_t pv_kavro_f_series_nav_move_detect(const uint16_t* frames, uint32_t count, uint32_t finger_up,
                                           uint32_t* code);
uint32_t pv_kavro_f_series_nav_destroy();
uint32_t pv_kavro_f_series_nav_reset();

// Back-end state.
extern uint16_t* g_kavro_f_series_nav_base;
extern uint32_t g_kavro_f_series_nav_base_len;
extern uint32_t g_kavro_f_series_nav_rows;
extern uint32_t g_kavro_f_series_nav_cols;
extern uint32_t g_kavro_f_series_nav_gap;
extern uint32_t g_sensor_type;
extern uint32_t g_kavro_f_series_nav_mode;
extern uint32_t g_nav_config[11];
