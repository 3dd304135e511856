// Integer-only separable Gaussian filtering of the bad-point test: Q16
// kernels, a row pass and a symmetric column pass with mirrored borders.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

// The bad-point test's matrix header has the layout of Mat, but its data is a
// separate allocation owned by whoever made the header. While a filter call
// runs, the element-code fields hold a type code with this marker.
inline constexpr uint32_t BADPOINT_TYPE_MARKER = 0x42FF0000u;

// Type codes: bits 0-2 depth, bits 3-11 channels - 1.
inline constexpr uint32_t BP_DEPTH_8U = 0;
inline constexpr uint32_t BP_DEPTH_16U = 2;
inline constexpr uint32_t BP_DEPTH_32S = 4;

// Border types of borderInterpolate.
inline constexpr int BP_BORDER_REFLECT = 2;      // edge repeated: -1 -> 0
inline constexpr int BP_BORDER_REFLECT_101 = 4;  // edge not repeated: -1 -> 1

// A bad-point matrix of width x height elements of `elem_size` bytes (data
// cleared, a separate block). Null when the header cannot be had; a header
// whose data cannot be had (or would not fit 32 bits) has every field 0.
Mat* hal_MatCreatNew(uint32_t width, uint32_t height, uint32_t elem_size);
// Frees the header and its data and empties the slot; nothing for an empty slot.
void pv_matFree(Mat** slot);

// Kernel: a header over `length` Q16 coefficients (65536 = 1.0).
struct badpoint_kernel {
    uint32_t rows;  // always 1
    uint32_t length;
    uint32_t type;
    int32_t* data;
};

inline constexpr int GAUSSIAN_KERNEL_ROWS = 11;
inline constexpr int GAUSSIAN_KERNEL_WORDS = 30;
// Built-in kernels: word 0 the length, words 1.. the coefficients.
extern const int32_t gaussian_kernel_tab0[GAUSSIAN_KERNEL_ROWS][GAUSSIAN_KERNEL_WORDS];

// Set by the fixed-kernel wrappers while they run.
extern uint8_t bfilter2D;

// Filters the 16-bit (or 8-bit) source into the destination's data (same
// size, allocated by the caller). Kernel number < 0: Gaussian kernels of
// kw x kh from the Q16 sigmas; 0-10: that row of gaussian_kernel_tab0 in
// both directions. With kw = kh = 1 the source pixels are copied. Bad
// arguments (missing headers or data, even or non-positive kernel sizes,
// kernel numbers above 10, element codes other than 1 and 2) and allocation
// failures leave the destination's pixels untouched.
void GaussianBlur_badpoint(Mat* src, Mat* dst, int kw, int kh, int kernel_number, int32_t sigma_x, int32_t sigma_y);

// Allocates (cpl_malloc) and fills `n` Q16 Gaussian coefficients of the type
// (32-bit types only) and writes the header when `kernel` is not null.
// Returns the coefficients (the caller frees them), or null.
int32_t* generateGaussianKernel(uint32_t type, int n, int32_t sigma, badpoint_kernel* kernel);

// GaussianBlur_badpoint with built-in kernel 6 (3-tap box), 7 (5-tap
// Gaussian of sigma 1) and 8 (15-tap box).
void filter2D(Mat* src, Mat* dst);
void filterIM(Mat* src, Mat* dst);
void filterSG(Mat* src, Mat* dst);

int borderInterpolate(int p, int len, int border_type);

struct bp_rect {
    int32_t x, y, width, height;
};
struct bp_pair {
    int32_t first, second;
};
void cvRect(int32_t x, int32_t y, int32_t width, int32_t height, bp_rect* out);
void cvPoint(int32_t x, int32_t y, bp_pair* out);
void cvSize(int32_t width, int32_t height, bp_pair* out);
void cvSlice(int32_t start, int32_t end, bp_pair* out);

// Byte copy; nothing when a pointer is null, the count is 0 or the ranges overlap.
void hal_cpl_memcpy(void* dst, const void* src, uint32_t count);

// Keep every second pixel of every second row (8-bit or 32-bit elements).
void downSampleU8(const Mat* src, Mat* dst);
void downSampleS32(const Mat* src, Mat* dst);
