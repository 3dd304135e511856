// Image warping: identity edges, outside fill, rotation round trip, double bilinear, row spans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fp_core/affine.h"

namespace {

// Checks warpImage, invertTransform and transformRowSpans against values worked out by hand or in
// double precision. A Transform maps source to destination in units of 1/256, so the comparisons
// invert it to find the source point behind each destination pixel. MatHandle owns one 8-bit
// matrix and frees it at the end of the test, while rotationAbout and fillSmooth supply the maps
// and pictures.
struct MatHandle {
    Mat* m;
    MatHandle(uint32_t w, uint32_t h) : m(MatCreatNew(w, h, MAT_ELEM_U8)) {}
    ~MatHandle() { matFree(&m); }
    MatHandle(const MatHandle&) = delete;
    MatHandle& operator=(const MatHandle&) = delete;
    uint8_t& at(uint32_t r, uint32_t c) { return m->data[r * m->width + c]; }
};

// Sine and cosine are rounded first and the translation is solved from the rounded values, so the
// centre still lands where asked. For 20 degrees about (64, 64) they become 88 and 241; with a
// shift of 3.5, tx is 67.5 - 38.25 = 29.25 pixels, stored as 7488.
Transform rotationAbout(double degrees, double cx, double cy, double shiftX, double shiftY) {
    const double r = degrees * M_PI / 180.0;
    const auto c = static_cast<int32_t>(std::lround(256 * std::cos(r)));
    const auto s = static_cast<int32_t>(std::lround(256 * std::sin(r)));
    // Translation in 1/256 pixel so that (cx, cy) maps to (cx + shiftX, cy + shiftY).
    const double tx = cx + shiftX - (c * cx - s * cy) / 256.0;
    const double ty = cy + shiftY - (s * cx + c * cy) / 256.0;
    return {c, -s, static_cast<int32_t>(std::lround(tx * 256)), s, c, static_cast<int32_t>(std::lround(ty * 256))};
}

// A smooth test picture: gradients of at most about three grey levels per pixel.
void fillSmooth(MatHandle& img) {
    // Over 128 columns the values stay between 78 and about 203, so the cast to a byte does not
    // wrap.
    for (uint32_t r = 0; r < img.m->height; ++r)
        for (uint32_t c = 0; c < img.m->width; ++c)
            img.at(r, c) = static_cast<uint8_t>(128 + 50 * std::sin(c / 17.0) * std::cos(r / 19.0) + 0.2 * c);
}

TEST(Warp, IdentityCopiesInteriorAndAveragesTheLastRowAndColumn) {
    const uint32_t W = 9, H = 7;
    MatHandle src(W, H), dst(W, H);
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < W * H; ++i) src.m->data[i] = static_cast<uint8_t>(rng());
    const Transform id = FP_IDENTITY_TRANSFORM;
    MatHandle negative(W, H);
    warpImage(src.m, negative.m, &id, H, W, H, W, -3);  // treated as no border
    warpImage(src.m, dst.m, &id, H, W, H, W, 0);
    EXPECT_EQ(std::memcmp(negative.m->data, dst.m->data, W * H), 0);
    for (uint32_t r = 0; r < H; ++r) {
        for (uint32_t c = 0; c < W; ++c) {
            int want = src.at(r, c);
            // Averages round down: 10 and 13 give 11. The bottom right corner meets neither
            // condition and must come through unchanged.
            if (c == W - 1 && r < H - 1) want = (src.at(r, c) + src.at(r + 1, c)) / 2;
            if (r == H - 1 && c < W - 1) want = (src.at(r, c) + src.at(r, c + 1)) / 2;
            EXPECT_EQ(dst.at(r, c), want) << r << "," << c;
        }
    }
}

TEST(Warp, OutsideTakesTheDestinationsFirstByte) {
    MatHandle src(10, 10), dst(10, 10);
    for (uint32_t i = 0; i < 100; ++i) src.m->data[i] = 50;
    for (uint32_t i = 0; i < 100; ++i) dst.m->data[i] = 0;
    dst.m->data[0] = 255;
    const Transform shift{256, 0, 5 * 256, 0, 256, 0};  // content moves 5 pixels right
    warpImage(src.m, dst.m, &shift, 10, 10, 10, 10, 1);
    // Column 2 would come from source column -3 and takes the fill; column 7 comes from source
    // column 2.
    EXPECT_EQ(dst.at(3, 2), 255);
    EXPECT_EQ(dst.at(3, 7), 50);
    // Geometry larger than the matrices: nothing is written.
    dst.m->data[5] = 9;
    // The second row count, 11, exceeds the ten rows of both matrices. The marker 9 differs from
    // both the fill 255 and the source 50.
    warpImage(src.m, dst.m, &shift, 10, 10, 11, 10, 1);
    EXPECT_EQ(dst.m->data[5], 9);
}

