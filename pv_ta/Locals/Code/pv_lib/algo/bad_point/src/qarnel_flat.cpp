// The qarnel bad-point measurement and its cluster search.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "bad_point/qarnel_flat.h"
#include "cpl_block.h"
#include "fp_core/cover_tilt.h"
#include "fp_core/fp_ta_services.h"
#include "sobel_pad.h"

namespace bad_point {
namespace {

// Measures how test frames differ from the averaged base frames and finds pixels whose difference
// stands out. PixelTest builds the per-pixel mean difference and noise, scores steps between
// neighbours and thresholds them into three maps. GetBadBlockList then adds pixels around Sobel
// outlier clusters to each map. Counts, cluster sizes, energy, line flag and tilt go into the
// result record. The record is written only once the parameter checks and allocations have passed.
constexpr const char* kModule = "pv_qarnel_flat";

// Float to unsigned, clamped into [0, limit] (NaN gives 0).
uint32_t toUnsigned(double v, uint32_t limit) {
    // Converting an out-of-range or NaN double to an integer is undefined in C++, so both ends are
    // settled before the cast. The cast drops the fraction: 9.9 gives 9.
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<uint32_t>(v);
}

// Largest count of set bytes in the 5 x 5 blocks starting at each pixel.
uint32_t largestBlock(const uint8_t* map, int rows, int cols) {
    // A block has its top left corner at the pixel and is cut off at the bottom and right edges,
    // unlike the centred window of BolckBadPixelFind. The result is at most 25.
    uint32_t best = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            uint32_t k = 0;
            for (int i = r; i < r + 5 && i < rows; ++i)
                for (int j = c; j < c + 5 && j < cols; ++j) k += map[static_cast<size_t>(i) * cols + j] != 0;
            if (k > best) best = k;
        }
    return best;
}

bool lineDefect(const uint16_t* g, int rows, int cols) {
    int best = 0;
    for (int c = 2; c <= cols - 3; ++c) {
        int k = 0;
        for (int r = 0; r < rows; ++r) k += g[static_cast<size_t>(r) * cols + c] > 6;
        if (k > best) best = k;
    }
    // For 96 rows the limit is 32, so a column needs 33 scores above 6. The maximum restarts at 0
    // below, because rows are measured against the column count.
    if (best > rows / 3) return true;
    best = 0;
    for (int r = 1; r <= rows - 2; ++r) {
        int k = 0;
        for (int c = 0; c < cols; ++c) k += g[static_cast<size_t>(r) * cols + c] > 6;
        if (k > best) best = k;
    }
    return best > cols / 3;
}

}  // namespace
}  // namespace bad_point

const char* getFlatVersion() { return "Qarnel_Flat_1.01.00"; }

// The window is centred on the given pixel and includes it, so a lone marked pixel counts 1 and a
// full window 25. Any nonzero byte counts as marked.
uint32_t BolckBadPixelFind(int row, int column, int bound, int stride, const uint8_t* map) {
    uint32_t k = 0;
    for (int i = row - 2; i <= row + 2; ++i)
        for (int j = column - 2; j <= column + 2; ++j)
            if (i >= 0 && i < bound && j >= 0 && j < bound) k += map[static_cast<size_t>(i) * stride + j] != 0;
    return k;
}

