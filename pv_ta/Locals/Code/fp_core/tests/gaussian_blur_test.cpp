// Gaussian blur: kernel-sum bias, borders, in-place use, sigma kernels and a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fp_core/gaussian_blur.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Runs GaussianBlur on small 16-bit images and compares the output with values worked out apart
// from it: formulas for constant and impulse images, a double-precision convolution and a
// bit-exact integer model. Image owns one Mat and frees it at scope exit. row() maps a filter
// index to a table row, tap count first and taps after it, so that the blur and the expected value
// use the same kernel. The sigma tests take their taps from getGaussianKernel instead, with 65536
// for 1.0. In the heap tests it matters whether the TestHeap is built before or after the images.
struct Image {
    Mat* m;
    Image(uint32_t w, uint32_t h, uint16_t v = 0) : m(MatCreatNew(w, h, MAT_ELEM_U16)) {
        for (uint32_t i = 0; i < w * h; ++i) px()[i] = v;
    }
    ~Image() { matFree(&m); }
    // A copy would share m, and both destructors would then pass the same block to matFree.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    uint16_t* px() const { return reinterpret_cast<uint16_t*>(m->data); }
    // Steps by width alone, so rows are taken to lie back to back without padding. The width is
    // read on each call, which keeps this right after GaussianBlur has given the Mat another size.
    uint16_t at(uint32_t r, uint32_t c) const { return px()[r * m->width + c]; }
};

// The hundreds digit picks the table and the rest the row: 7 is row 7 of table 0, 105 is row 5 of
// table 1, 208 is row 8 of table 2. Nothing checks the range, so callers pass only indices such as
// those in kAllIndices; 50, for one, would be looked up in table 0.
const int32_t* row(int index) {
    if (index < 100) return g_nFltrTab0Arr[index];
    if (index < 200) return g_nFltrTab1Arr[index - 100];
    return g_nFltrTab2Arr[index - 200];
}

const int kAllIndices[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 101, 102, 103, 104, 105,
                           200, 201, 202, 203, 204, 205, 206, 207, 208};

TEST(Kernels, TablesAreOddSymmetricWithTheListedSums) {
    for (int index : kAllIndices) {
        const int32_t* k = row(index);
        const int n = k[0];
        ASSERT_EQ(n % 2, 1) << index;
        int64_t sum = 0;
        for (int i = 0; i < n; ++i) {
            sum += k[1 + i];
            EXPECT_EQ(k[1 + i], k[n - i]) << index;
        }
        // Slots past the last tap must be zero up to the row's 16th word. A 15-tap kernel fills
        // its row, and the loop then checks nothing.
        for (int i = n + 1; i < 16; ++i) EXPECT_EQ(k[i], 0);
        EXPECT_GE(sum, 65534) << index;
        // 65537 is also the largest sum an unsigned 32-bit accumulator can take at full scale:
        // 65535 * 65537 = 2^32 - 1. One more would wrap on a white area.
        EXPECT_LE(sum, 65537) << index;
    }
}

