// Binary ridge images, bit packings and block maps.
#include "fp_core/ridge_images.h"

#include <cstring>

#include "fp_core/status.h"

namespace {

// Turns 8-bit images into one-bit ridge images and converts between byte, bit and 4x4-block forms.
// buildBinaryImages drives the main path: it halves the inputs if asked, thresholds them through
// binarizePacked and stores the results in the mask fields of the SubTemplate, reusing matrices
// already there. Bits run from the least significant upward in the packers, the unpacker and the
// block map alike, so a change of bit order has to be made in all of them together.
constexpr uint32_t kFixedThreshold = 200;
// expandBlockMap writes this block size as the literals 3 and 4, so both places have to change
// together.
constexpr uint32_t kBlock = 4;

bool isImage8(const Mat* m) {
    return m != nullptr && m->data != nullptr && m->elemSize == MAT_ELEM_U8 && m->size >= m->width * m->height;
}

// Half-size copy: pixel (x, y) from (2x, 2y).
Mat* halfCopy(const Mat* src) {
    // An odd last row or column is dropped: a width of 5 gives 2 pixels, taken from columns 0 and
    // 2.
    Mat* out = MatCreatNew(src->width / 2, src->height / 2, MAT_ELEM_U8);
    if (out == nullptr) return nullptr;
    for (uint32_t y = 0; y < out->height; ++y)
        for (uint32_t x = 0; x < out->width; ++x) out->data[y * out->width + x] = src->data[2 * y * src->width + 2 * x];
    return out;
}

// *slot becomes a copy of src (created with src's size when empty).
uint32_t copyInto(const Mat* src, Mat** slot) {
    if (*slot == nullptr) {
        *slot = MatCreatNew(src->width, src->height, src->elemSize);
        if (*slot == nullptr) return FP_ERR_NO_MEMORY;
    }
    // matCopy receives the address of the pointer, so the pointer is tested again afterwards.
    matCopy(src, slot);
    return *slot == nullptr ? FP_ERR_NO_MEMORY : FP_OK;
}

// Both arguments are evaluated before the call, so a later step still runs after an earlier one
// failed; only the reported status is the first failure.
uint32_t firstFailure(uint32_t a, uint32_t b) { return a != FP_OK ? a : b; }

}  // namespace

Mat* unpackBitImage(const Mat* bits) {
    if (bits == nullptr || bits->data == nullptr || bits->elemSize != MAT_ELEM_BIT) return nullptr;
    Mat* out = MatCreatNew(bits->width, bits->height, MAT_ELEM_U8);
    if (out == nullptr) return nullptr;
    const uint32_t n = bits->width * bits->height;
    // Pixel 10 is bit 2 of byte 1. The second condition stops the read at the end of a short bit
    // buffer.
    for (uint32_t i = 0; i < n && i / 8 < bits->size; ++i) out->data[i] = (bits->data[i / 8] >> (i % 8)) & 1;
    return out;
}

// Finds the grey level below which a fixed share of the masked pixels lies, using a cumulative
// histogram. Pixels outside the mask don't count. With an empty mask the target is 0 and the
// result is 1.
int32_t maskedPercentileLevel(uint32_t n, const uint8_t* pixels, const uint8_t* mask, uint32_t mode) {
    if (pixels == nullptr || mask == nullptr) return 0;
    uint32_t histogram[256] = {};
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (mask[i] != 0) {
            ++histogram[pixels[i]];
            ++count;
        }
    }
    const uint32_t f = mode > 1 ? 211 : 205;
    // Rounded count x f / 256: 100 masked pixels with f = 205 give (20500 + 128) >> 8 = 80.
    const auto target = static_cast<int64_t>((uint64_t{count} * f + 128) >> 8);
    int64_t cum[256];
    int64_t run = 0;
    for (int32_t l = 0; l < 256; ++l) cum[l] = run += histogram[l];
    for (int32_t l = 1; l <= 255; ++l) {
        // Takes whichever neighbouring level comes closer to the target, the upper one on a tie.
        // With target 80, cum[l - 1] = 78 and cum[l] = 90, the distances are 2 and 10, so l - 1
        // wins.
        if (cum[l] >= target) return target - cum[l - 1] < cum[l] - target ? l - 1 : l;
    }
    return 0;
}

