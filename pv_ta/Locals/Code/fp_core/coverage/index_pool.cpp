// Index pools: creation, overlap spans of two images under a Q8 placement, area and mask clearing.
#include "fp_core/index_pool.h"

#include <algorithm>

#include "fp_core/cpl.h"
#include "fp_core/status.h"

namespace {

// Inclusive range of columns.
struct Span {
    int64_t first;
    int64_t last;  // empty when first > last
};

// C++ division cuts toward zero; this rounds down, so -7 / 2 gives -4. Negative offsets would
// otherwise yield column bounds that are one off.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Rounds up through two negations: 7 / 2 is -floorDiv(-7, 2) = 4.
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// Columns t (unbounded) with 0 <= base + t * slope <= upper.
Span columnsInside(int64_t base, int64_t slope, int64_t upper, int64_t width) {
    // With no slope the coordinate is the same in the whole row, so either all columns fit or none
    // do.
    if (slope == 0) {
        return base >= 0 && base <= upper ? Span{0, width - 1} : Span{1, 0};
    }
    if (slope > 0) {
        // Base -512, slope 256 and upper 2560 give columns 2 to 12: the first rounds up and the
        // last down, so both ends lie inside.
        return {ceilDiv(-base, slope), floorDiv(upper - base, slope)};
    }
    // Dividing by a negative slope turns the inequalities round, so the two bounds change places.
    return {ceilDiv(upper - base, slope), floorDiv(-base, slope)};
}

}  // namespace