// Every built-in kernel, coefficient by coefficient.
TEST(Kernels, TablesHoldTheirCoefficients) {
    const struct {
        int index;
        std::vector<int32_t> taps;
    } expected[] = {
        {0, {84, 957, 5433, 15399, 21790, 15399, 5433, 957, 84}},
        {1, {139, 2672, 15742, 28430, 15742, 2672, 139}},
        {2, {58, 791, 5088, 15549, 22564, 15549, 5088, 791, 58}},
        {3, {51, 420, 2169, 7008, 14165, 17910, 14165, 7008, 2169, 420, 51}},
        {4, {70, 353, 1337, 3761, 7873, 12265, 14218, 12265, 7873, 3761, 1337, 353, 70}},
        {5, {118, 396, 1102, 2547, 4886, 7783, 10289, 11294, 10289, 7783, 4886, 2547, 1102, 396, 118}},
        {6, {21845, 21845, 21845}},
        {7, {3571, 16004, 26386, 16004, 3571}},
        {8, std::vector<int32_t>(15, 4369)},
        {9, {7869, 15328, 19142, 15328, 7869}},
        {10, {6980, 51576, 6980}},
        {100, {54, 757, 5011, 15578, 22736, 15578, 5011, 757, 54}},
        {101, {90, 2260, 15585, 29666, 15585, 2260, 90}},
        {102, {36, 612, 4651, 15697, 23544, 15697, 4651, 612, 36}},
        {103, {31, 314, 1876, 6727, 14476, 18688, 14476, 6727, 1876, 314, 31}},
        {104, {45, 266, 1130, 3486, 7794, 12630, 14834, 12630, 7794, 3486, 1130, 266, 45}},
        {105, {82, 306, 934, 2327, 4731, 7853, 10645, 11780, 10645, 7853, 4731, 2327, 934, 306, 82}},
        {200, {84, 957, 5433, 15398, 21790, 15398, 5433, 957, 84}},
        {201, {204, 11222, 42683, 11222, 204}},
        {202, {2, 548, 13185, 38067, 13185, 548, 2}},
        {203, {17, 1171, 14621, 33919, 14621, 1171, 17}},
        {204, {74, 2089, 15496, 30219, 15496, 2089, 74}},
        {205, {228, 3230, 15847, 26926, 15847, 3230, 228}},
        {206, {29, 543, 4456, 15747, 23985, 15747, 4456, 543, 29}},
        {207, {102, 1058, 5619, 15304, 21371, 15304, 5619, 1058, 102}},
        {208, {25, 274, 1752, 6594, 14605, 19037, 14605, 6594, 1752, 274, 25}},
    };
    for (const auto& e : expected) {
        const int32_t* k = row(e.index);
        ASSERT_EQ(k[0], static_cast<int32_t>(e.taps.size())) << e.index;
        EXPECT_EQ(std::vector<int32_t>(k + 1, k + 1 + k[0]), e.taps) << e.index;
    }
}

// The passes hold only as many intermediate rows as the vertical kernel is
// long, never a 32-bit copy of the whole frame, and free all they take.
TEST(Blur, HoldsOnlyTheRowsTheVerticalKernelSpans) {
    Image src(132, 112, 500);
    Image dst(132, 112);
    for (int index : {5, 7, 8}) {
        // The images were built before this heap, so the live count at the end is expected to be
        // 0, not 2. With 15 taps the limit is 15 * 132 * 4 = 7920 bytes, against 59136 for a whole
        // 32-bit frame.
        fp_testing::TestHeap heap;
        GaussianBlur(src.m, dst.m, -1, -1, index, -1, -1);
        const uint32_t rows = static_cast<uint32_t>(row(index)[0]);
        EXPECT_LE(heap.largestRequest(), rows * 132u * 4u) << index;
        EXPECT_LT(heap.largestRequest(), 132u * 112u * 4u) << index;
        EXPECT_EQ(heap.liveBlocks(), 0u) << index;
    }
}

TEST(Blur, ConstantImageBiasFollowsTheKernelSum) {
    for (int index : kAllIndices) {
        const int32_t* k = row(index);
        int64_t sum = 0;
        for (int i = 0; i < k[0]; ++i) sum += k[1 + i];
        // On a constant image every tap reads v wherever the border mirrors to, so only the kernel
        // sum and the truncation show. Index 200 sums to 65534: 1000 becomes 999 after one pass
        // and 998 after two.
        for (uint16_t v : {uint16_t{1000}, uint16_t{40000}}) {
            Image src(13, 9, v), dst(13, 9);
            GaussianBlur(src.m, dst.m, -1, -1, index, -1, -1);
            // Each pass truncates: (v * sum) >> 16, twice.
            const uint32_t once = static_cast<uint32_t>((uint64_t{v} * sum) >> 16);
            const uint32_t twice = static_cast<uint32_t>((uint64_t{once} * sum) >> 16);
            for (uint32_t i = 0; i < 13 * 9; ++i) ASSERT_EQ(dst.px()[i], twice) << index << " v " << v;
        }
    }
    Image a(5, 5, 1000), b(5, 5);
    GaussianBlur(a.m, b.m, -1, -1, 200, -1, -1);
    EXPECT_EQ(b.at(2, 2), 998);
    Image c(5, 5, 40000);
    GaussianBlur(c.m, b.m, -1, -1, 200, -1, -1);
    EXPECT_EQ(b.at(0, 4), 39996);
    Image d(5, 5, 700);
    GaussianBlur(d.m, b.m, -1, -1, 6, -1, -1);
    EXPECT_EQ(b.at(4, 0), 698);
}

