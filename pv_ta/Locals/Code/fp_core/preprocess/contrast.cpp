// Contrast normalisation between local envelopes, and the low-contrast test.
#include <algorithm>
#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"

namespace {

// Turns a frame into an inverted 8-bit picture by stretching each source pixel between the local
// minimum and maximum around it. normalizeContrastStatus builds these envelopes with lineExtremes,
// then asks signalThreshold how far raw must differ from base to count as signal, and writes 255
// for pixels that fall short. The stretch reads source, while the threshold and the invalid-pixel
// test read raw and base. In unfiltered mode a large share of flat signal pixels leads to a
// histogram of envelope spans, which isLowContrastHistogram judges.
constexpr int32_t kReach = 5;  // the envelope window spans +-5 pixels along the row and the column
constexpr int32_t kFlatSpan = 50;
constexpr int32_t kSpanBins = 200;
constexpr uint16_t kSaturated = 4095;

// These kinds take the two-class threshold and their own background rule. They do not add to the
// flat count, so the low-contrast test does not run for them.
bool tripled(int32_t kind) { return kind == 1 || kind == 4 || kind == 5 || kind == 8; }

// Minimum and maximum of v[first + k * step] over the window of every position
// of one line, the window clipped to the line.
void lineExtremes(const uint16_t* v, int32_t first, int32_t step, int32_t length, uint16_t* mins, uint16_t* maxs) {
    // At k = 0 of a long line six positions are read, at k = 10 eleven. Results go to the same
    // indices as the input, so mins and maxs must not overlap v.
    for (int32_t k = 0; k < length; ++k) {
        const int32_t from = std::max(k - kReach, 0), to = std::min(k + kReach, length - 1);
        uint16_t lo = 0xFFFF, hi = 0;
        for (int32_t j = from; j <= to; ++j) {
            const uint16_t x = v[first + j * step];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        mins[first + k * step] = lo;
        maxs[first + k * step] = hi;
    }
}

// Count and truncated mean of the pixels whose signal sign x (base - raw) exceeds t0.
int32_t meanAbove(const uint16_t* raw, const uint16_t* base, int32_t n, int32_t sign, int32_t t0, int32_t* count) {
    int64_t sum = 0;
    *count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t d = sign * (base[i] - raw[i]);
        if (d > t0) {
            sum += d;
            ++*count;
        }
    }
    return *count == 0 ? 0 : static_cast<int32_t>(sum / *count);
}

// Signal threshold T of step 3; *overBase counts pixels reading above their base.
int32_t signalThreshold(const uint16_t* raw, const uint16_t* base, int32_t n, int32_t cols, int32_t polarity,
                        int32_t unfiltered, int32_t kind, int32_t* overBase) {
    *overBase = 0;
    if (tripled(kind)) {
        const int32_t d0 = kind == 4 ? 3800 : 4150;
        int64_t strongSum = 0, otherSum = 0;
        int32_t strong = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t d = base[i] - raw[i];
            if (d > d0) {
                strongSum += d;
                ++strong;
            } else {
                otherSum += d;
            }
            *overBase += raw[i] > base[i];
        }
        // A threshold of 0 tells the caller that no pixel passed d0, and it then writes the whole
        // frame as background. The overBase count is already complete here.
        if (strong == 0) return 0;
        const auto strongMean = static_cast<int32_t>(strongSum / strong);
        const auto otherMean = strong == n ? 0 : static_cast<int32_t>(otherSum / (n - strong));
        // The threshold drops below d0 by a quarter of the gap between the two class means: with
        // d0 = 4150, a strong mean of 5000 and an other mean of 1000 it is 4150 - 1000 = 3150.
        return d0 - (strongMean - otherMean) / 4;
    }
    if (polarity != 0) {
        int32_t t0 = 50;
        if (kind == 62 || kind == 63) t0 = unfiltered != 0 ? 300 : 700;
        if (kind == 9 || kind == 10) t0 = 120;
        int32_t count = 0;
        const int32_t m = meanAbove(raw, base, n, 1, t0, &count);
        if (count == 0) return t0;
        int32_t t = ((kind == 62 || kind == 63) && unfiltered == 0) ? 23 * m / 50 : m / 5;
        // When few pixels carry signal, at most ten rows' worth, the threshold may not sink below
        // the selection level: m = 200 with t0 = 50 gives 40, which is raised to 50.
        if (count <= 10 * cols) t = std::max(t, t0);
        return t;
    }
    int32_t count = 0;
    // With no pixel more than 50 above its base this is 0, and then just the pixels reading below
    // their base become background.
    return meanAbove(raw, base, n, -1, 50, &count) / 5;
}

}  // namespace