TEST(Warp, RotationAndBackStaysWithinTwoGreyLevels) {
    const uint32_t N = 128;
    MatHandle src(N, N), mid(N, N), back(N, N);
    fillSmooth(src);
    const Transform t = rotationAbout(20.0, 64, 64, 3.5, -2.25);
    Transform inv{};
    invertTransform(&t, &inv);
    warpImage(src.m, mid.m, &t, N, N, N, N, 1);
    warpImage(mid.m, back.m, &inv, N, N, N, N, 1);
    int worst = 0;
    // The disc moves only about 4 pixels off centre in mid and stays inside the frame, whereas the
    // corners are turned out and lost. Subtracting 64.0 also converts the unsigned indices, so
    // left and upper offsets come out negative.
    for (uint32_t r = 0; r < N; ++r)
        for (uint32_t c = 0; c < N; ++c)
            if (std::hypot(c - 64.0, r - 64.0) < 40) worst = std::max(worst, std::abs(back.at(r, c) - src.at(r, c)));
    EXPECT_LE(worst, 2);
}

TEST(Warp, MatchesDoubleBilinearInTheInterior) {
    const uint32_t W = 96, H = 80;
    MatHandle src(W, H), dst(W, H);
    fillSmooth(src);
    std::mt19937 rng(6);
    for (int trial = 0; trial < 20; ++trial) {
        const Transform t = rotationAbout(std::uniform_real_distribution<double>(-40, 40)(rng), 48, 40,
                                          std::uniform_real_distribution<double>(-6, 6)(rng), 1.5);
        warpImage(src.m, dst.m, &t, H, W, H, W, 2);
        // The products are in units of 1/65536. Rounded entries leave the determinant near 1 but
        // not equal to it: 241 and 88 give 65825 / 65536, about 1.004.
        const double det = (double(t.a) * t.d - double(t.b) * t.c) / 65536.0;
        for (uint32_t r = 0; r < H; ++r) {
            for (uint32_t c = 0; c < W; ++c) {
                const double x = c - t.tx / 256.0, y = r - t.ty / 256.0;
                const double sx = (t.d / 256.0 * x - t.b / 256.0 * y) / det;
                const double sy = (-t.c / 256.0 * x + t.a / 256.0 * y) / det;
                // Keeps px + 1 and py + 1 inside the source, and as both coordinates are positive
                // the cast to int is a floor.
                if (sx < 3 || sy < 3 || sx > W - 4 || sy > H - 4) continue;
                const int px = static_cast<int>(sx), py = static_cast<int>(sy);
                const double fx = sx - px, fy = sy - py;
                const double want = (1 - fy) * ((1 - fx) * src.at(py, px) + fx * src.at(py, px + 1)) +
                                    fy * ((1 - fx) * src.at(py + 1, px) + fx * src.at(py + 1, px + 1));
                ASSERT_LE(std::fabs(dst.at(r, c) - want), 2.0) << trial << " " << r << "," << c;
            }
        }
    }
}

TEST(Warp, RowSpansAgreeWithTheInverseMap) {
    const int32_t W = 70, H = 50, R = 60, C = 80;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 30; ++trial) {
        const Transform t = rotationAbout(std::uniform_real_distribution<double>(-60, 60)(rng), 35, 25,
                                          std::uniform_real_distribution<double>(-20, 20)(rng),
                                          std::uniform_real_distribution<double>(-20, 20)(rng));
        std::vector<int16_t> first(R), last(R);
        transformRowSpans(first.data(), last.data(), &t, H, W, R, C);
        const double det = (double(t.a) * t.d - double(t.b) * t.c) / 65536.0;
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t c = 0; c < C; ++c) {
                const double x = c - t.tx / 256.0, y = r - t.ty / 256.0;
                const double sx = (t.d / 256.0 * x - t.b / 256.0 * y) / det;
                const double sy = (-t.c / 256.0 * x + t.a / 256.0 * y) / det;
                // Signed distance to the nearest source edge, negative outside. A point at sx =
                // 0.1 has a margin of at most 0.1; within a quarter pixel of the edge rounding may
                // decide either way, so neither assertion applies.
                const double margin = std::min({sx, sy, W - sx, H - sy});
                const bool inSpan = first[r] <= c && c <= last[r] && first[r] < C;
                if (margin > 0.25) {
                    ASSERT_TRUE(inSpan) << trial << " " << r << "," << c;
                }
                if (margin < -0.25) {
                    ASSERT_FALSE(inSpan) << trial << " " << r << "," << c;
                }
            }
        }
    }
    std::vector<int16_t> first(4), last(4);
    // A shift of 1000 pixels leaves no destination column covered; first then equals the column
    // count.
    const Transform far{256, 0, 1000 * 256, 0, 256, 0};
    transformRowSpans(first.data(), last.data(), &far, H, W, 4, C);
    EXPECT_EQ(first[0], C);
}

}  // namespace
