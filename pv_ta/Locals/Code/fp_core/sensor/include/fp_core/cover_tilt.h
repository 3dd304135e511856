// Cover tilt and peak-to-valley measures of the pixel test: least-squares
// planes through a 16-bit frame (whole and per ninth) and local contrast.
#pragma once

#include <cstdint>

// Filled in by the caller (rows, cols, pixels), completed by the routines.
// Blocks are the 3 x 3 ninths of the frame, index 3 x block row + block column.
struct cover_tilt_data {
    int32_t rows;
    int32_t cols;
    const uint16_t* pixels;  // rows x cols, row-major
    double tilt;             // degrees, whole frame (GetDataTilt)
    double peak_residual;    // largest |normalised pixel - plane| (GetDataTilt)
    double max_block_tilt;   // degrees, largest of the nine block planes (GetDataTilt)
    int16_t block_pv_mean[9];     // GetDataPv
    double block_pv_ratio[9];     // GetDataPv: PV mean / raw mean (0 for a raw mean of 0)
    int16_t block_raw_mean[9];    // GetDataPv
};

// Writes tilt, peak residual and max block tilt. Nothing is written for a
// missing record or frame, or a frame with fewer than 6 rows or columns
// (blocks of a single row or column admit no plane); tilt and peak residual
// are written before the block planes, so a failed block allocation leaves
// only max block tilt unwritten.
void GetDataTilt(cover_tilt_data* data);
// Writes the three block arrays for half window k (design value 5). Nothing
// is written when the windows or blocks would not fit in the frame.
void GetDataPv(cover_tilt_data* data, int k);

// Plane z = a + b i + c j through an m x n image (i, j 1-based row and
// column). A singular fit (a single row or column) gives a = mean, b = c = 0.
void PlateFitByLSB(const float* image, int m, int n, double out[3]);
// Newly allocated (cpl_malloc) inverse of an n x n matrix; null when an
// allocation fails or the matrix is singular. The caller frees it.
double* matrixreverse(const double* matrix, int rows, int cols);
// Determinant of a 2 x 2 or 3 x 3 matrix (wrapped-diagonal rule).
double surplus(const double* matrix, int rows, int cols);
// Newly allocated cols x rows transpose; null when the allocation fails.
double* matrixinver(const double* matrix, int rows, int cols);
