// Image quality score and valid area.
#include "fp_core/img_quality.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/fixed_math.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/status.h"

namespace {

// Grades an 8-bit image from 0 to 100 and reports which percentage of it is foreground.
// img_quality builds a foreground mask, multiplies a texture contrast by an area share and twice
// by an orientation certainty, then lets the banding score lower weak results. The area share
// starts from the foreground, loses a dark part and may regain flat regions. Shares and
// certainties are fixed-point with 65536 as one. The mask is shared by the steps and
// getFlatAreaRatio overwrites it, so texture and banding must be measured before that call.
constexpr uint32_t kTextureThreshold = 120;
constexpr uint32_t kTextureMark = 255;
constexpr int32_t kOffset = 10;            // co-occurrence pair distance
constexpr int64_t kMinInnerPairs = 360;
constexpr int32_t kFlatWindow = 11;
constexpr int64_t kFlatDeviation = 12000;
constexpr int32_t kBrightBlock = 240;
constexpr int32_t kSmoothKernel = 7;
constexpr int32_t kFullScore = 360;

// The pixel loops treat rows as packed, width bytes apart, so size has to cover width * height.
bool isImage8(const Mat* m) {
    return m != nullptr && m->data != nullptr && m->elemSize == MAT_ELEM_U8 && m->width >= 1 && m->height >= 1 &&
           m->size >= m->width * m->height;
}

// Start of the 11-pixel window around p on a side of length n (shifted, never cut).
int32_t windowStart(int32_t p, int32_t n) {
    // For n = 64, p = 3 starts at 0, p = 30 at 25 and p = 60 at 53. A side shorter than 11 would
    // give a negative start.
    if (p < 5) return 0;
    if (p + 5 < n) return p - 5;
    return n - kFlatWindow;
}

struct OwnedMat {
    Mat* m = nullptr;
    explicit OwnedMat(Mat* mat) : m(mat) {}
    OwnedMat(const OwnedMat&) = delete;
    OwnedMat& operator=(const OwnedMat&) = delete;
    // Frees the matrix on every return path, which is why the functions below can return early
    // without cleanup.
    ~OwnedMat() { matFree(&m); }
};

}  // namespace

void getCooccurrenceStats(const Mat* levels, int32_t direction, int32_t* energy, int32_t* dark, const Mat* mask) {
    // Invalid arguments return without touching the outputs, and *dark is also left alone when the
    // black cell does not dominate. Callers must therefore set both to 0 first, as getTextureStats
    // does.
    if (!isImage8(levels) || energy == nullptr || dark == nullptr || !isImage8(mask)) return;
    static constexpr int32_t kDx[4] = {kOffset, 0, kOffset, kOffset};
    static constexpr int32_t kDy[4] = {0, kOffset, kOffset, -kOffset};
    // A direction outside 0 to 3 pairs each pixel with itself.
    const int32_t dx = direction >= 0 && direction < 4 ? kDx[direction] : 0;
    const int32_t dy = direction >= 0 && direction < 4 ? kDy[direction] : 0;
    const auto w = static_cast<int32_t>(levels->width), h = static_cast<int32_t>(levels->height);
    const uint8_t* lv = levels->data;
    const uint8_t* mk = mask->data;
    uint32_t cells[256] = {};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t px = x + dx, py = y + dy;
            if (mk[y * w + x] == 0 || px < 0 || py < 0 || px >= w || py >= h || mk[py * w + px] == 0) continue;
            const uint32_t a = lv[y * w + x] & 0x0F, b = lv[py * w + px] & 0x0F;
            // Each pair is entered both ways to keep the table symmetric: levels 3 and 5 raise
            // cells 53 and 83, and two equal levels raise one cell twice.
            ++cells[16 * a + b];
            ++cells[16 * b + a];
        }
    }
    int64_t total = 0, squares = 0, inner = 0;
    uint32_t largest = 0;
    int32_t largestAt = 0;
    for (int32_t i = 0; i < 256; ++i) {
        total += cells[i];
        squares += int64_t{cells[i]} * cells[i];
        if (cells[i] > largest) {
            largest = cells[i];
            largestAt = i;
        }
        const int32_t a = i / 16, b = i % 16;
        if (a >= 1 && a <= 14 && b >= 1 && b <= 14) inner += cells[i];
    }
    // Pairs are counted twice, so more than 180 pixel pairs with both levels in 1 to 14 are
    // needed. Below that there is too little texture to measure.
    if (total == 0 || inner <= kMinInnerPairs) {
        *energy = 0;
        *dark = 0;
        return;
    }
    // A dominating black cell (paper never touched by ridges) counts as dark
    // area and is left out of the energy.
    if (largestAt == 0 && largest > 2u * cells[255]) {
        *dark = static_cast<int32_t>(-((int64_t{largest} << 16) / total));
        squares -= int64_t{largest} * largest;
        total = total - largest + 1;
    }
    // Measures how far the table is from an even spread, scaled by 2^24. An even table has squares
    // = n2 / 256 and gives 0, while a single filled cell gives 255/256 of the scale. The unsigned
    // cast keeps the shift defined if the difference is slightly negative.
    const int64_t n2 = total * total;
    const auto numerator = static_cast<int64_t>(static_cast<uint64_t>(squares - n2 / 256) << 24);
    *energy = static_cast<int32_t>(numerator / n2);
}

