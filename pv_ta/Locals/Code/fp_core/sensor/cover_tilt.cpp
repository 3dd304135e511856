// Cover tilt: outlier repair over 11 x 11 windows, normalisation to the
// frame mean, then least-squares planes solved with a cofactor inverse of
// the 3 x 3 normal matrix.
#include "fp_core/cover_tilt.h"

#include <cmath>
#include <cstring>

#include "fp_core/cpl.h"

namespace {

// Measures how unevenly a frame is lit, by fitted planes and by local peak-to-valley values over a
// 3 x 3 grid of blocks. The tilt path repairs outliers, divides by the frame mean, fits one plane
// to the frame and one to each block, and turns slopes into angles. Each fit builds normal
// equations and solves them with the small matrix helpers, which return null when no inverse can
// be made. The peak-to-valley path works directly on the raw pixels and needs no earlier tilt run.
// Both write into the caller's structure and leave result fields untouched when they return early.
constexpr const char* kModule = "GetCoverTilt";
constexpr int kRepairHalf = 5;  // 11 x 11 repair window
constexpr double kOutlierShare = 0.1;
constexpr double kPiApprox = 3.14159265;
constexpr int kMinSide = 6;

template <class T>
T* allocArray(size_t count, const char* function) {
    const size_t bytes = count * sizeof(T);
    // cpl_malloc takes a 32-bit size, so a larger request is refused here instead of being cut
    // down by the cast.
    if (bytes > 0xFFFFFFFFu) return nullptr;
    return static_cast<T*>(cpl_malloc(static_cast<uint32_t>(bytes), 0, kModule, function, 0));
}

// Angle in degrees between the normal of z = a + b*i + c*j and the vertical. Slopes b = 1, c = 0
// give acos(1 / sqrt(2)) = 45; a flat plane gives 0.
double planeTilt(double b, double c) { return std::acos(1.0 / std::sqrt(1.0 + b * b + c * c)) * 180.0 / kPiApprox; }

}  // namespace

// Determinant of a 2 x 2 or 3 x 3 matrix by the rule of diagonals. The rule does not hold for
// larger sizes, which is why matrixreverse accepts only 2 and 3.
double surplus(const double* m, int rows, int cols) {
    if (m == nullptr || rows < 1 || cols < 1) return 0.0;
    // Two columns need their own formula: the wrapping diagonals below would add both products to
    // plus and to minus, and always yield 0.
    if (cols == 2) {
        if (rows < 2) return 0.0;
        return m[0] * m[3] - m[1] * m[2];
    }
    const int n = cols;
    double plus = 0, minus = 0;
    for (int s = 0; s < n; ++s) {
        double p = 1, q = 1;
        for (int r = 0; r < rows; ++r) {
            p *= m[r * n + (s + r) % n];
            // The extra + n keeps the column non-negative, since % keeps the sign of a negative s
            // - r. For s = 0, r = 1, n = 3 the column is 2.
            q *= m[r * n + ((s - r) % n + n) % n];
        }
        plus += p;
        minus += q;
    }
    return plus - minus;
}

// Returns the transpose, not an inverse, in a new rows-by-cols swapped array that the caller must
// release with cpl_free.
double* matrixinver(const double* m, int rows, int cols) {
    if (m == nullptr || rows < 1 || cols < 1) return nullptr;
    double* t = allocArray<double>(static_cast<size_t>(rows) * cols, "matrixinver");
    if (t == nullptr) return nullptr;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) t[j * rows + i] = m[i * cols + j];
    return t;
}

// Inverse as the transposed cofactor matrix divided by the determinant. The caller owns the
// result; null means a bad size, a failed allocation or a determinant that is zero or not finite.
double* matrixreverse(const double* m, int rows, int cols) {
    if (m == nullptr || rows != cols || rows < 2 || rows > 3) return nullptr;
    const int n = rows;
    const size_t cells = static_cast<size_t>(n) * n;
    double* scratch = allocArray<double>(cells, "matrixreverse");
    double* cof = allocArray<double>(cells, "matrixreverse");
    double* result = nullptr;
    if (scratch != nullptr && cof != nullptr) {
        const double d = surplus(m, n, n);
        // A singular matrix has no inverse; infinite coefficients would follow.
        if (d != 0.0 && std::isfinite(d)) {
            const double q = 1.0 / d;
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    std::memcpy(scratch, m, cells * sizeof(double));
                    // Clearing row i and column j and putting 1 at their crossing makes the
                    // determinant equal the signed cofactor, so no separate sign factor is needed.
                    // For {4, 7, 2, 6} with i = 0, j = 1 the scratch is {0, 1, 2, 0}, giving -2.
                    for (int k = 0; k < n; ++k) scratch[i * n + k] = scratch[k * n + j] = 0.0;
                    scratch[i * n + j] = 1.0;
                    cof[i * n + j] = surplus(scratch, n, n) * q;
                }
            }
            result = matrixinver(cof, n, n);
        }
    }
    cpl_free(cof);
    cpl_free(scratch);
    return result;
}

