// The qarnel series' bad-point measurement: per-pixel mean difference and
// noise of the test frames against the base, step scores between
// neighbours, three maps of suspect pixels grown by a cluster search, their
// counts and clusters, line defects and the tilt of the difference image.
// It takes no verdict: the normal world judges the measurements.
#pragma once

#include <cstdint>

#include "bad_point/pv_bad_point_types.h"

// Sensor geometries by square_sensor.
inline constexpr int QARNEL_ROWS[2] = {68, 96};
inline constexpr int QARNEL_COLS[2] = {118, 96};

// 0 when the measurement ran; PV_ERROR_OUT_OF_MEMORY (1001) when a working
// array cannot be had (the result partly written); PV_ERROR_BAD_PARAMS
// (1003) for a null argument or frame, a square_sensor other than 0 or 1, or
// no base or no test frame.
uint32_t PixelTest(const pv_qarnel_consistency_params* params, pv_bad_point_result* result);

const char* getFlatVersion();  // "Qarnel_Flat_1.01.00"

// Cluster search: where the map or the Sobel outliers of the 16-bit image
// already form a cluster of 5 in a 5 x 5 window, the pixels around whose
// level differs from the image mean by `threshold` of it join the byte map.
// The image's centre pixel is repaired in place. Nothing is added when a
// buffer cannot be had.
void GetBadBlockList(uint16_t* image, uint8_t* map, int rows, int cols, double threshold);

// Non-zero bytes of the map (row stride `stride`) in the 5 x 5 window centred
// on (row, column), counting positions i, j with 0 <= i, j < bound: one bound
// serves rows and columns, so callers pass the row count of a sensor at
// least as wide as it is tall.
uint32_t BolckBadPixelFind(int row, int column, int bound, int stride, const uint8_t* map);