TEST(Blur, CopiesAndRefusals) {
    std::mt19937 rng(1);
    Image src(11, 7), dst(11, 7);
    for (uint32_t i = 0; i < 77; ++i) src.px()[i] = static_cast<uint16_t>(rng());
    // The 1 x 1 size has to win over the valid index 7, which would otherwise blur the noise and
    // break the comparison.
    GaussianBlur(src.m, dst.m, 1, 1, 7, -1, -1);  // 1 x 1 copies
    for (uint32_t i = 0; i < 77; ++i) ASSERT_EQ(dst.px()[i], src.px()[i]);
    Image dst2(11, 7);
    GaussianBlur(src.m, dst2.m, 0, 5, -1, 65536, 65536);  // no kernel size, no index
    for (uint32_t i = 0; i < 77; ++i) ASSERT_EQ(dst2.px()[i], src.px()[i]);
    Image dst3(11, 7);
    GaussianBlur(src.m, dst3.m, 4, 4, -1, 65536, 65536);  // even kernel: plain copy
    for (uint32_t i = 0; i < 77; ++i) ASSERT_EQ(dst3.px()[i], src.px()[i]);
    // The fill of 5 shows that the two refused calls below write nothing, unlike the cases above,
    // which fall back to a copy.
    Image dst4(11, 7, 5);
    GaussianBlur(src.m, dst4.m, -1, -1, 50, -1, -1);  // no such table row
    EXPECT_EQ(dst4.at(3, 3), 5);
    Mat* bytes = MatCreatNew(11, 7, MAT_ELEM_U8);
    GaussianBlur(bytes, dst4.m, -1, -1, 7, -1, -1);  // wrong element code
    EXPECT_EQ(dst4.at(3, 3), 5);
    matFree(&bytes);
    // A destination of another size first becomes a copy of the source, then is filtered.
    Image big(20, 20, 9);
    GaussianBlur(src.m, big.m, -1, -1, 9, -1, -1);
    EXPECT_EQ(big.m->width, 11u);
    EXPECT_EQ(big.m->height, 7u);
}

TEST(Blur, CornerImpulseMirrorsWithoutRepeatingTheEdge) {
    Image src(9, 9), dst(9, 9);
    src.px()[0] = 60000;
    GaussianBlur(src.m, dst.m, -1, -1, 7, -1, -1);
    const int32_t* k = g_nFltrTab0Arr[7] + 1;  // 3571, 16004, 26386, 16004, 3571
    // At (0, c) the impulse is seen at offset c and, through the mirror, at -c.
    auto weight = [&](int d) {
        // Adds up the taps that land on pixel 0 when the kernel is centred on d. Without a
        // repeated edge just one does: tap 2 (26386) for d = 0, tap 1 (16004) for d = 1, tap 0
        // (3571) for d = 2. A border that repeated the edge would also send position -1 to pixel 0
        // and give 42390 for d = 0.
        int64_t w = 0;
        for (int i = 0; i < 5; ++i) {
            const int p = d + i - 2;
            const int mirrored = p < 0 ? -p : p;
            if (mirrored == 0) w += k[i];
        }
        return w;
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t h = static_cast<uint32_t>((60000 * weight(c)) >> 16);
            const uint32_t want = static_cast<uint32_t>((uint64_t{h} * weight(r)) >> 16);
            EXPECT_EQ(dst.at(r, c), want) << r << "," << c;
        }
    }
    // The intermediates differ, 3269 for (1, 2) and 14652 for (2, 1), but after the second
    // truncation both come to 798.
    EXPECT_EQ(dst.at(1, 2), dst.at(2, 1));
}

TEST(Blur, InPlaceEqualsSeparateDestination) {
    std::mt19937 rng(2);
    for (int index : {3, 8, 105, 208}) {
        Image a(37, 23), b(37, 23);
        for (uint32_t i = 0; i < 37 * 23; ++i) a.px()[i] = b.px()[i] = static_cast<uint16_t>(rng());
        Image out(37, 23);
        GaussianBlur(a.m, out.m, -1, -1, index, -1, -1);
        // Source and destination are one Mat, so rows written early must not feed the sums of
        // later rows. Near the bottom edge the mirror reaches back up, to rows that may already be
        // overwritten.
        GaussianBlur(b.m, b.m, -1, -1, index, -1, -1);
        for (uint32_t i = 0; i < 37 * 23; ++i) ASSERT_EQ(b.px()[i], out.px()[i]) << index;
    }
}

