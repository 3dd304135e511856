// Foreground mask of an 8-bit fingerprint image: where its smoothed Sobel
// gradient energy exceeds a threshold.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

// Share of pixels whose smoothed gradient magnitude exceeds the low 16 bits
// of `threshold`, in Q16 (65536 = all). With mode != 0 the mask (an 8-bit
// matrix of the image's size) receives the low 8 bits of `value` there and 0
// elsewhere. 0 (mask untouched) for a missing or unusable image or when
// working memory runs out.
int32_t foregroundMask(const Mat* image, Mat* mask, int32_t mode, uint32_t threshold, uint32_t value);
// The same with its outcome: 0, 0x80000002 (missing argument), 0x80000003
// (not an 8-bit image, or a mask of another size or kind), 0x80000004.
uint32_t foregroundMaskStatus(const Mat* image, Mat* mask, int32_t mode, uint32_t threshold, uint32_t value,
                              int32_t* share);
// Vertical Sobel derivative (lower rows minus upper rows) of an 8-bit image into
// a 16-bit matrix of the same size, as signed values; rows 0 and h - 1 are 0.
void sobelY(const Mat* image8, Mat* out16);
