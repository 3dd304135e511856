// Ridge orientation field from the gradient tensor, and smoothing along it.
#include "fp_core/orientation_field.h"

#include <algorithm>

#include "fp_core/cpl.h"
#include "fp_core/fixed_math.h"

namespace {

// A single term is at most 2 * 1020 * 1020 = 2080800, so the 169 terms of a window stay below 2^31
// and fit the signed result of windowSum. This bound holds up to radius 15.
constexpr int32_t kWindowRadius = 6;  // 13 x 13 tensor window

struct Tap {
    int8_t dx;
    int8_t dy;
};

// Seven taps per direction k x 15 degrees; the fourth is the centre.
constexpr Tap kDirections[12][7] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, -1}, {-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}},
    {{-3, -2}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {3, 2}},
    {{-3, -3}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}},
    {{-2, -3}, {-1, -2}, {-1, -1}, {0, 0}, {1, 1}, {1, 2}, {2, 3}},
    {{-1, -3}, {-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}, {1, 3}},
    {{0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
    {{-1, 3}, {-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}, {1, -3}},
    {{-2, 3}, {-1, 2}, {-1, 1}, {0, 0}, {1, -1}, {1, -2}, {2, -3}},
    {{-3, 3}, {-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}, {3, -3}},
    {{-3, 2}, {-2, 1}, {-1, 1}, {0, 0}, {1, -1}, {2, -1}, {3, -2}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}, {3, -1}},
};
constexpr int32_t kTapWeights[7] = {1, 2, 4, 8, 4, 2, 1};

}  // namespace

// Doubling the gradient angle lets opposite gradients add up instead of cancelling: each pixel
// gives gx^2 - gy^2 and 2 * gx * gy, the tables sum both over a window in constant time, and half
// the angle of the sums becomes a ridge direction of 0 to 179 degrees.
bool orientationField(const uint8_t* image, uint8_t* map, int32_t width, int32_t height) {
    if (image == nullptr || map == nullptr || width < 1 || height < 1 ||
        int64_t{width} * height > ORIENTATION_MAX_PIXELS) {
        return false;
    }
    const int32_t w = width, h = height, n = w * h;
    // Summed-area tables of the two tensor terms (row 0 and column 0 stay 0).
    auto* work = static_cast<uint32_t*>(cpl_malloc(static_cast<uint32_t>(n) * 8, 0, "filter", "orientationField", __LINE__));
    if (work == nullptr) return false;
    uint32_t* su = work;
    uint32_t* sv = work + n;
    auto P = [&](int32_t r, int32_t c) { return int32_t{image[r * w + c]}; };
    for (int32_t r = 1; r < h; ++r) {
        uint32_t rowU = 0, rowV = 0;
        for (int32_t c = 1; c < w; ++c) {
            int32_t gx = 0, gy = 0;
            // The 3 x 3 gradient does not fit on the last row and column; they count as zero but
            // still get table entries, because windows reach h - 1 and w - 1.
            if (r <= h - 2 && c <= w - 2) {
                gx = P(r - 1, c + 1) + 2 * P(r, c + 1) + P(r + 1, c + 1) - P(r - 1, c - 1) - 2 * P(r, c - 1) -
                     P(r + 1, c - 1);
                // Both rows weigh 1, 2, 1: a lower row weighted 0, 2, 2 would centre it half a
                // pixel to the right and tilt every field by up to 15 degrees.
                gy = P(r + 1, c - 1) + 2 * P(r + 1, c) + P(r + 1, c + 1) - P(r - 1, c - 1) - 2 * P(r - 1, c) -
                     P(r - 1, c + 1);
            }
            rowU += static_cast<uint32_t>(gx * gx - gy * gy);
            rowV += static_cast<uint32_t>(2 * gx * gy);
            su[r * w + c] = rowU + su[(r - 1) * w + c];
            sv[r * w + c] = rowV + sv[(r - 1) * w + c];
        }
    }
    // The unsigned tables may wrap, yet the four-corner difference stays exact modulo 2^32. Top
    // and left must be at least 1, since the row above and the column before are read.
    auto windowSum = [&](const uint32_t* t, int32_t top, int32_t bottom, int32_t left, int32_t right) {
        return static_cast<int32_t>(t[bottom * w + right] - t[(top - 1) * w + right] - t[bottom * w + left - 1] +
                                    t[(top - 1) * w + left - 1]);
    };
    for (int32_t r = 0; r < h; ++r) {
        const int32_t top = std::max(r - kWindowRadius, 1), bottom = std::min(r + kWindowRadius, h - 1);
        for (int32_t c = 0; c < w; ++c) {
            const int32_t left = std::max(c - kWindowRadius, 1), right = std::min(c + kWindowRadius, w - 1);
            int32_t y = 0, x = 0;
            if (top <= bottom && left <= right) {
                y = windowSum(su, top, bottom, left, right);
                x = windowSum(sv, top, bottom, left, right);
            }
            // The gx^2 - gy^2 sum goes in as y, so the angle is 90 degrees minus twice the
            // gradient direction; the steps below undo that swap and turn the gradient by 90
            // degrees to the ridge.
            int32_t theta = cordicAtan2(&y, &x);
            if (theta < 0) theta += FP_Q12_TWO_PI;
            const int32_t d = (theta * 7334) >> 20;  // half the angle, degrees
            // Amounts to (135 - d) modulo 180. A horizontal gradient gives d = 45, e = 90 and map
            // 90, a vertical ridge; d = 135 gives e = 180 and map 0.
            int32_t e = d - 135;
            if (e <= 0) e = d + 45;
            map[r * w + c] = static_cast<uint8_t>(180 - e);
        }
    }
    cpl_free(work);
    return true;
}

// The result is a new Mat that the caller has to free; null means bad input or no memory.
Mat* orientedSmooth(const Mat* image) {
    if (image == nullptr || image->data == nullptr || image->elemSize != MAT_ELEM_U8 ||
        uint64_t{image->width} * image->height > ORIENTATION_MAX_PIXELS) {
        return nullptr;
    }
    const auto w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
    Mat* out = MatCreatNew(image->width, image->height, image->elemSize);
    if (out == nullptr) return nullptr;
    auto* map = static_cast<uint8_t*>(cpl_malloc(static_cast<uint32_t>(w * h) + 1, 0, "filter", "orientedSmooth", __LINE__));
    if (map == nullptr || !orientationField(image->data, map, w, h)) {
        cpl_free(map);
        matFree(&out);
        return nullptr;
    }
    const uint8_t* p = image->data;
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            // Picks the nearest multiple of 15 degrees: 8 to 22 gives k = 1, and 90 gives 82 / 15
            // + 1 = 6. Below 8 the byte wraps to 248 or more, so both ends of the half circle fall
            // to k = 0.
            const auto t = static_cast<uint8_t>(map[r * w + c] - 8);
            const int32_t k = t < 165 ? t / 15 + 1 : 0;
            int32_t sum = 0, weights = 0;
            for (int32_t i = 0; i < 7; ++i) {
                const int32_t x = c + kDirections[k][i].dx, y = r + kDirections[k][i].dy;
                // Taps outside the image drop out of the sum and the divisor alike; the centre
                // always remains, so weights is at least 8.
                if (x < 0 || y < 0 || x >= w || y >= h) continue;
                sum += kTapWeights[i] * p[y * w + x];
                weights += kTapWeights[i];
            }
            out->data[r * w + c] = static_cast<uint8_t>(sum / weights);
        }
    }
    cpl_free(map);
    return out;
}
