/*
 * Builds random sub-templates, places them in a finger template as a stitched group with known
 * shifts, and works out coverage figures pixel by pixel as a reference. The template passed in
 * must already have its size, resolution flag, slots and pair table. Filling it writes the
 * transforms towards slot 0, the anchor, and the coverage count later chains those transforms to
 * get from one set to another. Random content comes from the caller's generator, so the order of
 * calls decides what a given seed produces.
 */
#include "stitch_fixtures.h"

#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/mat.h"
#include "fp_core/ridge_images.h"

namespace fp_test {

// The fields are not masked: rows has 9 bits before it would run into cols, so it must stay below
// 512.
uint32_t chipWord(uint32_t kind, uint32_t rows, uint32_t cols) { return 5u | (kind << 3) | (rows << 14) | (cols << 23); }

// Transforms are Q8, so 256 is a factor of 1 and a shift of 3 pixels is stored as 768.
Transform translation(int32_t dx, int32_t dy) { return Transform{256, 0, dx * 256, 0, 256, dy * 256}; }

// The caller owns the result and gives it back through releaseSet. The rectangle is half-open, is
// not clipped and so must lie within the image; it shapes only the block map and byte mask. Points
// may fall outside it, and quality and validArea are stored as given, not measured.
SubTemplate* makeQuerySet(const FingerTemplate* t, std::mt19937& rng, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                          int32_t n, int32_t quality, int32_t validArea) {
    auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, "test", __func__, __LINE__));
    s->width = t->width;
    s->height = t->height;
    const uint32_t mw = static_cast<uint32_t>(t->halfResolution ? t->width / 2 : t->width);
    const uint32_t mh = static_cast<uint32_t>(t->halfResolution ? t->height / 2 : t->height);
    s->firstMask = MatCreatNew(mw, mh, MAT_ELEM_BIT);
    s->secondMask = MatCreatNew(mw, mh, MAT_ELEM_BIT);
    for (uint32_t b = 0; b < s->firstMask->size; ++b) {
        s->firstMask->data[b] = static_cast<uint8_t>(rng());
        s->secondMask->data[b] = static_cast<uint8_t>(rng());
    }
    Mat* finger = MatCreatNew(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height), MAT_ELEM_U8);
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) finger->data[y * t->width + x] = 1;
    buildBlockMap(finger, s->blockBitmap);
    matFree(&finger);
    // The byte mask is expanded from the block map rather than taken from the rectangle, so the
    // two agree at block granularity.
    Mat* blocks = expandBlockMap(s->blockBitmap, t->halfResolution, t->height, t->width);
    packBitRows(blocks, &s->byteMask);
    matFree(&blocks);
    // Room for one 36-byte record more than needed, so that n = 0 still requests a non-empty
    // buffer.
    s->points = static_cast<FeaturePoint*>(cpl_malloc(static_cast<uint32_t>(n) * 36 + 36, 0, "test", __func__, __LINE__));
    s->pointCount = n;
    for (int32_t i = 0; i < n; ++i) {
        FeaturePoint& p = s->points[i];
        // Whole pixels in Q8 fit 16 bits up to coordinate 255 (65280).
        p.x = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, t->width - 1)(rng) * 256);
        p.y = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, t->height - 1)(rng) * 256);
        // Values the template stream carries exactly for every chip kind.
        p.direction = static_cast<int16_t>(std::uniform_int_distribution<int>(-48, 48)(rng) * 256);
        p.work = -static_cast<int32_t>(rng() % 10000);
        for (int b = 0; b < FP_DESCRIPTOR_BYTES; ++b) {
            p.descriptor[b] = (b >= 12 && b < 16) || b >= 20 ? 0 : static_cast<uint8_t>(rng());
        }
    }
    s->splitIndex = n / 2;
    s->quality = quality;
    s->validArea = validArea;
    return s;
}

void releaseSet(SubTemplate** set) { freeFeature(set); }

// Entry i of offsets is the shift from set i to set 0; entry 0 is not used. The stitched list
// needs at least as many entries as offsets.
void fillStitched(FingerTemplate* t, std::mt19937& rng, const std::vector<PointI32>& offsets,
                  const std::vector<int>& stitched) {
    const int32_t count = static_cast<int32_t>(offsets.size());
    for (int32_t i = 0; i < count; ++i) {
        SubTemplate* q = makeQuerySet(t, rng, 0, 0, t->width, t->height, 30, 50, 60);
        copySubTemplate(q, t->slots[i], t->emptySlotPointCapacity);
        releaseSet(&q);
        SubTemplate* s = t->slots[i];
        // Row i holds one pair for each earlier set, so rows 1, 2, 3 and 4 start at 1, 2, 4 and 7.
        s->pairRowStart = i == 0 ? 0 : 1 + i * (i - 1) / 2;
        s->stitchedFlag = stitched[static_cast<size_t>(i)];
        s->ageRank = i;
        s->activeMark = 0;
        t->orderList[i] = i;
        // Only the pair with set 0 is written. That is enough while slot 0 is the anchor, since
        // lookups go through it.
        if (i > 0) t->pairs[s->pairRowStart] = PairTransform{0, translation(offsets[i].x, offsets[i].y)};
    }
    t->subTemplateCount = count;
    t->pairTableFill = count == 0 ? 0 : 1 + count * (count - 1) / 2;
    t->stitch.lastAddedIndex = 0;
    t->stitch.stitchCount = 1;
}