// Least-squares fit of z = out[0] + out[1] * i + out[2] * j, with i and j counted from 1. Code
// that evaluates the plane must use the same 1-based indices. Bad arguments leave out unchanged,
// so callers preset it.
void PlateFitByLSB(const float* image, int m, int n, double out[3]) {
    if (image == nullptr || out == nullptr || m < 1 || n < 1) return;
    const double count = static_cast<double>(m) * n;
    // Closed form for the sum of i over all pixels: m = 2, n = 3 gives 3 * 2 * 3 / 2 = 9, the same
    // as (1 + 2) * 3.
    const double si = static_cast<double>(int64_t{n} * m * (m + 1) / 2);
    const double sj = static_cast<double>(int64_t{m} * n * (n + 1) / 2);
    double sii = 0, sjj = 0, sij = 0, sz = 0, siz = 0, sjz = 0;
    for (int i = 1; i <= m; ++i) {
        for (int j = 1; j <= n; ++j) {
            const double z = image[static_cast<size_t>(i - 1) * n + (j - 1)];
            sii += double(i) * i;
            sjj += double(j) * j;
            sij += double(i) * j;
            sz += z;
            siz += i * z;
            sjz += j * z;
        }
    }
    // Symmetric normal matrix in the order constant, i, j; rhs below must keep that order. A
    // single row or column makes two of its lines proportional, so the determinant is 0.
    const double normal[9] = {count, si, sj, si, sii, sij, sj, sij, sjj};
    double* inv = matrixreverse(normal, 3, 3);
    if (inv == nullptr) {
        // No unique plane (or no memory for the inverse): the flat plane at the mean.
        out[0] = sz / count;
        out[1] = out[2] = 0.0;
        return;
    }
    const double rhs[3] = {sz, siz, sjz};
    for (int r = 0; r < 3; ++r) out[r] = inv[r * 3] * rhs[0] + inv[r * 3 + 1] * rhs[1] + inv[r * 3 + 2] * rhs[2];
    cpl_free(inv);
}

void GetDataTilt(cover_tilt_data* data) {
    // Six pixels a side leave blocks of at least 2 x 2, enough to determine a plane in each.
    if (data == nullptr || data->pixels == nullptr || data->rows < kMinSide || data->cols < kMinSide) return;
    const int rows = data->rows, cols = data->cols;
    const size_t total = static_cast<size_t>(rows) * cols;
    const uint16_t* px = data->pixels;

    uint16_t* f = allocArray<uint16_t>(total, "GetDataTilt");
    if (f == nullptr) return;
    // Outlier repair: a pixel more than 10 % off its window mean takes the
    // mean of the window pixels that lie within 10 % of it.
    for (int r = 0; r < rows; ++r) {
        // The window is clipped at the frame edge, so a corner pixel is judged by 6 x 6 pixels and
        // the mean divides by that smaller count.
        const int r0 = r - kRepairHalf < 0 ? 0 : r - kRepairHalf, r1 = r + kRepairHalf >= rows ? rows - 1 : r + kRepairHalf;
        for (int c = 0; c < cols; ++c) {
            const int c0 = c - kRepairHalf < 0 ? 0 : c - kRepairHalf, c1 = c + kRepairHalf >= cols ? cols - 1 : c + kRepairHalf;
            float sum = 0;
            for (int y = r0; y <= r1; ++y)
                for (int x = c0; x <= c1; ++x) sum += px[static_cast<size_t>(y) * cols + x];
            const float mean = sum / static_cast<float>((r1 - r0 + 1) * (c1 - c0 + 1));
            const uint16_t v = px[static_cast<size_t>(r) * cols + c];
            uint16_t out = v;
            // With a window mean of 1000, a pixel of 1150 is replaced and one of 1050 stays.
            if (std::fabs(static_cast<double>(mean) - v) > kOutlierShare * mean) {
                float good = 0;
                int n_good = 0;
                for (int y = r0; y <= r1; ++y)
                    for (int x = c0; x <= c1; ++x) {
                        const uint16_t p = px[static_cast<size_t>(y) * cols + x];
                        if (std::fabs(static_cast<double>(p) - mean) < kOutlierShare * mean) {
                            good += p;
                            ++n_good;
                        }
                    }
                // When no pixel lies near the mean, as in a window of half 100 and half 300, the
                // mean itself is used.
                out = static_cast<uint16_t>(n_good > 0 ? good / static_cast<float>(n_good) : mean);
            }
            // Results go to a separate array so that later windows still average the original
            // pixels.
            f[static_cast<size_t>(r) * cols + c] = out;
        }
    }

    float* g = allocArray<float>(total, "GetDataTilt");
    if (g == nullptr) {
        cpl_free(f);
        return;
    }
    double fsum = 0;
    for (size_t i = 0; i < total; ++i) fsum += f[i];
    const auto mu = static_cast<float>(fsum / static_cast<double>(total));
    // Dividing by the mean makes slopes relative to brightness, so tilts of bright and dark frames
    // compare. An all-zero frame stays zero and gives tilt 0.
    for (size_t i = 0; i < total; ++i) g[i] = mu != 0.0f ? f[i] / mu : 0.0f;
    cpl_free(f);

    double plane[3] = {0, 0, 0};
    PlateFitByLSB(g, rows, cols, plane);
    data->tilt = planeTilt(plane[1], plane[2]);
    double peak = 0;
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) {
            // The residual is in units of the frame mean: 0.05 is a deviation of 5 % of it.
            const double e = std::fabs(g[static_cast<size_t>(i - 1) * cols + (j - 1)] - plane[0] - plane[1] * i - plane[2] * j);
            if (e > peak) peak = e;
        }
    data->peak_residual = peak;

    // Integer division leaves up to two bottom rows and right columns outside the blocks; 64 rows
    // give blocks of 21 and use 63.
    const int bh = rows / 3, bw = cols / 3;
    float* block = allocArray<float>(static_cast<size_t>(bh) * bw, "GetDataTilt");
    if (block != nullptr) {
        double max_tilt = 0;
        for (int b = 0; b < 9; ++b) {
            const int top = bh * (b / 3), left = bw * (b % 3);
            for (int y = 0; y < bh; ++y)
                std::memcpy(block + static_cast<size_t>(y) * bw, g + static_cast<size_t>(top + y) * cols + left,
                            static_cast<size_t>(bw) * sizeof(float));
            double bp[3] = {0, 0, 0};
            PlateFitByLSB(block, bh, bw, bp);
            const double t = planeTilt(bp[1], bp[2]);
            if (b == 0 || t > max_tilt) max_tilt = t;
        }
        data->max_block_tilt = max_tilt;
        cpl_free(block);
    }
    cpl_free(g);
}

