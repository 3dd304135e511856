// Feature point orientation histogram, orientation assignment, descriptor and code.
#include "fp_core/point_descriptor.h"

#include <algorithm>
#include <cstdlib>

#include "fp_core/fixed_math.h"
#include "fp_core/sign_bits.h"

namespace {

// Turns a feature candidate into oriented points, and a point's surroundings into a binary code,
// using integer arithmetic. assignOrientations gets a smoothed, weighted angle histogram from
// orientationHistogram and appends one point per accepted peak. computeDescriptor takes a
// position, scale and orientation and spreads the nearby gradient magnitudes over 4 by 4 cells of
// 8 angle bins. descriptorToCode then limits and square-roots those values before the sign-bit
// routines fill the code. No state is kept between calls, so a descriptor has to be computed
// before its code.
constexpr uint32_t kWeightLimit = 454262;  // x about 6.93: the weight has reached 0
constexpr int32_t kCellLimit = 1280;       // 2.5 cells in Q9
constexpr int32_t kMaxWindow = 1 << 12;    // no point's window reaches further

// 512 (1 + x + x^2/2 + x^3/6 + x^4/24 + x^5/120) in Q9 without the fifth-order term.
uint32_t denominatorBase(uint32_t u, uint32_t t) { return (u >> 7) + 512 + ((t * t * ((u / 6 + 32768) >> 8)) >> 15); }
uint32_t fourthPower(uint32_t t) { return (((t * t) >> 8) * ((t * t) >> 8)) >> 8; }

}  // namespace

// Approximates 512 * exp(-x), with u as x in Q16, by a rounded division of 2^18 by the series for
// 512 * e^x. e joins the last two terms as x^4 / 24 * (1 + x / 5). For u = 65536 the base is 1364
// and e is 25, giving 262838 / 1389 = 189. The early exit keeps t at 1774 or less, so the 32-bit
// products cannot wrap.
uint32_t histogramWeightQ9(uint32_t u) {
    if (u >= kWeightLimit) return 0;
    const uint32_t t = u >> 8;
    const uint32_t e = ((((u / 5 + 65536) >> 8) * fourthPower(t)) >> 7) / 24;
    const uint32_t den = denominatorBase(u, t) + e;
    return ((den >> 1) + 262144) / den;
}

// Dividing once by 3072 (128 * 24) truncates to the same value as the shift and division in
// histogramWeightQ9, so both functions return equal weights.
uint32_t descriptorWeightQ9(uint32_t u) {
    if (u >= kWeightLimit) return 0;
    const uint32_t t = u >> 8;
    const uint32_t e = (((u / 5 + 65536) >> 8) * fourthPower(t)) / 3072;
    const uint32_t den = denominatorBase(u, t) + e;
    return ((den >> 1) + 262144) / den;
}

uint32_t orientationHistogram(int32_t x, int32_t y, int32_t sigma, const int16_t* angles, const Mat* gradient,
                              uint32_t* histogram) {
    if (angles == nullptr || gradient == nullptr || gradient->data == nullptr || histogram == nullptr) return 0;
    const auto w = static_cast<int32_t>(gradient->width), h = static_cast<int32_t>(gradient->height);
    const auto* magnitude = reinterpret_cast<const uint32_t*>(gradient->data);
    const int64_t sig = std::max(sigma, 0);
    // Sigma is Q16, so this is 4.5 sigma rounded to whole pixels.
    const auto radius = static_cast<int32_t>(std::min<int64_t>((18 * sig / 4 + 32768) >> 16, kMaxWindow));
    const int64_t s = 6 * sig / 4;
    // With s as 1.5 sigma, squared distance times k is d^2 / (2 s^2) in Q16. For a sigma so small
    // that k would not fit 32 bits, radius is 0 and the product is 0 anyway.
    const auto k = static_cast<uint32_t>(s == 0 ? 0 : (int64_t{1} << 47) / (s * s));
    uint32_t raw[ORIENTATION_BINS] = {};
    // The loop limits keep samples within rows 1 to h - 2 and columns 1 to w - 2, so a point near
    // the edge uses a cut-off window.
    for (int32_t dy = std::max(-radius, 1 - y); dy <= std::min(radius, h - y - 2); ++dy) {
        for (int32_t dx = std::max(-radius, 1 - x); dx <= std::min(radius, w - x - 2); ++dx) {
            const int32_t i = (y + dy) * w + (x + dx);
            const uint32_t weight = histogramWeightQ9(static_cast<uint32_t>(dx * dx + dy * dy) * k);
            // Adding half a turn before dividing rounds to the nearest bin. An angle of -pi gives
            // 36.5, truncated to 36, which the next line wraps to bin 0.
            int32_t bin = ((FP_Q12_PI - angles[i]) * ORIENTATION_BINS + FP_Q12_PI) / FP_Q12_TWO_PI;
            if (bin >= ORIENTATION_BINS) bin = 0;
            raw[bin] += (magnitude[i] * weight) >> 8;
        }
    }
    uint32_t largest = 0;
    for (int32_t i = 0; i < ORIENTATION_BINS; ++i) {
        auto at = [&](int32_t j) { return raw[(j + ORIENTATION_BINS) % ORIENTATION_BINS]; };
        // Circular 1-4-6-4-1 smoothing whose weights sum to 16. It reads raw and writes histogram,
        // so smoothed bins never feed into their neighbours.
        histogram[i] = (at(i - 2) + at(i + 2) + 4 * (at(i - 1) + at(i + 1)) + 6 * at(i)) >> 4;
        largest = std::max(largest, histogram[i]);
    }
    return largest;
}

