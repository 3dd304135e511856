// Image warping through a Q8 transform (inverse mapping in Q10) and per-row source spans.
#include "fp_core/affine.h"

namespace {

// Source position (Q10) of destination pixel (0, 0) and its steps per column and per row.
struct InverseMap {
    int32_t x0 = 0, y0 = 0;
    int32_t dxc = 1, dyc = 0;
    int32_t dxr = 0, dyr = 1;

    int32_t sx(int32_t row, int32_t col) const { return at(x0, dxr, dxc, row, col); }
    int32_t sy(int32_t row, int32_t col) const { return at(y0, dyr, dyc, row, col); }

private:
    // Position after `row` row steps and `col` column steps, wrapping like the
    // target's running 32-bit sums.
    static int32_t at(int32_t start, int32_t perRow, int32_t perCol, int32_t row, int32_t col) {
        return static_cast<int32_t>(static_cast<uint32_t>(start) +
                                    static_cast<uint32_t>(perRow) * static_cast<uint32_t>(row) +
                                    static_cast<uint32_t>(perCol) * static_cast<uint32_t>(col));
    }
};

int32_t cut32(__int128 v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

InverseMap inverseMap(const Transform& t) {
    InverseMap m;
    const int32_t D = static_cast<int32_t>(static_cast<uint32_t>(t.a) * static_cast<uint32_t>(t.d) -
                                           static_cast<uint32_t>(t.b) * static_cast<uint32_t>(t.c));
    // A singular transform keeps the default steps of 1, which is 1/1024 pixel, so a destination
    // under 1024 pixels in each direction reads around source pixel (0, 0).
    if (D == 0) {
        return m;
    }
    using W = __int128;
    // Q8 times 2^18 over the Q16 determinant gives Q10: t.d = 256 and D = 65536 make 1024, one
    // source pixel per column. The offset numerators are Q16 already and need only 2^10: with no
    // rotation, tx = 512, two pixels, gives x0 = -2048.
    m.dxc = cut32(W(t.d) * 262144 / D);
    m.dyc = cut32(-W(t.c) * 262144 / D);
    m.dxr = cut32(-W(t.b) * 262144 / D);
    m.dyr = cut32(W(t.a) * 262144 / D);
    m.x0 = cut32((W(t.b) * t.ty - W(t.tx) * t.d) * 1024 / D);
    m.y0 = cut32((W(t.c) * t.tx - W(t.a) * t.ty) * 1024 / D);
    return m;
}

bool holds(const Mat* m, int32_t width, int32_t height) {
    return m != nullptr && m->data != nullptr && width >= 0 && height >= 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= m->size;
}

}  // namespace

// Walks the destination and samples the source through the inverse, so each destination pixel is
// written exactly once and no holes appear.
void warpImage(const Mat* src, Mat* dst, const Transform* T, int32_t srcHeight, int32_t srcWidth,
               int32_t dstHeight, int32_t dstWidth, int32_t border) {
    // Both images must hold the geometry they are given; the caller's sizes are not trusted.
    if (T == nullptr || !holds(src, srcWidth, srcHeight) || !holds(dst, dstWidth, dstHeight) ||
        dstWidth == 0 || dstHeight == 0) {
        return;
    }
    const InverseMap map = inverseMap(*T);
    // Has to be read before the loop, whose first pixel overwrites it.
    const uint8_t fill = dst->data[0];
    const int32_t W = srcWidth;
    const int32_t H = srcHeight;
    const int32_t m = border > 0 ? border : 0;  // a negative border would read outside the source
    const uint8_t* P = src->data;
    auto pix = [&](int32_t y, int32_t x) -> int32_t { return P[static_cast<int64_t>(y) * W + x]; };
    for (int32_t r = 0; r < dstHeight; ++r) {
        uint8_t* out = dst->data + static_cast<int64_t>(r) * dstWidth;
        for (int32_t c = 0; c < dstWidth; ++c) {
            const int32_t sx = map.sx(r, c);
            const int32_t sy = map.sy(r, c);
            // The shift rounds down for negative positions too: sx = -1 gives px = -1 and a
            // fraction of 1023.
            const int32_t px = sx >> 10;
            const int32_t py = sy >> 10;
            // Neither of the two columns, or neither of the two rows, is usable here. With W = 100
            // and m = 0, px = -1 and px = 99 still have one usable column, while -2 and 100 have
            // none.
            if (px + 1 < m || px >= W - m || py + 1 < m || py >= H - m) {
                out[c] = fill;
                continue;
            }
            const bool left = px < m;
            const bool right = px + 1 >= W - m;
            const bool top = py < m;
            const bool bottom = py + 1 >= H - m;
            int32_t value;
            if (!left && !right && !top && !bottom) {
                const int32_t fx = sx - 1024 * px;
                const int32_t fy = sy - 1024 * py;
                // The four weights add up to 1024 * 1024 = 2^20, so 0x80000 rounds to nearest, and
                // the sum, at most 255 * 2^20 + 2^19, fits 32 bits.
                value = (fy * fx * pix(py + 1, px + 1) +
                         (1024 - fy) * ((1024 - fx) * pix(py, px) + fx * pix(py, px + 1)) +
                         fy * (1024 - fx) * pix(py + 1, px) + 0x80000) >> 20;
            } else {
                // Plain mean of the usable neighbours without fractional weights, rounded down: 10
                // and 11 give 10.
                int32_t sum = 0;
                int32_t count = 0;
                if (!left && !top) { sum += pix(py, px); ++count; }
                if (!left && !bottom) { sum += pix(py + 1, px); ++count; }
                if (!right && !top) { sum += pix(py, px + 1); ++count; }
                if (!right && !bottom) { sum += pix(py + 1, px + 1); ++count; }
                // A border that leaves no neighbour (width or height <= 2 x border) gives the fill.
                value = count > 0 ? sum / count : fill;
            }
            out[c] = static_cast<uint8_t>(value);
        }
    }
}

// Scans each row from both ends and does not test the columns between. That is enough because a
// row maps to a straight line, which crosses the source rectangle in one unbroken run unless the
// 32-bit positions wrap.
void transformRowSpans(int16_t* firstCol, int16_t* lastCol, const Transform* T, int32_t srcHeight,
                       int32_t srcWidth, int32_t dstRows, int32_t dstCols) {
    if (firstCol == nullptr || lastCol == nullptr || T == nullptr) {
        return;
    }
    const InverseMap map = inverseMap(*T);
    auto inside = [&](int32_t r, int32_t c) {
        const int32_t px = map.sx(r, c) >> 10;
        const int32_t py = map.sy(r, c) >> 10;
        // Stricter than warpImage, which also produces a value at px = -1 or py = -1 when a
        // neighbour is usable.
        return px >= 0 && px < srcWidth && py >= 0 && py < srcHeight;
    };
    for (int32_t r = 0; r < dstRows; ++r) {
        int32_t first = 0;
        while (first < dstCols && !inside(r, first)) {
            ++first;
        }
        int32_t last = 0;  // rows without a span: first = dstCols, last = 0
        if (first < dstCols) {
            last = dstCols - 1;
            while (last > first && !inside(r, last)) {
                --last;
            }
        }
        // Rows without a span store dstCols itself, so dstCols has to fit a signed 16-bit value.
        firstCol[r] = static_cast<int16_t>(first);
        lastCol[r] = static_cast<int16_t>(last);
    }
}
