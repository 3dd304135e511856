// Bad-point Gaussian blur: kernel values, border rules, filtering against a
// double-precision reference (on generated sensor frames too), constant
// images, the fixed-kernel wrappers, failures and the small helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fp_core/badpoint_blur.h"
#include "fpgen/sensor.h"
#include "test_heap.h"

namespace {

// A bad-point matrix: header with a separate data block, as the test module makes them.
struct Image {
    std::vector<uint16_t> pixels;
    Mat header{};
    // The header points into this object's own vector, so the pixels must not be reallocated, nor
    // the Image copied, without setting header.data again. Step and size are in bytes: a 5 x 4
    // image has step 10 and size 40.
    Image(uint32_t w, uint32_t h, uint16_t fill = 0) : pixels(size_t{w} * h, fill) {
        header = {w, h, w * 2, w * h * 2, 2, reinterpret_cast<uint8_t*>(pixels.data())};
    }
    uint16_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * header.width + x]; }
};

// Sigma is in 16.16 fixed point, so 65536 means 1.0. The returned pointer and k.data are the same
// block, so the coefficients are copied out first and one cpl_free releases them.
std::vector<int32_t> kernel(int n, int32_t sigma) {
    badpoint_kernel k{};
    int32_t* data = generateGaussianKernel(BP_DEPTH_32S, n, sigma, &k);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(k.rows, 1u);
    EXPECT_EQ(k.length, static_cast<uint32_t>(n));
    EXPECT_EQ(k.data, data);
    std::vector<int32_t> out(data, data + n);
    cpl_free(data);
    return out;
}

// Independent mirror rules: periodic extension of the mirrored sequence.
int mirror101(int p, int len) {
    // With one element the period below would be 0 and the modulo undefined.
    if (len == 1) return 0;
    const int period = 2 * len - 2;
    // The second modulo brings a negative remainder into 0..period-1. For len 5 the period is 8: p
    // = -1 gives q = 7 and index 1, p = 5 gives q = 5 and index 3, so the edge pixel is not
    // repeated.
    int q = ((p % period) + period) % period;
    return q >= len ? period - q : q;
}
int mirror(int p, int len) {
    const int period = 2 * len;
    // Here the edge pixel is repeated, hence the longer period. For len 5 it is 10: p = -1 gives q
    // = 9 and index 0, p = 6 gives 9 - 6 = 3.
    int q = ((p % period) + period) % period;
    return q >= len ? period - 1 - q : q;
}

// Double-precision separable filter with mirrored (101) borders.
std::vector<double> reference(const Image& img, const std::vector<double>& kx, const std::vector<double>& ky) {
    const int w = static_cast<int>(img.header.width), h = static_cast<int>(img.header.height);
    const int ax = static_cast<int>(kx.size()) / 2, ay = static_cast<int>(ky.size()) / 2;
    // The row pass is kept in doubles and not rounded before the column pass, so the reference
    // adds no truncation error of its own to the comparison.
    std::vector<double> rows(static_cast<size_t>(w) * h), out(rows.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int j = 0; j < static_cast<int>(kx.size()); ++j) s += kx[j] * img.at(mirror101(x - ax + j, w), y);
            rows[static_cast<size_t>(y) * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = 0; i < static_cast<int>(ky.size()); ++i) s += ky[i] * rows[static_cast<size_t>(mirror101(y - ay + i, h)) * w + x];
            out[static_cast<size_t>(y) * w + x] = s;
        }
    return out;
}

std::vector<double> gaussian(int n, double sigma) {
    std::vector<double> g(static_cast<size_t>(n));
    double sum = 0;
    // The centre (n - 1) / 2 is an integer division, exact for the odd lengths used here. For n =
    // 3 and sigma 0.8 the weights are 0.458, 1, 0.458, which normalise to about 0.239, 0.522,
    // 0.239.
    for (int i = 0; i < n; ++i) sum += g[i] = std::exp(-std::pow(i - (n - 1) / 2, 2) / (2 * sigma * sigma));
    for (auto& v : g) v /= sum;
    return g;
}