uint32_t binarizePacked(const Mat* image, const Mat* mask, Mat** out, uint32_t mode) {
    if (out == nullptr || !isImage8(image)) return FP_ERR_MISSING_ARGUMENT;
    const uint32_t n = image->width * image->height;
    Mat* bits = *out;
    // A matrix of another element type or with too few bytes is replaced; the null test that
    // follows relies on matFree clearing the pointer.
    if (bits != nullptr && (bits->elemSize != MAT_ELEM_BIT || bits->size < (n + 7) / 8)) matFree(out);
    if (*out == nullptr) {
        *out = MatCreatNew(image->width, image->height, MAT_ELEM_BIT);
        if (*out == nullptr) return FP_ERR_NO_MEMORY;
    }
    bits = *out;
    // A reused matrix may have been created for another size, so its header is brought in line
    // with this image.
    bits->width = image->width;
    bits->height = image->height;
    // Mode 0 forces the fixed threshold, and so does a mask that is absent or smaller than the
    // image.
    const bool masked = mask != nullptr && mask->data != nullptr && mask->size >= n && mode != 0;
    const uint32_t t = masked ? static_cast<uint32_t>(maskedPercentileLevel(n, image->data,
                                                                               mask->data, mode >> 16))
                              : kFixedThreshold;
    // The loop only sets bits, so old ones must be cleared first. This also leaves the spare bits
    // of the last byte at 0. A pixel equal to the threshold stays 0.
    std::memset(bits->data, 0, (n + 7) / 8);
    for (uint32_t i = 0; i < n; ++i) {
        if (image->data[i] > t) bits->data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    return FP_OK;
}

uint32_t buildBinaryImages(uint32_t flags, const Mat* first, const Mat* second, const Mat* mask, SubTemplate* features) {
    if (features == nullptr || !isImage8(first) || !isImage8(mask)) return FP_ERR_MISSING_ARGUMENT;
    // Flags of 0 or 1 are the half-resolution switch itself; a larger value carries the switch in
    // its low 16 bits, so 0x20001 also selects half resolution.
    uint32_t half = flags;
    uint32_t mode = 1;
    if (flags > 1) {
        half = flags & 0xFFFF;
        mode = features->quality > 29 ? 1 : 0x10001;
    }
    if (half != 1) {
        uint32_t status = binarizePacked(first, mask, &features->firstMask, mode);
        if (second != nullptr) status = firstFailure(status, binarizePacked(second, mask, &features->secondMask, mode));
        return firstFailure(status, copyInto(mask, &features->thirdMask));
    }
    Mat* halfFirst = halfCopy(first);
    Mat* halfMask = halfCopy(mask);
    // The block below is skipped only when a half-size copy could not be allocated, hence this
    // starting value.
    uint32_t status = FP_ERR_NO_MEMORY;
    if (halfFirst != nullptr && halfMask != nullptr) {
        status = copyInto(halfMask, &features->thirdMask);
        // At half resolution the first image takes the fixed threshold.
        status = firstFailure(status, binarizePacked(halfFirst, halfMask, &features->firstMask, 0));
        if (second != nullptr) {
            // A second image that isn't a valid 8-bit one yields the same status as a failed
            // allocation.
            Mat* halfSecond = isImage8(second) ? halfCopy(second) : nullptr;
            status = firstFailure(status, halfSecond == nullptr
                                              ? FP_ERR_NO_MEMORY
                                              : binarizePacked(halfSecond, halfMask, &features->secondMask, mode));
            matFree(&halfSecond);
        } else {
            matFree(&features->secondMask);
        }
    }
    matFree(&halfFirst);
    matFree(&halfMask);
    return status;
}

// Returns a new image whose width is a multiple of 8, even when the input already fits, so the
// caller owns the result in each case. Width 36 leaves r = 4: padding gives 40 columns with two
// repeated edge columns on each side, cropping gives 32 columns starting at column 2.
Mat* alignWidthTo8(const Mat* image, int32_t pad) {
    if (!isImage8(image)) return nullptr;
    const uint32_t w = image->width, h = image->height, r = w % 8;
    if (r == 0) {
        Mat* out = MatCreatNew(w, h, MAT_ELEM_U8);
        if (out != nullptr) std::memcpy(out->data, image->data, size_t{w} * h);
        return out;
    }
    if (pad != 0) {
        const uint32_t width = (w / 8 + 1) * 8, side = (8 - r) / 2;
        Mat* out = MatCreatNew(width, h, MAT_ELEM_U8);
        if (out == nullptr) return nullptr;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* in = image->data + y * w;
            uint8_t* row = out->data + y * width;
            std::memcpy(row + side, in, w);
            for (uint32_t k = 0; k < side; ++k) {
                row[k] = in[0];
                row[side + w + k] = in[w - 1];
            }
        }
        return out;
    }
    const uint32_t width = (w / 8) * 8, from = r / 2;
    Mat* out = MatCreatNew(width, h, MAT_ELEM_U8);
    if (out == nullptr) return nullptr;
    for (uint32_t y = 0; y < h; ++y) std::memcpy(out->data + y * width, image->data + y * w + from, width);
    return out;
}

