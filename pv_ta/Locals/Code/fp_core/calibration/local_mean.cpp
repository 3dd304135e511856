// Local mean removal and the centre stripe corrections of the working base.
#include <algorithm>
#include <cstdlib>

#include "calibration_internal.h"
#include "fp_core/cpl.h"

namespace calib_detail {

// Builds a table of running sums in integral, where each entry covers the rectangle from the
// origin to that pixel, so the second pass gets a window sum from four lookups whatever the window
// size. integral needs rows * cols entries.
void subtractLocalMeanWith(const uint16_t* src, uint16_t* dst, int32_t rows, int32_t cols, uint32_t* integral) {
    for (int32_t r = 0; r < rows; ++r) {
        uint32_t rowSum = 0;
        for (int32_t c = 0; c < cols; ++c) {
            rowSum += src[r * cols + c];
            integral[r * cols + c] = rowSum + (r > 0 ? integral[(r - 1) * cols + c] : 0);
        }
    }
    // Index -1 reads as zero, so windows touching the top or left edge need no branch of their
    // own.
    auto at = [&](int32_t r, int32_t c) -> int64_t { return r < 0 || c < 0 ? 0 : integral[r * cols + c]; };
    for (int32_t r = 0; r < rows; ++r) {
        // The window reaches 5 pixels each way and is cut at the border: 121 pixels inside the
        // image, 6 x 6 = 36 in a corner, hence a count per pixel.
        const int32_t top = std::max(r - 5, 0), bottom = std::min(r + 5, rows - 1);
        for (int32_t c = 0; c < cols; ++c) {
            const int32_t left = std::max(c - 5, 0), right = std::min(c + 5, cols - 1);
            const auto sum = static_cast<int32_t>(at(bottom, right) - at(top - 1, right) - at(bottom, left - 1) +
                                                  at(top - 1, left - 1));
            const int32_t count = (bottom - top + 1) * (right - left + 1);
            const int32_t mean = (sum + count / 2) / count;
            // The 8192 offset keeps pixels darker than their surroundings positive in the unsigned
            // output: 100 with a mean of 130 becomes 8162.
            dst[r * cols + c] = static_cast<uint16_t>(src[r * cols + c] + 8192 - mean);
        }
    }
}

namespace {

// Size of the stack buffers in lineMean, so longer lines are refused.
constexpr int32_t kMaxLine = 256;
constexpr int32_t kMedianGate = 600;

int16_t median5(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e) {
    int16_t v[5] = {a, b, c, d, e};
    std::sort(v, v + 5);
    return v[2];
}

// Robust mean of frame - base along one line (the pixels at first + k * stride);
// false when no pixel of the line is good.
bool lineMean(const uint16_t* workBase, const uint16_t* frame, int32_t invertedSignal, int32_t first,
              int32_t stride, int32_t length, int32_t* mean) {
    // Must precede the writes into d and md. A false result makes the callers drop the whole
    // correction.
    if (length < 1 || length > kMaxLine) return false;
    int16_t d[kMaxLine];
    int16_t md[kMaxLine];
    for (int32_t k = 0; k < length; ++k) {
        const int32_t i = first + k * stride;
        d[k] = static_cast<int16_t>(frame[i] - workBase[i]);
    }
    for (int32_t k = 0; k < length; ++k) {
        // The two values at each end have no full neighbourhood and stand as their own median, so
        // they pass the gate below.
        md[k] = (k >= 2 && k <= length - 3) ? median5(d[k - 2], d[k - 1], d[k], d[k + 1], d[k + 2]) : d[k];
    }
    int32_t sum = 0;
    int32_t good = 0;
    for (int32_t k = 0; k < length; ++k) {
        const uint16_t v = frame[first + k * stride];
        // The signal direction decides which end of the range counts as saturated.
        const bool unsaturated = invertedSignal != 0 ? v < 4085 : v > 10;
        // The median serves as a gate and the raw difference is summed. In 20, 20, 900, 20, 20 the
        // middle value lies 880 from its median and is left out.
        if (std::abs(int32_t{md[k]} - d[k]) <= kMedianGate && unsaturated) {
            sum += d[k];
            ++good;
        }
    }
    if (good == 0) return false;
    *mean = (sum + good / 2) / good;
    return true;
}

}  // namespace

// Shifts the row above the centre so that its mean offset from the frame matches its two
// neighbours. All three means are taken before the first write, so a failed line leaves the base
// unchanged.
void correctCentreRowOf(uint16_t* workBase, const uint16_t* frame, int32_t invertedSignal, int32_t rows,
                        int32_t cols) {
    // Four rows are the least for which rows / 2 - 2 and rows / 2 both exist.
    if (rows < 4 || cols < 1 || cols > kMaxLine) return;
    int32_t m[3];
    for (int32_t k = 0; k < 3; ++k) {
        if (!lineMean(workBase, frame, invertedSignal, (rows / 2 - 2 + k) * cols, 1, cols, &m[k])) return;
    }
    // Means 10, 16, 12 give 16 - 11 = 5. A negative shift wraps in 16 bits and the wrapping
    // addition below then subtracts it.
    const auto add = static_cast<uint16_t>(m[1] - ((m[0] + m[2]) >> 1));
    uint16_t* row = workBase + (rows / 2 - 1) * cols;
    for (int32_t c = 0; c < cols; ++c) row[c] = static_cast<uint16_t>(row[c] + add);
}

// Measures five neighbouring columns, with stride cols, and corrects the inner three. The outer
// two are references and stay as they are.
void correctCentreColumnsOf(uint16_t* workBase, const uint16_t* frame, int32_t invertedSignal, int32_t rows,
                            int32_t cols) {
    if (cols < 6 || rows < 1 || rows > kMaxLine) return;
    int32_t m[5];
    for (int32_t k = 0; k < 5; ++k) {
        if (!lineMean(workBase, frame, invertedSignal, cols / 2 - 3 + k, cols, rows, &m[k])) return;
    }
    // Left and right columns follow their outer neighbour, the middle one the average of both:
    // means 4, 9, 7, 2, 6 give 5, 2 and -4.
    const auto addLeft = static_cast<uint16_t>(m[1] - m[0]);
    const auto addMiddle = static_cast<uint16_t>(m[2] - (m[0] + m[4]) / 2);
    const auto addRight = static_cast<uint16_t>(m[3] - m[4]);
    for (int32_t r = 0; r < rows; ++r) {
        uint16_t* row = workBase + r * cols;
        row[cols / 2 - 2] = static_cast<uint16_t>(row[cols / 2 - 2] + addLeft);
        row[cols / 2 - 1] = static_cast<uint16_t>(row[cols / 2 - 1] + addMiddle);
        row[cols / 2] = static_cast<uint16_t>(row[cols / 2] + addRight);
    }
}

}  // namespace calib_detail