double maxError(const Image& got, const std::vector<double>& want) {
    double e = 0;
    // The subtraction is done in double, so a result below the reference counts as much as one
    // above it.
    for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::fabs(got.pixels[i] - want[i]));
    return e;
}

TEST(BadpointKernelTest, ValuesOfTheEdgeCasesAndTheTable) {
    // 52428 is 0.8 * 65536 rounded down. These coefficients add up to 65537, one above 1.0, which
    // matters for the constant images below.
    EXPECT_EQ(kernel(3, 52428), (std::vector<int32_t>{15663, 34211, 15663}));
    // Length 5, sigma 1.0 reproduces built-in row 7.
    EXPECT_EQ(kernel(5, 65536), std::vector<int32_t>(gaussian_kernel_tab0[7] + 1, gaussian_kernel_tab0[7] + 6));
    EXPECT_EQ(kernel(5, 0), (std::vector<int32_t>{0, 0, 65536, 0, 0}));
    // Against the double-precision Gaussian, normalised to 65536.
    for (int n : {3, 5, 7, 9, 13}) {
        for (double sigma : {0.8, 1.0, 1.5, 2.5}) {
            const auto k = kernel(n, static_cast<int32_t>(std::lround(sigma * 65536)));
            const auto g = gaussian(n, sigma);
            long sum = 0;
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(k[i], g[i] * 65536, 3.0) << n << " " << sigma << " " << i;
                sum += k[i];
            }
            EXPECT_NEAR(sum, 65536, 3);
        }
    }
    // The built-in rows: lengths, and sums near 1.0 (the long rows lose a few
    // units to rounding).
    const int lengths[] = {7, 9, 11, 13, 17, 21, 3, 5, 15, 5, 3};
    for (int r = 0; r < GAUSSIAN_KERNEL_ROWS; ++r) {
        // Element 0 of a row holds its length and the coefficients start at element 1, which is
        // why the sum below runs from 1 to the length inclusive.
        EXPECT_EQ(gaussian_kernel_tab0[r][0], lengths[r]);
        long sum = 0;
        for (int i = 1; i <= lengths[r]; ++i) sum += gaussian_kernel_tab0[r][i];
        EXPECT_NEAR(sum, 65536, 12) << r;
    }
    EXPECT_EQ(generateGaussianKernel(BP_DEPTH_16U, 3, 65536, nullptr), nullptr);  // 16-bit coefficients: not made
}

TEST(BadpointBorderTest, MirrorRules) {
    struct Case {
        int p, len, type, want;
    };
    // Types 4 and 2 follow mirror101 and mirror above; type 0 hands the position back unchanged
    // even when it is outside the image, as with 7 for length 5.
    for (const Case& c : {Case{-1, 5, 4, 1}, Case{5, 5, 4, 3}, Case{-1, 5, 2, 0}, Case{5, 5, 2, 4}, Case{7, 5, 0, 7},
                          Case{3, 1, 4, 0}, Case{-2, 5, 4, 2}, Case{6, 5, 2, 3}})
        EXPECT_EQ(borderInterpolate(c.p, c.len, c.type), c.want) << c.p << "," << c.len << "," << c.type;
    // Short lengths with positions as far out as 30 need many reflections, so an implementation
    // that folds the index only once would fail here.
    for (int len = 1; len <= 12; ++len)
        for (int p = -30; p <= 30; ++p) {
            EXPECT_EQ(borderInterpolate(p, len, BP_BORDER_REFLECT_101), mirror101(p, len)) << p << "," << len;
            EXPECT_EQ(borderInterpolate(p, len, BP_BORDER_REFLECT), mirror(p, len)) << p << "," << len;
        }
}