// Appends at *count and stops at maxCount, so repeated calls can extend the same arrays. The
// entries at one index of points, ranks and positions describe the same peak.
void assignOrientations(const uint8_t* map, const FeatureCandidate* candidate, FeaturePoint* points,
                        FeatureRank* ranks, FeaturePosition* positions, int32_t* count, const Mat* gradient,
                        const Mat* angles, int32_t maxCount, int32_t kind) {
    if (map == nullptr || candidate == nullptr || points == nullptr || ranks == nullptr || positions == nullptr ||
        count == nullptr || gradient == nullptr || angles == nullptr || angles->data == nullptr) {
        return;
    }
    const auto stride = static_cast<int32_t>(gradient->width);
    // Reads the four direct neighbours, so map must point at a pixel that has them, in a map with
    // the gradient's row width. 640 is reached when the five values average 128.
    const int32_t cross = map[0] + map[-1] + map[1] + map[-stride] + map[stride];
    uint32_t s[ORIENTATION_BINS];
    const uint32_t m = orientationHistogram(candidate->x, candidate->y, candidate->sigma,
                                            reinterpret_cast<const int16_t*>(angles->data), gradient, s);
    const bool secondaryKinds = kind == 9 || kind == 10;
    // 52429 / 65536 is 0.8, so these cases accept peaks down to 80% of the largest bin; otherwise
    // a peak must equal the maximum.
    const uint32_t threshold = (secondaryKinds || cross >= 640)
                                   ? static_cast<uint32_t>((uint64_t{52429} * m + 32768) >> 16)
                                   : m;
    const int32_t strength = -std::abs(candidate->response);
    for (int32_t i = 0; i < ORIENTATION_BINS && *count < maxCount; ++i) {
        const int64_t l = s[(i + ORIENTATION_BINS - 1) % ORIENTATION_BINS];
        const int64_t r = s[(i + 1) % ORIENTATION_BINS];
        const int64_t c = s[i];
        if (!(c > l && c > r && s[i] >= threshold)) continue;
        const int64_t d = 2 * l - 4 * c + 2 * r;
        // Vertex of the parabola through the three bins, in 1/512 bin. The strict peak test makes
        // d negative, never zero. For l = 60, c = 100, r = 80, d is -120 and q is -10180 / -120 =
        // 84, a shift towards r.
        const int64_t q = (512 * (l - r) - d / 2) / d;
        int64_t p = 512 * i + q;
        // 18432 is 36 bins of 512 steps; a peak in bin 0 that leans left would otherwise be
        // negative.
        if (p < 0) p += 18432;
        else if (p >= 18432) p -= 18432;
        const auto orientation = static_cast<int32_t>(((p * FP_Q12_TWO_PI) / 36 >> 9) - FP_Q12_PI);
        const int32_t at = (*count)++;
        points[at].lead = static_cast<int16_t>(cross >= 640 ? 1 : 0);
        points[at].x = candidate->xQ8;
        points[at].y = candidate->yQ8;
        points[at].direction = static_cast<int16_t>(orientation);
        points[at].work = strength;
        // The strength is negated, so a stronger response has a smaller value.
        ranks[at] = FeatureRank{strength, at};
        positions[at] = FeaturePosition{candidate->x, candidate->y, candidate->sigma, m, s[i], 0, 0};
        if (secondaryKinds) positions[at].secondaryPeak = s[i] != m ? 1 : 0;
    }
}

