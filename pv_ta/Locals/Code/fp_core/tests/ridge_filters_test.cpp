// Foreground mask, orientation field and oriented smoothing against
// brute-force references and analytic gratings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "fp_core/foreground_mask.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/orientation_field.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Sole owner of one Mat, freed through matFree when the scope ends. With copying deleted and no
// move, two owners can never free the same matrix, and a factory can return an Owned only as a
// freshly built temporary.
struct Owned {
    Mat* m;
    explicit Owned(Mat* mat) : m(mat) {}
    Owned(uint32_t w, uint32_t h, uint32_t code) : m(MatCreatNew(w, h, code)) {}
    ~Owned() { matFree(&m); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

Owned randomImage(uint32_t w, uint32_t h, uint32_t seed) {
    Owned img(w, h, MAT_ELEM_U8);
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < w * h; ++i) img.m->data[i] = static_cast<uint8_t>(rng());
    // Returning img by name would not compile, as Owned can be neither copied nor moved. The
    // exchange hands the raw pointer to a new Owned and leaves null behind, so the local
    // destructor cannot free the returned matrix.
    return Owned(std::exchange(img.m, nullptr));
}

// Ridges along `degrees` (from the rows towards increasing row index), period 8.
Owned grating(uint32_t w, uint32_t h, double degrees, double amplitude = 100) {
    Owned img(w, h, MAT_ELEM_U8);
    const double t = degrees * std::numbers::pi / 180;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Signed distance from the ridge line through the origin, whose direction is (cos t,
            // sin t). At 0 degrees it is y, so rows are constant; at 90 degrees it is -x, so
            // columns are.
            const double across = -std::sin(t) * x + std::cos(t) * y;
            // With amplitude 100 the values run from 28 to 228. The amplitude must stay at or
            // below 127, since 128 + 128 would no longer fit a byte.
            img.m->data[y * w + x] = static_cast<uint8_t>(std::lround(128 + amplitude * std::cos(2 * std::numbers::pi * across / 8)));
        }
    return Owned(std::exchange(img.m, nullptr));
}

// Reflects about the edge pixel without repeating it: -1 becomes 1 and n becomes n - 2. It folds
// once, which is enough for indices less than n outside the range.
int mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); }

TEST(SobelY, EqualsTheBruteForceDerivative) {
    Owned img = randomImage(23, 17, 1);
    Owned out(23, 17, MAT_ELEM_U16);
    sobelY(img.m, out.m);
    // The matrix has unsigned 16-bit elements, but the derivative is signed, so the same bytes are
    // read as int16_t. The extreme value 4 * 255 = 1020 fits easily.
    const auto* gy = reinterpret_cast<const int16_t*>(out.m->data);
    const int w = 23, h = 17;
    auto p = [&](int y, int x) { return int{img.m->data[y * w + x]}; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int expected = 0;
            // The first and last row have no neighbour on one side and are expected to be 0.
            // Columns are treated differently: their neighbours are mirrored, so the side columns
            // still carry a derivative.
            if (y >= 1 && y <= h - 2) {
                for (int dx : {-1, 0, 1}) {
                    const int xx = mirror(x + dx, w);
                    expected += (dx == 0 ? 2 : 1) * (p(y + 1, xx) - p(y - 1, xx));
                }
            }
            ASSERT_EQ(gy[y * w + x], expected) << y << "," << x;
        }
}