TEST(BadpointBlurTest, MatchesTheDoublePrecisionReference) {
    struct Case {
        uint32_t w, h;
        int k;
        double sigma;
        uint16_t max;
    };
    // The set includes full 16-bit values, a single column, a single row, and a 2 x 2 image
    // narrower than its kernel, where border positions reflect more than once.
    for (const Case& c : {Case{23, 17, 3, 0.8, 4095}, Case{40, 9, 5, 1.3, 4095}, Case{7, 31, 7, 2.0, 65535},
                          Case{1, 12, 3, 0.8, 4095}, Case{12, 1, 5, 1.0, 4095}, Case{2, 2, 5, 1.0, 4095}}) {
        Image src(c.w, c.h), dst(c.w, c.h);
        uint32_t x = 12345;
        for (auto& v : src.pixels) {
            // A fixed-seed generator that relies on unsigned wraparound gives the same image on
            // each run. The shift drops the low bits, which repeat with short periods.
            x = x * 1103515245u + 12345u;
            v = static_cast<uint16_t>((x >> 8) % (c.max + 1u));
        }
        const int32_t sq16 = static_cast<int32_t>(std::lround(c.sigma * 65536));
        GaussianBlur_badpoint(&src.header, &dst.header, c.k, c.k, -1, sq16, sq16);
        EXPECT_EQ(src.header.elemSize, 2u);
        EXPECT_EQ(dst.header.elemSize, 2u);
        // A one-pixel-wide direction is not filtered.
        const auto kx = c.w == 1 ? std::vector<double>{1.0} : gaussian(c.k, c.sigma);
        const auto ky = c.h == 1 ? std::vector<double>{1.0} : gaussian(c.k, c.sigma);
        EXPECT_LE(maxError(dst, reference(src, kx, ky)), 2.5) << c.w << "x" << c.h;
    }
}

TEST(BadpointBlurTest, GeneratedSensorFramesMatchTheReference) {
    const auto g = *fpgen::chip_geometry(11);
    const fpgen::SensorModel sensor(g, 1);
    const auto master = fpgen::make_master(3, {180, 220, 6, std::nullopt});
    const auto frame = sensor.finger_frame(fpgen::render_impression(master, g.rows, g.cols, {}), {2});
    Image src(static_cast<uint32_t>(g.cols), static_cast<uint32_t>(g.rows)), dst(src.header.width, src.header.height);
    src.pixels = frame.pixels;
    // The assignment above may have given the vector another buffer, so the header has to be
    // pointed at it again before the blur reads it.
    src.header.data = reinterpret_cast<uint8_t*>(src.pixels.data());
    GaussianBlur_badpoint(&src.header, &dst.header, 3, 3, -1, 52428, 52428);
    // Using the integer coefficients rather than an ideal Gaussian removes their rounding from the
    // comparison and leaves only the truncation of the passes.
    std::vector<double> k{15663 / 65536.0, 34211 / 65536.0, 15663 / 65536.0};
    // Each pass truncates, so the integer result lies at most 2 below the exact one.
    const auto want = reference(src, k, k);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_LE(dst.pixels[i], want[i] + 1e-9);
        EXPECT_GE(dst.pixels[i], want[i] - 2.0);
    }
}

TEST(BadpointBlurTest, ConstantImagesAndTheFixedKernels) {
    // 2 is the smallest value from which the box filters can lose two units without going below 0;
    // 65535 checks the top of the range.
    for (uint16_t v : {uint16_t{2}, uint16_t{1000}, uint16_t{65535}}) {
        Image src(9, 6, v), dst(9, 6);
        // The extra unit in the sum must not overflow a pixel: 65535 * 65537 / 65536 is
        // 65535.99998, which truncates back to 65535 in each pass.
        GaussianBlur_badpoint(&src.header, &dst.header, 3, 3, -1, 52428, 52428);  // sum 65537
        for (uint16_t p : dst.pixels) ASSERT_EQ(p, v);
        GaussianBlur_badpoint(&src.header, &dst.header, 5, 5, -1, 65536, 65536);  // sum 65536
        for (uint16_t p : dst.pixels) ASSERT_EQ(p, v);
        // For 1000 the first pass gives 999.98, cut to 999, and the second 998.98, cut to 998.
        filter2D(&src.header, &dst.header);  // box 3, sum 65535: one unit lost per pass
        for (uint16_t p : dst.pixels) ASSERT_EQ(p, v - 2);
        // The 15-tap box is larger than the 9 x 6 image in both directions, so this also exercises
        // repeated reflection at the borders.
        filterSG(&src.header, &dst.header);  // box 15
        for (uint16_t p : dst.pixels) ASSERT_EQ(p, v - 2);
        filterIM(&src.header, &dst.header);
        for (uint16_t p : dst.pixels) ASSERT_EQ(p, v);
        EXPECT_EQ(bfilter2D, 0);
    }
    // Sigma 0 is the unit impulse: the image comes back unchanged.
    Image src(11, 7), dst(11, 7);
    // The products pass 65535 from i = 68 on and wrap in the cast, so the values spread over
    // nearly the whole 16-bit range.
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = static_cast<uint16_t>(i * 977);
    GaussianBlur_badpoint(&src.header, &dst.header, 5, 5, -1, 0, 0);
    EXPECT_EQ(dst.pixels, src.pixels);
}