// Each sample is rotated into the point's frame, weighted, and shared among two rows, two columns
// and two angle bins. A sigma of 0 or less returns early with descriptor untouched, which also
// protects the divisions by width.
void computeDescriptor(int32_t x, int32_t y, int32_t sigma, int32_t orientation, const int16_t* const* angleRef,
                       const Mat* gradient, uint32_t* descriptor) {
    if (angleRef == nullptr || *angleRef == nullptr || gradient == nullptr || gradient->data == nullptr ||
        descriptor == nullptr || sigma <= 0) {
        return;
    }
    const int16_t* angles = *angleRef;
    const auto w = static_cast<int32_t>(gradient->width), h = static_cast<int32_t>(gradient->height);
    const auto* magnitude = reinterpret_cast<const uint32_t*>(gradient->data);
    const int64_t width = 3 * int64_t{sigma};  // histogram cell width, Q16
    // 231702 / 65536 is 2.5 * sqrt(2): the half diagonal of the 5-cell square, so the window
    // covers it at any rotation.
    const auto radius = static_cast<int32_t>(std::min<int64_t>((width * 231702 + (int64_t{1} << 31)) >> 32, kMaxWindow));
    // Makes the weight exp(-d^2 / 8) with d in cells, a Gaussian with a sigma of 2 cells.
    const auto k = static_cast<uint32_t>((int64_t{1} << 45) / (width * width));
    const int64_t g = (int64_t{1} << 36) / width;
    int32_t sine = 0, cosine = 0;
    cordicSinCos(orientation, &sine, &cosine);
    const int64_t cq = (g * cosine) >> 25, sq = (g * sine) >> 25;
    uint32_t grid[6][6][8] = {};
    for (int32_t dy = std::max(-radius, 1 - y); dy <= std::min(radius, h - y - 2); ++dy) {
        for (int32_t dx = std::max(-radius, 1 - x); dx <= std::min(radius, w - x - 2); ++dx) {
            const int64_t cr = dx * cq - dy * sq, rr = dx * sq + dy * cq;
            if (!(std::abs(cr) < kCellLimit && std::abs(rr) < kCellLimit)) continue;
            const int32_t i = (y + dy) * w + (x + dx);
            // Measuring the angle relative to orientation makes the bins turn with the point. The
            // remainder can be negative in C++, hence the correction below.
            int32_t a = FP_Q12_PI - angles[i] - orientation;
            a %= FP_Q12_TWO_PI;
            if (a < 0) a += FP_Q12_TWO_PI;
            // A full Q12 turn scales to about 2^31, leaving the bin number 0 to 7 above bit 28 and
            // a 12-bit fraction below it.
            const uint32_t o = static_cast<uint32_t>(a) * 83443u;
            const uint32_t ob = o >> 28, fo = (o & 0x0FFFFFFFu) >> 16;
            const uint32_t v = (magnitude[i] * descriptorWeightQ9(static_cast<uint32_t>(dx * dx + dy * dy) * k)) >> 9;
            // The 1.5-cell offset puts the centre between the two middle cells: cr = 0 gives cx =
            // 1 and fx = 256, an even split. The cell limit keeps cx and cy within -1 to 3, so
            // put's indices stay within 0 to 5.
            const auto cx = static_cast<int32_t>((cr + 768) >> 9), cy = static_cast<int32_t>((rr + 768) >> 9);
            const auto fx = static_cast<uint32_t>(cr + 768 - 512 * cx), fy = static_cast<uint32_t>(rr + 768 - 512 * cy);
            // Taking the other share by subtraction keeps the four parts summing exactly to v
            // despite truncation.
            const uint32_t vb = (fy * v) >> 9, vt = v - vb;
            const uint32_t vbr = (fx * vb) >> 9, vbl = vb - vbr;
            const uint32_t vtr = (fx * vt) >> 9, vtl = vt - vtr;
            auto put = [&](int32_t row, int32_t col, uint32_t u) {
                grid[row][col][ob] += (u - ((u * fo) >> 12)) >> 5;
                grid[row][col][(ob + 1) % 8] += (u * fo) >> 17;
            };
            put(cy + 1, cx + 1, vtl);
            put(cy + 1, cx + 2, vtr);
            put(cy + 2, cx + 1, vbl);
            put(cy + 2, cx + 2, vbr);
        }
    }
    // The outer ring of the 6 by 6 grid only catches spill from edge samples and is dropped here.
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)
            for (int32_t b = 0; b < 8; ++b) descriptor[(r * 4 + c) * 8 + b] = grid[r + 1][c + 1][b];
}

// Bounding each value by 0.2 of the vector's length limits the pull of a few strong gradients.
// With length 1000, clip is 199, so a value of 500 becomes 199 and its stored root 14. A root of a
// 32-bit value fits the 16-bit entries.
void descriptorToCode(uint32_t* code, const int16_t* patterns, const uint32_t* descriptor, const int32_t* params) {
    if (code == nullptr || descriptor == nullptr || params == nullptr) return;
    uint64_t squares = 0;
    for (int32_t i = 0; i < DESCRIPTOR_VALUES; ++i) squares += uint64_t{descriptor[i]} * descriptor[i];
    const auto clip = static_cast<uint32_t>((uint64_t{isqrt64(squares)} * 13107) >> 16);
    uint16_t entries[DESCRIPTOR_VALUES];
    for (int32_t i = 0; i < DESCRIPTOR_VALUES; ++i) {
        entries[i] = static_cast<uint16_t>(isqrt32(descriptor[i] < clip ? descriptor[i] : clip));
    }
    const int32_t kind = params[7];
    // The same two kinds also get the lower peak threshold in assignOrientations.
    if (kind == 9 || kind == 10) {
        hadamardSignBits(code, entries, 96);
    } else if (patterns != nullptr) {
        projectionSignBits(code, entries, patterns);
    } else {
        for (int32_t word = 3; word <= 6; ++word) code[word] = 0;  // no transform bits without patterns
    }
    medianSignBits(code, entries, params);
}

const char* getPreprocessVersion() { return "Preprocess_v_1.01.01"; }
