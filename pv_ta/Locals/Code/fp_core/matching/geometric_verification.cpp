// Geometric verification of descriptor pairs: three-pair consensus, direction
// filter, consistent-pair count, transform plausibility and the word sort.
// Positions are in 1/256 pixel, so squared distances, their products and the
// inlier sums are kept in 64 bits.
#include "fp_core/geometric_verification.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

namespace {

// Checks whether matched point pairs agree on one geometric mapping, and prunes the pairs that
// don't. The consensus functions try triples of pairs, fit an affine map from query to
// sub-template, collect its inliers and let BestTriple keep the winner. countConsistentPairs
// chains the steps: drop invalid indices, run the consensus, filter by direction, then write the
// survivors back into the caller's list. Unused entries are marked -1 throughout, and work arrays
// are bounded by clamping the pair count.
constexpr int32_t kHalfTurn = 12868;
constexpr int32_t kFullTurn = 25736;
constexpr int64_t kInlierReach = 640;           // 2.5 pixels per axis
constexpr int64_t kInlierRadius2 = 409600;      // (2.5 pixels)^2
constexpr int32_t kDirectionSpread = 2048;      // a triple's direction differences around their mean
constexpr int64_t kNeighbourRadius2 = 4194304;  // (8 pixels)^2
constexpr int32_t kOutlierFloor = 1025;         // a removed direction lies at least this far from the rest
constexpr int32_t kOutlierSpan = 23686;         // ... and at most kOutlierFloor + kOutlierSpan

// Applies one correction of a full turn, so the input must lie within about one turn of the range.
// For example 12869 becomes -12867, while 12868 and -12868 both stay as they are.
int32_t wrapDirection(int32_t d) {
    if (d >= kHalfTurn + 1) return d - kFullTurn;
    if (d < -kHalfTurn) return d + kFullTurn;
    return d;
}

int64_t squaredGap(const PointI32& p, const PointI32& q) {
    const int64_t dx = static_cast<int64_t>(p.x) - q.x;
    const int64_t dy = static_cast<int64_t>(p.y) - q.y;
    return dx * dx + dy * dy;
}

// The two pairs span lengths within 5/6 .. 6/5 of each other in both images.
bool lengthsAgree(const PointI32* q, const PointI32* s, int32_t i, int32_t j) {
    // The ratio test works on squared distances, so the lengths themselves may differ only by a
    // factor of about 1.095. With ls = 500, lq = 600 passes (3000 <= 3000) and 601 fails. Two
    // points that coincide in both images pass as 0 against 0.
    const int64_t lq = squaredGap(q[i], q[j]) >> 2;
    const int64_t ls = squaredGap(s[i], s[j]) >> 2;
    return 5 * lq <= 6 * ls && 5 * ls <= 6 * lq;
}

// Offsets of a mapped query point from its partner.
struct Offset {
    int64_t x;
    int64_t y;
};
Offset roundedOffset(const Transform& t, const PointI32& q, const PointI32& s) {
    // Matrix entries have 256 as 1.0, and adding 128 before the shift rounds to the nearest unit.
    // With a = 250, b = 0 and x = 1000 this gives 977, where plainOffset gives 976. The
    // translation is added after the shift, so it is in position units.
    return {((t.a * static_cast<int64_t>(q.x) + t.b * static_cast<int64_t>(q.y) + 128) >> 8) + t.tx - s.x,
            ((t.c * static_cast<int64_t>(q.x) + t.d * static_cast<int64_t>(q.y) + 128) >> 8) + t.ty - s.y};
}
Offset plainOffset(const Transform& t, const PointI32& q, const PointI32& s) {
    return {((t.a * static_cast<int64_t>(q.x) + t.b * static_cast<int64_t>(q.y)) >> 8) + t.tx - s.x,
            ((t.c * static_cast<int64_t>(q.x) + t.d * static_cast<int64_t>(q.y)) >> 8) + t.ty - s.y};
}

// Inliers of one transform over n pairs: count, error sum and flags.
struct Inliers {
    int32_t count = 0;
    int64_t sum = 0;
    uint8_t flags[FP_CONSENSUS_MAX_PAIRS] = {};
};

// (sum + count / 2) / count, the rounded mean of the core.
int64_t roundedMean(int64_t sum, int64_t count) { return (sum + count / 2) / count; }

// Keeps n within the fixed work arrays and flag buffers; a negative n becomes 0, so the loops do
// nothing.
int32_t clampPairs(int32_t n) { return std::clamp(n, 0, FP_CONSENSUS_MAX_PAIRS); }

// The best triple so far: more inliers, or as many with a smaller mean error,
// and a plausible scale; the earlier triple stays on ties.
class BestTriple {
public:
    // flagsOut must be non-null and hold FP_CONSENSUS_MAX_PAIRS bytes, because a win copies the
    // whole flag array. The mean error output is optional.
    BestTriple(uint8_t* flagsOut, int32_t* meanErrorOut) : _flagsOut(flagsOut), _meanErrorOut(meanErrorOut) {}
    void consider(const Inliers& in, const Transform& t) {
        if (in.count == 0) return;  // no inlier, no mean
        const int64_t mean = roundedMean(in.sum, in.count);
        if (!(in.count > _count || (in.count == _count && mean < _mean))) return;
        // The scale test runs last and changes nothing when it fails, so an implausible triple
        // with many inliers can't block a later, plausible one. The state and both outputs are
        // updated together, which keeps flags, mean and transform from the same triple.
        if (isTransformScaleInRange(&t, FP_SCALE_UPPER, FP_SCALE_LOWER) != 1) return;
        _count = in.count;
        _mean = mean;
        _transform = t;
        if (_meanErrorOut != nullptr) *_meanErrorOut = static_cast<int32_t>(mean);
        std::copy(in.flags, in.flags + FP_CONSENSUS_MAX_PAIRS, _flagsOut);
    }
    const Transform& transform() const { return _transform; }

private:
    uint8_t* _flagsOut;
    int32_t* _meanErrorOut;
    int32_t _count = 0;
    // With _count at 0, the first triple that has an inlier wins by count, whatever this starting
    // mean is.
    int64_t _mean = FP_NO_INLIER_MEAN_ERROR;
    Transform _transform{};
};

// Inliers of t over n pairs: offsets within 2.5 pixels per axis and in length
// (a squared offset of at most 409599).
template <Offset (*OffsetOf)(const Transform&, const PointI32&, const PointI32&)>
Inliers inliersOf(const Transform& t, const PointI32* q, const PointI32* s, int32_t n) {
    Inliers in;
    for (int32_t p = 0; p < n; ++p) {
        const Offset e = OffsetOf(t, q[p], s[p]);
        // Testing each axis first keeps the squares small: past this line e2 is at most 819200,
        // even when a wild transform gives huge offsets. The length test below then cuts the
        // corners, so (452, 452) with 408608 is in and (453, 453) with 410418 is out.
        if (std::abs(e.x) > kInlierReach || std::abs(e.y) > kInlierReach) continue;
        const int64_t e2 = e.x * e.x + e.y * e.y;
        if (e2 >= kInlierRadius2) continue;
        in.flags[p] = 1;
        ++in.count;
        in.sum += e2;
    }
    return in;
}

// The triple's three query points onto its three sub-template points.
Transform fitTriple(const PointI32* q, const PointI32* s, int32_t i, int32_t j, int32_t k) {
    // Source and target must list the pairs in the same order. Query is the source, so the result
    // maps query positions to sub-template positions, the direction the offset helpers expect.
    const PointI32 source[3] = {q[i], q[j], q[k]};
    const PointI32 target[3] = {s[i], s[j], s[k]};
    Transform t{};
    affineFromPoints(&t, source, target);
    return t;
}

// Quicksort with the first word as pivot, three-way so runs of equal words cost
// one pass; the smaller side recurses, the larger one loops, which bounds the depth.
void sortRange(uint32_t* w, int32_t lo, int32_t hi) {
    while (lo < hi) {
        const uint32_t pivot = w[lo];
        int32_t lt = lo;
        int32_t gt = hi;
        int32_t k = lo + 1;
        // Words in [lo, lt) are below the pivot, [lt, k) equal it and (gt, hi] are above it. After
        // a swap with gt, k stays put because the word swapped in has not been examined yet. For
        // {5, 3, 8, 5} the result is {3, 5, 5, 8} with lt = 1 and gt = 2, so both fives are
        // finished.
        while (k <= gt) {
            if (w[k] < pivot)
                std::swap(w[lt++], w[k++]);
            else if (w[k] > pivot)
                std::swap(w[k], w[gt--]);
            else
                ++k;
        }
        if (lt - lo < hi - gt) {
            sortRange(w, lo, lt - 1);
            lo = gt + 1;
        } else {
            sortRange(w, gt + 1, hi);
            hi = lt - 1;
        }
    }
}

// Packs the valid pairs into dense arrays, remembers each one's list position in where, filters
// them, then writes rejections back to those positions. Entries with an index out of range take no
// part in the mean and are left as they are.
template <int N>
void filterPairs(const SubTemplate* sub, const SubTemplate* query, int32_t (&subIndices)[N],
                 int32_t (&queryIndices)[N]) {
    if (sub == nullptr || query == nullptr || sub->points == nullptr || query->points == nullptr) return;
    int32_t where[N];
    int32_t s[N];
    int32_t q[N];
    int32_t diff[N];
    int32_t m = 0;
    for (int32_t k = 0; k < N; ++k) {
        const int32_t si = subIndices[k];
        const int32_t qi = queryIndices[k];
        if (si < 0 || si >= sub->pointCount || qi < 0 || qi >= query->pointCount) continue;
        // The outlier filter compares how far each pair turns from query to sub-template, not the
        // directions themselves; wrapping keeps the difference within half a turn.
        diff[m] = wrapDirection(static_cast<int32_t>(sub->points[si].direction) - query->points[qi].direction);
        s[m] = si;
        q[m] = qi;
        where[m] = k;
        ++m;
    }
    if (m == 0) return;
    rejectDirectionOutliers(s, q, diff, m);
    for (int32_t t = 0; t < m; ++t)
        if (s[t] < 0) subIndices[where[t]] = queryIndices[where[t]] = -1;
}

}  // namespace

