// Foreground mask: blur, Sobel magnitude, blur, threshold.
#include "fp_core/foreground_mask.h"

#include <cstdlib>

#include "fp_core/gaussian_blur.h"
#include "fp_core/status.h"

namespace {

// Measures how much of an image has strong local gradients and can mark those pixels in a mask.
// foregroundMaskStatus blurs the image, combines both Sobel derivatives into a magnitude, blurs
// that into an energy map and compares it with a threshold. The scratch images are reused between
// stages, so the stages must run in this order. The result is a share in Q16, and foregroundMask
// wraps the call for callers that need no status.
constexpr int32_t kPreBlurKernel = 7;
// Both constants are passed as table indices, not kernel lengths; with an index of 0 or more,
// gaussianBlurStatus ignores the -1 sizes and sigmas.
constexpr int32_t kEnergyBlurKernel = 8;

// Mirror without repeating the edge: -1 -> 1, n -> n - 2.
int32_t mirror(int32_t i, int32_t n) {
    if (n == 1) return 0;
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// Mats of one call, released on every path.
struct Scratch {
    Mat* m[4] = {};
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        for (Mat*& x : m) matFree(&x);
    }
};

// Weights the row difference 1-2-1 across columns, mirroring at the left and right edges. The
// first and last rows are set to 0, so a two-row image gives all zeros. Results stay within -1020
// to 1020.
void sobelYInto(const uint8_t* in, int16_t* out, int32_t w, int32_t h) {
    for (int32_t x = 0; x < w; ++x) {
        out[x] = 0;
        out[(h - 1) * w + x] = 0;
    }
    for (int32_t y = 1; y <= h - 2; ++y) {
        const uint8_t* up = in + (y - 1) * w;
        const uint8_t* down = in + (y + 1) * w;
        auto e = [&](int32_t x) { return int32_t{down[x]} - up[x]; };
        for (int32_t x = 0; x < w; ++x) {
            out[y * w + x] = static_cast<int16_t>(e(mirror(x - 1, w)) + 2 * e(x) + e(mirror(x + 1, w)));
        }
    }
}

}  // namespace

// The output mat has unsigned 16-bit elements but receives signed values. Unsuitable arguments
// leave it unchanged.
void sobelY(const Mat* image8, Mat* out16) {
    if (image8 == nullptr || out16 == nullptr || image8->elemSize != MAT_ELEM_U8 || out16->elemSize != MAT_ELEM_U16 ||
        out16->width != image8->width || out16->height != image8->height || image8->width < 1 || image8->height < 2) {
        return;
    }
    sobelYInto(image8->data, reinterpret_cast<int16_t*>(out16->data), static_cast<int32_t>(image8->width),
               static_cast<int32_t>(image8->height));
}

// Mode 0 computes only the share and allows a null mask. share is written only on success.
uint32_t foregroundMaskStatus(const Mat* image, Mat* mask, int32_t mode, uint32_t threshold, uint32_t value,
                              int32_t* share) {
    if (image == nullptr || share == nullptr || (mode != 0 && mask == nullptr)) return FP_ERR_MISSING_ARGUMENT;
    if (image->elemSize != MAT_ELEM_U8 || image->width < 1 || image->height < 2 ||
        (mode != 0 && (mask->elemSize != MAT_ELEM_U8 || mask->width != image->width || mask->height != image->height))) {
        return FP_ERR_UNSUPPORTED;
    }
    const auto w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
    Scratch s;
    // These are references into s.m, so each allocation is owned by s at once and freed on every
    // return.
    Mat*& wide = s.m[0];
    Mat*& blurred = s.m[1];
    Mat*& narrow = s.m[2];
    Mat*& gy = s.m[3];
    wide = MatCreatNew(image->width, image->height, MAT_ELEM_U16);
    blurred = MatCreatNew(image->width, image->height, MAT_ELEM_U16);
    narrow = MatCreatNew(image->width, image->height, MAT_ELEM_U8);
    gy = MatCreatNew(image->width, image->height, MAT_ELEM_U16);
    if (wide == nullptr || blurred == nullptr || narrow == nullptr || gy == nullptr) return FP_ERR_NO_MEMORY;

    widenTo16(image, wide);
    if (gaussianBlurStatus(wide, blurred, -1, -1, kPreBlurKernel, -1, -1) != FP_OK) return FP_ERR_NO_MEMORY;
    narrowTo8(blurred, narrow);
    const uint8_t* p = narrow->data;

    // Horizontal derivative, then the magnitude, into `wide` (no longer needed).
    auto* mag = reinterpret_cast<uint16_t*>(wide->data);
    auto* vertical = reinterpret_cast<int16_t*>(gy->data);
    sobelYInto(p, vertical, w, h);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* above = p + mirror(y - 1, h) * w;
        const uint8_t* here = p + y * w;
        const uint8_t* below = p + mirror(y + 1, h) * w;
        for (int32_t x = 0; x < w; ++x) {
            int32_t gx = 0;
            // The outer columns keep a horizontal derivative of 0, while rows are mirrored;
            // sobelYInto does the reverse.
            if (x >= 1 && x <= w - 2) {
                gx = (above[x + 1] - above[x - 1]) + 2 * (here[x + 1] - here[x - 1]) + (below[x + 1] - below[x - 1]);
            }
            const int32_t gv = vertical[y * w + x];
            // Half the sum of absolute derivatives stands in for the root of squares: gx = -101
            // and gv = 7 give 50 + 3 = 53. The maximum is 1020.
            mag[y * w + x] = static_cast<uint16_t>((std::abs(static_cast<int16_t>(gx)) >> 1) + (std::abs(gv) >> 1));
        }
    }
    if (gaussianBlurStatus(wide, blurred, -1, -1, kEnergyBlurKernel, -1, -1) != FP_OK) return FP_ERR_NO_MEMORY;

    const auto* energy = reinterpret_cast<const uint16_t*>(blurred->data);
    // Only the low 16 bits of threshold and the low 8 bits of value take effect.
    const auto limit = static_cast<uint16_t>(threshold);
    const auto mark = static_cast<uint8_t>(value);
    // 64 bits are needed because count is scaled by 65536 before dividing. A quarter of the pixels
    // gives 16384, all of them 65536.
    int64_t count = 0;
    for (int32_t i = 0; i < w * h; ++i) {
        const bool on = energy[i] > limit;
        count += on;
        if (mode != 0) mask->data[i] = on ? mark : 0;
    }
    *share = static_cast<int32_t>(count * 65536 / (int64_t{w} * h));
    return FP_OK;
}

// A failure also returns 0, so it looks the same as an image with no pixel above the threshold.
int32_t foregroundMask(const Mat* image, Mat* mask, int32_t mode, uint32_t threshold, uint32_t value) {
    int32_t share = 0;
    return foregroundMaskStatus(image, mask, mode, threshold, value, &share) == FP_OK ? share : 0;
}