// Double-precision separable convolution with reflect-101 borders, no truncation.
double reference(const Image& img, const int32_t* k, int n, int r, int c) {
    const int W = static_cast<int>(img.m->width), H = static_cast<int>(img.m->height);
    // For len 5, -1 maps to 1 and 5 maps to 3. len must be at least 2: with 1, the position would
    // swing between -1 and 1 for ever.
    auto refl = [](int p, int len) {
        while (p < 0 || p >= len) p = p < 0 ? -p : 2 * len - 2 - p;
        return p;
    };
    double acc = 0;
    for (int j = 0; j < n; ++j) {
        double rowAcc = 0;
        for (int i = 0; i < n; ++i) rowAcc += k[i] / 65536.0 * img.at(refl(r + j - n / 2, H), refl(c + i - n / 2, W));
        acc += k[j] / 65536.0 * rowAcc;
    }
    return acc;
}

TEST(Blur, MatchesDoublePrecisionConvolution) {
    std::mt19937 rng(3);
    Image src(40, 31), dst(40, 31);
    for (uint32_t i = 0; i < 40 * 31; ++i) src.px()[i] = static_cast<uint16_t>(rng() % 65536);
    for (int index : kAllIndices) {
        GaussianBlur(src.m, dst.m, -1, -1, index, -1, -1);
        const int32_t* k = row(index);
        // Each pass drops less than 1. The first loss is carried through the second kernel, whose
        // taps add up to about 1.0, and the second pass adds its own, hence a tolerance of 2.
        for (int r = 0; r < 31; ++r)
            for (int c = 0; c < 40; ++c)
                ASSERT_LE(std::fabs(dst.at(r, c) - reference(src, k + 1, k[0], r, c)), 2.0) << index;
    }
}

TEST(SigmaKernel, AgainstNormalisedGaussian) {
    Mat* kernel = nullptr;
    ASSERT_EQ(getGaussianKernel(&kernel, MAT_ELEM_U32, 5, 0), FP_OK);
    const auto* w = reinterpret_cast<const int32_t*>(kernel->data);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 65536);
    for (int32_t sigma : {52429, 65536, 98304, 196608}) {
        for (int n : {3, 5, 9, 15}) {
            ASSERT_EQ(getGaussianKernel(&kernel, MAT_ELEM_U32, n, sigma), FP_OK);
            // The pointer is fetched again after each call, because the call receives the address
            // of kernel and may replace the Mat.
            w = reinterpret_cast<const int32_t*>(kernel->data);
            const double s = sigma / 65536.0;
            double total = 0;
            for (int i = 0; i < n; ++i) total += std::exp(-(i - n / 2) * (i - n / 2) / (2 * s * s));
            for (int i = 0; i < n; ++i) {
                const double want = 65536.0 * std::exp(-(i - n / 2) * (i - n / 2) / (2 * s * s)) / total;
                // The slack grows with the tap: for sigma 0.8 and n = 3 the centre is about 34211,
                // which allows an error of about 8.8, while a tap near 0 is allowed 2.
                ASSERT_LE(std::fabs(w[i] - want), 2.0 + want * 2e-4) << sigma << " n " << n << " i " << i;
            }
        }
    }
    EXPECT_EQ(getGaussianKernel(&kernel, MAT_ELEM_U16, 5, 0), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(getGaussianKernel(nullptr, MAT_ELEM_U32, 5, 0), FP_ERR_MISSING_ARGUMENT);
    matFree(&kernel);
}