// Bounds the squared scale along both main axes of the 2x2 matrix without a square root. S is the
// sum of the squared singular values and D the square of their difference, so the final test means
// S + sqrt(D) < 512 * upper and S - sqrt(D) > 512 * lower. For the identity (a = d = 256), S =
// 131072 and D = 0, which passes when upper > 256 and lower < 256.
int32_t isTransformScaleInRange(const Transform* transform, int32_t upper, int32_t lower) {
    if (transform == nullptr) return 0;
    // 64-bit arithmetic that wraps as the target's does; the sign checks catch the wrap.
    const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(transform->a));
    const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(transform->b));
    const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(transform->c));
    const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(transform->d));
    const uint64_t sumSquares = a * a + b * b + c * c + d * d;
    const uint64_t det = a * d - b * c;
    const int64_t S = static_cast<int64_t>(sumSquares);
    const int64_t D = static_cast<int64_t>(sumSquares * sumSquares - 4 * det * det);
    if (S < 0 || D < 0) return 0;
    const int64_t v = 512 * static_cast<int64_t>(upper) - S;
    const int64_t u = 512 * static_cast<int64_t>(lower) - S;
    // The signs of v and u must be settled before they are squared, since squaring would hide a
    // value on the wrong side of its bound.
    if (!(v >= 0 && u <= 0)) return 0;
    return D < u * u && D < v * v ? 1 : 0;
}