// Each peak-to-valley cell holds maximum minus minimum of a (2k + 1) x (2k + 1) window, and is
// stored at the window's top left corner. Hence the cell array is 2k smaller than the frame in
// both directions.
void GetDataPv(cover_tilt_data* data, int k) {
    if (data == nullptr || data->pixels == nullptr || k < 0) return;
    const int rows = data->rows, cols = data->cols;
    const int pr = rows - 2 * k, pc = cols - 2 * k;
    if (pr < 3 || pc < 3) return;
    const int h = pr / 3, w = pc / 3;
    // The raw blocks span 10 rows and columns more than the PV blocks.
    if (3 * h + 9 >= rows || 3 * w + 9 >= cols) return;
    const uint16_t* px = data->pixels;
    int32_t* pv = allocArray<int32_t>(static_cast<size_t>(pr) * pc, "GetDataPv");
    if (pv == nullptr) return;
    for (int r = 0; r < pr; ++r)
        for (int c = 0; c < pc; ++c) {
            int32_t hi = 0, lo = 32767;
            for (int y = r; y <= r + 2 * k; ++y)
                for (int x = c; x <= c + 2 * k; ++x) {
                    // Pixels are compared as signed 16-bit values, so hi - lo is the true range
                    // for pixels up to 32767.
                    const auto v = static_cast<int16_t>(px[static_cast<size_t>(y) * cols + x]);
                    if (v > hi) hi = v;
                    if (v < lo) lo = v;
                }
            pv[static_cast<size_t>(r) * pc + c] = hi - lo;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            int64_t spv = 0, sraw = 0;
            for (int y = h * i; y < h * i + h; ++y)
                for (int x = w * j; x < w * j + w; ++x) spv += pv[static_cast<size_t>(y) * pc + x];
            // For k = 5 these h + 10 rows are exactly the raw rows under the h cell rows; the span
            // stays at 10 for other k. With 64 rows, k = 5 gives h = 18 and a last row of 62,
            // while k = 3 gives h = 19 and is refused above.
            for (int y = h * i; y <= h * i + h + 9; ++y)
                for (int x = w * j; x <= w * j + w + 9; ++x) sraw += px[static_cast<size_t>(y) * cols + x];
            const auto pv_mean = static_cast<int32_t>(spv / (int64_t{h} * w));
            const auto raw_mean = static_cast<int32_t>(sraw / (int64_t{h + 10} * (w + 10)));
            const int b = 3 * i + j;
            data->block_pv_mean[b] = static_cast<int16_t>(pv_mean);
            data->block_raw_mean[b] = static_cast<int16_t>(raw_mean);
            // The ratio uses the truncated means, so a cell mean of 12.9 over a raw mean of 1200
            // gives 12 / 1200 = 0.01.
            data->block_pv_ratio[b] = raw_mean != 0 ? static_cast<double>(pv_mean) / raw_mean : 0.0;
        }
    cpl_free(pv);
}
