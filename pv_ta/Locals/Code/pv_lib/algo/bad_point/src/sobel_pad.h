// The 3 x 3 Sobel gradients of both series' cluster checks, on a copy of
// the image padded by one pixel that repeats the nearest edge row and column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bad_point {

// pad: (rows + 2) x (cols + 2) values.
template <class Pad, class Pixel>
void padByEdges(const Pixel* image, int rows, int cols, Pad* pad) {
    const int pc = cols + 2;
    for (int r = -1; r <= rows; ++r) {
        const int sr = r < 0 ? 0 : (r >= rows ? rows - 1 : r);
        for (int c = -1; c <= cols; ++c) {
            const int sc = c < 0 ? 0 : (c >= cols ? cols - 1 : c);
            pad[static_cast<size_t>(r + 1) * pc + (c + 1)] = static_cast<Pad>(image[static_cast<size_t>(sr) * cols + sc]);
        }
    }
}

// gx = left column - right column, gy = top row - bottom row (weights 1, 2, 1)
// around image pixel (r, c); returns gx^2 + gy^2.
template <class Pad>
uint64_t sobelSquare(const Pad* pad, int cols, int r, int c) {
    const int pc = cols + 2;
    auto p = [&](int dr, int dc) { return static_cast<int64_t>(pad[static_cast<size_t>(r + 1 + dr) * pc + (c + 1 + dc)]); };
    const int64_t gx = (p(-1, -1) + 2 * p(0, -1) + p(1, -1)) - (p(-1, 1) + 2 * p(0, 1) + p(1, 1));
    const int64_t gy = (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1)) - (p(1, -1) + 2 * p(1, 0) + p(1, 1));
    return static_cast<uint64_t>(gx * gx + gy * gy);
}

}  // namespace bad_point