// The whole mask by the Part's chain, with the Sobel pair written out here.
std::vector<uint8_t> referenceMask(const Mat* img, uint16_t threshold, uint8_t value, int32_t* share) {
    const int w = static_cast<int>(img->width), h = static_cast<int>(img->height);
    Owned wide(w, h, MAT_ELEM_U16), blurred(w, h, MAT_ELEM_U16), mag(w, h, MAT_ELEM_U16), energy(w, h, MAT_ELEM_U16);
    auto* wp = reinterpret_cast<uint16_t*>(wide.m->data);
    // Scaling by 256 keeps eight fraction bits through the blur, and 255 * 256 = 65280 still fits
    // 16 bits. The fraction is dropped again by the shift right after the blur.
    for (int i = 0; i < w * h; ++i) wp[i] = static_cast<uint16_t>(img->data[i] * 256);
    GaussianBlur(wide.m, blurred.m, -1, -1, 7, -1, -1);
    std::vector<int> p(w * h);
    for (int i = 0; i < w * h; ++i) p[i] = reinterpret_cast<uint16_t*>(blurred.m->data)[i] >> 8;
    auto at = [&](int y, int x) { return p[y * w + x]; };
    auto* mp = reinterpret_cast<uint16_t*>(mag.m->data);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int gx = 0, gy = 0;
            // Each derivative is 0 on the two borders its own axis runs into, and mirrors the
            // neighbours along the other axis. A corner pixel therefore has magnitude 0.
            if (x >= 1 && x <= w - 2)
                for (int dy : {-1, 0, 1}) gx += (dy == 0 ? 2 : 1) * (at(mirror(y + dy, h), x + 1) - at(mirror(y + dy, h), x - 1));
            if (y >= 1 && y <= h - 2)
                for (int dx : {-1, 0, 1}) gy += (dx == 0 ? 2 : 1) * (at(y + 1, mirror(x + dx, w)) - at(y - 1, mirror(x + dx, w)));
            // Each half is truncated before the sum, and the order matters for an exact match:
            // gradients 3 and 3 give 1 + 1 = 2, whereas halving their sum would give 3.
            mp[y * w + x] = static_cast<uint16_t>((std::abs(gx) >> 1) + (std::abs(gy) >> 1));
        }
    GaussianBlur(mag.m, energy.m, -1, -1, 8, -1, -1);
    std::vector<uint8_t> mask(w * h);
    // Foreground pixels, turned below into a share where 65536 means the whole image: 600 of 1200
    // pixels give 32768. The product is a plain int, so the count must stay below 32768.
    int count = 0;
    for (int i = 0; i < w * h; ++i) {
        // Strictly greater: a pixel whose energy equals the threshold remains background.
        const bool on = reinterpret_cast<uint16_t*>(energy.m->data)[i] > threshold;
        mask[i] = on ? value : 0;
        count += on;
    }
    *share = count * 65536 / (w * h);
    return mask;
}

TEST(ForegroundMask, EqualsTheReferenceChain) {
    for (uint32_t seed : {2u, 3u}) {
        // The seed serves as an angle here, giving gratings at 60 and 90 degrees.
        Owned img = grating(41, 29, 30.0 * seed);
        // Darkening every seventh pixel to a third breaks the regular pattern, so the comparison
        // also covers isolated strong edges.
        for (uint32_t i = 0; i < 41 * 29; i += 7) img.m->data[i] = static_cast<uint8_t>(img.m->data[i] / 3);
        for (uint32_t threshold : {100u, 300u, 600u}) {
            Owned mask(41, 29, MAT_ELEM_U8);
            int32_t expectedShare = 0;
            const std::vector<uint8_t> expected = referenceMask(img.m, static_cast<uint16_t>(threshold), 255, &expectedShare);
            EXPECT_EQ(foregroundMask(img.m, mask.m, 1, threshold, 255), expectedShare);
            EXPECT_EQ(std::vector<uint8_t>(mask.m->data, mask.m->data + 41 * 29), expected) << threshold;
        }
    }
}

