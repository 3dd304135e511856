// Shared by the template update and registration: bounds-checked access to the
// pair table, the transforms between a slot and the stitch anchor, covered
// areas of a mapped frame, pixel-mask bit counts and staged slot copies.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

namespace fp_stitch {

// Value forms of invertTransform (a singular map stays as it is) and composeTransform (a after b).
Transform inverse(const Transform& m);
Transform compose(const Transform& a, const Transform& b);

// Valid slots are 0 .. count - 1 (count clamped to the capacity and 50).
int32_t slotCount(const FingerTemplate* t);
bool validSlot(const FingerTemplate* t, int32_t s);
// Record (i, k) of the pair table, i < k, or nullptr when its index lies
// outside the table (or a slot is missing).
PairTransform* pairRecord(FingerTemplate* t, int32_t i, int32_t k);
const PairTransform* pairRecord(const FingerTemplate* t, int32_t i, int32_t k);
// Every record of slot s (its row and its column) becomes {-1, identity}.
void resetSlotRecords(FingerTemplate* t, int32_t s);
// Transform slot i -> anchor and anchor -> slot j through the anchor records.
Transform slotToAnchor(const FingerTemplate* t, int32_t i);
Transform anchorToSlot(const FingerTemplate* t, int32_t j);
// Bit masks of half-resolution templates sit on a half-size grid.
int32_t workWidth(const FingerTemplate* t);
int32_t workHeight(const FingerTemplate* t);
Transform toWorkGrid(const FingerTemplate* t, Transform m);
// Pixels of a srcWidth x srcHeight frame that m maps inside width x height;
// with a mask, those pixels are also cleared from it. -1 when memory runs out.
int64_t mappedArea(int32_t srcWidth, int32_t srcHeight, int32_t width, int32_t height, const Transform* m,
                   Mat* clearFrom);
// Set bits of a pixel mask (rows of mask->width bytes), `bits` per row.
int64_t countPixelMaskBits(const Mat* mask, int32_t bits, int32_t rows);
// A copy of the set's pixel mask, built from its block bitmap when it has none.
Mat* pixelMaskCopy(const FingerTemplate* t, const SubTemplate* set);

// Fresh copies of a set's masks and a point array, made before anything in the
// destination changes so that a shortage of memory leaves it as it was.
struct StagedSlot {
    Mat* first = nullptr;
    Mat* second = nullptr;
    Mat* pixel = nullptr;
    FeaturePoint* points = nullptr;
};
// 0 or 0x80000004 (nothing staged then).
uint32_t stageSlotCopy(const SubTemplate* src, int32_t pointCapacity, StagedSlot* staged);
// Installs the staged parts into dst (freeing what they replace), with the
// source's size and block bitmap. The point array is empty (count 0).
void commitSlotCopy(StagedSlot* staged, const SubTemplate* src, SubTemplate* dst);

}  // namespace fp_stitch
