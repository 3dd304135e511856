// Ridge orientation field and smoothing along the ridges.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

inline constexpr uint32_t ORIENTATION_MAX_PIXELS = 19600;

// Per-pixel ridge orientation in whole degrees 0..179 (0 along the rows,
// growing towards higher rows) from the gradient tensor over a 13 x 13
// window. Images above 19600 pixels, or without working memory, leave the
// map untouched; the result says which (true: the map was written).
bool orientationField(const uint8_t* image, uint8_t* map, int32_t width, int32_t height);
// New 8-bit image: every pixel the weighted mean of seven pixels along its
// ridge direction. nullptr for an image that is not 8-bit, holds more than
// 19600 pixels, or when memory runs out.
Mat* orientedSmooth(const Mat* image);
