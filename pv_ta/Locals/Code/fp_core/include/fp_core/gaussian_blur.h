// Integer separable Gaussian blur of 16-bit images with built-in Q16 kernels.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

// Built-in kernels: word 0 the length n, words 1..n the Q16 coefficients.
extern const int32_t g_nFltrTab0Arr[11][16];  // indices 0-10
extern const int32_t g_nFltrTab1Arr[6][16];   // indices 100-105
extern const int32_t g_nFltrTab2Arr[9][16];   // indices 200-208

// Fills *kernel (created when empty) with an n x 1 kernel of element code 4 for
// a Q16 sigma. 0, 0x80000002, 0x80000003 (n < 1 or code not 4) or 0x80000004.
uint32_t getGaussianKernel(Mat** kernel, uint32_t elementCode, int32_t n, int32_t sigma);
// Blurs the 16-bit src into dst (may be the same object). tableIndex >= 0 picks
// a built-in kernel; a negative index builds kernels from the Q16 sigmas.
void GaussianBlur(Mat* src, Mat* dst, int32_t kernelWidth, int32_t kernelHeight, int32_t tableIndex,
                  int32_t sigmaX, int32_t sigmaY);
// GaussianBlur with its outcome: 0 (also when dst became a plain copy),
// 0x80000002 for a missing or unusable matrix, 0x80000003 for an unknown
// kernel, 0x80000004 when working memory could not be had. dst is written
// completely or not at all.
uint32_t gaussianBlurStatus(Mat* src, Mat* dst, int32_t kernelWidth, int32_t kernelHeight, int32_t tableIndex,
                            int32_t sigmaX, int32_t sigmaY);
