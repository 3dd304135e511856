// Coverage statistics of the stitch: each stitched slot's unique coverage and
// overlap count, and the coverage a new set would bring.
#include <vector>

#include "fp_core/affine.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/mat.h"
#include "fp_core/ridge_images.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"
#include "update/stitch_geometry.h"

using namespace fp_stitch;

namespace {

// Fewer unique pixels than this count as none.
constexpr int64_t kMinUniqueCoverage = 20;
// Another slot overlaps one when it covers more than this share (percent) of the image.
constexpr int64_t kOverlapPercent = 40;

int32_t uniqueOrZero(int64_t bits) { return bits < kMinUniqueCoverage ? 0 : static_cast<int32_t>(bits); }

// Gives a slot without a pixel mask the one of its block bitmap. False when memory runs out.
bool ensurePixelMask(const FingerTemplate* t, SubTemplate* s) {
    if (s->byteMask != nullptr) return true;
    s->byteMask = pixelMaskCopy(t, s);
    return s->byteMask != nullptr;
}

}  // namespace

uint32_t rebuildStitch(FingerTemplate* t) {
    if (t == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const int32_t n = slotCount(t);
    if (n == 0) return FP_OK;
    const int32_t W = workWidth(t), H = workHeight(t);
    const int64_t area = int64_t{t->width} * t->height;
    const int64_t scale = t->halfResolution ? 4 : 1;
    for (int32_t i = 0; i < n; ++i) {
        if (t->slots[i] != nullptr && !ensurePixelMask(t, t->slots[i])) return FP_ERR_NO_MEMORY;
    }
    int32_t unique[FP_MAX_SUBTEMPLATES];
    int32_t overlaps[FP_MAX_SUBTEMPLATES];
    for (int32_t i = 0; i < n; ++i) {
        unique[i] = static_cast<int32_t>(area);
        overlaps[i] = 0;
        const SubTemplate* si = t->slots[i];
        if (si == nullptr || si->stitchedFlag == 0) continue;
        Mat* left = pixelMaskCopy(t, si);
        if (left == nullptr) return FP_ERR_NO_MEMORY;
        const Transform Ti = slotToAnchor(t, i);
        for (int32_t j = 0; j < n; ++j) {
            if (j == i || t->slots[j] == nullptr || t->slots[j]->stitchedFlag == 0) continue;
            const Transform Tj = anchorToSlot(t, j);
            Transform Tij{};
            composeTransform(&Tj, &Ti, &Tij);
            Tij = toWorkGrid(t, Tij);
            const int64_t covered = mappedArea(W, H, W, H, &Tij, left);
            if (covered < 0) {
                matFree(&left);
                return FP_ERR_NO_MEMORY;
            }
            if (covered * scale * 100 > kOverlapPercent * area) ++overlaps[i];
        }
        unique[i] = uniqueOrZero(countPixelMaskBits(left, W, H));
        matFree(&left);
    }
    for (int32_t i = 0; i < n; ++i) {
        if (t->slots[i] == nullptr) continue;
        t->slots[i]->uniqueCoverage = unique[i];
        t->slots[i]->overlapCount = overlaps[i];
    }
    return FP_OK;
}

uint32_t updateStitchPainting(FingerTemplate* tmpl) {
    // 0x80000004 when memory runs out: the statistics then stay as they were.
    return rebuildStitch(tmpl);
}

int32_t coverageGain(const FingerTemplate* t, const SubTemplate* set, const Transform* setToAnchor,
                     int32_t excluded) {
    if (t == nullptr || set == nullptr || setToAnchor == nullptr) return 0;
    const int32_t n = slotCount(t);
    const int32_t W = workWidth(t), H = workHeight(t);
    Mat* left = pixelMaskCopy(t, set);
    if (left == nullptr) return 0;
    for (int32_t j = 0; j < n; ++j) {
        if (j == excluded || t->slots[j] == nullptr || t->slots[j]->stitchedFlag == 0) continue;
        const Transform Tj = anchorToSlot(t, j);
        Transform Tqj{};
        composeTransform(&Tj, setToAnchor, &Tqj);
        Tqj = toWorkGrid(t, Tqj);
        if (mappedArea(W, H, W, H, &Tqj, left) < 0) {
            matFree(&left);
            return 0;
        }
    }
    const int32_t gain = uniqueOrZero(countPixelMaskBits(left, W, H));
    matFree(&left);
    return gain;
}
