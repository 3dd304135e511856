// Pair-table access, anchor transforms, covered areas and staged slot copies.
#include "update/stitch_geometry.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fp_core/affine.h"
#include "fp_core/cpl.h"
#include "fp_core/index_pool.h"
#include "fp_core/mat.h"
#include "fp_core/ridge_images.h"
#include "fp_core/status.h"

namespace fp_stitch {

// Relates slots to each other through one anchor slot, stitch.lastAddedIndex, and measures and
// copies their masks. A pair is stored in one direction only, so the anchor transforms read a
// record as it is or inverted depending on which slot number is larger. Mapped areas go through a
// temporary span pool that also clears masks. Replacing a slot takes two steps: stageSlotCopy does
// all the allocating, and commitSlotCopy, called only after it succeeds, hands the results over.
Transform inverse(const Transform& m) {
    Transform out = m;
    invertTransform(&m, &out);
    return out;
}

Transform compose(const Transform& a, const Transform& b) {
    Transform out{};
    composeTransform(&a, &b, &out);
    return out;
}

int32_t slotCount(const FingerTemplate* t) {
    if (t == nullptr) return 0;
    // The capacity is clamped first because std::clamp needs an upper bound no lower than 0.
    const int32_t cap = std::clamp(t->subTemplateCapacity, 0, FP_MAX_SUBTEMPLATES);
    return std::clamp(t->subTemplateCount, 0, cap);
}

bool validSlot(const FingerTemplate* t, int32_t s) {
    return t != nullptr && s >= 0 && s < slotCount(t) && t->slots[s] != nullptr;
}

const PairTransform* pairRecord(const FingerTemplate* t, int32_t i, int32_t k) {
    // Slot k's row holds its records with slots 0 to k - 1, so a row starting at 3 keeps record
    // (1, 3) at index 4. Only slot k must exist, as only its row start is read.
    if (t == nullptr || i < 0 || i >= k || k >= FP_MAX_SUBTEMPLATES || t->slots[k] == nullptr) return nullptr;
    const int64_t at = int64_t{t->slots[k]->pairRowStart} + i;
    return at >= 0 && at < FP_PAIR_TABLE_SIZE ? &t->pairs[at] : nullptr;
}

PairTransform* pairRecord(FingerTemplate* t, int32_t i, int32_t k) {
    // The cast to const selects the other overload; without it this function would call itself.
    return const_cast<PairTransform*>(pairRecord(static_cast<const FingerTemplate*>(t), i, k));
}

void resetSlotRecords(FingerTemplate* t, int32_t s) {
    const int32_t n = slotCount(t);
    for (int32_t j = 0; j < n; ++j) {
        // Lower slots are found in the row of s, higher ones in their own rows. For j == s the
        // lookup returns null and nothing is reset.
        PairTransform* r = j < s ? pairRecord(t, j, s) : pairRecord(t, s, j);
        if (r != nullptr) *r = FP_DEFAULT_PAIR;
    }
}

namespace {

Transform recordTransform(const FingerTemplate* t, int32_t i, int32_t k) {
    const PairTransform* r = pairRecord(t, i, k);
    return r != nullptr ? r->transform : FP_IDENTITY_TRANSFORM;
}

}  // namespace

// Record (i, k) maps the higher slot k onto the lower slot i. With anchor 2, slot 5 uses record
// (2, 5) as it is and slot 1 uses record (1, 2) inverted.
Transform slotToAnchor(const FingerTemplate* t, int32_t i) {
    const int32_t a = t->stitch.lastAddedIndex;
    if (i == a) return FP_IDENTITY_TRANSFORM;
    return i > a ? recordTransform(t, a, i) : inverse(recordTransform(t, i, a));
}

Transform anchorToSlot(const FingerTemplate* t, int32_t j) {
    const int32_t a = t->stitch.lastAddedIndex;
    if (j == a) return FP_IDENTITY_TRANSFORM;
    return j > a ? inverse(recordTransform(t, a, j)) : recordTransform(t, j, a);
}

int32_t workWidth(const FingerTemplate* t) { return t->halfResolution ? t->width / 2 : t->width; }
int32_t workHeight(const FingerTemplate* t) { return t->halfResolution ? t->height / 2 : t->height; }

Transform toWorkGrid(const FingerTemplate* t, Transform m) {
    if (t->halfResolution) {
        // Halving both grids leaves the linear part as it is and halves only the translation. For
        // positive values the added 1 rounds up: 5 becomes 3.
        m.tx = (m.tx + 1) / 2;
        m.ty = (m.ty + 1) / 2;
    }
    return m;
}

int64_t mappedArea(int32_t srcWidth, int32_t srcHeight, int32_t width, int32_t height, const Transform* m,
                   Mat* clearFrom) {
    if (srcWidth < 1 || srcHeight < 1 || width < 1 || height < 1) return 0;
    IndexPool pool{};
    if (createIndexPool(&pool, srcHeight, 0) != FP_OK) return -1;
    fillOverlapSpans(srcHeight, srcWidth, height, width, m, &pool);
    // Counts all mapped pixels, including those already cleared from the mask, so the area does
    // not depend on which slots were subtracted earlier.
    const int64_t area = indexPoolArea(&pool);
    if (clearFrom != nullptr) clearSpansInMask(clearFrom, &pool);
    freeIndexPool(&pool);
    return area;
}

int64_t countPixelMaskBits(const Mat* mask, int32_t bits, int32_t rows) {
    // A zero width must stop here, since the row limit below divides by it.
    if (mask == nullptr || mask->data == nullptr || mask->width == 0 || bits < 1 || rows < 1) return 0;
    const uint32_t stride = mask->width;
    const uint32_t h = std::min({static_cast<uint32_t>(rows), mask->height, mask->size / stride});
    const uint32_t w = std::min(static_cast<uint32_t>(bits), stride * 8);
    int64_t n = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = mask->data + static_cast<size_t>(y) * stride;
        for (uint32_t b = 0; b < w / 8; ++b) n += std::popcount(row[b]);
        // Counts the low bits of the last partial byte: 90 bits are 11 whole bytes plus 2 bits
        // under mask 3. With no remainder this byte could lie past the row.
        if (w % 8 != 0) n += std::popcount(static_cast<uint8_t>(row[w / 8] & ((1u << (w % 8)) - 1)));
    }
    return n;
}

