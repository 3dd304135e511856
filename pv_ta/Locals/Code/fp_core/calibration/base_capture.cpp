// Base capture: the no-finger frame becomes the base b of the calibration block.
#include "calibration_internal.h"
#include "fp_core/chip_info.h"
#include "fp_core/fixed_math.h"

namespace calib_detail {

// Checks the frame size and turns a no-finger frame into the calibration base.
// captureCalibrationBase reports the rounded frame mean, refuses frames with too many noisy rows
// for two kinds, and only then writes the base. How a pixel is stored depends on centring, signal
// direction and kind.
bool validGeometry(int32_t rows, int32_t cols) {
    return rows >= 1 && cols >= 1 && rows <= 256 && cols <= 256 && rows * cols <= static_cast<int32_t>(CALIB_MAX_PIXELS);
}

}  // namespace calib_detail

namespace {

constexpr uint32_t kNoisyRowDeviation = 50;
constexpr int32_t kMaxNoisyRows = 4;

// Rows whose standard deviation is above 50 counts.
int32_t noisyRows(const uint16_t* frame, int32_t rows, int32_t cols) {
    int32_t noisy = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const uint16_t* line = frame + r * cols;
        int32_t sum = 0;
        for (int32_t c = 0; c < cols; ++c) sum += line[c];
        const int32_t mean = (sum + cols / 2) / cols;
        int64_t squares = 0;
        for (int32_t c = 0; c < cols; ++c) squares += int64_t{line[c] - mean} * (line[c] - mean);
        const auto variance = static_cast<int32_t>((squares + cols / 2) / cols);
        // The deviation must exceed 50: a variance of 2601 gives 51 and counts as noisy.
        if (isqrt32(static_cast<uint32_t>(variance)) > kNoisyRowDeviation) ++noisy;
    }
    return noisy;
}

}  // namespace

int32_t captureCalibrationBase(const uint16_t* frame, void* block, int32_t invertedSignal, int32_t centredBase,
                               uint32_t* mean, int32_t rows, int32_t cols, int32_t kind) {
    if (frame == nullptr || block == nullptr || mean == nullptr || !calib_detail::validGeometry(rows, cols)) return 0;
    const int32_t n = rows * cols;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += frame[i];
    const int32_t m = (sum + n / 2) / n;
    *mean = static_cast<uint32_t>(m);

    // Five noisy rows refuse the frame. The mean has been reported by then, but the block is still
    // untouched.
    if ((kind == 62 || kind == 63) && noisyRows(frame, rows, cols) > kMaxNoisyRows) return 0;

    uint16_t* b = calibBase(block);
    for (int32_t i = 0; i < n; ++i) {
        if (centredBase == 0) {
            b[i] = isTripledKind(static_cast<uint32_t>(kind)) ? static_cast<uint16_t>(frame[i] + 4096) : frame[i];
        } else if (invertedSignal == 0) {
            // Pixels below the mean wrap: 1990 with a mean of 2000 is stored as 65526. Later
            // 16-bit differences undo the wrap.
            b[i] = static_cast<uint16_t>(frame[i] - m);
        } else {
            b[i] = static_cast<uint16_t>(frame[i] + 4095 - m);
        }
    }
    return 1;
}
