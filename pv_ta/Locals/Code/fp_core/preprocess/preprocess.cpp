// The preprocessing pipeline: border repair, calibration, one or two contrast
// passes and the grading of the kept image.
#include "fp_core/preprocess.h"

#include <cstring>

#include "fp_core/calibration.h"
#include "fp_core/chip_info.h"
#include "fp_core/cpl.h"
#include "fp_core/fixed_math.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/img_quality.h"
#include "fp_core/status.h"

namespace {

// Drives a raw frame to a graded 8-bit image, using a calibration block that lives across calls.
// While the state is 0, preProcess repairs the frame and offers it as the calibration base; once a
// base is accepted, later calls calibrate against it. Such a call normalises the calibrated frame,
// scores its banding, and if that is high tries a second pass on a copy with levelled lines.
// takeSecondPass picks one of the two, img_quality grades it, and the block and the caller's image
// are written last. The mean of the base is shared through g_calibrationMean, so the base capture
// must come first.
constexpr uint32_t kMaskThreshold = 100;
constexpr uint32_t kMaskValue = 255;
constexpr int32_t kLevel = 5000;  // level of the second pass's lines
constexpr int32_t kLowContrastQuality = 34;
// Stands in for pixels outside the mask in both images, so these positions compare as equal.
constexpr uint8_t kUnmasked = 122;

// Mean of the base frame, kept from the base capture for the later frames.
uint32_t g_calibrationMean = 0;

// What the pipeline does differently per chip kind.
struct KindChoices {
    // True repairs one pixel near the centre in place of the border.
    bool singlePixelRepair;
    int32_t blurKernel;
    bool scoreByColumns;  // column banding and per-column levels; rows otherwise
    // lo and hi split the first pass's banding score into the bands of takeSecondPass.
    int32_t lo;
    int32_t hi;
};

KindChoices choicesFor(uint32_t kind) {
    switch (kind) {
        case 1: case 8: return {false, 9, false, 2000, 4000};
        case 4: case 5: return {false, 9, true, 2000, 4000};
        case 6: case 7: case 9: case 10: return {false, 10, true, 3100, 6200};
        case 62: return {true, 10, true, 1600, 3200};
        case 63: return {true, 10, true, 2000, 4000};
        default: return {false, 10, false, 2000, 4000};
    }
}

// The view borrows the buffer without copying, so the buffer must outlive it and the view must not
// be freed.
Mat view16(uint16_t* data, uint32_t rows, uint32_t cols) {
    return Mat{cols, rows, cols * 2, rows * cols * 2, MAT_ELEM_U16, reinterpret_cast<uint8_t*>(data)};
}
Mat view8(uint8_t* data, uint32_t rows, uint32_t cols) {
    return Mat{cols, rows, cols, rows * cols, MAT_ELEM_U8, data};
}

int32_t score(const KindChoices& k, const uint8_t* image, int32_t cols, int32_t rows, const uint8_t* mask) {
    return k.scoreByColumns ? getColumnBanding(image, cols, rows, mask) : getRowBanding(image, cols, rows, mask);
}

// Every line of the calibrated frame brought to the same level (wrapping 16-bit).
void levelLines(const uint16_t* f, uint16_t* out, int32_t rows, int32_t cols, bool byColumns) {
    if (!byColumns) {
        for (int32_t r = 0; r < rows; ++r) {
            int32_t sum = 0;
            for (int32_t c = 0; c < cols; ++c) sum += f[r * cols + c];
            // A line with mean 4800 gets +200. With mean 5200 the shift of -200 becomes 65336, and
            // the 16-bit addition wraps back to the right value as long as the pixel is at least
            // 200.
            const auto shift = static_cast<uint16_t>(kLevel - sum / cols);
            for (int32_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<uint16_t>(f[r * cols + c] + shift);
        }
        return;
    }
    for (int32_t c = 0; c < cols; ++c) {
        int32_t sum = 0;
        for (int32_t r = 0; r < rows; ++r) sum += f[r * cols + c];
        const auto shift = static_cast<uint16_t>(kLevel - sum / rows);
        for (int32_t r = 0; r < rows; ++r) out[r * cols + c] = static_cast<uint16_t>(f[r * cols + c] + shift);
    }
}

// Step 13: whether the second pass replaces the first.
bool takeSecondPass(int32_t q1, int32_t q2, int32_t c, int64_t w, const KindChoices& k) {
    // w is the caller's threshold, and a lower banding score is better. The limit for q2 rises
    // with q1: for w = 256, lo = 2000 and hi = 4000 it is 205 below lo, 294 at q1 = 3000 and 640
    // at q1 = 5000. From lo + hi on the second pass wins regardless of q2.
    const int64_t lo = k.lo, hi = k.hi;
    // The correlation is scaled to 256, so 234 is about 0.91. When the first pass is already good,
    // a second pass that looks nearly the same is not taken.
    if (q1 < lo) return c <= 234 && q2 < (205 * w) >> 8;
    if (q1 < hi) return q2 < ((q1 - lo) * 179 * w / (hi - lo) + 205 * w) >> 8;
    if (q1 < lo + hi) return q2 < (q1 - hi) * 2 * w / (hi - lo) + ((384 * w) >> 8);
    return true;
}

// Working memory of one calibrated frame, released on every path.
struct Frame {
    uint8_t* passes = nullptr;  // R1 then R2, committed to the block at the end
    Mat* m1 = nullptr;
    Mat* m2 = nullptr;
    Mat* temp = nullptr;
    Mat* created = nullptr;  // the output image when this call made it
    CalibrationRun* run = nullptr;
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    // Pointers still set at this point belong to the frame. Whatever is handed on must be nulled
    // first, as preProcess does with run and created.
    ~Frame() {
        cpl_free(passes);
        matFree(&m1);
        matFree(&m2);
        matFree(&temp);
        matFree(&created);
        dropCalibration(run);
    }
};

}  // namespace

// Rows are copied before columns, so each corner ends up with the value of its diagonal inner
// neighbour. A side of length 1 has no neighbour and is left as it is.
void repairFrameBorder(uint16_t* f, uint32_t rows, uint32_t cols) {
    if (f == nullptr) return;
    if (rows >= 2) {
        std::memcpy(f, f + cols, cols * sizeof(uint16_t));
        std::memcpy(f + size_t{rows - 1} * cols, f + size_t{rows - 2} * cols, cols * sizeof(uint16_t));
    }
    if (cols >= 2) {
        for (uint32_t r = 0; r < rows; ++r) {
            uint16_t* row = f + size_t{r} * cols;
            row[0] = row[1];
            row[cols - 1] = row[cols - 2];
        }
    }
}

// Returns the correlation coefficient times 256: identical images with some variation give 256,
// opposite ones a negative value. If either image is constant the root is 0, and so is the result.
int32_t maskedCorrelation(const uint8_t* first, const uint8_t* second, const uint8_t* mask, int32_t rows,
                          int32_t cols) {
    if (first == nullptr || second == nullptr || mask == nullptr || rows < 1 || cols < 1) return 0;
    const int64_t n = int64_t{rows} * cols;
    auto a = [&](int64_t i) { return mask[i] == 0 ? kUnmasked : static_cast<uint8_t>(first[i] & mask[i]); };
    auto b = [&](int64_t i) { return mask[i] == 0 ? kUnmasked : static_cast<uint8_t>(second[i] & mask[i]); };
    uint64_t sumA = 0, sumB = 0;
    for (int64_t i = 0; i < n; ++i) {
        sumA += a(i);
        sumB += b(i);
    }
    const auto ma = static_cast<int64_t>(sumA / static_cast<uint64_t>(n));
    const auto mb = static_cast<int64_t>(sumB / static_cast<uint64_t>(n));
    int64_t saa = 0, sbb = 0, sab = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t da = a(i) - ma, db = b(i) - mb;
        saa += da * da;
        sbb += db * db;
        sab += da * db;
    }
    // Each sum is at most n * 65025, so the product fits 64 bits up to about 66,000 pixels.
    const int64_t r = isqrt64(static_cast<uint64_t>(saa) * static_cast<uint64_t>(sbb));
    return r == 0 ? 0 : static_cast<int32_t>(sab * 256 / r);
}