// The caller owns the result and must free it; null means no mask could be made.
Mat* pixelMaskCopy(const FingerTemplate* t, const SubTemplate* set) {
    if (set->byteMask != nullptr) {
        Mat* copy = MatCreatNew(set->byteMask->width, set->byteMask->height, set->byteMask->elemSize);
        if (copy != nullptr) matCopy(set->byteMask, &copy);
        return copy;
    }
    Mat* blocks = expandBlockMap(set->blockBitmap, t->halfResolution ? 1 : 0, t->height, t->width);
    if (blocks == nullptr) return nullptr;
    Mat* packed = nullptr;
    packBitRows(blocks, &packed);
    matFree(&blocks);
    return packed;
}

namespace {

// A new matrix shaped like src holding its data.
bool cloneMat(const Mat* src, Mat** out) {
    *out = nullptr;
    // A missing mask is no failure: the copy stays null, and the commit then removes the
    // destination's mask too.
    if (src == nullptr) return true;
    *out = MatCreatNew(src->width, src->height, src->elemSize);
    if (*out == nullptr || (*out)->size < src->size) {
        matFree(out);
        return false;
    }
    matCopy(src, out);
    return true;
}

void releaseStaged(StagedSlot* s) {
    matFree(&s->first);
    matFree(&s->second);
    matFree(&s->pixel);
    cpl_free(s->points);
    s->points = nullptr;
}

void replaceMat(Mat** slot, Mat** with) {
    if (*slot != nullptr) matFree(slot);
    *slot = *with;
    *with = nullptr;
}

}  // namespace

uint32_t stageSlotCopy(const SubTemplate* src, int32_t pointCapacity, StagedSlot* staged) {
    *staged = StagedSlot{};
    // A capacity of 0 or less still allocates one point, so the request is never for zero bytes.
    const uint32_t n = static_cast<uint32_t>(std::clamp(pointCapacity, 1, 1 << 16));
    staged->points = static_cast<FeaturePoint*>(cpl_malloc(n * sizeof(FeaturePoint), 0, "update", __func__, __LINE__));
    // Stops at the first failure; the parts not reached are still null from the reset above.
    if (staged->points == nullptr || !cloneMat(src->firstMask, &staged->first) ||
        !cloneMat(src->secondMask, &staged->second) || !cloneMat(src->byteMask, &staged->pixel)) {
        releaseStaged(staged);
        return FP_ERR_NO_MEMORY;
    }
    return FP_OK;
}

void commitSlotCopy(StagedSlot* staged, const SubTemplate* src, SubTemplate* dst) {
    replaceMat(&dst->firstMask, &staged->first);
    replaceMat(&dst->secondMask, &staged->second);  // none when the source has no second mask
    replaceMat(&dst->byteMask, &staged->pixel);
    cpl_free(dst->points);
    dst->points = staged->points;
    staged->points = nullptr;
    // The new array holds no points yet; the callers fill it right after the commit, and set
    // quality and valid area themselves.
    dst->pointCount = 0;
    dst->width = src->width;
    dst->height = src->height;
    std::memcpy(dst->blockBitmap, src->blockBitmap, sizeof dst->blockBitmap);
    dst->unnamedWord = 0;
}

}  // namespace fp_stitch
