// Pieces of the calibration shared between its source files.
#pragma once

#include <cstdint>

#include "fp_core/calibration.h"

namespace calib_detail {

inline constexpr const char* kModule = "calibration";

// subtractLocalMean over a caller-provided integral image of rows x cols words.
void subtractLocalMeanWith(const uint16_t* src, uint16_t* dst, int32_t rows, int32_t cols, uint32_t* integral);

// The stripe corrections applied to a given working base.
void correctCentreRowOf(uint16_t* workBase, const uint16_t* frame, int32_t invertedSignal, int32_t rows,
                        int32_t cols);
void correctCentreColumnsOf(uint16_t* workBase, const uint16_t* frame, int32_t invertedSignal, int32_t rows,
                            int32_t cols);

// Everything updateGainCalibration reads and writes, by address, so that the
// calibration can run it on a private copy and keep the copy only when the
// whole frame succeeded.
struct LearningState {
    uint16_t* kr;
    uint32_t* frameNum;
    const uint16_t* base;
    uint32_t* fineGainCount;
    uint32_t* stillFrameCount;
    int32_t target;     // T
    int32_t tolerance;  // D
    int32_t minFrames;  // Z
};

// false when working memory ran out; the learning state is then unchanged
// (the signal and the gain map may have been rewritten).
bool updateGain(uint16_t* signal, const LearningState& state, const uint16_t* raw, const CalibGainState* gain,
                const CalibFrameDesc* desc);

bool validGeometry(int32_t rows, int32_t cols);

// Separable 3 x 3 median (median of the three horizontal medians) of src into
// dst; the outer ring is copied. `lines` holds 3 x cols values.
void median3x3(const uint16_t* src, uint16_t* dst, uint16_t* lines, int32_t rows, int32_t cols);

// A fine-gain ratio (Q13) teaches only within about +-4 % of 1.0.
inline bool fineRatioAccepted(uint32_t r) { return (r <= 8192 && 8192 - r < 328) || (r > 8192 && r < 8520); }
// A normalised response enters kr only within the tolerance of the target.
inline bool krSampleAccepted(uint32_t w, int32_t target, int32_t tolerance) {
    const int64_t gap = static_cast<int64_t>(static_cast<int32_t>(w)) - target;
    return (gap < 0 ? -gap : gap) < tolerance;
}

}  // namespace calib_detail