// Only the lowest bit of each input byte is used. For n = 10, the second output byte holds in[8]
// and in[9] in bits 0 and 1 and zeros above them.
void packBits(const uint8_t* in, uint8_t* out, uint32_t n) {
    if (in == nullptr || out == nullptr) return;
    for (uint32_t j = 0; j < n / 8; ++j) {
        uint8_t byte = 0;
        for (uint32_t k = 0; k < 8; ++k) byte |= static_cast<uint8_t>((in[8 * j + k] & 1) << k);
        out[j] = byte;
    }
    if (n % 8 != 0) {
        uint8_t& last = out[n / 8];
        last = 0;
        for (uint32_t k = 0; k < n % 8; ++k) last |= static_cast<uint8_t>((in[(n / 8) * 8 + k] & 1) << k);
    }
}

// Each row starts on a fresh byte, unlike binarizePacked, whose bits run on across rows. A 10 x 3
// image takes 2 bytes per row, 6 in all, where the continuous form takes 4. The result's width
// therefore counts bytes.
void packBitRows(const Mat* image, Mat** out) {
    if (!isImage8(image) || out == nullptr) return;
    const uint32_t w = image->width, h = image->height, bytes = (w + 7) / 8;
    if (*out == nullptr) {
        *out = MatCreatNew(bytes, h, MAT_ELEM_U8);
        if (*out == nullptr) return;
    }
    if ((*out)->data == nullptr || (*out)->size < bytes * h) return;
    for (uint32_t y = 0; y < h; ++y) packBits(image->data + y * w, (*out)->data + y * bytes, w);
}

void buildBlockMap(const Mat* mask, uint8_t* out) {
    if (out == nullptr) return;
    // An unusable mask leaves every block set. With a usable one, the bytes after the last packed
    // block keep 0xFF.
    std::memset(out, 0xFF, FP_BLOCK_BITMAP_BYTES);
    if (!isImage8(mask)) return;
    const uint32_t w = mask->width, h = mask->height;
    const uint32_t bw = (w + kBlock - 1) / kBlock, bh = (h + kBlock - 1) / kBlock;
    uint64_t blocks = uint64_t{bw} * bh;
    if (blocks > RIDGE_MAX_BLOCKS) blocks = RIDGE_MAX_BLOCKS;  // the map holds no more
    uint8_t set[RIDGE_MAX_BLOCKS];
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint32_t bx = k % bw, by = k / bw;
        uint32_t sum = 0, pixels = 0;
        for (uint32_t y = by * kBlock; y < by * kBlock + kBlock && y < h; ++y) {
            for (uint32_t x = bx * kBlock; x < bx * kBlock + kBlock && x < w; ++x) {
                sum += mask->data[y * w + x];
                ++pixels;
            }
        }
        // A block is set when at least half its pixels are, given a mask of 0 and 1. Edge blocks
        // count only pixels inside the image: a 2 x 4 remnant has 8 and needs 4.
        set[k] = 2 * sum >= pixels ? 1 : 0;
    }
    packBits(set, out, static_cast<uint32_t>(blocks));
}

// Inverse of buildBlockMap at pixel level; w and h are the full-resolution size even when half is
// 1.
Mat* expandBlockMap(const uint8_t* bits, int32_t half, int32_t h, int32_t w) {
    if (bits == nullptr || h < 1 || w < 1) return nullptr;
    const int32_t bw = (w + 3) / 4;
    // One block covers 4 full-size pixels but only 2 half-size ones, while the row length bw stays
    // the same. For w = 100 at half size, output pixel (7, 3) falls in block 1 x 25 + 3 = 28,
    // which is bit 4 of byte 3.
    const int32_t scale = half == 1 ? 2 : 4;
    const int32_t ow = half == 1 ? w / 2 : w, oh = half == 1 ? h / 2 : h;
    Mat* out = MatCreatNew(static_cast<uint32_t>(ow), static_cast<uint32_t>(oh), MAT_ELEM_U8);
    if (out == nullptr) return nullptr;
    for (int32_t y = 0; y < oh; ++y) {
        for (int32_t x = 0; x < ow; ++x) {
            const auto k = static_cast<uint32_t>((y / scale) * bw + x / scale);
            out->data[y * ow + x] = k < RIDGE_MAX_BLOCKS ? (bits[k / 8] >> (k % 8)) & 1 : 0;
        }
    }
    return out;
}