void subtractLocalMean(const uint16_t* src, uint16_t* dst, int32_t rows, int32_t cols) {
    if (src == nullptr || dst == nullptr || src == dst || !calib_detail::validGeometry(rows, cols)) return;
    auto* integral = static_cast<uint32_t*>(cpl_malloc(static_cast<uint32_t>(rows * cols) * 4, 0,
                                                       calib_detail::kModule, "subtractLocalMean", __LINE__));
    // Without the table dst is left unwritten and the caller gets no signal.
    if (integral == nullptr) return;
    calib_detail::subtractLocalMeanWith(src, dst, rows, cols, integral);
    cpl_free(integral);
}

// Changes the shared working base in place; a null frame or bad geometry leaves it as it was.
void correctCentreRow(const uint16_t* frame, int32_t invertedSignal, int32_t rows, int32_t cols) {
    if (frame == nullptr || !calib_detail::validGeometry(rows, cols)) return;
    calib_detail::correctCentreRowOf(g_usWorkBaseArr, frame, invertedSignal, rows, cols);
}

void correctCentreColumns(const uint16_t* frame, int32_t invertedSignal, int32_t rows, int32_t cols) {
    if (frame == nullptr || !calib_detail::validGeometry(rows, cols)) return;
    calib_detail::correctCentreColumnsOf(g_usWorkBaseArr, frame, invertedSignal, rows, cols);
}