// Changes the image as well as the map, so callers that need the image intact have to pass a copy.
// There is no status: if the arguments are refused or a buffer is missing, the map simply stays as
// it was.
void GetBadBlockList(uint16_t* image, uint8_t* map, int rows, int cols, double threshold) {
    using namespace bad_point;
    if (image == nullptr || map == nullptr || rows < 3 || cols < 3) return;
    const size_t n = static_cast<size_t>(rows) * cols;
    CplBlock<uint16_t> e(n, kModule, "GetBadBlockList");
    CplBlock<uint16_t> pad(static_cast<uint64_t>(rows + 2) * (cols + 2), kModule, "GetBadBlockList");
    CplBlock<uint8_t> mask(n, kModule, "GetBadBlockList");
    if (!e || !pad || !mask) return;
    auto at = [cols](int r, int c) { return static_cast<size_t>(r) * cols + c; };

    // The centre pixel takes the mean of its four neighbours.
    const int cr = rows / 2 - 1, cc = cols / 2 - 1;
    // Replaced before the padding, so that the Sobel pass and the mean below both see the new
    // value. Neighbours 10, 12, 11 and 14 sum to 47 and give 11.
    image[at(cr, cc)] = static_cast<uint16_t>(
        (uint32_t{image[at(cr, cc - 1)]} + image[at(cr - 1, cc)] + image[at(cr + 1, cc)] + image[at(cr, cc + 1)]) >> 2);

    padByEdges(image, rows, cols, pad.get());
    uint64_t s = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double mag = std::sqrt(static_cast<double>(sobelSquare(pad.get(), cols, r, c)));
            e[at(r, c)] = static_cast<uint16_t>(toUnsigned(mag, 0xFFFF));
            s += e[at(r, c)];
        }
    // Marks magnitudes above three times the average, without dividing: with n = 200 and s = 1000
    // the average is 5, so 16 is marked and 15 is not.
    for (size_t i = 0; i < n; ++i) mask[i] = 3 * s < n * e[i];

    uint32_t k1 = 0, k2 = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (map[at(r, c)] != 1 && mask[at(r, c)] == 0) continue;
            const uint32_t a = BolckBadPixelFind(r, c, rows, cols, map), b = BolckBadPixelFind(r, c, rows, cols, mask.get());
            if (a > k1) k1 = a;
            if (b > k2) k2 = b;
        }
    // PixelTest passes a zeroed map, so k1 is 0 in its calls and the Sobel mask alone decides.
    // Without five marked pixels in one window nothing is added.
    if (k1 < 5 && k2 < 5) return;

    double sum = 0;
    uint64_t count = 0;
    // Suspect pixels are left out, so that a cluster does not pull the reference level towards
    // itself.
    for (size_t i = 0; i < n; ++i)
        if (map[i] == 0 && mask[i] == 0) {
            sum += image[i];
            ++count;
        }
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
    for (int r = 2; r <= rows - 3; ++r)
        for (int c = 2; c <= cols - 3; ++c) {
            // The map is read and written in the same scan: a pixel marked further down becomes a
            // centre itself when the scan reaches it, so a cluster can spread. The margin of two
            // keeps the whole window inside the image.
            if (map[at(r, c)] != 1 && mask[at(r, c)] == 0) continue;
            if (BolckBadPixelFind(r, c, rows, cols, map) <= 2 && BolckBadPixelFind(r, c, rows, cols, mask.get()) <= 2) continue;
            for (int qr = r - 2; qr <= r + 2; ++qr)
                for (int qc = c - 2; qc <= c + 2; ++qc) {
                    // The distance loses its fraction before the division. With a mean of 50.5 and
                    // a threshold of about 0.1, a pixel of 56 is 5 away, 0.099, and stays; 57 is 6
                    // away, 0.119, and is marked.
                    const double away = std::trunc(std::fabs(image[at(qr, qc)] - mean));
                    // A mean of 0: any pixel away from it is infinitely far.
                    const bool far = mean > 0 ? away / mean >= threshold : away > 0;
                    if (far) map[at(qr, qc)] = 1;
                }
        }
}