TEST(ForegroundMask, ConstantImageLowSixteenBitsAndMaskModes) {
    Owned flat(30, 20, MAT_ELEM_U8);
    std::fill(flat.m->data, flat.m->data + 600, 90);
    Owned mask(30, 20, MAT_ELEM_U8);
    // A constant image has no gradient, so its energy is 0, and 0 > 0 is false even at the lowest
    // threshold.
    EXPECT_EQ(foregroundMask(flat.m, mask.m, 1, 0, 255), 0);
    EXPECT_TRUE(std::all_of(mask.m->data, mask.m->data + 600, [](uint8_t v) { return v == 0; }));
    Owned img = grating(30, 20, 45);
    Owned a(30, 20, MAT_ELEM_U8), b(30, 20, MAT_ELEM_U8);
    // Just the low bits count: 65636 - 65536 = 100 for the threshold, and the low byte of 0x1FF is
    // 255. Both calls must therefore agree in share and mask.
    EXPECT_EQ(foregroundMask(img.m, a.m, 1, 65636, 0x1FF), foregroundMask(img.m, b.m, 1, 100, 255));
    EXPECT_TRUE(std::equal(a.m->data, a.m->data + 600, b.m->data));
    std::fill(a.m->data, a.m->data + 600, 7);
    // With 0 as the third argument the share is still computed, but the mask keeps the 7s filled
    // in above.
    EXPECT_GT(foregroundMask(img.m, a.m, 0, 100, 255), 0);
    EXPECT_TRUE(std::all_of(a.m->data, a.m->data + 600, [](uint8_t v) { return v == 7; }));
}

TEST(ForegroundMask, FailedAllocationsLeaveTheMaskAndNothingAllocated) {
    Owned img = grating(30, 20, 10);
    Owned mask(30, 20, MAT_ELEM_U8);
    uint64_t needed = 0;
    {
        // A successful run counts the allocations, so that the loop below can fail each of them in
        // turn. The images were created before this heap, which is why zero live blocks can be
        // expected later.
        fp_testing::TestHeap heap;
        foregroundMask(img.m, mask.m, 1, 100, 255);
        needed = heap.allocations();
    }
    for (uint64_t k = 1; k <= needed; ++k) {
        // Refilled in each round, so a partial write before the failing allocation would show as a
        // value other than 3.
        std::fill(mask.m->data, mask.m->data + 600, 3);
        fp_testing::TestHeap heap;
        heap.failNth(k);
        int32_t share = -1;
        EXPECT_EQ(foregroundMaskStatus(img.m, mask.m, 1, 100, 255, &share), FP_ERR_NO_MEMORY) << k;
        EXPECT_EQ(heap.liveBlocks(), 0u);
        EXPECT_TRUE(std::all_of(mask.m->data, mask.m->data + 600, [](uint8_t v) { return v == 3; })) << k;
    }
}

// Orientations repeat after 180 degrees, so the gap is taken the shorter way round: 179 and 1
// differ by 178, which becomes 2. The largest possible gap is 90.
int circularGap(int a, int b) {
    const int d = std::abs(a - b) % 180;
    return std::min(d, 180 - d);
}

TEST(OrientationField, GratingsAtEveryWholeDegree) {
    constexpr int w = 48, h = 48;
    std::vector<uint8_t> map(w * h);
    for (int deg = 0; deg < 180; ++deg) {
        Owned img = grating(w, h, deg);
        ASSERT_TRUE(orientationField(img.m->data, map.data(), w, h));
        // Samples keep 12 pixels away from the border, where the neighbourhood of a pixel would be
        // cut off. The circular gap matters near 0, where an answer of 179 is just one degree off.
        for (int y = 12; y < h - 12; y += 5)
            for (int x = 12; x < w - 12; x += 5) ASSERT_LE(circularGap(map[y * w + x], deg), 2) << deg << " at " << x << "," << y;
    }
}

TEST(OrientationField, UniformImageGives45AndLargeImagesAreRefused) {
    std::vector<uint8_t> img(40 * 30, 77), map(40 * 30, 0);
    ASSERT_TRUE(orientationField(img.data(), map.data(), 40, 30));
    // Without gradients there is no direction to find, and 45 is the fixed answer for that case.
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](uint8_t v) { return v == 45; }));
    std::vector<uint8_t> big(141 * 140), bigMap(141 * 140, 9);
    // 141 x 140 is 19740 pixels. The refusal is reported by the return value, and the first map
    // byte must still hold its 9.
    EXPECT_FALSE(orientationField(big.data(), bigMap.data(), 141, 140));
    EXPECT_EQ(bigMap[0], 9);
}