uint32_t getTextureStats(const Mat* image, const Mat* mask, int32_t* contrast, int32_t* dark) {
    if (!isImage8(image) || !isImage8(mask) || contrast == nullptr || dark == nullptr) return FP_ERR_MISSING_ARGUMENT;
    OwnedMat levels(MatCreatNew(image->width, image->height, MAT_ELEM_U8));
    if (levels.m == nullptr) return FP_ERR_NO_MEMORY;
    const uint32_t n = image->width * image->height;
    // Sixteen grey levels are kept, so 200 becomes 12 and fits the 16 by 16 table.
    for (uint32_t i = 0; i < n; ++i) levels.m->data[i] = static_cast<uint8_t>(image->data[i] >> 4);
    int32_t e[4] = {};
    int32_t b[4] = {};
    for (int32_t i = 0; i < 4; ++i) getCooccurrenceStats(levels.m, i, &e[i], &b[i], mask);
    // The energies carry 24 fraction bits, so the root carries 12: a mean of 1048576, one
    // sixteenth, becomes 1024, one quarter. The dark part takes the lowest of the first three
    // directions and leaves out the fourth.
    const int64_t mean = (int64_t{e[0]} + e[1] + e[2] + e[3]) / 4;
    *contrast = static_cast<int32_t>(isqrt32(static_cast<uint32_t>(std::max<int64_t>(mean, 0))));
    *dark = std::min({b[0], b[1], b[2]});
    return FP_OK;
}

namespace {

// Shared by both banding measures: `lines` lines of `length` pixels, pixel k
// of line j at first + j * lineStep + k * pixelStep.
int32_t banding(const uint8_t* pixels, const uint8_t* mask, int32_t lines, int32_t length, int32_t lineStep,
                int32_t pixelStep, int32_t first, int32_t last) {
    // Returns the mean absolute step between neighbouring line averages from first to last, scaled
    // up to all lines. With 64 lines and steps of 2 grey levels the result is 63 * 2 = 126,
    // whatever the range covered.
    int64_t sum = 0, count = 0;
    for (int32_t j = 0; j < lines; ++j) {
        for (int32_t k = 0; k < length; ++k) {
            const int32_t i = j * lineStep + k * pixelStep;
            if (mask[i] != 0) {
                sum += pixels[i];
                ++count;
            }
        }
    }
    if (first >= last) return 0;
    // The extra 1 keeps the division valid when the mask is empty.
    const int64_t m = sum / (count + 1);
    int32_t means[QUALITY_MAX_SIDE] = {};
    for (int32_t j = first; j <= last; ++j) {
        int64_t line = 0;
        for (int32_t k = 0; k < length; ++k) {
            const int32_t i = j * lineStep + k * pixelStep;
            // Unmasked pixels count as the overall mean, so a line with little foreground does not
            // produce a false step.
            line += mask[i] != 0 ? pixels[i] : m;
        }
        // Line averages keep 8 fraction bits, which the final shift removes. The array is large
        // enough because bandingArgs limits both sides.
        means[j] = static_cast<int32_t>((line << 8) / length);
    }
    int64_t v = 0;
    for (int32_t j = first; j < last; ++j) v += std::abs(means[j + 1] - means[j]);
    return static_cast<int32_t>((int64_t{lines - 1} * v / (last - first)) >> 8);
}

bool bandingArgs(const uint8_t* pixels, int32_t w, int32_t h, const uint8_t* mask) {
    return pixels != nullptr && mask != nullptr && w >= 1 && h >= 1 && w <= static_cast<int32_t>(QUALITY_MAX_SIDE) &&
           h <= static_cast<int32_t>(QUALITY_MAX_SIDE);
}

}  // namespace