TEST(BadpointBlurTest, OneByOneCopiesWithoutSharingTheSourceData) {
    Image src(5, 4), dst(5, 4);
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = static_cast<uint16_t>(i + 1);
    GaussianBlur_badpoint(&src.header, &dst.header, 1, 1, -1, 52428, 52428);
    // The destination must keep its own buffer. Taking over the source pointer would make both
    // headers refer to the same pixels.
    EXPECT_EQ(dst.header.data, reinterpret_cast<uint8_t*>(dst.pixels.data()));
    EXPECT_EQ(dst.pixels, src.pixels);
    EXPECT_EQ(dst.header.elemSize, 2u);
}

TEST(BadpointBlurTest, BadArgumentsAndFailuresLeaveTheDestination) {
    // Source and fill values differ, so a blur that did run would turn the 7s into 500s and be
    // noticed.
    Image src(8, 8, 500), dst(8, 8, 7), small(4, 4, 7);
    const auto untouched = dst.pixels;
    GaussianBlur_badpoint(nullptr, &dst.header, 3, 3, -1, 52428, 52428);
    GaussianBlur_badpoint(&src.header, &dst.header, 4, 4, -1, 52428, 52428);  // even size
    GaussianBlur_badpoint(&src.header, &dst.header, 0, 3, -1, 52428, 52428);
    GaussianBlur_badpoint(&src.header, &dst.header, -1, -1, 11, -1, -1);  // no such kernel
    EXPECT_EQ(dst.pixels, untouched);
    GaussianBlur_badpoint(&src.header, &small.header, 3, 3, -1, 52428, 52428);  // destination too small
    EXPECT_EQ(small.pixels, std::vector<uint16_t>(16, 7));
    Mat no_data = src.header;
    no_data.data = nullptr;
    GaussianBlur_badpoint(&no_data, &dst.header, 3, 3, -1, 52428, 52428);
    EXPECT_EQ(dst.pixels, untouched);

    // The failing allocation moves one step further each round. Once nth exceeds the number the
    // blur makes, the call succeeds and overwrites dst, so the untouched check applies only to
    // rounds with a failure; ascending order keeps dst intact until then.
    for (uint64_t nth = 1; nth <= 8; ++nth) {
        fp_testing::TestHeap heap;
        heap.failNth(nth);
        GaussianBlur_badpoint(&src.header, &dst.header, 3, 3, -1, 52428, 52428);
        EXPECT_EQ(heap.liveBlocks(), 0u) << nth;
        if (heap.failures() != 0) {
            EXPECT_EQ(dst.pixels, untouched) << nth;
        }
        EXPECT_EQ(src.header.elemSize, 2u);
        EXPECT_EQ(dst.header.elemSize, 2u);
    }
}