// A rotation with uniform scale has a = d and b = -c, so the first two tests limit shear and
// stretch, and the entry limit of 299 caps each entry at about 1.17. A 30 degree turn (222, -128,
// 128, 222) passes; a mirror with a = 256 and d = -256 fails.
int32_t isTransformShapePlausible(const Transform* t) {
    if (t == nullptr) return 0;
    auto within = [](int64_t v) { return v >= -299 && v <= 299; };
    return std::abs(static_cast<int64_t>(t->a) - t->d) <= 49 && std::abs(static_cast<int64_t>(t->b) + t->c) <= 49 &&
                   within(t->a) && within(t->b) && within(t->c) && within(t->d)
               ? 1
               : 0;
}

// Tries each triple i < j < k, with cheap length and direction tests ahead of the fit and the
// inlier count. flagsOut is written only when a triple wins, so the caller must pass it zeroed.
// Without a winner the transform stays all zero and the mean error keeps its no-inlier value.
void estimateTransformConsensus(const PointI32* queryPos, const PointI32* subPos, const int32_t* queryDir,
                                const int32_t* subDir, int32_t n, Transform* transformOut, uint8_t* flagsOut,
                                int32_t* meanErrorOut, int32_t minInliers) {
    if (meanErrorOut != nullptr) *meanErrorOut = FP_NO_INLIER_MEAN_ERROR;
    if (transformOut == nullptr) return;
    *transformOut = Transform{};
    if (queryPos == nullptr || subPos == nullptr || queryDir == nullptr || subDir == nullptr || flagsOut == nullptr)
        return;
    n = clampPairs(n);
    int32_t turn[FP_CONSENSUS_MAX_PAIRS];
    for (int32_t p = 0; p < n; ++p) turn[p] = wrapDirection(subDir[p] - queryDir[p]);
    BestTriple best(flagsOut, meanErrorOut);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            // Testing i and j here skips the whole inner loop for a pair of points whose spacing
            // already disagrees.
            if (!lengthsAgree(queryPos, subPos, i, j)) continue;
            for (int32_t k = j + 1; k < n; ++k) {
                // The three pairs must turn by similar amounts. Turns of 100, 200 and 5000 have
                // mean 1766, and 5000 lies 3234 away, so that triple is dropped.
                const int32_t m = (turn[i] + turn[j] + turn[k]) / 3;
                if (std::abs(turn[i] - m) > kDirectionSpread || std::abs(turn[j] - m) > kDirectionSpread ||
                    std::abs(turn[k] - m) > kDirectionSpread)
                    continue;
                if (!lengthsAgree(queryPos, subPos, i, k) || !lengthsAgree(queryPos, subPos, j, k)) continue;
                const Transform t = fitTriple(queryPos, subPos, i, j, k);
                if (!isTransformShapePlausible(&t)) continue;
                const Inliers in = inliersOf<roundedOffset>(t, queryPos, subPos, n);
                // The fit is rounded, so even a triple's own points can miss the inlier radius;
                // minInliers demands actual support before the triple competes.
                if (in.count >= minInliers) best.consider(in, t);
            }
        }
    *transformOut = best.transform();
}