int32_t getRowBanding(const uint8_t* pixels, int32_t w, int32_t h, const uint8_t* mask) {
    if (!bandingArgs(pixels, w, h, mask)) return 0;
    const int32_t n = w * h;
    int32_t top = 0, bottom = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (mask[i] != 0) {
            top = i / w;
            break;
        }
    }
    // Pixel 0 need not be tested, since it would give row 0, the value bottom already has. An
    // empty mask leaves top and bottom equal and the banding is 0.
    for (int32_t i = n - 1; i >= 1; --i) {
        if (mask[i] != 0) {
            bottom = i / w;
            break;
        }
    }
    return banding(pixels, mask, h, w, w, 1, top, bottom);
}

int32_t getColumnBanding(const uint8_t* pixels, int32_t w, int32_t h, const uint8_t* mask) {
    if (!bandingArgs(pixels, w, h, mask)) return 0;
    // The -1 marks that no column has been found yet, because 0 is a valid left edge.
    int32_t left = -1, right = 0;
    for (int32_t c = 0; c < w; ++c) {
        bool any = false;
        for (int32_t r = 0; r < h && !any; ++r) any = mask[r * w + c] != 0;
        if (any) {
            if (left < 0) left = c;
            right = c;
        }
    }
    if (left < 0) left = 0;
    // Columns act as the lines here: neighbouring lines are 1 apart and the pixels within one are
    // w apart.
    return banding(pixels, mask, w, h, 1, w, left, right);
}

// Clears the mask and marks flat pixels with 1, so its earlier content is lost. On unsuitable
// input both outputs stay unchanged.
void getFlatAreaRatio(const Mat* image, int32_t* ratio, Mat* mask) {
    if (!isImage8(image) || ratio == nullptr || !isImage8(mask) || mask->width != image->width ||
        mask->height != image->height || image->width < QUALITY_MIN_SIDE || image->height < QUALITY_MIN_SIDE) {
        return;
    }
    const auto w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
    const uint8_t* p = image->data;
    std::memset(mask->data, 0, static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; y += 3) {
        const int32_t top = windowStart(y, h);
        for (int32_t x = 0; x < w; x += 3) {
            const int32_t left = windowStart(x, w);
            int32_t sum = 0;
            for (int32_t r = top; r < top + kFlatWindow; ++r)
                for (int32_t c = left; c < left + kFlatWindow; ++c) sum += p[r * w + c];
            const int32_t mean = sum / (kFlatWindow * kFlatWindow);
            int64_t dev = 0;
            for (int32_t r = top; r < top + kFlatWindow; ++r)
                for (int32_t c = left; c < left + kFlatWindow; ++c) dev += (p[r * w + c] - mean) * (p[r * w + c] - mean);
            // 12000 over 121 pixels is a variance of about 99, so a window is flat when its
            // standard deviation is below roughly 10.
            if (dev < kFlatDeviation) {
                // The whole window is marked, not just its centre. Windows overlap, so the share
                // is counted from the mask afterwards and each pixel counts once.
                for (int32_t r = top; r < top + kFlatWindow; ++r) std::memset(mask->data + r * w + left, 1, kFlatWindow);
            }
        }
    }
    int64_t marked = 0;
    for (int32_t i = 0; i < w * h; ++i) marked += mask->data[i];
    *ratio = static_cast<int32_t>((marked << 16) / (int64_t{w} * h));
}