TEST(BadpointMatTest, SeparateDataBlockAndFailures) {
    fp_testing::TestHeap heap;
    Mat* m = hal_MatCreatNew(7, 5, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 2u);  // header and data
    EXPECT_EQ(m->width, 7u);
    EXPECT_EQ(m->height, 5u);
    EXPECT_EQ(m->step, 14u);
    EXPECT_EQ(m->size, 70u);
    EXPECT_EQ(m->elemSize, 2u);
    EXPECT_NE(m->data, reinterpret_cast<uint8_t*>(m + 1));
    EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + 70), std::vector<uint8_t>(70, 0));
    // Filtering between two such matrices works in place of the caller's own.
    Mat* out = hal_MatCreatNew(7, 5, 2);
    GaussianBlur_badpoint(m, out, 3, 3, -1, 52428, 52428);
    // The free takes the address of the pointer and clears it, so a second free of the same slot
    // finds it empty.
    pv_matFree(&m);
    pv_matFree(&out);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
    pv_matFree(&m);  // empty slot
    pv_matFree(nullptr);

    struct Case {
        uint32_t w, h, e;
        uint64_t fail_nth;
        bool header;
    };
    // Losing the first allocation returns null; losing the second, or asking for an unusable size,
    // still returns a header. 0x10000 * 0x10000 * 2 is 2^33 and does not fit the 32-bit range. A
    // caller therefore has to check data as well as the returned pointer.
    for (const Case& c : {Case{7, 5, 2, 1, false}, Case{7, 5, 2, 2, true}, Case{0x10000, 0x10000, 2, 0, true},
                          Case{0, 5, 2, 0, true}}) {
        heap.failNth(c.fail_nth);
        Mat* f = hal_MatCreatNew(c.w, c.h, c.e);
        ASSERT_EQ(f != nullptr, c.header) << c.w;
        if (f != nullptr) {
            EXPECT_EQ(f->data, nullptr);
            EXPECT_EQ(f->width + f->height + f->step + f->size + f->elemSize, 0u);
        }
        pv_matFree(&f);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

TEST(BadpointHelpersTest, CopiesRecordsAndDownSampling) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 0..3 and 2..5 overlap. A copy would have put 1 into buf[2], which must stay 3.
    hal_cpl_memcpy(buf + 2, buf, 4);  // overlapping: nothing
    EXPECT_EQ(buf[2], 3);
    uint8_t out[4] = {};
    hal_cpl_memcpy(out, buf, 4);
    EXPECT_EQ(std::memcmp(out, buf, 4), 0);
    hal_cpl_memcpy(out, nullptr, 4);
    hal_cpl_memcpy(nullptr, buf, 4);

    bp_rect r{};
    cvRect(1, 2, 3, 4, &r);
    EXPECT_EQ(r.height, 4);
    bp_pair p{};
    cvSize(5, 6, &p);
    EXPECT_EQ(p.second, 6);
    cvPoint(7, 8, nullptr);

    std::vector<uint8_t> s8(16);
    for (int i = 0; i < 16; ++i) s8[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> d8(4, 99);
    Mat src{4, 4, 4, 16, 1, s8.data()}, dst{2, 2, 2, 4, 1, d8.data()};
    downSampleU8(&src, &dst);
    // Each output is the top-left pixel of a 2 x 2 block, not an average: rows 0 and 2, columns 0
    // and 2. Averaging the first block would give 2.5 instead of 0.
    EXPECT_EQ(d8, (std::vector<uint8_t>{0, 2, 8, 10}));
    std::vector<int32_t> s32(16), d32(4, -1);
    for (int i = 0; i < 16; ++i) s32[i] = -i;
    Mat src32{4, 4, 16, 64, 4, reinterpret_cast<uint8_t*>(s32.data())};
    Mat dst32{2, 2, 8, 16, 4, reinterpret_cast<uint8_t*>(d32.data())};
    downSampleS32(&src32, &dst32);
    EXPECT_EQ(d32, (std::vector<int32_t>{0, -2, -8, -10}));
    // A destination the source cannot fill is left alone.
    Mat wide{3, 2, 3, 6, 1, d8.data()};
    // Assigning the same number of elements keeps the vector's buffer, so the data pointer already
    // stored in wide stays valid.
    d8.assign(4, 99);
    // Three output columns at a step of two would need a source six pixels wide, and this one has
    // four.
    downSampleU8(&src, &wide);
    EXPECT_EQ(d8, std::vector<uint8_t>(4, 99));
}

}  // namespace
