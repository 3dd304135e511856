// The kavro series' bad-point algorithm: the kept base and test frames are
// averaged and differenced, the difference is levelled and smoothed, pixels
// are scored by their steps to their neighbours (plus a Sobel double check
// on some chips), and the bad-pixel map and its clusters decide the verdict.
#pragma once

#include <cstdint>

#include "bad_point/pv_bad_point_types.h"

inline constexpr const char* KAVRO_FLAT_VERSION = "Kavro_Flat_V1.05.02";

// 0 pass (bad_count <= 45, max_cluster <= 15, max_strong_cluster <= 8, no
// spot or line flag), PV_ERROR_GENERIC (1010) failed verdict, PV_ERROR_BAD_PARAMS (1003)
// bad input (nothing touched), PV_ERROR_OUT_OF_MEMORY (1001) when a working
// buffer cannot be had (the verdict is then not taken). The result's
// bad_map must hold rows x columns bytes.
uint32_t Pixel_GetConsistency(const pv_kavro_consistency_params* params, pv_bad_point_result* result);

// Non-zero bytes of the rows x cols map in the 5 x 5 block whose top-left
// corner is (row, col), leaving out the last row and column and beyond.
uint32_t pixelBolckCheck(const uint8_t* map, int rows, int cols, int row, int col);