// Compares the bin where the top tenth of the pixels begins with the bin that completes the lowest
// 30 percent. Shares are taken of the pixels argument, not of the histogram's own sum, so a
// histogram of masked pixels may not reach them.
int32_t isLowContrastHistogram(const uint32_t* histogram, int32_t bins, int32_t pixels) {
    if (histogram == nullptr || bins < 1) return 0;
    const int64_t n = pixels;
    if (10 * int64_t{histogram[0]} > 3 * n) return 1;
    int32_t top = 0;
    int64_t run = 0;
    for (int32_t b = bins - 1; b >= 0; --b) {
        run += histogram[b];
        if (run > n / 10) {
            top = b;
            break;
        }
    }
    int32_t bottom = bins - 1;
    run = 0;
    for (int32_t b = 0; b < bins; ++b) {
        run += histogram[b];
        if (10 * run > 3 * n) {
            bottom = b;
            break;
        }
    }
    if (histogram[bins - 1] > n / 4 && bottom < 60) return 1;
    // A bottom bin at a third of the top or higher must be under 20 to count as low contrast,
    // otherwise under 40. Bottom 30 with top 90 gives 0, bottom 30 with top 120 gives 1.
    if (3 * bottom >= top) return bottom < 20 ? 1 : 0;
    return bottom < 40 ? 1 : 0;
}

