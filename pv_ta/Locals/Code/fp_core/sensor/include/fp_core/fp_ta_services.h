// What the finger-down detection uses of the fingerprint application: its
// error log and error names, the base record with the image base frame, and
// the navigation base frame.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_SUCCESS = 0;
inline constexpr uint32_t PV_ERROR_OUT_OF_MEMORY = 1001;
inline constexpr uint32_t PV_ERROR_BAD_PARAMS = 1003;
inline constexpr uint32_t PV_ERROR_GENERIC = 1010;
inline constexpr uint32_t PV_ERROR_INVALID_DATA = 1022;
inline constexpr uint32_t PV_ERROR_UNSUPPORT_CHIP = 1050;

// Room of the base record for the image base frame, in pixels.
inline constexpr uint32_t PV_BASE_FRAME_MAX_PIXELS = 14784;

// Base record of the base module: the image base frame (16-bit raw pixels,
// row stride = sensor columns), then its pixel count, which is non-zero
// while a finger base frame is held.
struct pv_base_data_t {
    uint16_t frame[PV_BASE_FRAME_MAX_PIXELS];
    uint32_t pixel_count;
};
static_assert(sizeof(pv_base_data_t) == 29572, "base record layout");

extern pv_base_data_t* g_base_data;

// Formats one error line (at most 1023 characters) and writes it to the log.
void pv_corlith_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Name of an error code ("PV_SUCCESS", "PV_ERROR_..."; "INVALID_ERROR" for unknown codes).
const char* pv_strerror(uint32_t error);
// The navigation base frame (16-bit raw pixels) and its pixel count: 0, or
// an error code after logging it when none is held.
uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* pixel_count);
