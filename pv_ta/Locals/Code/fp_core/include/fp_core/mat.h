// Mat: the algorithm core's matrix/image object (header and data in one zeroed block).
#pragma once

#include <cstdint>

// Element codes.
inline constexpr uint32_t MAT_ELEM_U8 = 1;
inline constexpr uint32_t MAT_ELEM_U16 = 2;
inline constexpr uint32_t MAT_ELEM_U32 = 4;
inline constexpr uint32_t MAT_ELEM_BIT = 8;      // packed bits, row-major, least significant bit first
inline constexpr uint32_t MAT_BIT_STEP = 0xFFFFFFFFu;  // step of a bit matrix

struct Mat {
    uint32_t width;     // elements per row
    uint32_t height;    // rows
    uint32_t step;      // bytes per row, MAT_BIT_STEP for bit matrices
    uint32_t size;      // data bytes
    uint32_t elemSize;  // element code
    uint8_t* data;      // just behind the header, same block
};

// New zero-filled matrix, or nullptr when the allocation fails (or the size
// does not fit in 32 bits).
Mat* MatCreatNew(uint32_t width, uint32_t height, uint32_t elemSize);
// Releases the matrix in the slot and empties the slot: 0, or 0x80000002 when
// the slot or its matrix is missing.
uint32_t matFree(Mat** slot);
// Copies `src` into the matrix held by the slot, replacing it when too small.
// Never creates a matrix in an empty slot.
void matCopy(const Mat* src, Mat** dstSlot);
// Loads width x height bytes of an 8-bit frame into the slot's matrix (created
// when the slot is empty). Status 0, 0x80000002 or 0x80000004; a matrix in the
// slot that is not an 8-bit matrix of at least width x height bytes is refused
// with 0x80000003.
uint32_t fp_loadImage(Mat** slot, const uint8_t* frame, uint32_t width, uint32_t height);

// Pixel-width conversions between 8-bit and 16-bit images of one size:
// widenTo16 writes source << 8 for each source pixel, narrowTo8 writes
// source >> 8 for each destination pixel. Pixels that the other matrix cannot
// hold are not converted; a missing or wrongly typed matrix is left alone.
void widenTo16(const Mat* src8, Mat* dst16);
void narrowTo8(const Mat* src16, Mat* dst8);
