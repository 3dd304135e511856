// Feature extraction: scale space, extrema, refinement, selection and codes.
#include "fp_core/feature_extraction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fp_core/cpl.h"
#include "fp_core/finger_template.h"
#include "fp_core/fixed_math.h"
#include "fp_core/foreground_mask.h"
#include "fp_core/gaussian_blur.h"
#include "fp_core/matching.h"
#include "fp_core/orientation_field.h"
#include "fp_core/point_descriptor.h"
#include "fp_core/ridge_images.h"
#include "fp_core/status.h"

namespace {

// Difference-of-levels values up to this size are passed over before the neighbours are looked at.
constexpr int32_t kMinResponse = 328;
// Serves three steps: where the fallback filling stops, the count up to which select keeps every
// point, and the base of the kind 7 limit. There a limit of 200 at area 50 becomes 50 * 80 / 100 +
// 120 = 160.
constexpr int32_t kFewPoints = 120;
constexpr int32_t kRetryBelow = 60;
// The larger level count, S + 3 with S = 6; it sizes the level pointers and the owned images.
constexpr int32_t kMaxLevels = 9;
// Compared with the interpolated response times 32768, so a point needs a magnitude of at least
// 657.
constexpr int64_t kMinContrast = 21528575;
constexpr int32_t kPatternSide = 128;

// Working records of one extraction (one at a time).
FeaturePoint g_points[FEATURE_MAX_CANDIDATES];
// Sorting moves only these records. Their index leads back to g_points and g_positions, which stay
// in scan order.
FeatureRank g_ranks[FEATURE_MAX_CANDIDATES];
FeaturePosition g_positions[FEATURE_MAX_CANDIDATES];
FeatureCandidate g_fallback[FEATURE_MAX_CANDIDATES];
// Runs parallel to the output array, so the code step finds the position belonging to each
// selected point.
FeaturePosition g_selectedPositions[FEATURE_MAX_CANDIDATES];
// One mark per pixel, whatever the scale, set once a candidate there has been used.
uint8_t g_visited[FEATURE_MAX_PIXELS];
int16_t g_patterns[kPatternSide * kPatternSide];

// These kinds use six scale steps and nine levels instead of three and six, and skip the fallback
// and the retry.
bool nineLevelKind(int32_t kind) { return kind == 9 || kind == 10; }
bool noFeatureKind(int32_t kind) { return kind == 1 || kind == 4 || kind == 5 || kind == 8; }

// Frees its images when it goes out of scope, which covers every early return. Copying is barred
// because two owners would free the same images.
struct OwnedMats {
    Mat* m[kMaxLevels + 6] = {};
    OwnedMats() = default;
    OwnedMats(const OwnedMats&) = delete;
    OwnedMats& operator=(const OwnedMats&) = delete;
    ~OwnedMats() {
        for (Mat*& x : m) matFree(&x);
    }
};

// One pass of the scale space and the scan; false when memory ran out.
struct ScaleSpace {
    // Borrows the level pixels from OwnedMats, so it must not be used after those images are
    // freed.
    int32_t w = 0, h = 0, S = 0, levels = 0;
    const uint16_t* level[kMaxLevels] = {};
    // Needs level s + 1, so s runs from 0 to S + 1. Extrema at steps 1 to S then have a neighbour
    // on both sides.
    int32_t dog(int32_t s, int32_t x, int32_t y) const {
        return int32_t{level[s + 1][y * w + x]} - level[s][y * w + x];
    }
};

// Zero gives 0, 255 gives 8 and 256 gives 9.
int bitLength(uint64_t v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Cofactor expansion along the first row. The limits refine puts on its inputs keep the products
// far below 64 bits.
int64_t det3(const int64_t m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// numerator x 4096 / det in Q12, both cut to 32 significant bits first; a
// numerator 9 or more bits longer than det is out of any range.
int64_t solveComponent(int64_t num, int64_t det) {
    // A singular system gives offset 0 on all three axes, which refine takes as converged at the
    // current pixel.
    if (det == 0) return 0;
    const uint64_t an = static_cast<uint64_t>(num < 0 ? -num : num), ad = static_cast<uint64_t>(det < 0 ? -det : det);
    const int bn = bitLength(an), bd = bitLength(ad);
    // Nine extra bits mean a ratio above 256. The value returned is about 4096 whole steps in Q12,
    // with the sign of the quotient.
    if (bn - bd >= 9) return ((num < 0) != (det < 0)) ? -16777215 : 16777215;
    // A 40-bit operand shifts both by 8, which leaves their ratio almost unchanged and room for
    // the factor 4096.
    const int shift = std::max(0, std::max(bn, bd) - 32);
    const int64_t n2 = num / (int64_t{1} << shift), d2 = det / (int64_t{1} << shift);
    if (d2 == 0) return 0;
    return n2 * 4096 / d2;
}

// Rounds Q12 to whole steps, halves away from zero: 2047 gives 0, 2048 gives 1 and -2048 gives -1.
int32_t roundStep(int64_t o) {
    const int64_t m = o < 0 ? -o : o;
    const int64_t step = (m >> 12) + ((m >> 11) & 1);
    return static_cast<int32_t>(o < 0 ? -step : step);
}

// Sub-pixel refinement of (x, y, s); true with the accepted candidate.
bool refine(const ScaleSpace& sp, int32_t x, int32_t y, int32_t s, int32_t response, int32_t edgeRatio,
            FeatureCandidate* out) {
    int64_t g[3] = {}, H[3][3] = {}, o[3] = {};
    int32_t d = 0;
    // Fits a quadratic to the 3 x 3 x 3 neighbourhood, solves for its extremum, and moves to the
    // nearest sample to try again while that lies more than half a step away.
    for (int32_t solve = 0;; ++solve) {
        auto D = [&](int32_t dx, int32_t dy, int32_t ds) { return int64_t{sp.dog(s + ds, x + dx, y + dy)}; };
        d = static_cast<int32_t>(D(0, 0, 0));
        // First, second and mixed derivatives all carry the same factor 4, which cancels in the
        // solution. Values 10 and 30 on either side have slope 10 and give 40.
        g[0] = 2 * (D(1, 0, 0) - D(-1, 0, 0));
        g[1] = 2 * (D(0, 1, 0) - D(0, -1, 0));
        g[2] = 2 * (D(0, 0, 1) - D(0, 0, -1));
        H[0][0] = 4 * (D(1, 0, 0) + D(-1, 0, 0) - 2 * d);
        H[1][1] = 4 * (D(0, 1, 0) + D(0, -1, 0) - 2 * d);
        H[2][2] = 4 * (D(0, 0, 1) + D(0, 0, -1) - 2 * d);
        H[0][1] = H[1][0] = D(1, 1, 0) - D(-1, 1, 0) - D(1, -1, 0) + D(-1, -1, 0);
        H[0][2] = H[2][0] = D(1, 0, 1) - D(-1, 0, 1) - D(1, 0, -1) + D(-1, 0, -1);
        H[1][2] = H[2][1] = D(0, 1, 1) - D(0, -1, 1) - D(0, 1, -1) + D(0, -1, -1);
        for (int i = 0; i < 3; ++i) {
            // Bounds the entries before the determinants are formed, so that det3 cannot overflow.
            if (std::abs(g[i]) > 32767 || std::abs(H[i][i]) > 32767) return false;
            for (int j = 0; j < 3; ++j)
                if (i != j && std::abs(H[i][j]) > 8191) return false;
        }
        const int64_t det = det3(H);
        for (int i = 0; i < 3; ++i) {
            int64_t m[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) m[r][c] = c == i ? -g[r] : H[r][c];
            // Cramer's rule: the determinant with column i replaced by the negated gradient, over
            // the determinant of the matrix, gives the Q12 offset on axis i.
            o[i] = solveComponent(det3(m), det);
        }
        // Matches roundStep: an offset of 2048 or more rounds to a whole step, so each further
        // round really moves the point.
        if (std::abs(o[0]) <= 2047 && std::abs(o[1]) <= 2047 && std::abs(o[2]) <= 2047) break;
        x += roundStep(o[0]);
        y += roundStep(o[1]);
        s += roundStep(o[2]);
        // The moved point still needs a full neighbourhood in x, y and scale. A fifth solution
        // that has not converged ends the search.
        if (s < 1 || s > sp.S || x < 1 || x > sp.w - 2 || y < 1 || y > sp.h - 2 || solve + 1 >= 5) return false;
    }
    // The response at the fitted extremum times 32768: half of gradient times offset is added to
    // the centre value, with the factors 4 and 4096 folded into the scale.
    const int64_t value = 32768 * int64_t{static_cast<int16_t>(d)} + g[0] * o[0] + g[1] * o[1] + g[2] * o[2];
    if (std::abs(value) <= kMinContrast) return false;
    const int64_t det2 = H[0][0] * H[1][1] - H[0][1] * H[0][1], tr = H[0][0] + H[1][1];
    // Rejects ridges, whose curvature is strong in one direction and weak in the other. With ratio
    // 40, tr * tr / det2 must stay below 1681 / 40, about 42; equal curvatures give 4. A det2 of
    // zero or less is a saddle or flat.
    if (!(det2 > 0 && tr * tr * edgeRatio < int64_t{edgeRatio + 1} * (edgeRatio + 1) * det2)) return false;
    // The exponent is the refined scale step over S in Q16. Coordinates go from Q12 to Q8: x = 50
    // with offset 1024 becomes 12864, which is 50.25 * 256.
    const uint32_t p = fixPow2(static_cast<int32_t>(16 * (4096 * int64_t{s} + o[2]) / sp.S));
    *out = FeatureCandidate{x, y, s, response, static_cast<uint16_t>((4096 * int64_t{x} + o[0]) >> 4),
                            static_cast<uint16_t>((4096 * int64_t{y} + o[1]) >> 4),
                            static_cast<int32_t>((uint64_t{p} * 78643) >> 16)};
    return true;
}

uint16_t* px16(Mat* m) { return reinterpret_cast<uint16_t*>(m->data); }

// Widened copy of an 8-bit image blurred with a table kernel into dst.
bool blurWidened(const Mat* src8, Mat* wide, Mat* dst, int32_t table) {
    // wide is scratch space, overwritten by each call.
    widenTo16(src8, wide);
    return gaussianBlurStatus(wide, dst, -1, -1, table, -1, -1) == FP_OK;
}

// One pass with kernel base k: the candidates in g_points (count) and the
// gradient images for the codes. false when memory ran out.
bool scanPass(const Mat* G, const Mat* B, const int32_t* P, int32_t k, OwnedMats& mats, int32_t* count) {
    const int32_t kind = P[FP_PARAM_KIND];
    const bool nine = nineLevelKind(kind);
    const auto w = static_cast<int32_t>(B->width), h = static_cast<int32_t>(B->height);
    ScaleSpace sp;
    sp.w = w;
    sp.h = h;
    sp.S = nine ? 6 : 3;
    sp.levels = sp.S + 3;
    // A second pass reuses the same slots, so the images of the first are released before the new
    // ones are made.
    for (Mat*& m : mats.m) matFree(&m);
    // The two slots after the levels hold the blurred gradient sources g0 and g1.
    for (int32_t i = 0; i < sp.levels + 2; ++i) {
        mats.m[i] = MatCreatNew(B->width, B->height, MAT_ELEM_U16);
        if (mats.m[i] == nullptr) return false;
    }
    // detectFeaturePoints later reads the gradient and angle images from these same positions, so
    // the slot order is shared between the two functions.
    Mat* gradient = mats.m[sp.levels + 2] = MatCreatNew(B->width, B->height, MAT_ELEM_U32);
    Mat* angles = mats.m[sp.levels + 3] = MatCreatNew(B->width, B->height, MAT_ELEM_U16);
    Mat* wide = mats.m[sp.levels + 4] = MatCreatNew(B->width, B->height, MAT_ELEM_U16);
    if (gradient == nullptr || angles == nullptr || wide == nullptr) return false;
    // 1. Levels.
    if (!blurWidened(B, wide, mats.m[0], nine ? 200 : k)) return false;
    for (int32_t i = 0; i + 1 < sp.levels; ++i) {
        // Each level is blurred from the one before it, so they must be made in order.
        if (gaussianBlurStatus(mats.m[i], mats.m[i + 1], -1, -1, nine ? 201 + i : k + 1 + i, -1, -1) != FP_OK) return false;
    }
    for (int32_t i = 0; i < sp.levels; ++i) sp.level[i] = px16(mats.m[i]);
    // 2-3. Gradient source and its gradient images (border 0).
    Mat* g0 = mats.m[sp.levels];
    Mat* g1 = mats.m[sp.levels + 1];
    auto source = [&](int32_t i) -> int32_t {
        if (nine) return int32_t{G->data[i]} * 256;
        // Equals g0 plus nine times the difference g0 - g1, which sharpens the image: 100 and 90
        // give 190.
        return 10 * int32_t{px16(g0)[i]} - 9 * int32_t{px16(g1)[i]};
    };
    // Nine-level kinds read G directly and leave g0 and g1 unfilled.
    if (!nine) {
        if (!blurWidened(G, wide, g0, k) || gaussianBlurStatus(g0, g1, -1, -1, k + 1, -1, -1) != FP_OK) return false;
    }
    auto* mag = reinterpret_cast<uint32_t*>(gradient->data);
    auto* ang = reinterpret_cast<int16_t*>(angles->data);
    // The loop below skips the outermost pixels, so they take their zeros from here.
    std::memset(mag, 0, gradient->size);
    std::memset(ang, 0, angles->size);
    for (int32_t y = 1; y <= h - 2; ++y) {
        for (int32_t x = 1; x <= w - 2; ++x) {
            // The clamp to 20 signed bits lets the factor 4096 fit: -524288 * 4096 is exactly the
            // smallest 32-bit value.
            int32_t dx = std::clamp(source(y * w + x + 1) - source(y * w + x - 1), -524288, 524287) * 4096;
            int32_t dy = std::clamp(source((y + 1) * w + x) - source((y - 1) * w + x), -524288, 524287) * 4096;
            // Takes both components by pointer, and the magnitude is read from dx afterwards, so
            // the call has to come before the next line.
            ang[y * w + x] = cordicAtan2(&dy, &dx);
            mag[y * w + x] = std::min<uint32_t>(static_cast<uint32_t>(dx) >> 12, 262143);
        }
    }
    // 4-5. Scan.
    std::memset(g_visited, 0, static_cast<size_t>(w) * h);
    *count = 0;
    int32_t fallbacks = 0;
    // Also bounded by the size of the static point arrays, whatever the parameter says.
    const int32_t cap = std::min(P[FP_PARAM_CANDIDATE_CAP], FEATURE_MAX_CANDIDATES);
    auto take = [&](const FeatureCandidate& c) {
        assignOrientations(B->data + c.y * w + c.x, &c, g_points, g_ranks, g_positions, count, gradient, angles, cap, kind);
        // A later candidate that refines to the same pixel, even at another scale, is then
        // skipped.
        g_visited[c.y * w + c.x] = 1;
    };
    bool full = false;
    for (int32_t s = 1; s <= sp.S && !full; ++s) {
        // The scan keeps six pixels from the border, though refinement may still move a point
        // closer to it.
        for (int32_t y = 6; y <= h - 7 && !full; ++y) {
            for (int32_t x = 6; x <= w - 7 && !full; ++x) {
                const int32_t d = sp.dog(s, x, y);
                if (std::abs(d) <= kMinResponse) continue;
                bool extremum = true;
                for (int32_t ds = -1; ds <= 1 && extremum; ++ds)
                    for (int32_t dy = -1; dy <= 1 && extremum; ++dy)
                        for (int32_t dx = -1; dx <= 1 && extremum; ++dx) {
                            if (ds == 0 && dy == 0 && dx == 0) continue;
                            const int32_t v = sp.dog(s + ds, x + dx, y + dy);
                            // Ties are allowed, so neighbouring pixels of equal value can each
                            // count as an extremum.
                            extremum = d > 0 ? v <= d : v >= d;
                        }
                if (!extremum) continue;
                FeatureCandidate c{};
                if (refine(sp, x, y, s, d, P[FP_PARAM_EDGE_RATIO], &c)) {
                    // A refined candidate on a used pixel is dropped; it does not become a
                    // fallback.
                    if (g_visited[c.y * w + c.x] == 0) take(c);
                } else if (!nine && fallbacks < FEATURE_MAX_CANDIDATES) {
                    // Fallbacks keep the unrefined pixel and scale: step 2 of 3 gives the exponent
                    // 43690 in Q16.
                    const uint32_t p = fixPow2(65536 * s / sp.S);
                    g_fallback[fallbacks++] = FeatureCandidate{x, y, s, d, static_cast<uint16_t>(256 * x),
                                                               static_cast<uint16_t>(256 * y),
                                                               static_cast<int32_t>((uint64_t{p} * 78643) >> 16)};
                }
                // Ends all three loops through their conditions once the cap is reached.
                full = *count >= cap;
            }
        }
    }
    // 6. Wide, low images: fallback candidates up to 120 points.
    if (!full && !nine && 5 * h < 2 * w && fallbacks > 0 && *count < kFewPoints) {
        // Taken in scan order, not by strength, and past pixels that already gave points. This
        // stage runs when 5 * h < 2 * w, for example 100 x 39.
        for (int32_t i = 0; i < fallbacks && *count < kFewPoints; ++i) {
            if (g_visited[g_fallback[i].y * w + g_fallback[i].x] == 0) take(g_fallback[i]);
        }
    }
    return true;
}

// 58982 / 65536 is 0.9, so a histogram maximum of 1000 gives a floor of 900.
int32_t peakFloor(uint32_t histogramMax) { return static_cast<int32_t>((uint64_t{58982} * histogramMax + 32768) >> 16); }

// Selection into out; returns the number taken.
int32_t select(FeaturePoint* out, int32_t n, int32_t limit, int32_t kind) {
    int32_t taken = 0;
    auto takeAt = [&](int32_t i, bool numbered) {
        out[taken] = g_points[i];
        // The running number goes above the two low type bits: the third point taken, with lead 1,
        // gets 1 + 2 * 4 = 9.
        if (numbered) out[taken].lead = static_cast<int16_t>(out[taken].lead + taken * 4);
        g_selectedPositions[taken] = g_positions[i];
        ++taken;
    };
    if (nineLevelKind(kind)) {
        // When all fit, no sorting or peak test is applied and the scan order stays.
        if (n <= limit) {
            for (int32_t i = 0; i < n; ++i) takeAt(i, true);
            return taken;
        }
        sortPairsByDistance(g_ranks, n);
        // Points from secondary peaks wait here until the primary ones are placed, then fill the
        // places left in rank order if they reach the peak floor.
        int32_t aside[FEATURE_MAX_CANDIDATES];
        int32_t asideCount = 0;
        for (int32_t k = 0; k < n && taken < limit; ++k) {
            const int32_t i = g_ranks[k].index;
            if (g_positions[i].secondaryPeak == 0) {
                takeAt(i, true);
            } else {
                aside[asideCount++] = i;
            }
        }
        for (int32_t k = 0; k < asideCount && taken < limit; ++k) {
            const int32_t i = aside[k];
            if (static_cast<int64_t>(g_positions[i].peak) >= peakFloor(g_positions[i].histogramMax)) takeAt(i, true);
        }
        return taken;
    }
    if (n <= kFewPoints) {
        for (int32_t i = 0; i < n; ++i) takeAt(i, false);
        return taken;
    }
    // Sorting matters only if points must be dropped. Otherwise the ranks stay in scan order, and
    // the peak test below still applies.
    if (n > limit) sortPairsByDistance(g_ranks, n);
    for (int32_t k = 0; k < n && taken < limit; ++k) {
        const int32_t i = g_ranks[k].index;
        const FeaturePosition& p = g_positions[i];
        if (p.peak >= p.histogramMax || static_cast<int64_t>(p.peak) >= peakFloor(p.histogramMax)) takeAt(i, false);
    }
    return taken;
}

}  // namespace

void buildSylvesterPatterns(int16_t* table) {
    if (table == nullptr) return;
    // Seed of the doubling: each round copies the finished square to the right and below, and
    // negated to the diagonal, so 1 becomes 1, 1 / 1, -1 and seven rounds fill the 128 x 128
    // table.
    table[0] = 1;
    for (int32_t size = 1; size < kPatternSide; size *= 2) {
        for (int32_t r = 0; r < size; ++r)
            for (int32_t c = 0; c < size; ++c) {
                const int16_t v = table[r * kPatternSide + c];
                table[r * kPatternSide + c + size] = v;
                table[(r + size) * kPatternSide + c] = v;
                table[(r + size) * kPatternSide + c + size] = static_cast<int16_t>(-v);
            }
    }
}

uint32_t detectFeaturePoints(const Mat* G, const Mat* B, FeaturePoint* out, int32_t* count, const int32_t* P) {
    if (G == nullptr || B == nullptr || out == nullptr || count == nullptr || P == nullptr) return FP_ERR_MISSING_ARGUMENT;
    *count = 0;
    if (B->width * B->height > FEATURE_MAX_PIXELS || G->width != B->width || G->height != B->height) {
        return FP_ERR_UNSUPPORTED;
    }
    const int32_t kind = P[FP_PARAM_KIND];
    // Lives until the function returns because the codes read the gradient and angle images of the
    // last pass.
    OwnedMats mats;
    int32_t n = 0;
    if (!scanPass(G, B, P, 0, mats, &n)) return FP_ERR_NO_MEMORY;
    // 7. Few points on a kind that retries: a full second pass with kernel base 100.
    if (n <= kRetryBelow && P[FP_PARAM_RETRY] != 0 && !nineLevelKind(kind)) {
        // Replaces the first pass instead of adding to it, as scanPass starts its count again from
        // zero.
        if (!scanPass(G, B, P, 100, mats, &n)) return FP_ERR_NO_MEMORY;
    }
    // Has to agree with the level count in scanPass, or the wrong slots are read as gradient and
    // angles.
    const int32_t levels = (nineLevelKind(kind) ? 6 : 3) + 3;
    const Mat* gradient = mats.m[levels + 2];
    const Mat* angles = mats.m[levels + 3];
    const int32_t taken = select(out, n, std::max(P[FP_PARAM_LIMIT], 0), kind);
    // Codes.
    const int16_t* patterns = nullptr;
    if (!nineLevelKind(kind)) {
        buildSylvesterPatterns(g_patterns);
        patterns = g_patterns;
    }
    const auto* angleData = reinterpret_cast<const int16_t*>(angles->data);
    for (int32_t i = 0; i < taken; ++i) {
        uint32_t descriptor[DESCRIPTOR_VALUES] = {};
        std::memset(out[i].descriptor, 0, sizeof out[i].descriptor);
        const FeaturePosition& p = g_selectedPositions[i];
        // Runs before the rounding below, so the descriptor uses the direction at full precision.
        computeDescriptor(p.x, p.y, p.sigma, out[i].direction, &angleData, gradient, descriptor);
        // The code is written through the point record viewed as 32-bit words, so the field layout
        // of FeaturePoint matters here.
        descriptorToCode(reinterpret_cast<uint32_t*>(&out[i]), patterns, descriptor, P);
    }
    // Rounding of positions (to 1/16 pixel) and orientations (to 256 units).
    for (int32_t i = 0; i < taken; ++i) {
        // Adds half of a 1/16 step and cuts: 0x1237 becomes 0x1230 and 0x1238 becomes 0x1240.
        out[i].x = static_cast<uint16_t>((out[i].x + 8) & 0xFFF0);
        out[i].y = static_cast<uint16_t>((out[i].y + 8) & 0xFFF0);
        const int32_t o = out[i].direction;
        // Negative angles are rounded by magnitude, so 300 gives 256 and -300 gives -256.
        out[i].direction = static_cast<int16_t>(o >= 0 ? (o + 128) & 0xFF00 : -((128 - o) & 0xFF00));
    }
    *count = taken;
    return FP_OK;
}

// Moves points of type 0 to the front by swapping from both ends and stores their number as
// splitIndex. Types 1, 0, 2, 0 become 0, 0, 2, 1 with a split of 2. The order within each group is
// not kept.
void partitionFeaturePoints(SubTemplate* set) {
    if (set == nullptr) return;
    const int32_t n = set->points == nullptr ? 0 : set->pointCount;
    // The type is the two low bits of lead; the running number added by select sits above them.
    auto type = [&](int32_t i) { return set->points[i].lead & 3; };
    int32_t i = 0, j = n - 1;
    while (true) {
        while (i < n && type(i) == 0) ++i;
        while (j >= 0 && type(j) != 0) --j;
        if (i >= j) break;
        std::swap(set->points[i], set->points[j]);
    }
    int32_t leading = 0;
    while (leading < n && type(leading) == 0) ++leading;
    set->splitIndex = leading;
}

uint32_t copyStrongestFeaturePoints(const SubTemplate* a, SubTemplate* b, int32_t n) {
    if (a == nullptr || b == nullptr || n < 0) return FP_ERR_MISSING_ARGUMENT;
    // An array supplied by the caller is used as it is and must hold the points copied.
    if (b->points == nullptr) {
        b->points = static_cast<FeaturePoint*>(
            cpl_malloc(static_cast<uint32_t>(n) * sizeof(FeaturePoint), 0, "features", "copyStrongestFeaturePoints", __LINE__));
        if (b->points == nullptr && n > 0) return FP_ERR_NO_MEMORY;
    }
    // Everything fits, so the order and the split stay valid and are copied along.
    if (n >= a->pointCount) {
        if (a->pointCount > 0) std::memcpy(b->points, a->points, static_cast<size_t>(a->pointCount) * sizeof(FeaturePoint));
        b->pointCount = a->pointCount;
        b->splitIndex = a->splitIndex;
        return FP_OK;
    }
    KeyIndexPair keys[FEATURE_MAX_CANDIDATES];
    const int32_t m = std::min(a->pointCount, FEATURE_MAX_CANDIDATES);
    // Sorts small key and index pairs instead of whole points, with work as the key.
    for (int32_t i = 0; i < m; ++i) keys[i] = KeyIndexPair{a->points[i].work, i};
    sortPairsByDistance(keys, m);
    for (int32_t i = 0; i < n; ++i) b->points[i] = a->points[keys[i].index];
    b->pointCount = n;
    // Picking by key has mixed the types, so the split is formed anew.
    partitionFeaturePoints(b);
    return FP_OK;
}

uint32_t extractFeatures(SubTemplate** out, const Mat* image, int32_t quality, int32_t area, int32_t mode,
                         const FingerTemplate* t) {
    if (out == nullptr || image == nullptr || t == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const int32_t kind = t->chipKind;
    const bool nine = nineLevelKind(kind);
    // 1. Parameters.
    int32_t P[8];
    const int32_t limit = mode == 0 ? t->emptySlotPointCapacity : t->storedPointCapacity;
    // Nine-level kinds scale the limit by area in percent, rounded: area 80 with limit 150 gives
    // 120.
    P[FP_PARAM_LIMIT] = nine ? (area * limit + 50) / 100 : limit;
    P[FP_PARAM_EDGE_RATIO] = 40;
    P[FP_PARAM_MEDIAN_COUNT] = nine ? 64 : 32;
    P[FP_PARAM_MEDIAN_STRIDE] = nine ? 2 : 4;
    P[FP_PARAM_CANDIDATE_CAP] = kind == 2 ? 450 : (kind == 3 ? 600 : 300);
    P[FP_PARAM_RETRY] = kind == 6 || kind == 7 ? 1 : 0;
    P[FP_PARAM_MEDIAN_MODE] = 0;
    P[FP_PARAM_KIND] = kind;
    // 2. Working image.
    OwnedMats work;
    // The names refer to slots of work, so whatever is assigned to them is freed on every return.
    Mat*& I = work.m[0];
    Mat*& M = work.m[1];
    Mat*& I2 = work.m[2];
    Mat*& wide = work.m[3];
    Mat*& blurred = work.m[4];
    Mat*& B = work.m[5];
    Mat*& E = work.m[6];
    I = kind == 0 || kind == 63 ? alignWidthTo8(image, image->width == 118 ? 1 : 0) : nullptr;
    if (kind != 0 && kind != 63) {
        I = MatCreatNew(image->width, image->height, MAT_ELEM_U8);
        if (I != nullptr) std::memcpy(I->data, image->data, size_t{image->width} * image->height);
    }
    // Remembers who owns the set, since a failure treats a new one and a caller's one differently.
    const bool made = *out == nullptr;
    // A set made here is freed again; one from the caller stays allocated but is left with no
    // points.
    auto failed = [&] {
        if (made) {
            freeFeature(out);
        } else {
            (*out)->pointCount = 0;
        }
        return FP_ERR_NO_MEMORY;
    };
    // No new set exists yet at this point, so there is nothing to free.
    if (I == nullptr) return made ? FP_ERR_NO_MEMORY : failed();
    if (I->width * I->height > FEATURE_MAX_PIXELS) return FP_ERR_UNSUPPORTED;
    // 3. The set.
    if (made) {
        *out = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, "features", "extractFeatures", __LINE__));
        if (*out == nullptr) return FP_ERR_NO_MEMORY;
        (*out)->points = static_cast<FeaturePoint*>(
            cpl_malloc(static_cast<uint32_t>(std::max(limit, 0)) * sizeof(FeaturePoint), 0, "features", "extractFeatures", __LINE__));
        if ((*out)->points == nullptr && limit > 0) return failed();
    }
    SubTemplate* set = *out;
    set->width = static_cast<int32_t>(I->width);
    set->height = static_cast<int32_t>(I->height);
    set->quality = quality;
    set->validArea = area;
    // 4-6. Mask, second image, smoothed image.
    M = MatCreatNew(I->width, I->height, MAT_ELEM_U8);
    wide = MatCreatNew(I->width, I->height, MAT_ELEM_U16);
    blurred = MatCreatNew(I->width, I->height, MAT_ELEM_U16);
    B = MatCreatNew(I->width, I->height, MAT_ELEM_U8);
    if (M == nullptr || wide == nullptr || blurred == nullptr || B == nullptr) return failed();
    int32_t share = 0;
    if (foregroundMaskStatus(I, M, 1, 110, 1, &share) != FP_OK) return failed();
    // Present only when the template asks for it; otherwise the smoothed image takes its place
    // further down.
    if (t->modeFlag != 0) {
        I2 = orientedSmooth(I);
        if (I2 == nullptr) return failed();
    }
    if (!blurWidened(I, wide, blurred, nine ? 7 : 6)) return failed();
    narrowTo8(blurred, B);
    // 7-8. Ridge pictures and block maps.
    const uint32_t flags = static_cast<uint32_t>(t->halfResolution) + (nine ? 65536u : 0u);
    if (buildBinaryImages(flags, B, I2, M, set) != FP_OK) return failed();
    // The mask is reduced to blocks, spread out to the template's size and packed into bits, so
    // each step needs the result of the one before.
    buildBlockMap(M, set->blockBitmap);
    E = expandBlockMap(set->blockBitmap, t->halfResolution, t->height, t->width);
    if (E == nullptr) return failed();
    packBitRows(E, &set->byteMask);
    if (set->byteMask == nullptr) return failed();
    // 9. Without a second image the points come from the smoothed one (made with
    // B's size first: a copy never creates into an empty slot).
    if (I2 == nullptr) {
        I2 = MatCreatNew(B->width, B->height, MAT_ELEM_U8);
        if (I2 == nullptr) return failed();
        matCopy(B, &I2);
    }
    // 10-11. Points.
    if (kind == 7) P[FP_PARAM_LIMIT] = area * (P[FP_PARAM_LIMIT] - kFewPoints) / 100 + kFewPoints;
    P[FP_PARAM_LIMIT] = std::min(P[FP_PARAM_LIMIT], limit);  // the array holds the template's limit
    // I2 supplies the gradients and B the levels searched for extrema. The limit must be final
    // here, as it bounds what is written to the points array.
    if (detectFeaturePoints(I2, B, set->points, &set->pointCount, P) != FP_OK) return failed();
    // 12.
    partitionFeaturePoints(set);
    // A set passed in by the caller may carry state from earlier use, so its bookkeeping is reset.
    set->stitchedFlag = 0;
    set->pairRowStart = 0;
    set->activeMark = 0;
    set->ageRank = 0;
    set->replacementCount = 0;
    set->matchCount = 0;
    set->unnamedWord = 0;
    return FP_OK;
}

uint32_t getFeature(SubTemplate** out, const Mat* image, int32_t quality, int32_t area, int32_t mode,
                    const FingerTemplate* t) {
    // extractFeatures copies the pixels without looking at the data pointer, so it is checked
    // here.
    if (out == nullptr || image == nullptr || t == nullptr || image->data == nullptr) return FP_ERR_MISSING_ARGUMENT;
    if (noFeatureKind(t->chipKind)) return FP_ERR_UNSUPPORTED;
    // The static working arrays hold 19600 pixels: refused before they are touched.
    if (image->elemSize != MAT_ELEM_U8 || uint64_t{image->width} * image->height > FEATURE_MAX_PIXELS ||
        image->size < image->width * image->height) {
        return FP_ERR_UNSUPPORTED;
    }
    return extractFeatures(out, image, quality, area, mode, t);
}
