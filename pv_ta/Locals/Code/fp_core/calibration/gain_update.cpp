// Gain calibration update: the finger signal, the per-frame gain map and the
// learning of kr, the fine gain and the flat gain on fully covered frames.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "calibration_internal.h"
#include "fp_core/chip_info.h"
#include "fp_core/cpl.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/mat.h"
#include "fp_core/status.h"

namespace calib_detail {

namespace {

// Computes the finger signal and gain map of a frame and, when the finger covers enough of it,
// updates kr, the fine gain and the flat gain. updateGain composes the map with the known gains on
// every successful path, including the early exits for poorly covered or long-resting frames.
// Learning results are first computed in private buffers and written back only after the last step
// that can fail. updateGainCalibration runs the same code directly on the block and globals.
constexpr uint32_t kUnity = 8192;  // Q13 1.0
constexpr int32_t kOutlierGap = 600;
constexpr int32_t kMotionThreshold = 14;
// After a stored reference frame, ten still frames may learn; the eleventh and later ones only get
// their map composed.
constexpr uint32_t kStillFramesBeforeStop = 11;
// Caps the running mean, so a new frame keeps a weight of at least 1/31 and the fine gain can
// follow slow changes.
constexpr uint32_t kMaxFineGainCount = 30;
constexpr uint32_t kSmoothedUntilFrame = 200;
constexpr int32_t kFineBlurKernel = 9;

uint16_t median3(uint16_t a, uint16_t b, uint16_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// gainMap[i] = fine[i] x flat[i] x gainMap[i], all Q13.
void composeGainMap(const CalibGainState* g, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // Each shift by 13 removes the scale of one gain factor, so a Q14 map of the tripled kinds
        // stays Q14. A flat gain of 8602 on a map value of 8192 gives 8602.
        const uint32_t flatPart = (uint32_t{g->flatGain[i]} * g->gainMap[i] + 4096) >> 13;
        g->gainMap[i] = static_cast<uint16_t>((uint32_t{g->fineGain[i]} * flatPart + 4096) >> 13);
    }
}

uint32_t normalise(uint32_t value, uint32_t divisor) {
    // Divides by a Q13 gain with rounding. With a Q14 map the result is half as large, which
    // cancels later in the scaling to the target and in the fine-gain ratio.
    return divisor == 0 ? value * kUnity : (value * kUnity + divisor / 2) / divisor;
}

// Working memory of one learning frame, released on every path.
struct LearningBuffers {
    Mat* h = nullptr;
    Mat* g = nullptr;
    Mat* p = nullptr;
    Mat* flat = nullptr;
    Mat* flatSmoothed = nullptr;
    uint16_t* lines = nullptr;
    uint32_t* w = nullptr;
    uint16_t* krNew = nullptr;