uint32_t orientationCertaintyStatus(const Mat* image, int32_t bh, int32_t bw, int32_t* value) {
    if (!isImage8(image) || value == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const auto w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
    // A block larger than the image is not an error: the certainty is 0 and the call succeeds.
    if (bh < 1 || bw < 1 || w < 2 || h < 2 || h / bh == 0 || w / bw == 0) {
        *value = 0;
        return FP_OK;
    }
    OwnedMat wide(MatCreatNew(image->width, image->height, MAT_ELEM_U16));
    OwnedMat blurred(MatCreatNew(image->width, image->height, MAT_ELEM_U16));
    OwnedMat smooth(MatCreatNew(image->width, image->height, MAT_ELEM_U8));
    OwnedMat angle(MatCreatNew(image->width, image->height, MAT_ELEM_U16));
    OwnedMat length(MatCreatNew(image->width, image->height, MAT_ELEM_U32));
    if (!wide.m || !blurred.m || !smooth.m || !angle.m || !length.m) return FP_ERR_NO_MEMORY;
    widenTo16(image, wide.m);
    if (gaussianBlurStatus(wide.m, blurred.m, -1, -1, kSmoothKernel, -1, -1) != FP_OK) return FP_ERR_NO_MEMORY;
    narrowTo8(blurred.m, smooth.m);
    const uint8_t* b = smooth.m->data;
    auto* theta = reinterpret_cast<uint16_t*>(angle.m->data);
    auto* mag = reinterpret_cast<int32_t*>(length.m->data);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // At the edges the outer neighbour is replaced by the pixel itself, so the difference
            // spans one pixel there and two elsewhere.
            const int32_t xl = x == 0 ? 0 : x - 1, xr = x == w - 1 ? w - 1 : x + 1;
            const int32_t yu = y == 0 ? 0 : y - 1, yd = y == h - 1 ? h - 1 : y + 1;
            int32_t gx = b[y * w + xr] - b[y * w + xl];
            int32_t gy = b[yu * w + x] - b[yd * w + x];
            // The call takes both components by pointer, and gx as it stands afterwards is stored
            // as the magnitude, so that store must stay behind the call.
            int32_t t = fastAtan2(&gy, &gx);
            if (t < 0) t += FP_Q12_TWO_PI;
            theta[y * w + x] = static_cast<uint16_t>(t);
            mag[y * w + x] = gx;
        }
    }
    int64_t total = 0;
    int64_t counted = 0;
    // Leftover pixels on the right and at the bottom are ignored: a width of 100 with 32-pixel
    // blocks uses 96 columns.
    for (int32_t i = 0; i < h / bh; ++i) {
        for (int32_t j = 0; j < w / bw; ++j) {
            int64_t sum = 0;
            uint32_t bins[9] = {};
            for (int32_t y = i * bh; y < i * bh + bh; ++y) {
                for (int32_t x = j * bw; x < j * bw + bw; ++x) {
                    sum += b[y * w + x];
                    // Nine bins split the full circle into 40 degree sectors, weighted by gradient
                    // magnitude. The wrap of negative angles above keeps the index from going
                    // below 0.
                    bins[theta[y * w + x] * 9 / FP_Q12_TWO_PI] += static_cast<uint32_t>(mag[y * w + x]);
                }
            }
            // Bright blocks are left out of both the total and the count, so empty background does
            // not lower the average.
            if (sum / (int64_t{bw} * bh) >= kBrightBlock) continue;
            int64_t c[9];
            int64_t squares = 0;
            for (int32_t k = 0; k < 9; ++k) {
                c[k] = static_cast<int32_t>(bins[k]);
                squares += c[k] * c[k];
            }
            const int64_t norm = isqrt64(static_cast<uint64_t>(squares));
            // Strong blocks are scaled to unit length, 65536 as one. Weaker ones keep their small
            // raw values, so they add almost nothing to the total but still count as a block.
            if (norm > 999) {
                for (int64_t& v : c) v = (v << 16) / norm;
            }
            std::sort(c, c + 9, [](int64_t l, int64_t r) { return l > r; });
            // Sums the squared shares of the three strongest bins. Bins of 3000 and 4000 with the
            // rest empty have norm 5000 and give 23592 + 41941 = 65533, close to full certainty.
            total += ((c[0] * c[0]) >> 16) + ((c[1] * c[1]) >> 16) + ((c[2] * c[2]) >> 16);
            ++counted;
        }
    }
    *value = counted == 0 ? 0 : static_cast<int32_t>(total / counted);
    return FP_OK;
}