// Exhaustive variant without directions: each triple is fitted, and only the scale test in
// BestTriple can turn a fit down. It clears the flags itself, unlike estimateTransformConsensus,
// and measures offsets with plainOffset. Fewer than three pairs leave the zero transform.
void estimateTransformTriplets(const PointI32* posA, const PointI32* posB, int32_t n, Transform* transformOut,
                               uint8_t* flagsOut, int32_t* meanErrorOut) {
    if (meanErrorOut != nullptr) *meanErrorOut = FP_NO_INLIER_MEAN_ERROR;
    if (flagsOut != nullptr) std::fill(flagsOut, flagsOut + FP_CONSENSUS_MAX_PAIRS, uint8_t{0});
    if (transformOut == nullptr) return;
    *transformOut = Transform{};
    if (posA == nullptr || posB == nullptr || flagsOut == nullptr) return;
    n = clampPairs(n);
    BestTriple best(flagsOut, meanErrorOut);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            for (int32_t k = j + 1; k < n; ++k) {
                const Transform t = fitTriple(posA, posB, i, j, k);
                best.consider(inliersOf<plainOffset>(t, posA, posB, n), t);
            }
    *transformOut = best.transform();
}

// Removes one outlier per round, the difference farthest from the mean, as long as it is also far
// from the mean of the others. For {0, 0, 3000} the mean is 1000, 3000 is picked, the rest average
// 0 and the distance 3000 removes it; the next round finds no deviation and stops. Rejected pairs
// get -1 in both index lists.
void rejectDirectionOutliers(int32_t* subIndices, int32_t* queryIndices, const int32_t* directions, int32_t n) {
    if (subIndices == nullptr || queryIndices == nullptr || directions == nullptr) return;
    n = clampPairs(n);
    bool in[FP_CONSENSUS_MAX_PAIRS];
    std::fill(in, in + n, true);
    // Mean of the differences still in, truncated to 16 bits; false when none is in.
    auto meanOfIn = [&](int32_t* mean) {
        int64_t sum = 0;
        int32_t count = 0;
        for (int32_t p = 0; p < n; ++p)
            if (in[p]) sum += directions[p], ++count;
        if (count == 0) return false;
        *mean = static_cast<int16_t>(roundedMean(sum, count));
        return true;
    };
    for (int32_t round = 0; round < FP_CONSENSUS_MAX_PAIRS; ++round) {
        int32_t mean = 0;
        if (!meanOfIn(&mean)) break;
        int32_t pick = -1;
        int64_t farthest = 0;
        for (int32_t p = 0; p < n; ++p) {
            if (!in[p]) continue;
            const int64_t dev = std::abs(static_cast<int64_t>(directions[p]) - mean);
            // The strict comparison keeps the earliest pair on a tie and leaves pick at -1 when no
            // pair deviates, which ends the loop.
            if (dev > farthest) farthest = dev, pick = p;
        }
        if (pick < 0) break;
        in[pick] = false;
        int32_t rest = 0;
        const bool any = meanOfIn(&rest);
        const int64_t e = std::abs(static_cast<int64_t>(directions[pick]) - rest);
        // The pair is measured against the mean without it, since its own value pulls the full
        // mean towards it. Distances from 1025 to 24711 confirm the removal. The upper end is a
        // full turn less 1025, so a gap of nearly a whole turn counts as close. Otherwise the pair
        // is put back and the search ends.
        if (!any || e < kOutlierFloor || e - kOutlierFloor > kOutlierSpan) {
            in[pick] = true;
            break;
        }
    }
    for (int32_t p = 0; p < n; ++p)
        if (!in[p]) subIndices[p] = queryIndices[p] = -1;
}

