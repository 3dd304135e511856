// Navigation front: turns a short series of navigation frames into one
// navigation event through the back-end operation table g_nav_apis.
#pragma once

#include <cstdint>

// Navigation codes.
inline constexpr uint32_t PV_NAV_NONE = 0;
inline constexpr uint32_t PV_NAV_FINGER_UP = 1;
inline constexpr uint32_t PV_NAV_FINGER_DOWN = 2;
inline constexpr uint32_t PV_NAV_UP = 3;
inline constexpr uint32_t PV_NAV_DOWN = 4;
inline constexpr uint32_t PV_NAV_LEFT = 5;
inline constexpr uint32_t PV_NAV_RIGHT = 6;
inline constexpr uint32_t PV_NAV_CLICK = 7;
inline constexpr uint32_t PV_NAV_HEAVY = 8;
inline constexpr uint32_t PV_NAV_LONG_PRESS = 9;
inline constexpr uint32_t PV_NAV_DOUBLE_CLICK = 10;

// Navigation modes: axis bits 1 X, 2 Y, 4 Z (force).
inline constexpr uint32_t PV_NAV_MODE_NONE = 0;
inline constexpr uint32_t PV_NAV_MODE_X = 1;
inline constexpr uint32_t PV_NAV_MODE_Y = 2;
inline constexpr uint32_t PV_NAV_MODE_XY = 3;
inline constexpr uint32_t PV_NAV_MODE_Z = 4;
inline constexpr uint32_t PV_NAV_MODE_XZ = 5;
inline constexpr uint32_t PV_NAV_MODE_YZ = 6;
inline constexpr uint32_t PV_NAV_MODE_XYZ = 7;

// Back-end operations, in table order.
struct pv_nav_apis_t {
    uint32_t (*init)(uint32_t chip_type, uint32_t a, uint32_t b, uint32_t c);
    uint32_t (*set_mode)(uint32_t mode);
    uint32_t (*set_config)(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                           uint32_t w6, uint32_t w7);
    uint32_t (*set_base)(const uint16_t* frame, uint32_t count);
    uint32_t (*get_base)(uint16_t** frame, uint32_t* count);
    uint32_t (*get_base_state)(uint8_t* state);
    uint32_t (*move_detect)(const uint16_t* frames, uint32_t count, uint32_t finger_up, uint32_t* code);
    uint32_t (*destroy)();
    uint32_t (*reset)();
};

extern pv_nav_apis_t g_nav_apis;

// Chip series 0-2; a, b, c are the sensor record's navigation rows, columns
// and frames words.
uint32_t pv_nav_init(uint32_t chip_series, uint32_t chip_type, uint32_t a, uint32_t b, uint32_t c);
uint32_t pv_nav_set_mode(uint32_t mode);
uint32_t pv_nav_set_config(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6,
                           uint32_t w7);
uint32_t pv_nav_set_base(const uint16_t* frame, uint32_t count);
// The stored navigation base and its sample count (the finger-down
// detection classifies navigation frames against it).
uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* count);
uint32_t pv_nav_get_base_state(uint8_t* state);
// One detection over `count` frames of rows x columns samples each; code
// receives PV_NAV_NONE or the gesture's code.
uint32_t pv_nav_detect(const uint16_t* frames, uint32_t ignored, uint32_t finger_up, uint32_t count, uint32_t* code);
// Drops the gesture in progress.
uint32_t pv_nav_stop();
uint32_t pv_nav_destroy();