int32_t getOrientationCertainty(const Mat* image, int32_t blockHeight, int32_t blockWidth) {
    int32_t value = 0;
    return orientationCertaintyStatus(image, blockHeight, blockWidth, &value) == FP_OK ? value : 0;
}

// The factor falls as banding grows, for example 32768 at s = 5100. Outside 3201 to 10199 it is 0,
// which scaleQuality reads as no correction.
int32_t bandingFactor(int32_t s) { return (s >= 3201 && s <= 10199) ? ((10200 - s) << 16) / 10200 : 0; }

// Normally gives a 4 by 4 grid: height 64 and width 80 yield blocks of 16 by 20. If the area
// exceeds 1024 pixels both sides become 32, and larger images get more blocks.
void qualityBlockSize(int32_t w, int32_t h, int32_t* blockHeight, int32_t* blockWidth) {
    int32_t bh = h / 4, bw = w / 4;
    if (bh * bw > 1024) bh = bw = 32;
    *blockHeight = bh;
    *blockWidth = bw;
}

int32_t scaleQuality(int32_t q, int32_t k) {
    // Just scores below half of the full 360 are reduced. The root of k has 8 fraction bits: k =
    // 32768 gives 181, so q = 100 becomes 70 and then 19 percent.
    if (2 * q < kFullScore && k != 0) q = static_cast<int32_t>((int64_t{q} * isqrt32(static_cast<uint32_t>(k))) >> 8);
    return q <= kFullScore ? q * 100 / kFullScore : 100;
}

uint32_t img_quality(const Mat* image, int32_t* quality, int32_t* area) {
    if (image == nullptr || quality == nullptr || area == nullptr) return FP_ERR_MISSING_ARGUMENT;
    if (image->elemSize != MAT_ELEM_U8) return FP_ERR_UNSUPPORTED;
    // A matrix of unsuitable size or layout sets both results to 0, whereas the argument and
    // element checks above leave them unset.
    if (!isImage8(image) || image->width < QUALITY_MIN_SIDE || image->height < QUALITY_MIN_SIDE ||
        image->width > QUALITY_MAX_SIDE || image->height > QUALITY_MAX_SIDE) {
        *quality = 0;
        *area = 0;
        return FP_ERR_UNSUPPORTED;
    }
    const auto w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
    OwnedMat mask(MatCreatNew(image->width, image->height, MAT_ELEM_U8));
    if (mask.m == nullptr) return FP_ERR_NO_MEMORY;
    int32_t a = 0;
    if (foregroundMaskStatus(image, mask.m, 1, kTextureThreshold, kTextureMark, &a) != FP_OK) return FP_ERR_NO_MEMORY;
    int32_t t = 0, d = 0;
    if (getTextureStats(image, mask.m, &t, &d) != FP_OK) return FP_ERR_NO_MEMORY;
    const int32_t s = getColumnBanding(image->data, w, h, mask.m->data) + getRowBanding(image->data, w, h, mask.m->data);
    const int32_t k = bandingFactor(s);
    int32_t f = 0;
    getFlatAreaRatio(image, &f, mask.m);
    int64_t m = int64_t{a} + d;
    // Flat regions count as area once foreground covers more than half of what is not flat: a =
    // 30000 and f = 10000 pass, since 60000 > 55536. The clamp then limits overlap between the
    // two.
    if (2 * int64_t{a} > 65536 - int64_t{f}) m += f;
    m = std::clamp<int64_t>(m, 0, 65536);
    int32_t bh = 0, bw = 0;
    qualityBlockSize(w, h, &bh, &bw);
    int32_t o = 0;
    if (orientationCertaintyStatus(image, bh, bw, &o) != FP_OK) return FP_ERR_NO_MEMORY;
    auto q = static_cast<int32_t>((int64_t{t} * m) >> 16);
    // Certainty is applied twice and so acts as a square: o = 32768, one half, cuts the score to a
    // quarter.
    q = static_cast<int32_t>((int64_t{o} * q) >> 16);
    q = static_cast<int32_t>((int64_t{o} * q) >> 16);
    *quality = scaleQuality(q, k);
    *area = static_cast<int32_t>((int64_t{100} * a) >> 16);
    return FP_OK;
}