void filterPairsByDirection(const SubTemplate* sub, const SubTemplate* query, int32_t (&subIndices)[21],
                            int32_t (&queryIndices)[21]) {
    filterPairs(sub, query, subIndices, queryIndices);
}
void filterPairsByDirection(const SubTemplate* sub, const SubTemplate* query, int32_t (&subIndices)[22],
                            int32_t (&queryIndices)[22]) {
    filterPairs(sub, query, subIndices, queryIndices);
}

// Returns how many pairs of the list fit one transform and sets the others to -1 in place. When an
// argument is unusable or fewer than three pairs are valid, it returns 0 and leaves both the list
// and transformOut untouched.
int32_t countConsistentPairs(const FingerTemplate* tmpl, const SubTemplate* query, int32_t slot, PairList22* pairs,
                             Transform* transformOut) {
    if (tmpl == nullptr || query == nullptr || pairs == nullptr || transformOut == nullptr) return 0;
    if (slot < 0 || slot >= FP_MAX_SUBTEMPLATES || tmpl->slots[slot] == nullptr) return 0;
    const SubTemplate* sub = tmpl->slots[slot];
    if (sub->points == nullptr || query->points == nullptr) return 0;
    // The valid pairs in list order.
    PointI32 qPos[FP_PAIR_LIST_SIZE];
    PointI32 sPos[FP_PAIR_LIST_SIZE];
    int32_t qDir[FP_PAIR_LIST_SIZE];
    int32_t sDir[FP_PAIR_LIST_SIZE];
    int32_t subIdx[FP_PAIR_LIST_SIZE];
    int32_t queryIdx[FP_PAIR_LIST_SIZE];
    int32_t where[FP_PAIR_LIST_SIZE];
    int32_t m = 0;
    for (int32_t k = 0; k < FP_PAIR_LIST_SIZE; ++k) {
        const int32_t si = pairs->a[k];
        const int32_t qi = pairs->b[k];
        if (si < 0 || si >= sub->pointCount || qi < 0 || qi >= query->pointCount) continue;
        const FeaturePoint& sp = sub->points[si];
        const FeaturePoint& qp = query->points[qi];
        sPos[m] = {sp.x, sp.y};
        qPos[m] = {qp.x, qp.y};
        sDir[m] = sp.direction;
        qDir[m] = qp.direction;
        subIdx[m] = si;
        queryIdx[m] = qi;
        where[m] = k;
        ++m;
    }
    if (m < 3) return 0;
    // The filter takes the full array, so the unused tail must hold -1 to be skipped there.
    for (int32_t k = m; k < FP_PAIR_LIST_SIZE; ++k) subIdx[k] = queryIdx[k] = -1;
    uint8_t flags[FP_CONSENSUS_MAX_PAIRS] = {};
    int32_t meanError = 0;
    // The flags start zeroed because the consensus leaves them alone when no triple wins. At least
    // 2 inliers are required of a triple.
    estimateTransformConsensus(qPos, sPos, qDir, sDir, m, transformOut, flags, &meanError, 2);
    for (int32_t k = 0; k < m; ++k)
        if (!flags[k]) subIdx[k] = queryIdx[k] = -1;
    // The direction filter sees only the inliers, so rejected pairs don't shift its mean. It can
    // lower the count further, but the transform is not fitted again.
    filterPairsByDirection(sub, query, subIdx, queryIdx);
    int32_t consistent = 0;
    for (int32_t k = 0; k < FP_PAIR_LIST_SIZE; ++k) {
        if (k < m && subIdx[k] < 0) flags[k] = 0;
        consistent += k < m && flags[k] ? 1 : 0;
    }
    // The other pairs of the list become unused, in place.
    bool keep[FP_PAIR_LIST_SIZE] = {};
    // Flags follow the packed order, so where translates them back to list positions; positions
    // that held invalid pairs keep false.
    for (int32_t k = 0; k < m; ++k) keep[where[k]] = flags[k] != 0;
    for (int32_t k = 0; k < FP_PAIR_LIST_SIZE; ++k)
        if (!keep[k]) pairs->a[k] = pairs->b[k] = -1;
    return consistent;
}

