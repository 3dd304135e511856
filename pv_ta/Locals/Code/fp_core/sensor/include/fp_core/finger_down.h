// Finger-down detection: compares a raw frame with its base frame on a grid
// of sample areas and on every pixel and names the change as an event code.
#pragma once

#include <cstddef>
#include <cstdint>

// Event codes.
inline constexpr uint32_t FDT_EVENT_WEAK_CHANGE = 0;  // only mid-band changes, in enough areas
inline constexpr uint32_t FDT_EVENT_TOUCH = 1;
inline constexpr uint32_t FDT_EVENT_NO_CHANGE = 2;
inline constexpr uint32_t FDT_EVENT_TOUCH_ABOVE = 3;  // touch with the frame above the base
inline constexpr uint32_t FDT_EVENT_MISSING = 4;      // base or frame missing

// Data types of pv_fdt_get_event_type.
inline constexpr uint32_t FDT_DATA_IMAGE = 0;
inline constexpr uint32_t FDT_DATA_NAV = 1;

// Parameter record of pv_fdt_init, filled by the chip family from its
// registers (20 bytes, this layout).
struct fdt_init_para {
    uint8_t min_area_count;     // 0 counts as 1
    uint8_t threshold_gain;
    uint8_t kept[2];            // stored, not used by the detection
    uint8_t nav_rows;           // rows of a navigation frame (n)
    uint8_t reserved;
    uint16_t threshold_divisor;
    uint16_t nav_threshold_base;
    uint16_t image_threshold_base;
    uint32_t sensor_rows;
    uint32_t sensor_cols;
};
static_assert(sizeof(fdt_init_para) == 20, "parameter record layout");
static_assert(offsetof(fdt_init_para, threshold_divisor) == 6, "parameter record layout");
static_assert(offsetof(fdt_init_para, sensor_rows) == 12, "parameter record layout");

// Module-wide detection state.
struct fdt_data_para {
    uint32_t mode;  // 0 image layout, 1 navigation layout
    uint8_t min_area_count;
    uint8_t image_grid_rows;
    uint8_t image_grid_cols;
    const uint8_t* image_row_table;
    const uint8_t* image_col_table;
    uint8_t nav_grid_rows;
    uint8_t nav_grid_cols;
    const uint8_t* nav_row_table;
    const uint8_t* nav_col_table;
    uint32_t* base_avg;  // one entry per area, area index = row x grid columns + column
    uint32_t* frame_avg;
    uint32_t* diff_avg;
    uint32_t* diff_var;
    uint32_t sensor_rows;
    uint32_t sensor_cols;
    uint32_t image_threshold;
    uint32_t image_threshold_saved;
    uint32_t tenth_pixels;
    uint32_t nav_row_stride;
    uint8_t kept[2];
    uint32_t nav_frame_rows;
    uint32_t nav_rows_per_area;
    uint32_t nav_threshold;
    uint32_t nav_threshold_saved;
};

extern fdt_data_para g_fdt_data_para;
extern uint32_t g_chip_type;
extern uint32_t g_chip_series;

// Sets the detection parameters: 0, or 1003 for a chip series other than 1,
// a missing record, a zero threshold divisor, a sensor geometry without a
// sample-area layout or whose frames the areas do not fit.
uint32_t pv_fdt_init(uint32_t chip_series, uint32_t chip_type, const fdt_init_para* params);
// Judges a frame against the image base (data type 0) or the navigation base
// (data type 1) and writes the event code: 0, 1003, 1022 or the navigation
// base's error. The frame holds sensor rows x columns pixels (image layout)
// or navigation rows x navigation row stride pixels (navigation layout).
uint32_t pv_fdt_get_event_type(uint32_t data_type, const uint16_t* frame, uint32_t* event);
// The detection in image layout (chip type 8: against the navigation threshold).
uint32_t Image_isTouchedByFinger(const uint16_t* base, const uint16_t* frame);
// The detection in the current layout.
uint32_t FDT_isTouchedByFinger(const uint16_t* base, const uint16_t* frame);