uint32_t normalizeContrastStatus(const uint16_t* raw, const uint16_t* base, const uint16_t* source, uint8_t* out,
                                 int32_t rows, int32_t cols, int32_t polarity, int32_t unfiltered, int32_t kind,
                                 int32_t* lowContrast) {
    if (raw == nullptr || base == nullptr || source == nullptr || out == nullptr || lowContrast == nullptr ||
        rows < 1 || cols < 1) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    const int32_t n = rows * cols;
    // Four planes of n 16-bit values in one block, hence 8 bytes per pixel and a single release.
    auto* work = static_cast<uint16_t*>(
        cpl_malloc(static_cast<uint32_t>(n) * 8, 0, "preprocess", "normalizeContrast", __LINE__));
    if (work == nullptr) return FP_ERR_NO_MEMORY;
    uint16_t* rowMin = work;
    uint16_t* rowMax = work + n;
    uint16_t* colMin = work + 2 * n;
    uint16_t* colMax = work + 3 * n;

    // 1. Cross-window envelopes.
    for (int32_t r = 0; r < rows; ++r) lineExtremes(source, r * cols, 1, cols, rowMin, rowMax);
    for (int32_t c = 0; c < cols; ++c) lineExtremes(source, c, cols, rows, colMin, colMax);
    // Merging into the row planes frees the column planes, which step 2 reuses for its output.
    for (int32_t i = 0; i < n; ++i) {
        rowMin[i] = std::min(rowMin[i], colMin[i]);
        rowMax[i] = std::max(rowMax[i], colMax[i]);
    }
    // 2. Smoothed by the diagonal cross: lo into colMin, hi into colMax.
    uint16_t* lo = colMin;
    uint16_t* hi = colMax;
    // Taking the largest minimum and the smallest maximum narrows the envelope. Any two of the
    // five crosses share a pixel, so lo stays <= hi, but the pixel's own source value can now lie
    // outside the range. The row planes must stay unchanged during this loop because later pixels
    // still read them.
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            uint16_t l = rowMin[r * cols + c], h = rowMax[r * cols + c];
            for (int32_t dr : {-1, 1}) {
                for (int32_t dc : {-1, 1}) {
                    const int32_t y = r + dr, x = c + dc;
                    if (y < 0 || x < 0 || y >= rows || x >= cols) continue;
                    l = std::max(l, rowMin[y * cols + x]);
                    h = std::min(h, rowMax[y * cols + x]);
                }
            }
            lo[r * cols + c] = l;
            hi[r * cols + c] = h;
        }
    }

    // 3-6. Stretch, background and invalid pixels.
    int32_t overBase = 0;
    const int32_t t = signalThreshold(raw, base, n, cols, polarity, unfiltered, kind, &overBase);
    const bool isTripled = tripled(kind);
    int32_t flat = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t span = int32_t{hi[i]} - lo[i];
        // With lo = 1000, hi = 1200 and source 1050, v is 50 * 255 / 200 = 63 and the output 192.
        // A zero span gives 255, so the output is 0. Values outside the envelope are clamped when
        // the byte is written.
        int32_t v = span != 0 ? (int32_t{source[i]} - lo[i]) * 255 / span : 255;
        bool white = false;
        if (isTripled) {
            if (base[i] - raw[i] < t || t == 0 || (10 * overBase > n && raw[i] > base[i])) v = 0;
        } else {
            const int32_t signal = polarity != 0 ? base[i] - raw[i] : raw[i] - base[i];
            if (signal < t) {
                white = true;
            } else if (span < kFlatSpan) {
                ++flat;
            }
        }
        // Readings at the end of the range override the stretch for all kinds, after the flat
        // count has been taken.
        if ((polarity != 0 && raw[i] == kSaturated) || (polarity == 0 && raw[i] == 0)) white = true;
        out[i] = white ? 255 : static_cast<uint8_t>(255 - std::clamp(v, 0, 255));
    }

    // 7. Low-contrast test, only in unfiltered mode with a large flat share.
    int32_t result = 0;
    if (flat > n / 5 && unfiltered != 0) {
        Mat* mask = MatCreatNew(static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), MAT_ELEM_U8);
        Mat view{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                 static_cast<uint32_t>(n), MAT_ELEM_U8, out};
        int32_t share = 0;
        // A failed mask is reported as FP_ERR_NO_MEMORY. By then out is already filled, but
        // lowContrast is left untouched.
        if (mask == nullptr || foregroundMaskStatus(&view, mask, 1, 100, 255, &share) != FP_OK) {
            matFree(&mask);
            cpl_free(work);
            return FP_ERR_NO_MEMORY;
        }
        uint32_t histogram[kSpanBins] = {};
        for (int32_t i = 0; i < n; ++i) {
            if (mask->data[i] == 0) continue;
            const int32_t span = int32_t{hi[i]} - lo[i];
            // Spans of 199 and more share the last bin, which isLowContrastHistogram tests on its
            // own.
            ++histogram[span < 1 ? 0 : std::min(span, kSpanBins - 1)];
        }
        matFree(&mask);
        // Without a bin reaching the bottom condition the image is not low-contrast.
        int64_t run = 0;
        bool reached = false;
        for (uint32_t count : histogram) {
            run += count;
            if (10 * run > 3 * int64_t{n}) {
                reached = true;
                break;
            }
        }
        result = reached ? isLowContrastHistogram(histogram, kSpanBins, n) : 0;
    }
    cpl_free(work);
    *lowContrast = result;
    return FP_OK;
}

// A failure gives 0 here, the same as a frame that is not low in contrast. Callers that must tell
// them apart need normalizeContrastStatus.
int32_t normalizeContrast(const uint16_t* raw, const uint16_t* base, const uint16_t* source, uint8_t* out,
                          int32_t rows, int32_t cols, int32_t polarity, int32_t unfiltered, int32_t kind) {
    int32_t low = 0;
    return normalizeContrastStatus(raw, base, source, out, rows, cols, polarity, unfiltered, kind, &low) == FP_OK ? low
                                                                                                                 : 0;
}