void sortWords(uint32_t* words, int32_t n) {
    if (words == nullptr || n < 2) return;
    sortRange(words, 0, n - 1);
}

// Maps the setB point of each pair onto setA and counts the inliers, then adds the flagged pairs
// with no other inlier near them. The flags are both input and output: the caller sets them and
// this function clears some. Nine inliers and two flags left give 11.
void countTransformInliers(const SubTemplate* setA, const SubTemplate* setB, int32_t n, const PairList22* pairs,
                           const Transform* transform, uint8_t* flags, int32_t* countOut) {
    if (countOut != nullptr) *countOut = 0;
    if (setA == nullptr || setB == nullptr || pairs == nullptr || transform == nullptr || flags == nullptr ||
        countOut == nullptr || setA->points == nullptr || setB->points == nullptr)
        return;
    n = clampPairs(n);
    auto valid = [&](int32_t p) {
        return pairs->a[p] >= 0 && pairs->a[p] < setA->pointCount && pairs->b[p] >= 0 &&
               pairs->b[p] < setB->pointCount;
    };
    auto at = [](const FeaturePoint& f) { return PointI32{f.x, f.y}; };
    int32_t inliers = 0;
    for (int32_t p = 0; p < n; ++p) {
        if (!valid(p)) continue;
        const PointI32 b = at(setB->points[pairs->b[p]]);
        const Offset e = roundedOffset(*transform, b, at(setA->points[pairs->a[p]]));
        if (e.x * e.x + e.y * e.y >= kInlierRadius2) continue;
        ++inliers;
        // Only the flags of other pairs are cleared, those whose setB point is less than 8 pixels
        // away. The inlier test never reads the flags, so the order of the pairs doesn't affect
        // the result.
        for (int32_t q = 0; q < n; ++q)
            if (q != p && flags[q] && valid(q) && squaredGap(at(setB->points[pairs->b[q]]), b) < kNeighbourRadius2)
                flags[q] = 0;
    }
    int32_t remaining = 0;
    for (int32_t q = 0; q < n; ++q) remaining += flags[q] ? 1 : 0;
    *countOut = std::min(inliers + remaining, FP_CONSENSUS_MAX_PAIRS);
}

int32_t countMaskBits(const Mat* mask) {
    if (mask == nullptr || mask->data == nullptr) return 0;
    int32_t bits = 0;
    for (uint32_t k = 0; k < mask->size; ++k) bits += std::popcount(static_cast<uint32_t>(mask->data[k]));
    // Small masks count as empty: 19 set bits give 0, 20 give 20.
    return bits <= 19 ? 0 : bits;
}