namespace {

// The table stores only transforms from a later set to an earlier one. For a set before the
// anchor, the anchor's own row is read and inverted.
Transform toAnchor(const FingerTemplate* t, int32_t i) {
    const int32_t a = t->stitch.lastAddedIndex;
    if (i == a) return FP_IDENTITY_TRANSFORM;
    if (i > a) return t->pairs[t->slots[i]->pairRowStart + a].transform;
    Transform inv{};
    invertTransform(&t->pairs[t->slots[a]->pairRowStart + i].transform, &inv);
    return inv;
}

Transform fromAnchor(const FingerTemplate* t, int32_t j) {
    const int32_t a = t->stitch.lastAddedIndex;
    if (j == a) return FP_IDENTITY_TRANSFORM;
    if (j < a) return t->pairs[t->slots[a]->pairRowStart + j].transform;
    Transform inv{};
    invertTransform(&t->pairs[t->slots[j]->pairRowStart + a].transform, &inv);
    return inv;
}

// Takes whole pixels and compares in Q8 without rounding: at w = 80 the limit is 20224, so landing
// half a pixel beyond column 79 is outside.
bool inside(const Transform& m, int64_t x, int64_t y, int32_t w, int32_t h) {
    const int64_t X = m.a * x + m.b * y + m.tx, Y = m.c * x + m.d * y + m.ty;
    return X >= 0 && X <= int64_t{w - 1} * 256 && Y >= 0 && Y <= int64_t{h - 1} * 256;
}

}  // namespace

// Sets that are not stitched keep the starting values, the full image area and 0 overlaps, and
// cover nothing for the others.
CoverageStats bruteForceCoverage(const FingerTemplate* t) {
    const int32_t n = t->subTemplateCount;
    const bool half = t->halfResolution != 0;
    const int32_t W = half ? t->width / 2 : t->width, H = half ? t->height / 2 : t->height;
    const int32_t scale = half ? 2 : 4, bw = (t->width + 3) / 4;
    CoverageStats out{std::vector<int32_t>(static_cast<size_t>(n), t->width * t->height),
                      std::vector<int32_t>(static_cast<size_t>(n), 0)};
    for (int32_t i = 0; i < n; ++i) {
        if (t->slots[i]->stitchedFlag == 0) continue;
        std::vector<Transform> toJ;
        for (int32_t j = 0; j < n; ++j) {
            if (j == i || t->slots[j]->stitchedFlag == 0) continue;
            Transform ij{};
            const Transform aj = fromAnchor(t, j), ia = toAnchor(t, i);
            // Goes from i to the anchor and on into j: with shifts to the anchor of 10 for i and 4
            // for j, the result is a shift of 6.
            composeTransform(&aj, &ia, &ij);
            if (half) {
                // Only the shift depends on the pixel size; the matrix part stays the same at half
                // resolution.
                ij.tx = (ij.tx + 1) / 2;
                ij.ty = (ij.ty + 1) / 2;
            }
            toJ.push_back(ij);
            int64_t covered = 0;
            for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x) covered += inside(ij, x, y, W, H);
            // A half-resolution pixel stands for four full ones. The test is strict: on 80 x 80
            // exactly 2560 pixels, or 640 at half resolution, is no overlap. The whole image
            // rectangle counts here, not just finger blocks.
            if (covered * (half ? 4 : 1) * 100 > int64_t{40} * t->width * t->height) ++out.overlaps[static_cast<size_t>(i)];
        }
        int32_t unique = 0;
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const int32_t k = (y / scale) * bw + x / scale;
                // The limit is tested first, so the bitmap is never read past 1600 bits; pixels
                // beyond count as no finger.
                if (k >= 1600 || ((t->slots[i]->blockBitmap[k / 8] >> (k % 8)) & 1) == 0) continue;
                bool covered = false;
                for (const Transform& m : toJ) covered = covered || inside(m, x, y, W, H);
                unique += covered ? 0 : 1;
            }
        }
        // Counted in pixels of the working resolution, with small remainders dropped: 19 becomes
        // 0, 20 stays 20.
        out.unique[static_cast<size_t>(i)] = unique < 20 ? 0 : unique;
    }
    return out;
}

}  // namespace fp_test
