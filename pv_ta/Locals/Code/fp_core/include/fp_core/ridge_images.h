// Binary ridge images, bit packings and 4 x 4 block maps of a feature set.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"
#include "fp_core/template_types.h"

inline constexpr uint32_t RIDGE_MAX_BLOCKS = FP_BLOCK_BITMAP_BYTES * 8;  // 1600 blocks fit the map

// New 8-bit matrix of 0/1 values from a bit matrix; nullptr without memory.
Mat* unpackBitImage(const Mat* bits);
// Grey level at about 80 % of the masked pixels' histogram (f = 205/256).
int32_t maskedPercentileLevel(uint32_t n, const uint8_t* pixels, const uint8_t* mask, uint32_t mode);
// *out (created as a bit matrix when empty, or replaced when too small) gets
// bit i = pixel i above the threshold: the masked 80 % level when a mask is
// given and mode != 0, else 200. 0, 0x80000002 (no image), 0x80000004.
uint32_t binarizePacked(const Mat* image, const Mat* mask, Mat** out, uint32_t mode);
// Fills the feature set's first and second binary images and the mask copy
// (half resolution when flags say so). 0, 0x80000002, or 0x80000004 when an
// image could not be made (the set then keeps what it had for that image).
uint32_t buildBinaryImages(uint32_t flags, const Mat* first, const Mat* second, const Mat* mask, SubTemplate* features);
// New image whose width is a multiple of 8: padded by repeating the edge
// pixels, or cropped around the centre. nullptr without memory.
Mat* alignWidthTo8(const Mat* image, int32_t pad);
// n 0/1 bytes packed least significant bit first into ceil(n / 8) bytes.
void packBits(const uint8_t* in, uint8_t* out, uint32_t n);
// Each row of a 0/1 byte image packed into ceil(w / 8) bytes; *out is created
// when empty (left alone when it exists but is too small).
void packBitRows(const Mat* image, Mat** out);
// 200-byte map: bit k set when block k (4 x 4, row-major) is at least half
// covered by the 0/1 mask; the bytes after the last used one stay 0xFF and
// blocks beyond 1600 are not stored.
void buildBlockMap(const Mat* mask, uint8_t* out);
// New 8-bit 0/1 image (w x h, or w/2 x h/2 with half set) from a block map.
Mat* expandBlockMap(const uint8_t* bits, int32_t half, int32_t h, int32_t w);