TEST(SigmaPath, IdentityAtSigmaZeroAndOnePixelWideImages) {
    std::mt19937 rng(4);
    Image src(1, 12), dst(1, 12);
    // Staying below 60000 leaves the 32-bit sum room for a kernel whose taps add up to somewhat
    // more than 65536.
    for (uint32_t i = 0; i < 12; ++i) src.px()[i] = static_cast<uint16_t>(rng() % 60000);
    GaussianBlur(src.m, dst.m, 5, 5, -1, 0, 0);
    for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(dst.px()[i], src.px()[i]);
    // One pixel wide: only the vertical pass filters.
    GaussianBlur(src.m, dst.m, 5, 5, -1, 65536, 65536);
    Mat* kernel = nullptr;
    getGaussianKernel(&kernel, MAT_ELEM_U32, 5, 65536);
    const auto* k = reinterpret_cast<const int32_t*>(kernel->data);
    for (int r = 0; r < 12; ++r) {
        uint32_t acc = 0;
        for (int j = 0; j < 5; ++j) {
            int p = r + j - 2;
            // One reflection is enough here, since p stays within -2 to 13: 12 maps to 10 and 13
            // to 9.
            p = p < 0 ? -p : (p >= 12 ? 22 - p : p);
            acc += static_cast<uint32_t>(k[j]) * src.px()[p];  // the horizontal 1-tap pass is exact
        }
        EXPECT_EQ(dst.px()[r], static_cast<uint16_t>(acc >> 16)) << r;
    }
    matFree(&kernel);
}

TEST(Blur, AllocationFailureLeavesNoLeak) {
    // Built before the images, so their blocks are counted too: 2 live blocks while both exist, 0
    // once the inner scope has freed them.
    fp_testing::TestHeap heap;
    {
        Image src(30, 20, 500), dst(30, 20, 7);
        for (uint64_t n = 1; n <= 6; ++n) {
            heap.failNth(n);
            // The two sigmas differ, so the passes need two different kernels. The output is not
            // compared; what counts is that a failed request leaves no block behind.
            GaussianBlur(src.m, dst.m, 5, 5, -1, 65536, 60000);
        }
        heap.failNth(0);
        EXPECT_EQ(heap.liveBlocks(), 2u);
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

}  // namespace

namespace {

// The two passes exactly as defined: unsigned 32-bit sums, truncating shifts,
// reflect-101 borders repeated until inside, the whole intermediate held.
std::vector<uint16_t> exactBlur(const Image& img, const int32_t* k, int n) {
    const int W = static_cast<int>(img.m->width), H = static_cast<int>(img.m->height);
    auto refl = [](int p, int len) {
        // Needed for the 17 x 1 and 1 x 9 images, where the loop below would not end.
        if (len <= 1) return 0;
        while (p < 0 || p >= len) p = p < 0 ? -p : 2 * len - 2 - p;
        return p;
    };
    std::vector<uint32_t> inter(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint32_t acc = 0;
            for (int i = 0; i < n; ++i) acc += static_cast<uint32_t>(k[i]) * img.at(y, refl(x + i - n / 2, W));
            // The shift must come after each pass, not once at the end. For 1000 and a kernel sum
            // of 65534, two truncations give 998, a single one over both passes 999.
            inter[static_cast<size_t>(y) * W + x] = acc >> 16;
        }
    std::vector<uint16_t> out(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint32_t acc = 0;
            for (int j = 0; j < n; ++j)
                acc += static_cast<uint32_t>(k[j]) * inter[static_cast<size_t>(refl(y + j - n / 2, H)) * W + x];
            out[static_cast<size_t>(y) * W + x] = static_cast<uint16_t>(acc >> 16);
        }
    return out;
}

// Bit for bit against the definition, on frames and on images shorter or
// narrower than the kernels (where the borders mirror more than once).
TEST(Blur, EqualsTheDefinitionBitForBit) {
    std::mt19937 rng(11);
    // With 15 taps and a height of 2, offset -7 is reflected again and again (7, -5, 5, -3, 3, -1)
    // until it reaches 1. The 132 x 16 image has one row more than the longest kernel.
    const struct {
        uint32_t w, h;
    } sizes[] = {{40, 31}, {5, 3}, {17, 1}, {1, 9}, {3, 2}, {132, 16}};
    for (const auto& sz : sizes) {
        Image src(sz.w, sz.h);
        for (uint32_t i = 0; i < sz.w * sz.h; ++i) src.px()[i] = static_cast<uint16_t>(rng());
        for (int index : kAllIndices) {
            Image dst(sz.w, sz.h);
            GaussianBlur(src.m, dst.m, -1, -1, index, -1, -1);
            const int32_t* k = row(index);
            const std::vector<uint16_t> want = exactBlur(src, k + 1, k[0]);
            ASSERT_EQ(std::vector<uint16_t>(dst.px(), dst.px() + sz.w * sz.h), want)
                << sz.w << "x" << sz.h << " index " << index;
        }
    }
}

}  // namespace