uint32_t createIndexPool(IndexPool* pool, int32_t n, int32_t start) {
    if (pool == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    // A negative n gives zero rows and a lastRow below firstRow, which reads as an empty region.
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    pool->firstRow = 0;
    pool->lastRow = n - 1;
    pool->rows = 0;
    // The pool is made empty before anything can fail, so it can be freed after an error. Old
    // arrays are overwritten here, so a filled pool has to be freed first.
    pool->spanStart = nullptr;
    pool->spanEnd = nullptr;
    // Largest count whose size in bytes, count * 4, still fits 32 bits.
    if (count > 0x3FFFFFFFu) {
        return FP_ERR_NO_MEMORY;
    }
    pool->spanStart = static_cast<int32_t*>(cpl_malloc(count * 4, 0, __FILE_NAME__, __func__, __LINE__));
    pool->spanEnd = static_cast<int32_t*>(cpl_malloc(count * 4, 0, __FILE_NAME__, __func__, __LINE__));
    // One array may exist without the other; freeIndexPool releases whichever was made.
    if (pool->spanStart == nullptr || pool->spanEnd == nullptr) {
        freeIndexPool(pool);
        return FP_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // spanEnd keeps the zero fill asked for above, so start = 1 makes each row the span 1..0
        // of length zero.
        pool->spanStart[i] = start;
    }
    pool->rows = static_cast<int32_t>(count);
    return FP_OK;
}

uint32_t initIndexPool(StitchState* extended, int32_t n, int32_t start) {
    if (extended == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    extended->stitchImage = nullptr;
    // -1 stands for no index, as 0 is a valid one.
    extended->lastAddedIndex = -1;
    extended->secondIndex = -1;
    extended->thirdIndex = -1;
    extended->stitchCount = 0;
    return createIndexPool(&extended->coverage, n, start);
}

// Also nulls the pointers and row count, so a second call does nothing and loops over the pool
// find no rows.
void freeIndexPool(IndexPool* pool) {
    if (pool == nullptr) {
        return;
    }
    cpl_free(pool->spanStart);
    cpl_free(pool->spanEnd);
    pool->spanStart = nullptr;
    pool->spanEnd = nullptr;
    pool->rows = 0;
}

void fillOverlapSpans(int32_t height1, int32_t width1, int32_t height2, int32_t width2,
                      const Transform* placement, IndexPool* pool) {
    if (pool == nullptr) {
        return;
    }
    // First beyond last marks an empty region, which stays if the function leaves early.
    pool->firstRow = height1;
    pool->lastRow = 0;
    // A pool too small for image 1 (or no placement) keeps an empty region.
    if (height1 < 1 || placement == nullptr || pool->rows < height1 || pool->spanStart == nullptr ||
        pool->spanEnd == nullptr) {
        return;
    }
    const Transform& p = *placement;
    // Last valid coordinate of image 2 in 1/256 pixel: a width of 100 gives 99 * 256 = 25344.
    const int64_t xUpper = (static_cast<int64_t>(width2) - 1) * 256;
    const int64_t yUpper = (static_cast<int64_t>(height2) - 1) * 256;
    int32_t first = height1;
    int32_t last = 0;
    for (int32_t k = 0; k < height1; ++k) {
        // Along one row of image 1 each image 2 coordinate is linear in the column, so the x and y
        // limits each give one range and the overlap is their intersection.
        const Span xs = columnsInside(static_cast<int64_t>(p.tx) + static_cast<int64_t>(k) * p.b, p.a, xUpper, width1);
        const Span ys = columnsInside(static_cast<int64_t>(p.ty) + static_cast<int64_t>(k) * p.d, p.c, yUpper, width1);
        const int64_t lo = std::max({xs.first, ys.first, int64_t{0}});
        const int64_t hi = std::min({xs.last, ys.last, static_cast<int64_t>(width1) - 1});
        // A row without overlap keeps its previous span, and may lie between the first and last
        // rows recorded.
        if (lo <= hi) {
            pool->spanStart[k] = static_cast<int32_t>(lo);
            pool->spanEnd[k] = static_cast<int32_t>(hi);
            first = std::min(first, k);
            last = std::max(last, k);
        }
    }
    pool->firstRow = first;
    pool->lastRow = last;
}

uint32_t indexPoolArea(const IndexPool* pool) {
    if (pool == nullptr || pool->firstRow > pool->lastRow || pool->spanStart == nullptr || pool->spanEnd == nullptr) {
        return 0;
    }
    uint32_t area = 0;
    // Limited to the allocated rows, as firstRow and lastRow can be set beyond them.
    const int32_t last = std::min(pool->lastRow, pool->rows - 1);
    for (int32_t r = std::max(pool->firstRow, 0); r <= last; ++r) {
        // Both ends are included, so 3..5 adds 3 and the empty 1..0 adds 0.
        area += static_cast<uint32_t>(pool->spanEnd[r] - pool->spanStart[r] + 1);
    }
    return area;
}

void clearSpansInMask(Mat* mask, const IndexPool* pool) {
    if (mask == nullptr || mask->data == nullptr || pool == nullptr || pool->spanStart == nullptr ||
        pool->spanEnd == nullptr) {
        return;
    }
    // Bit 0 is the leftmost pixel of a byte. s = 10 picks 0x03, which keeps the two pixels before
    // the span.
    static constexpr uint8_t kKeepBelow[8] = {0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};  // [7 - s % 8]
    // e = 13 picks 0xE0, which keeps pixels 5 to 7 of that byte.
    static constexpr uint8_t kKeepFrom[8] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};   // [e % 8]
    const int64_t stride = mask->width;
    const int32_t last = std::min(pool->lastRow, pool->rows - 1);
    for (int32_t r = std::max(pool->firstRow, 0); r <= last; ++r) {
        const int64_t s = pool->spanStart[r];
        // One past the last column, so that the byte arithmetic works on a half-open range.
        const int64_t e = static_cast<int64_t>(pool->spanEnd[r]) + 1;
        // Rows outside the mask, or spans that do not fit its row, are left alone.
        const int64_t lastByte = (e % 8 != 0) ? e / 8 : e / 8 - 1;
        if (s < 0 || e <= s || lastByte >= stride || (r + 1) * stride > static_cast<int64_t>(mask->size)) {
            continue;
        }
        uint8_t* row = mask->data + r * stride;
        const int64_t sb = s / 8;
        const int64_t eb = e / 8;
        if (sb == eb) {
            // When the span starts and ends in one byte both kept sides are joined: 10 to 12 gives
            // 0x03 | 0xE0 = 0xE3, clearing bits 2 to 4.
            row[sb] &= static_cast<uint8_t>(kKeepBelow[7 - s % 8] | kKeepFrom[e % 8]);
            continue;
        }
        row[sb] &= kKeepBelow[7 - s % 8];
        // An end on a byte boundary leaves byte eb alone; it may already belong to the next row.
        if (e % 8 != 0) {
            row[eb] &= kKeepFrom[e % 8];
        }
        for (int64_t b = sb + 1; b < eb; ++b) {
            row[b] = 0;
        }
    }
}
