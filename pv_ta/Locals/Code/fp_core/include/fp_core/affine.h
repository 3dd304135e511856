// Q8 affine transforms: composition, inversion, rigid fit, three-point solve and image warping.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"
#include "fp_core/template_types.h"

struct PointI32 {
    int32_t x;
    int32_t y;
};

// out = the rigid transform nearest to A applied after B. Nothing when an argument is missing.
void composeTransform(const Transform* A, const Transform* B, Transform* out);
// out = inverse of A; a singular A is copied. Nothing when an argument is missing.
void invertTransform(const Transform* A, Transform* out);
// Makes T rigid (rotation plus translation) in place.
void orthonormalizeTransform(Transform* T);
// out maps the three source points onto the three target points; a degenerate
// source set gives linear coefficients of 0x1FFFFFFF.
void affineFromPoints(Transform* out, const PointI32 source[3], const PointI32 target[3]);
// Resamples the 8-bit source through T into the destination (bilinear, edge
// averaging, outside = the destination's first byte on entry). The translation
// of T is in 1/256 pixel.
void warpImage(const Mat* src, Mat* dst, const Transform* T, int32_t srcHeight, int32_t srcWidth,
               int32_t dstHeight, int32_t dstWidth, int32_t border);
// Per destination row, the first and last column whose source point lies inside
// the source; a row with none stores dstCols as its first column.
void transformRowSpans(int16_t* firstCol, int16_t* lastCol, const Transform* T, int32_t srcHeight,
                       int32_t srcWidth, int32_t dstRows, int32_t dstCols);
