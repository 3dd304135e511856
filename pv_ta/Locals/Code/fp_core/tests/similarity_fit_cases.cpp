// Writes 1000 random minutia pair sets and fitSimilarityQ8's result for each,
// one line a set: n, then the A and B positions (Q8) of every pair, then a b tx ty.
// check_similarity_fit.py compares them with a least-squares fit of its own.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "fp_core/alignment_refinement.h"

int main() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-0.1, 0.1), scale(0.95, 1.05), shift(-4, 4);
    constexpr int w = 140, h = 140, r = 2;
    for (int round = 0; round < 1000; ++round) {
        const double th = angle(rng), sc = scale(rng), tx = shift(rng), ty = shift(rng);
        const double a = sc * std::cos(th), b = sc * std::sin(th);
        const int count = 3 + static_cast<int>(rng() % 40);
        std::vector<FeaturePoint> pa(count), pb(count);
        for (int i = 0; i < count; ++i) {
            // Whole pixels, far apart: every B point finds its own partner.
            const int x = 30 + (i % 8) * 11 + static_cast<int>(rng() % 4), y = 30 + (i / 8) * 11 + static_cast<int>(rng() % 4);
            pa[i] = FeaturePoint{};
            pb[i] = FeaturePoint{};
            pa[i].x = static_cast<uint16_t>(x * 256);
            pa[i].y = static_cast<uint16_t>(y * 256);
            pb[i].x = static_cast<uint16_t>(std::lround(a * x - b * y + tx) * 256);
            pb[i].y = static_cast<uint16_t>(std::lround(b * x + a * y + ty) * 256);
        }
        Mat* index = MatCreatNew(w, h, MAT_ELEM_U16);
        Mat* none = MatCreatNew(w, h, MAT_ELEM_U16);
        auto* px = reinterpret_cast<int16_t*>(index->data);
        auto* nx = reinterpret_cast<int16_t*>(none->data);
        for (int i = 0; i < w * h; ++i) px[i] = nx[i] = -1;
        for (int i = 0; i < count; ++i) {
            const int x = pa[i].x >> 8, y = pa[i].y >> 8;
            for (int yy = y - r; yy <= y + r; ++yy)
                for (int xx = x - r; xx <= x + r; ++xx) px[yy * w + xx] = static_cast<int16_t>(i);
        }
        SubTemplate set{};
        set.points = pb.data();
        set.pointCount = count;
        set.splitIndex = count;
        const Transform current{static_cast<int32_t>(std::lround(a * 256)), static_cast<int32_t>(std::lround(-b * 256)),
                                static_cast<int32_t>(std::lround(tx * 256)), static_cast<int32_t>(std::lround(b * 256)),
                                static_cast<int32_t>(std::lround(a * 256)), static_cast<int32_t>(std::lround(ty * 256))};
        Transform out{};
        fitSimilarityQ8(&set, pa.data(), count, &current, &out, index, none);
        std::printf("%d", count);
        for (int i = 0; i < count; ++i) std::printf(" %u %u %u %u", pa[i].x, pa[i].y, pb[i].x, pb[i].y);
        std::printf(" %d %d %d %d\n", out.a, out.c, out.tx, out.ty);
        matFree(&index);
        matFree(&none);
    }
    return 0;
}
