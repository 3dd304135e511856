// How broken a sensor is, from one frame and the sensor's base frame: the
// pixels whose difference from the base is abnormally large are marked, and
// the normal pixels enclosed by marked ones in their row or column (at
// least 3 on both sides) are counted. The caller's byte map carries the
// history across frames (1 flagged or open, 0 enclosed and counted).
#pragma once

#include <cstdint>

// Room of the working arrays, in pixels.
inline constexpr uint32_t SENSOR_BROKEN_MAX_PIXELS = 19600;

// Broken level of `frame` (signed 16-bit) against `base` (rows x columns of
// chip_info each) into *level, updating `map` (rows x columns bytes).
// 0; 1003 for a missing argument or N above 19600 (nothing written).
// Chip kinds 62 and 63 evaluate the whole frame; every other kind the
// inner area (rows 1..rows-2, columns 1..columns-2), leaving the map's
// border as it is.
uint32_t SensorBrokenLevelCalc(const int16_t* frame, const uint16_t* base, uint8_t* map, uint32_t* level,
                               uint32_t chip_info, uint32_t reserved);

// For every pixel the number of set mask entries strictly to its left, to
// its right, above and below it (8-bit counts; the arrays are cleared first).
void countDirectionalFlags(const uint8_t* mask, uint8_t* left, uint8_t* right, uint8_t* up, uint8_t* down,
                           uint32_t rows, uint32_t cols);

// Counts the enclosed pixels of a rows x cols mask into *level and updates
// the map. For kinds 62 and 63 the map has the mask's shape; for other
// kinds the mask is the inner area of a (rows + 2) x (cols + 2) map. 0.
uint32_t countEnclosedPixels(const uint8_t* mask, uint8_t* map, uint32_t* level, uint32_t rows, uint32_t cols,
                             uint32_t kind);