// The raw buffer is changed in place by the repair. A call with state 0 returns no picture and
// sets quality and area to 0. Later calls fill the image passed in, or create one when *image is
// null, and it is then the caller's.
uint32_t preProcess(Mat** image, uint16_t* raw, uint32_t rawBytes, void* block, uint32_t chipInfo, uint32_t* state,
                    int32_t threshold, int32_t* quality, int32_t* area) {
    if (image == nullptr || raw == nullptr || block == nullptr || state == nullptr || quality == nullptr ||
        area == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    // The lengths come from outside (the adapter, stored test frames): check them all first.
    const ChipInfo ci = decodeChipInfo(chipInfo);
    const uint32_t rows = ci.rows, cols = ci.cols, n = rows * cols;
    if (rows < PREPROCESS_MIN_SIDE || cols < PREPROCESS_MIN_SIDE || rows > PREPROCESS_MAX_SIDE ||
        cols > PREPROCESS_MAX_SIDE || n > CALIB_MAX_PIXELS || rawBytes != 2 * n) {
        return FP_ERR_UNSUPPORTED;
    }
    Mat* out = *image;
    // The caller's image is checked just when it will be written, which the base capture does not
    // do.
    if (*state != 0 && out != nullptr && (out->elemSize != MAT_ELEM_U8 || out->width != cols || out->height != rows ||
                                          out->data == nullptr || out->size < n)) {
        return FP_ERR_UNSUPPORTED;
    }
    const KindChoices k = choicesFor(ci.kind);
    const auto r = static_cast<int32_t>(rows), c = static_cast<int32_t>(cols);

    if (*state == 0) {
        std::memset(calibWork1(block), 0, n);
        std::memset(calibWork2(block), 0, n);
    }
    // Border repair.
    if (k.singlePixelRepair) {
        // For 64 rows of 80 columns p = (5120 - 80) / 2 - 1 = 2519, which is row 31, column 39.
        const uint32_t p = (n - cols) / 2 - 1;
        raw[p] = static_cast<uint16_t>((uint32_t{raw[p - 1]} + raw[p + 1] + raw[p - cols] + raw[p + cols]) >> 2);
    } else {
        repairFrameBorder(raw, rows, cols);
    }
    // The result is FP_OK whether or not the base is accepted. If it is not, the state stays 0 and
    // the next frame is tried as the base.
    if (*state == 0) {
        if (captureCalibrationBase(raw, block, static_cast<int32_t>(ci.invertedSignal),
                                   static_cast<int32_t>(ci.centredBase), &g_calibrationMean, r, c,
                                   static_cast<int32_t>(ci.kind)) != 0) {
            *state = 1;
        }
        *quality = 0;
        *area = 0;
        return FP_OK;
    }

    Frame fr;
    fr.passes = static_cast<uint8_t*>(cpl_malloc(2 * n, 0, "preprocess", "preProcess", __LINE__));
    fr.m1 = MatCreatNew(cols, rows, MAT_ELEM_U16);
    fr.m2 = MatCreatNew(cols, rows, MAT_ELEM_U8);
    fr.temp = MatCreatNew(cols, rows, MAT_ELEM_U16);
    // A new image is held by the frame until the commit, so an early return releases it and leaves
    // *image null.
    if (out == nullptr) out = fr.created = MatCreatNew(cols, rows, MAT_ELEM_U8);
    if (fr.passes == nullptr || fr.m1 == nullptr || fr.m2 == nullptr || fr.temp == nullptr || out == nullptr) {
        return FP_ERR_NO_MEMORY;
    }
    const CalibFrameDesc desc{c, r, static_cast<int32_t>(n), static_cast<int32_t>(ci.invertedSignal),
                              static_cast<int32_t>(ci.centredBase), static_cast<int32_t>(ci.lowTarget),
                              static_cast<int32_t>(ci.kind)};
    fr.run = prepareCalibration(raw, block, g_calibrationMean, &desc);
    if (fr.run == nullptr) return FP_ERR_NO_MEMORY;
    auto* calibrated = const_cast<uint16_t*>(calibratedImage(fr.run));
    const uint16_t* base = calibBase(block);
    uint8_t* r1 = fr.passes;
    uint8_t* r2 = fr.passes + n;
    const auto polarity = static_cast<int32_t>(ci.invertedSignal);
    const auto unfiltered = static_cast<int32_t>(ci.lowTarget);
    const auto kind = static_cast<int32_t>(ci.kind);

    // First pass.
    Mat calibratedView = view16(calibrated, rows, cols);
    const uint16_t* firstInput = calibrated;
    // The blur goes to m1 because the second pass needs the unblurred calibrated frame again.
    if (unfiltered == 0) {
        if (gaussianBlurStatus(&calibratedView, fr.m1, -1, -1, k.blurKernel, -1, -1) != FP_OK) return FP_ERR_NO_MEMORY;
        firstInput = reinterpret_cast<const uint16_t*>(fr.m1->data);
    }
    int32_t lowContrast = 0;
    if (normalizeContrastStatus(raw, base, firstInput, r1, r, c, polarity, unfiltered, kind, &lowContrast) != FP_OK) {
        return FP_ERR_NO_MEMORY;
    }
    Mat r1View = view8(r1, rows, cols);
    int32_t share = 0;
    // This mask comes from the first pass and serves both scores and the correlation, so q1 and q2
    // cover the same pixels.
    if (foregroundMaskStatus(&r1View, fr.m2, 1, kMaskThreshold, kMaskValue, &share) != FP_OK) return FP_ERR_NO_MEMORY;

    bool second = false;
    if (lowContrast == 0) {
        const int32_t q1 = score(k, r1, c, r, fr.m2->data);
        if (q1 >= threshold) {
            // Second pass on a copy of the frame whose lines share one level.
            auto* levelled = reinterpret_cast<uint16_t*>(fr.m1->data);
            levelLines(calibrated, levelled, r, c, k.scoreByColumns);
            if (unfiltered == 0) {
                if (gaussianBlurStatus(fr.m1, fr.temp, -1, -1, k.blurKernel, -1, -1) != FP_OK) return FP_ERR_NO_MEMORY;
                // levelled points into m1, so the blurred result has to be copied back there.
                std::memcpy(fr.m1->data, fr.temp->data, size_t{n} * 2);
            }
            int32_t ignored = 0;
            if (normalizeContrastStatus(raw, base, levelled, r2, r, c, polarity, unfiltered, kind, &ignored) != FP_OK) {
                return FP_ERR_NO_MEMORY;
            }
            const int32_t corr = maskedCorrelation(r1, r2, fr.m2->data, r, c);
            const int32_t q2 = score(k, r2, c, r, fr.m2->data);
            second = takeSecondPass(q1, q2, corr, threshold, k);
        }
    }
    uint8_t* kept = second ? r2 : r1;
    Mat keptView = view8(kept, rows, cols);
    int32_t q = 0, a = 0;
    if (img_quality(&keptView, &q, &a) != FP_OK) return FP_ERR_NO_MEMORY;
    // A low-contrast frame graded 34 or less drops to 1, while a better grade is kept.
    if (lowContrast != 0 && q <= kLowContrastQuality) q = 1;

    // Commit: the block, the calibration and the caller's image.
    std::memcpy(calibWork1(block), r1, n);
    std::memcpy(calibWork2(block), r2, n);
    *calibSelector(block) = second ? 1 : 0;
    commitCalibration(fr.run, block);
    // The run has been passed to the commit, so the destructor must not drop it as well.
    fr.run = nullptr;
    // The caller's buffer may be larger than n bytes, and the rest of it is zeroed.
    std::memset(out->data, 0, out->size);
    std::memcpy(out->data, kept, n);
    if (fr.created != nullptr) {
        *image = fr.created;
        fr.created = nullptr;
    }
    *quality = q;
    *area = a;
    return FP_OK;
}
