// Test helpers for template update and registration: synthetic feature sets,
// stitched templates laid out as registration leaves them, and a per-pixel
// reference of the stitch coverage statistics.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fp_core/affine.h"
#include "fp_core/template_types.h"

namespace fp_test {

uint32_t chipWord(uint32_t kind, uint32_t rows, uint32_t cols);
// Q8 map x' = x + dx, y' = y + dy (whole pixels).
Transform translation(int32_t dx, int32_t dy);

// A feature set of template t's geometry whose finger covers the frame
// rectangle [x0, x1) x [y0, y1) (in 4 x 4 blocks), with n random points.
SubTemplate* makeQuerySet(const FingerTemplate* t, std::mt19937& rng, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                          int32_t n, int32_t quality, int32_t validArea);
void releaseSet(SubTemplate** set);

// Slots 0 .. count-1 of t filled from sets covering the whole frame, slot 0
// the anchor, slot i placed by record (0, i) = {0, translation(offsets[i])}
// and stitched when `stitched` says so; pair rows as registration lays them out.
void fillStitched(FingerTemplate* t, std::mt19937& rng, const std::vector<PointI32>& offsets,
                  const std::vector<int>& stitched);

// Unique coverage and overlap count of every slot, pixel by pixel from the
// block bitmaps and the anchor records.
struct CoverageStats {
    std::vector<int32_t> unique;
    std::vector<int32_t> overlaps;
};
CoverageStats bruteForceCoverage(const FingerTemplate* t);

}  // namespace fp_test