TEST(OrientedSmooth, KeepsRidgesAndRemovesNoiseAcrossThem) {
    constexpr int w = 60, h = 50;
    for (int deg : {0, 20, 75, 90, 140}) {
        Owned clean = grating(w, h, deg, 80);
        Owned noisy = grating(w, h, deg, 80);
        // Seeding by the angle makes the noise repeatable, so the error ratio below does not
        // change between runs.
        std::mt19937 rng(deg);
        std::normal_distribution<double> noise(0, 12);
        for (int i = 0; i < w * h; ++i)
            noisy.m->data[i] = static_cast<uint8_t>(std::clamp(std::lround(noisy.m->data[i] + noise(rng)), 0L, 255L));
        Owned out(orientedSmooth(noisy.m));
        ASSERT_NE(out.m, nullptr);
        ASSERT_EQ(out.m->width, static_cast<uint32_t>(w));
        double before = 0, after = 0;
        // The errors are summed 6 pixels inside the border, where smoothing has its full reach.
        // Summed squares must fall below half, so blurring across the ridges would fail just as
        // too little smoothing would.
        for (int y = 6; y < h - 6; ++y)
            for (int x = 6; x < w - 6; ++x) {
                const int i = y * w + x;
                before += std::pow(noisy.m->data[i] - clean.m->data[i], 2);
                after += std::pow(out.m->data[i] - clean.m->data[i], 2);
            }
        EXPECT_LT(after, 0.5 * before) << deg;
    }
}

TEST(OrientedSmooth, UniformImagesCornersAndRefusals) {
    Owned flat(20, 20, MAT_ELEM_U8);
    std::fill(flat.m->data, flat.m->data + 400, 123);
    Owned same(orientedSmooth(flat.m));
    ASSERT_NE(same.m, nullptr);
    EXPECT_TRUE(std::all_of(same.m->data, same.m->data + 400, [](uint8_t v) { return v == 123; }));
    // Horizontal ridges: at the corner only the taps (0,0) .. (3,0) of direction 0 lie inside.
    Owned rows = grating(20, 20, 0);
    // Row 0 is 228 throughout, which would hide the weights. The slope makes its first pixels 228,
    // 218, 208 and 198, so each tap contributes differently.
    for (int x = 0; x < 4; ++x) rows.m->data[x] = static_cast<uint8_t>(rows.m->data[x] - 10 * x);
    std::vector<uint8_t> map(400);
    ASSERT_TRUE(orientationField(rows.m->data, map.data(), 20, 20));
    // Precondition for the corner value below: the orientation must be close enough to 0, from
    // either side of the wrap at 180, for direction 0 to be chosen.
    ASSERT_TRUE(map[0] <= 7 || map[0] >= 173) << int{map[0]};
    Owned out(orientedSmooth(rows.m));
    ASSERT_NE(out.m, nullptr);
    const uint8_t* p = rows.m->data;
    // Taps outside the image are dropped and the rest divided by their own weight sum, 8 + 4 + 2 +
    // 1 = 15: (1824 + 872 + 416 + 198) / 15 = 220, rounded down.
    EXPECT_EQ(out.m->data[0], (8 * p[0] + 4 * p[1] + 2 * p[2] + p[3]) / 15);
    Owned big(141, 140, MAT_ELEM_U8);
    EXPECT_EQ(orientedSmooth(big.m), nullptr);
    Owned wide(20, 20, MAT_ELEM_U16);
    EXPECT_EQ(orientedSmooth(wide.m), nullptr);
    // Declared after the images, so it sees just the allocations of the calls below and is gone
    // before the images are freed. One heap serves the three rounds, so a block lost in one would
    // also show in the next.
    fp_testing::TestHeap heap;
    for (uint64_t k = 1; k <= 3; ++k) {
        heap.failNth(k);
        EXPECT_EQ(orientedSmooth(flat.m), nullptr) << k;
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

}  // namespace