uint32_t PixelTest(const pv_qarnel_consistency_params* params, pv_bad_point_result* result) {
    using namespace bad_point;
    if (params == nullptr || result == nullptr || params->base_frames == nullptr || params->test_frames == nullptr ||
        params->square_sensor > 1 || params->base_count == 0 || params->test_count == 0)
        return PV_ERROR_BAD_PARAMS;
    const uint32_t nb = params->base_count, nt = params->test_count;
    for (uint32_t i = 0; i < nb; ++i)
        if (params->base_frames[i] == nullptr) return PV_ERROR_BAD_PARAMS;
    for (uint32_t i = 0; i < nt; ++i)
        if (params->test_frames[i] == nullptr) return PV_ERROR_BAD_PARAMS;
    const int rows = QARNEL_ROWS[params->square_sensor], cols = QARNEL_COLS[params->square_sensor];
    const size_t n = static_cast<size_t>(rows) * cols;

    CplBlock<double> base(n, kModule, "PixelTest"), sum(n, kModule, "PixelTest"), sum_sq(n, kModule, "PixelTest"),
        noise(n, kModule, "PixelTest");
    CplBlock<uint16_t> diff(n, kModule, "PixelTest"), score(n, kModule, "PixelTest"), copy(n, kModule, "PixelTest");
    CplBlock<uint8_t> bad(n, kModule, "PixelTest"), weak(n, kModule, "PixelTest"), strong(n, kModule, "PixelTest"),
        scratch(n, kModule, "PixelTest");
    if (!base || !sum || !sum_sq || !noise || !diff || !score || !copy || !bad || !weak || !strong || !scratch)
        return PV_ERROR_OUT_OF_MEMORY;
    uint8_t* rec = result->record;

    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (uint32_t f = 0; f < nb; ++f) s += params->base_frames[f][i];
        base[i] = s / nb;
        sum[i] = sum_sq[i] = 0;
    }
    for (uint32_t f = 0; f < nt; ++f)
        for (size_t i = 0; i < n; ++i) {
            // The base mean is cut to a whole level before the subtraction: a base of 100.7 counts
            // as 100, so a test value of 90 differs by 10.
            const auto level = static_cast<uint16_t>(toUnsigned(base[i], 0xFFFF));
            const double d = std::fabs(static_cast<double>(params->test_frames[f][i]) - level);
            sum[i] += d;
            sum_sq[i] += d * d;
        }
    double noise_sum = 0;
    uint64_t diff_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double mean = sum[i] / nt;
        diff[i] = static_cast<uint16_t>(toUnsigned(mean, 0xFFFF));
        // Variance as the mean of the squares minus the square of the mean. Differences of 4 and 6
        // in two frames give 26 - 25 = 1, hence a noise of 6. A single test frame gives 0.
        const double var = sum_sq[i] / nt - mean * mean;
        noise[i] = 6 * std::sqrt(var > 0 ? var : 0.0);  // rounding may leave a tiny negative variance
        noise_sum += noise[i];
        diff_sum += diff[i];
    }
    bp_put_f64(rec, BP_QARNEL_MEAN_NOISE, noise_sum / static_cast<double>(n));
    bp_put_u16(rec, BP_QARNEL_MEAN_DIFF, static_cast<uint16_t>(diff_sum / n));
    // Keeps the fraction that the recorded mean difference drops, since the scores below are
    // percentages of this value.
    const double m = static_cast<double>(diff_sum) / static_cast<double>(n);

    // Steps in percent of the mean difference; the end farther from it takes
    // the score, the second end on a tie. A mean of 0 scores nothing.
    std::memset(score.get(), 0, n * sizeof(uint16_t));
    auto pair = [&](size_t a, size_t b) {
        const int step = diff[a] > diff[b] ? diff[a] - diff[b] : diff[b] - diff[a];
        const float pct = static_cast<float>(step) * 100.0f;
        // With m = 40 a step of 5 is 12.5 percent and scores 12, enough for the bad and weak maps
        // but not for the strong one.
        const auto sc = static_cast<uint16_t>(m > 0 ? toUnsigned(pct / m, 0xFFFF) : 0);
        const size_t end = std::fabs(diff[a] - m) > std::fabs(diff[b] - m) ? a : b;
        if (sc > score[end]) score[end] = sc;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols - 1; ++c) pair(static_cast<size_t>(r) * cols + c, static_cast<size_t>(r) * cols + c + 1);
    for (int r = 0; r < rows - 1; ++r)
        for (int c = 0; c < cols; ++c) pair(static_cast<size_t>(r) * cols + c, static_cast<size_t>(r + 1) * cols + c);

    for (size_t i = 0; i < n; ++i) {
        bad[i] = weak[i] = score[i] > 10;
        strong[i] = score[i] > 20;
    }
    std::memcpy(copy.get(), diff.get(), n * sizeof(uint16_t));
    // The float constants widen to slightly more than 0.1 and 0.2, so a pixel exactly 10 percent
    // away, such as 5 from a mean of 50, is not marked. Plain double constants would change that.
    const double kLow = static_cast<double>(0.1f), kHigh = static_cast<double>(0.2f);
    for (auto [into, threshold] : {std::pair{bad.get(), kLow}, std::pair{weak.get(), kLow}, std::pair{strong.get(), kHigh}}) {
        // Each search starts from an empty map, so pixels already marked by their score do not
        // feed the cluster search; its finds are merged afterwards.
        std::memset(scratch.get(), 0, n);
        // Works on the copy because the call replaces the centre pixel. Repeating it is harmless,
        // as the four neighbours do not change and the centre gets the same value again.
        GetBadBlockList(copy.get(), scratch.get(), rows, cols, threshold);
        for (size_t i = 0; i < n; ++i) into[i] |= scratch[i];
    }

    uint32_t bad_count = 0;
    for (size_t i = 0; i < n; ++i) bad_count += bad[i] != 0;
    bp_put_u32(rec, BP_QARNEL_BAD_COUNT, bad_count);
    bp_put_u32(rec, BP_QARNEL_WEAK_CLUSTER, largestBlock(weak.get(), rows, cols));
    bp_put_u32(rec, BP_QARNEL_STRONG_CLUSTER, largestBlock(strong.get(), rows, cols));
    uint32_t energy = 0;
    // The two outermost rows and columns on each side are left out of the energy, though they do
    // count in the maps.
    for (int r = 2; r <= rows - 3; ++r)
        for (int c = 2; c <= cols - 3; ++c) {
            const uint16_t g = score[static_cast<size_t>(r) * cols + c];
            if (g > 5) energy += g;
        }
    bp_put_u32(rec, BP_QARNEL_GRADIENT_ENERGY, energy);
    rec[BP_QARNEL_LINE_FLAG] = lineDefect(score.get(), rows, cols) ? 1 : 0;

    cover_tilt_data tilt{};
    tilt.rows = rows;
    tilt.cols = cols;
    // The tilt is taken from the differences themselves, not from the copy with its replaced
    // centre pixel.
    tilt.pixels = diff.get();
    GetDataTilt(&tilt);
    bp_put_f32(rec, BP_QARNEL_TILT, static_cast<float>(tilt.tilt));
    bp_put_f32(rec, BP_QARNEL_MAX_LOCAL_TILT, static_cast<float>(tilt.max_block_tilt));
    return PV_SUCCESS;
}
