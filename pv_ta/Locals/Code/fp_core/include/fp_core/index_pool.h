// Index pools: per-row column spans, overlap of two images under a placement, span clearing.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"
#include "fp_core/template_types.h"

// Allocates n-entry span arrays: rows 0..n-1, starts = `start`, ends = 0.
// 0, 0x80000002 for no pool, 0x80000004 when memory is short (the pool is then empty).
uint32_t createIndexPool(IndexPool* pool, int32_t n, int32_t start);
// Resets the stitch header words (none, -1, -1, -1, 0) and creates its pool.
uint32_t initIndexPool(StitchState* extended, int32_t n, int32_t start);
void freeIndexPool(IndexPool* pool);
// Spans of the image-1 columns whose placed position falls inside image 2.
void fillOverlapSpans(int32_t height1, int32_t width1, int32_t height2, int32_t width2,
                      const Transform* placement, IndexPool* pool);
uint32_t indexPoolArea(const IndexPool* pool);
// Clears the pool's spans in the bit mask (row stride = the mask's width field, in bytes).
void clearSpansInMask(Mat* mask, const IndexPool* pool);