    LearningBuffers() = default;
    LearningBuffers(const LearningBuffers&) = delete;
    LearningBuffers& operator=(const LearningBuffers&) = delete;
    ~LearningBuffers() {
        matFree(&h);
        matFree(&g);
        matFree(&p);
        matFree(&flat);
        matFree(&flatSmoothed);
        cpl_free(lines);
        cpl_free(w);
        cpl_free(krNew);
    }
    bool allocate(int32_t rows, int32_t cols) {
        const auto c = static_cast<uint32_t>(cols), r = static_cast<uint32_t>(rows), n = c * r;
        h = MatCreatNew(c, r, MAT_ELEM_U16);
        g = MatCreatNew(c, r, MAT_ELEM_U16);
        p = MatCreatNew(c, r, MAT_ELEM_U16);
        flat = MatCreatNew(c, r, MAT_ELEM_U16);
        flatSmoothed = MatCreatNew(c, r, MAT_ELEM_U16);
        lines = static_cast<uint16_t*>(cpl_malloc(3 * c * 2, 0, kModule, "updateGainCalibration", __LINE__));
        w = static_cast<uint32_t*>(cpl_malloc(n * 4, 0, kModule, "updateGainCalibration", __LINE__));
        krNew = static_cast<uint16_t*>(cpl_malloc(n * 2, 0, kModule, "updateGainCalibration", __LINE__));
        // Everything is requested before this single check; on failure the destructor releases
        // whatever was obtained.
        return h && g && p && flat && flatSmoothed && lines && w && krNew;
    }
};

uint16_t* u16(Mat* m) { return reinterpret_cast<uint16_t*>(m->data); }

}  // namespace

// The source and destination must not overlap, since source rows are still read after output rows
// are written. Frames under 3 pixels in either direction are just copied.
void median3x3(const uint16_t* src, uint16_t* dst, uint16_t* lines, int32_t rows, int32_t cols) {
    std::memcpy(dst, src, static_cast<size_t>(rows) * cols * 2);
    if (rows < 3 || cols < 3) return;
    auto horizontal = [&](int32_t y, uint16_t* out) {
        const uint16_t* line = src + y * cols;
        for (int32_t x = 1; x <= cols - 2; ++x) out[x] = median3(line[x - 1], line[x], line[x + 1]);
    };
    uint16_t* above = lines;
    uint16_t* here = lines + cols;
    uint16_t* below = lines + 2 * cols;
    horizontal(0, above);
    horizontal(1, here);
    for (int32_t y = 1; y <= rows - 2; ++y) {
        horizontal(y + 1, below);
        for (int32_t x = 1; x <= cols - 2; ++x) dst[y * cols + x] = median3(above[x], here[x], below[x]);
        // The line pointers rotate, so each source row is filtered horizontally once and only the
        // row below is new in each step.
        uint16_t* spare = above;
        above = here;
        here = below;
        below = spare;
    }
}

bool updateGain(uint16_t* s, const LearningState& st, const uint16_t* raw, const CalibGainState* g,
                const CalibFrameDesc* desc) {
    const int32_t rows = desc->rows, cols = desc->cols, n = desc->pixels;
    const bool tripled = isTripledKind(static_cast<uint32_t>(desc->kind));
    uint16_t* a = g->gainMap;

    // 1. Finger signal against the working base, and the image the coverage is counted on.
    uint16_t* coverage = s;
    uint16_t* ownCoverage = nullptr;
    if (desc->invertedSignal == 0) {
        // The 16-bit cast undoes the wrap of a centred base: 1990 minus a stored 65526 becomes
        // 2000. Negative differences are clipped to zero.
        for (int32_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(std::max<int16_t>(static_cast<int16_t>(s[i] - g->workBase[i]), 0));
    } else if (!tripled) {
        for (int32_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(std::max<int16_t>(static_cast<int16_t>(g->workBase[i] - s[i]), 0));
    } else {
        const auto bytes = static_cast<uint32_t>(n) * 2;
        ownCoverage = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "updateGainCalibration", __LINE__));
        auto* scratch = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "updateGainCalibration", __LINE__));
        auto* integral = static_cast<uint32_t*>(cpl_malloc(bytes * 2, 0, kModule, "updateGainCalibration", __LINE__));
        if (ownCoverage == nullptr || scratch == nullptr || integral == nullptr) {
            cpl_free(ownCoverage);
            cpl_free(scratch);
            cpl_free(integral);
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            scratch[i] = static_cast<uint16_t>(std::abs(int32_t{static_cast<int16_t>(g->workBase[i] + 100 - s[i])}));
            // Coverage is measured on the raw frame and the block's base, not on the tripled
            // signal, so its threshold applies to untripled counts.
            ownCoverage[i] = static_cast<uint16_t>(std::abs(int32_t{static_cast<int16_t>(st.base[i] + 100 - raw[i])}));
        }
        subtractLocalMeanWith(scratch, s, rows, cols, integral);
        cpl_free(scratch);
        cpl_free(integral);
        coverage = ownCoverage;
    }

    // 2. Gain map from the row and column response.
    computeGainProfiles(s, a, rows, cols, desc->kind);

    // 3-4. Only frames the finger covers fully teach anything.
    const int32_t threshold = rows == 60 ? 4200 : 100;
    int32_t covered = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (desc->centredBase == 0) {
            covered += std::abs(int32_t{static_cast<int16_t>(coverage[i])}) > threshold;
        } else if (desc->invertedSignal == 0) {
            covered += coverage[i] > 10;
        } else {
            covered += coverage[i] < 4085;
        }
    }
    // For inverted tripled kinds coverage points into this buffer, so it must not be read below.
    cpl_free(ownCoverage);
    // About 80 % of the pixels must be covered: of 5120 pixels, more than 4100. Other frames still
    // get the learned gains folded into their map.
    if (covered <= (n * 205) >> 8) {
        composeGainMap(g, n);
        return true;
    }

    // All working memory first: a frame that cannot have it does not learn.
    LearningBuffers buf;
    // The map is not composed yet at this point, so after a false return it must not be used for
    // correction.
    if (!buf.allocate(rows, cols)) return false;

    // 5-7. Normalised signal, its 3 x 3 median, and single-pixel outliers folded into the map.
    uint16_t* h = u16(buf.h);
    uint16_t* med = u16(buf.g);
    for (int32_t i = 0; i < n; ++i) h[i] = static_cast<uint16_t>(normalise(s[i], a[i]));
    median3x3(h, med, buf.lines, rows, cols);
    for (int32_t i = 0; i < n; ++i) {
        if (std::abs(int32_t{h[i]} - med[i]) > kOutlierGap && h[i] != 0 && med[i] != 0) {
            // Scales the map so that the divided pixel lands on its median. With signal 1650, map
            // 8192 and median 1000, the map becomes 13517 and the pixel 1000. The zero tests
            // prevent a division by zero and a map value of zero.
            a[i] = static_cast<uint16_t>((uint32_t{a[i]} * h[i] + med[i] / 2u) / med[i]);
        }
    }

    // 8. Motion against the last stored half-resolution frame.
    const int32_t hr = rows / 2, hc = cols / 2;
    bool storeHalf = false;
    // Without a learned fine gain there is no reference to compare with, so this frame becomes the
    // reference.
    if (*st.fineGainCount == 0) {
        storeHalf = true;
    } else {
        int32_t diff = 0;
        for (int32_t r = 0; r < hr; ++r) {
            for (int32_t c = 0; c < hc; ++c) {
                diff += std::abs(int32_t{static_cast<int16_t>(s[2 * r * cols + 2 * c])} -
                                 static_cast<int16_t>(g->halfFrame[r * hc + c]));
            }
        }
        const int32_t d = hr * hc == 0 ? 0 : diff / (hr * hc);
        // A still frame does not replace the reference, so slow movement adds up against the same
        // stored frame until it counts as motion.
        if (d > kMotionThreshold) {
            storeHalf = true;
        } else if (*st.stillFrameCount + 1 >= kStillFramesBeforeStop) {
            // The finger has rested long enough: nothing more to learn from it.
            *st.stillFrameCount += 1;
            composeGainMap(g, n);
            return true;
        }
    }

    // 9. Normalised frame W (for kr) and the frame under the full gain P (for the fine gain).
    uint16_t* p = u16(buf.p);
    uint32_t* w = buf.w;
    uint32_t sumW = 0;
    for (int32_t i = 0; i < n; ++i) {
        // P has the flat gain divided out so that mainly pixel-level deviations remain for the
        // fine gain. W leaves it in, because the flat gain is itself derived from the kr that W
        // feeds.
        const uint32_t q = (uint32_t{a[i]} * g->flatGain[i] + 4096) >> 13;
        w[i] = normalise(s[i], a[i]);
        p[i] = static_cast<uint16_t>(normalise(s[i], q));
        sumW += w[i];
    }
    const auto un = static_cast<uint32_t>(n);
    const auto target = static_cast<uint32_t>(st.target);
    uint32_t mean = (sumW + un / 2) / un;
    if (mean == 0) mean = target;
    // Brings the frame mean to the target, so finger pressure does not affect kr. With mean 2500
    // and target 2000, k is 6554 and a W of 2500 becomes 2000. An empty frame has its mean set to
    // the target, making k 1.0.
    const uint32_t k = (target * kUnity + mean / 2) / mean;
    // Overwrites buf.g, which held the median; med must not be used from here on.
    if (gaussianBlurStatus(buf.p, buf.g, -1, -1, kFineBlurKernel, -1, -1) != FP_OK) return false;

    // 11b-d computed ahead, so that a failed smoothing leaves everything as it was.
    for (int32_t i = 0; i < n; ++i) w[i] = static_cast<uint32_t>((uint64_t{k} * w[i] + 4096) >> 13);
    const uint32_t f = std::min(*st.frameNum, CALIB_MAX_FRAME_NUM);
    uint32_t krSum = 0;
    for (int32_t i = 0; i < n; ++i) {
        uint16_t v = st.kr[i];
        if (krSampleAccepted(w[i], st.target, st.tolerance)) {
            // Running mean over f earlier frames: f 9, kr 2000 and a sample of 2100 give 20105 /
            // 10 = 2010. A rejected sample leaves the pixel's value alone, while the frame number
            // still advances.
            v = static_cast<uint16_t>((f * v + w[i] + (f + 1) / 2) / (f + 1));
        }
        buf.krNew[i] = v;
        krSum += v;
    }
    const uint32_t frameNum = std::min(f + 1, CALIB_MAX_FRAME_NUM);
    bool newFlat = false;
    const uint16_t* flatSource = u16(buf.flat);
    if (frameNum > static_cast<uint32_t>(st.minFrames)) {
        const auto u = static_cast<int32_t>((krSum + un / 2) / un);
        if (u != 0) {
            newFlat = true;
            uint16_t* flat = u16(buf.flat);
            for (int32_t i = 0; i < n; ++i) flat[i] = static_cast<uint16_t>((int32_t{buf.krNew[i]} * 8192 + u / 2) / u);
            if (frameNum <= kSmoothedUntilFrame) {
                // Smoothing fades as the average gets steadier: about 1.6 pixels at frame 31, 0.5
                // at frame 100 and 0.25 at frame 200, then none.
                const auto sigma = static_cast<int32_t>(3276800u / frameNum);  // Q16, 50 / frame_num pixels
                if (gaussianBlurStatus(buf.flat, buf.flatSmoothed, 5, 5, -1, sigma, sigma) != FP_OK) return false;
                flatSource = u16(buf.flatSmoothed);
            }
        }
    }

    // Commit: from here on nothing can fail.
    if (storeHalf) {
        for (int32_t r = 0; r < hr; ++r) {
            for (int32_t c = 0; c < hc; ++c) g->halfFrame[r * hc + c] = s[2 * r * cols + 2 * c];
        }
        *st.stillFrameCount = 0;
    } else {
        *st.stillFrameCount += 1;
    }
    // 10. Fine gain: each pixel's response against its neighbourhood, within +-4 %.
    const uint32_t count = *st.fineGainCount;
    const uint16_t* blurred = u16(buf.g);
    for (int32_t i = 0; i < n; ++i) {
        // Where the blurred value is zero the ratio counts as 1.0, which pulls the fine gain
        // towards neutral. Accepted ratios run from 7865 to 8519.
        const uint32_t r = blurred[i] == 0 ? kUnity : static_cast<uint16_t>(normalise(p[i], blurred[i]));
        if (fineRatioAccepted(r)) {
            // With count 0 the ratio replaces the old value outright. With count 3, fine gain 8192
            // and ratio 8300, the result is 32878 / 4 = 8219.
            g->fineGain[i] = static_cast<uint16_t>((count * g->fineGain[i] + (count + 1) / 2 + r) / (count + 1));
        }
    }
    *st.fineGainCount = std::min(count + 1, kMaxFineGainCount);
    // 11. The gain map with the flat gain of before this frame; then kr, frame_num, flat gain.
    composeGainMap(g, n);
    std::memcpy(st.kr, buf.krNew, static_cast<size_t>(n) * 2);
    *st.frameNum = frameNum;
    // Until frame_num exceeds minFrames, or when the mean of kr is zero, the present flat gain
    // stays in force.
    if (newFlat) std::memcpy(g->flatGain, flatSource, static_cast<size_t>(n) * 2);
    return true;
}

}  // namespace calib_detail

// Invalid arguments return without any change. The fine-gain counter comes from the caller, while
// the still-frame counter and kr settings are the globals. A lack of working memory is not
// reported; the learning state then stays as it was.
void updateGainCalibration(uint16_t* signal, void* block, const uint16_t* raw, uint32_t* fineGainCount,
                           const CalibGainState* gain, const CalibFrameDesc* desc) {
    if (signal == nullptr || block == nullptr || raw == nullptr || fineGainCount == nullptr || gain == nullptr ||
        desc == nullptr || !calib_detail::validGeometry(desc->rows, desc->cols) ||
        desc->pixels != desc->rows * desc->cols) {
        return;
    }
    const calib_detail::LearningState st{calibKr(block), calibFrameNum(block), calibBase(block), fineGainCount,
                                         &g_nStillFrameCount, g_nKrTarget, g_nKrTolerance, g_nKrMinFrames};
    (void)calib_detail::updateGain(signal, st, raw, gain, desc);
}
