/* Whole-image conversions between NV21 and interleaved 8-bit RGB forms, in
 * the integer form of the ITU-R BT.601 limited-range equations.
 *
 * NV21: width x height luma bytes, then width x height / 2 chroma bytes with
 * one V, U pair per 2 x 2 block. Width and height must be even and at least
 * 2. Each function returns 1 on success and 0, writing nothing, when a size
 * is odd or below 2 or a buffer is missing. */
#ifndef FAIRLENS_NV21_CONVERT_H
#define FAIRLENS_NV21_CONVERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int nv21_to_rgb(uint8_t* dst, const uint8_t* nv21, int width, int height);
int nv21_to_bgr(uint8_t* dst, const uint8_t* nv21, int width, int height);
int nv21_to_rgba(uint8_t* dst, uint8_t alpha, const uint8_t* nv21, int width, int height);
int nv21_to_bgra(uint8_t* dst, uint8_t alpha, const uint8_t* nv21, int width, int height);
int rgba_to_nv21(uint8_t* nv21, const uint8_t* rgba, int width, int height);
int bgra_to_nv21(uint8_t* nv21, const uint8_t* bgra, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
