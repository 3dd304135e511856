// Descriptor pair search: best-two Hamming search with early exits, candidate
// selection (ratio test, one pair per one-pixel location, the nearest 22), and
// the guided, exhaustive and banded variants. Everything on the stack.
#include "fp_core/pair_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// Pairs the feature points of two sets by the Hamming distance of their descriptors, in two
// phases. A search fills per-point lists of nearest partners, then a PairSelection walks these
// lists and keeps a short list of pairs, with -1 in the unused places. The lists must be reset
// before the first search, because a search only improves what it finds there. This lets two
// searches, over [0, split) and [split, count), share one set of lists while points meet partners
// of their own group only; the exhaustive variant ignores the split.
constexpr int32_t kSecondaryRows = FP_BEST_TWO_ENTRIES;  // the small-feature list follows the primary one
constexpr int64_t kDuplicateRadius2 = 65536;              // (1 pixel)^2 in position units
// One more than 25 * 256 = 6400, because the test is strict: a gap of exactly 25 pixels still
// passes.
constexpr int32_t kGuidedReach = 6401;                    // 25 pixels, in 1/256 pixel
// Also compared strictly, so the first whole pixel accepted is 6.
constexpr int32_t kGuidedBorder = 5;                      // pixels

// The descriptor as three 64-bit words, read byte by byte (no casts of the record).
struct Code {
    uint64_t w[3];
};
Code codeOf(const FeaturePoint& p) {
    Code c;
    // Copying avoids any alignment demand on the descriptor. Byte order does not matter either,
    // since XOR and a bit count give the same sum whichever way the bytes sit in a word.
    std::memcpy(c.w, p.descriptor, sizeof c.w);
    return c;
}
int32_t bits(uint64_t x) { return std::popcount(x); }

// Distance with the early exits; -1 when an exit was taken.
int32_t limitedDistance(const Code& x, const Code& y, int32_t limit64, int32_t limit128) {
    const int32_t d64 = bits(x.w[0] ^ y.w[0]);
    // The limits are inclusive and cumulative: with limit64 = 20, a first word differing in 20
    // bits goes on and one differing in 21 stops. The last word has no limit of its own.
    if (d64 > limit64) return -1;
    const int32_t d128 = d64 + bits(x.w[1] ^ y.w[1]);
    if (d128 > limit128) return -1;
    return d128 + bits(x.w[2] ^ y.w[2]);
}
int32_t fullDistance(const Code& x, const Code& y) {
    return bits(x.w[0] ^ y.w[0]) + bits(x.w[1] ^ y.w[1]) + bits(x.w[2] ^ y.w[2]);
}

// Best-two update of one row, strictly less: an equal distance keeps the earlier partner.
inline void offer(int32_t* dist, int32_t* partner, int32_t d, int32_t j) {
    if (d < dist[0]) {
        // The old best moves down before it is overwritten. From {30, 50}, an offer of 20 gives
        // {20, 30}, a following 25 gives {20, 25}, and another 25 changes nothing.
        dist[1] = dist[0];
        partner[1] = partner[0];
        dist[0] = d;
        partner[0] = j;
    } else if (d < dist[1]) {
        dist[1] = d;
        partner[1] = j;
    }
}

// Index ranges held to the 210-row lists.
int32_t clampIndex(int32_t v) { return std::clamp(v, 0, FP_BEST_TWO_ENTRIES); }

// Point count and split of a feature set as the lists can hold them.
struct Groups {
    const FeaturePoint* points;
    int32_t count;
    int32_t split;
};
Groups groupsOf(const SubTemplate* set) {
    if (set->points == nullptr) return {set->points, 0, 0};
    // The count is clamped first and then bounds the split, so the two groups cover the kept
    // points without overlap. With 250 points and a split at 230, both become 210 and the second
    // group is empty.
    const int32_t count = clampIndex(set->pointCount);
    return {set->points, count, std::clamp(set->splitIndex, 0, count)};
}

void clearPairs(int32_t* a, int32_t* b, int32_t n) {
    for (int32_t k = 0; k < n; ++k) a[k] = b[k] = -1;
}

int64_t squaredGap(const FeaturePoint& p, const FeaturePoint& q) {
    // Widened before subtracting, so that neither the difference nor the squares overflow 32 bits.
    const int64_t dx = static_cast<int64_t>(p.x) - q.x;
    const int64_t dy = static_cast<int64_t>(p.y) - q.y;
    return dx * dx + dy * dy;
}

// One candidate of the selection: A index i, its distance and its B partner.
struct Candidate {
    int32_t i;
    int32_t distance;
    int32_t partner;
};

// The selection shared by the candidate and the band pairing. Candidates come in
// order; duplicates are judged by the positions of their partners in `partners`
// (within one pixel, or at exactly the same place).
class PairSelection {
public:
    PairSelection(const FeaturePoint* partners, bool exactPosition, KeyIndexPair* scratch, int32_t* outA,
                  int32_t* outB, int32_t capacity)
        : _partners(partners), _exact(exactPosition), _s(scratch), _a(outA), _b(outB),
          _capacity(std::clamp(capacity, 0, FP_PAIR_LIST_SIZE)) {}

    // Order matters here: a candidate is first compared with the kept pairs at its location, and
    // only one that met none competes for a free or the worst place.
    void offer(const Candidate& c) {
        if (_count > 0 && handleDuplicates(c)) return;
        append(c);
    }
    // Fills the tail up to the capacity, so it must run after the last offer. When nothing was
    // offered, the whole list becomes -1.
    void finish() { clearPairs(_a + _count, _b + _count, _capacity - _count); }

private:
    // Two A points with the same B partner have a gap of zero and so count as duplicates in both
    // modes. In pixel mode the limit is strict: partners exactly one pixel apart stay separate.
    bool sameLocation(const FeaturePoint& p, const FeaturePoint& q) const {
        return _exact ? (p.x == q.x && p.y == q.y) : squaredGap(p, q) < kDuplicateRadius2;
    }
    // The scratch is ordered by distance and the output by place, so the A index is the only link
    // between them. This needs each A index to be offered at most once per selection.
    int32_t scratchOf(int32_t aIndex) const {
        for (int32_t t = 0; t < _count; ++t)
            if (_s[t].index == aIndex) return t;
        return 0;
    }
    // The pair and its scratch entry sit at different places, hence two indices. Both arrays close
    // the gap and keep their order, so the scratch stays sorted without another sort.
    void erase(int32_t e, int32_t s) {
        for (int32_t k = e; k + 1 < _count; ++k) {
            _a[k] = _a[k + 1];
            _b[k] = _b[k + 1];
        }
        for (int32_t k = s; k + 1 < _count; ++k) _s[k] = _s[k + 1];
        --_count;
    }
    // True when the candidate met a kept pair at its location (it is then not appended).
    bool handleDuplicates(const Candidate& c) {
        const FeaturePoint& p = _partners[c.partner];
        bool found = false;
        bool placed = false;
        // One candidate can meet several kept pairs, because closeness is not transitive. Partners
        // at x = 0 and x = 300 (same y) are kept apart, yet one at x = 150 is within 256 units of
        // both. If its distance is 20 and theirs are 40 and 35, it takes the first place and the
        // second pair is erased.
        for (int32_t e = 0; e < _count;) {
            if (!sameLocation(p, _partners[_b[e]])) {
                ++e;
                continue;
            }
            // Looked up anew for each pair, since the sort after a replacement can move the
            // scratch entries.
            const int32_t s = scratchOf(_a[e]);
            if (_s[s].key <= c.distance) {
                // The kept pair is at least as near: the candidate loses, unless it
                // already took an earlier duplicate's place.
                if (!found) return true;
                ++e;
            } else if (!placed) {
                _a[e] = c.i;
                _b[e] = c.partner;
                _s[s] = {c.distance, c.i};
                // The changed key may no longer fit its place, and append relies on the last
                // scratch entry being the farthest.
                sortPairsByDistance(_s, _count);
                placed = true;
                ++e;
            } else {
                erase(e, s);  // the next pair moved into place e
            }
            found = true;
        }
        return found;
    }
    // While there is room, pairs go to the end in order of arrival. Once full, the candidate must
    // be strictly nearer than the farthest kept pair and takes over that pair's place, so the
    // output is not sorted by distance.
    void append(const Candidate& c) {
        if (_count < _capacity) {
            _a[_count] = c.i;
            _b[_count] = c.partner;
            _s[_count] = {c.distance, c.i};
            ++_count;
            sortPairsByDistance(_s, _count);
            return;
        }
        // The first half covers a capacity of zero, where there is no last entry to read.
        if (_count == 0 || c.distance >= _s[_count - 1].key) return;
        const int32_t worst = _s[_count - 1].index;
        for (int32_t e = 0; e < _count; ++e)
            if (_a[e] == worst) {
                _a[e] = c.i;
                _b[e] = c.partner;
                break;
            }
        _s[_count - 1] = {c.distance, c.i};
        sortPairsByDistance(_s, _count);
    }

    const FeaturePoint* _partners;
    bool _exact;
    KeyIndexPair* _s;
    int32_t* _a;
    int32_t* _b;
    int32_t _capacity;
    int32_t _count = 0;
};

// Guided test of one mapped position: whole pixels strictly inside [low, high].
bool insideFrame(int64_t x, int64_t y, int32_t xHigh, int32_t yHigh) {
    // Rounds to the nearest pixel: 1407 (just under 5.5 pixels) gives 5 and is refused, 1408 gives
    // 6 and passes.
    const int64_t px = (x + 128) >> 8;
    const int64_t py = (y + 128) >> 8;
    return px > kGuidedBorder && px < xHigh && py > kGuidedBorder && py < yHigh;
}
// A position in 1/256 pixel through a Q8 map whose translation is in 1/256 pixel.
void mapPosition(const Transform& t, int64_t x, int64_t y, int64_t* mx, int64_t* my) {
    *mx = ((t.a * x + t.b * y + 128) >> 8) + t.tx;
    *my = ((t.c * x + t.d * y + 128) >> 8) + t.ty;
}

// Band of a point: the top three bits of its lead word.
int32_t bandOf(const FeaturePoint& p) { return static_cast<uint16_t>(p.lead) >> 13; }

}  // namespace

void resetBestTwoLists(BestTwoLists* lists) {
    if (lists == nullptr) return;
    for (int32_t r = 0; r < 2 * FP_BEST_TWO_ENTRIES; ++r) {
        // The start value is the full bit count, so any partner that differs in fewer bits
        // replaces it. A row with one partner keeps this value as its second distance, and the
        // ratio test then compares against it.
        lists->distance[r][0] = lists->distance[r][1] = FP_DESCRIPTOR_BITS;
        lists->partner[r][0] = lists->partner[r][1] = -1;
    }
}

int32_t descriptorDistance(const uint8_t* x, const uint8_t* y) {
    // A missing descriptor counts as different in every bit.
    if (x == nullptr || y == nullptr) return FP_DESCRIPTOR_BITS;
    int32_t d = 0;
    for (int32_t k = 0; k < FP_DESCRIPTOR_BYTES; ++k) d += std::popcount(static_cast<uint32_t>(x[k] ^ y[k]));
    return d;
}

// Updates the lists of both sides in one pass, so each pair is measured once. Row i of the A lists
// and row j of the B lists belong to the points with these indices, not to positions within the
// range.
void searchBestTwo(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BestTwoRow* aDist, BestTwoRow* aPartner,
                   BestTwoRow* bDist, BestTwoRow* bPartner, const DescriptorMatchParams* params, int32_t aFirst,
                   int32_t aEnd, int32_t bFirst, int32_t bEnd) {
    if (pointsA == nullptr || pointsB == nullptr || aDist == nullptr || aPartner == nullptr || bDist == nullptr ||
        bPartner == nullptr || params == nullptr)
        return;
    // Clamping protects the list rows only; the caller must still keep the ranges within the point
    // arrays. An end at or below its start leaves nothing to do.
    aFirst = clampIndex(aFirst);
    aEnd = clampIndex(aEnd);
    bFirst = clampIndex(bFirst);
    bEnd = clampIndex(bEnd);
    const int32_t small = params->smallFeatureLimit;
    for (int32_t i = aFirst; i < aEnd; ++i) {
        const Code ci = codeOf(pointsA[i]);
        // A limit below 1 switches the secondary list off. Otherwise the A lists need a second
        // block of rows, since row i of that list is stored at kSecondaryRows + i; the B side has
        // no such list.
        const bool smallA = small >= 1 && ((pointsA[i].lead >> 2) & 0x3FFF) < small;
        for (int32_t j = bFirst; j < bEnd; ++j) {
            const int32_t d = limitedDistance(ci, codeOf(pointsB[j]), params->limit64, params->limit128);
            if (d < 0) continue;
            offer(aDist[i], aPartner[i], d, j);
            if (smallA && (pointsB[j].lead >> 2) < small)
                offer(aDist[kSecondaryRows + i], aPartner[kSecondaryRows + i], d, j);
            offer(bDist[j], bPartner[j], d, i);
        }
    }
}

void selectCandidatePairs(const FeaturePoint* pointsB, const BestTwoRow* aDist, const BestTwoRow* aPartner,
                          int32_t aCount, const DescriptorMatchParams* params, KeyIndexPair* scratch, int32_t* outA,
                          int32_t* outB, int32_t capacity) {
    if (outA == nullptr || outB == nullptr) return;
    // The scratch needs no clearing between selections, because the selection starts at count zero
    // and reads only entries it has written.
    PairSelection selection(pointsB, false, scratch, outA, outB, capacity);
    if (pointsB != nullptr && aDist != nullptr && aPartner != nullptr && params != nullptr && scratch != nullptr) {
        const int32_t n = clampIndex(aCount);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t b = aPartner[i][0];
            if (b < 0) continue;
            const int64_t first = aDist[i][0];
            const int64_t second = aDist[i][1];
            // The nearest must be clearly nearer than the second nearest (40/36: below 0.9 of it).
            if (!(first * params->ratioNumerator < second * params->ratioDenominator)) continue;
            selection.offer({i, aDist[i][0], b});
        }
    }
    selection.finish();
}

void findCandidatePairs(const SubTemplate* setA, const SubTemplate* setB, PairList21* reverse, PairList22 forward[2],
                        const DescriptorMatchParams* params) {
    if (reverse != nullptr) clearPairs(reverse->a, reverse->b, FP_REVERSE_PAIR_LIST_SIZE);
    if (forward == nullptr) return;
    clearPairs(forward[0].a, forward[0].b, FP_PAIR_LIST_SIZE);
    clearPairs(forward[1].a, forward[1].b, FP_PAIR_LIST_SIZE);
    if (setA == nullptr || setB == nullptr || params == nullptr) return;
    const Groups A = groupsOf(setA);
    const Groups B = groupsOf(setB);
    BestTwoLists la;
    BestTwoLists lb;
    resetBestTwoLists(&la);
    resetBestTwoLists(&lb);
    // The two calls touch different rows, so the second group adds to the lists without disturbing
    // the first.
    searchBestTwo(A.points, B.points, la.distance, la.partner, lb.distance, lb.partner, params, 0, A.split, 0, B.split);
    searchBestTwo(A.points, B.points, la.distance, la.partner, lb.distance, lb.partner, params, A.split, A.count,
                  B.split, B.count);
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    selectCandidatePairs(B.points, la.distance, la.partner, A.count, params, scratch, forward[0].a, forward[0].b);
    // Without a small-feature limit the secondary rows were never filled, and forward[1] keeps its
    // -1 entries.
    if (params->smallFeatureLimit > 0)
        selectCandidatePairs(B.points, la.distance + kSecondaryRows, la.partner + kSecondaryRows, A.count, params,
                             scratch, forward[1].a, forward[1].b);
    if (reverse != nullptr) {
        // From B's lists: candidates (B point, nearest A point), duplicates judged at the A points.
        int32_t queryIdx[FP_REVERSE_PAIR_LIST_SIZE];
        int32_t subIdx[FP_REVERSE_PAIR_LIST_SIZE];
        selectCandidatePairs(A.points, lb.distance, lb.partner, B.count, params, scratch, queryIdx, subIdx,
                             FP_REVERSE_PAIR_LIST_SIZE);
        for (int32_t k = 0; k < FP_REVERSE_PAIR_LIST_SIZE; ++k) {
            // The selection puts the searching side in its first output, here B. The swap restores
            // A indices in a and B indices in b, and carries the -1 tail along.
            reverse->a[k] = subIdx[k];
            reverse->b[k] = queryIdx[k];
        }
    }
}

void searchBestTwoGuided(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BestTwoRow* aDist,
                         BestTwoRow* aPartner, const DescriptorMatchParams* params, int32_t aFirst, int32_t aEnd,
                         int32_t bFirst, int32_t bEnd, int32_t height, int32_t width, const Transform* transform) {
    if (pointsA == nullptr || pointsB == nullptr || aDist == nullptr || aPartner == nullptr || params == nullptr ||
        transform == nullptr)
        return;
    aFirst = clampIndex(aFirst);
    aEnd = clampIndex(aEnd);
    bFirst = clampIndex(bFirst);
    bEnd = clampIndex(bEnd);
    Transform inverse;
    // The border test runs in both directions: B points go through the transform into A's frame, A
    // points through the inverse into B's. Both tests use the same height and width.
    invertTransform(transform, &inverse);
    // The query points mapped onto the sub-template once, with their border test.
    int64_t mx[FP_BEST_TWO_ENTRIES];
    int64_t my[FP_BEST_TWO_ENTRIES];
    bool usable[FP_BEST_TWO_ENTRIES];
    for (int32_t j = bFirst; j < bEnd; ++j) {
        mapPosition(*transform, pointsB[j].x, pointsB[j].y, &mx[j], &my[j]);
        // Stored once per B point, because the answer does not depend on the A point. With width
        // 100 this admits pixels 6 to 95, and the test for A points below 6 to 94.
        usable[j] = insideFrame(mx[j], my[j], width - 4, height - 4);
    }
    for (int32_t i = aFirst; i < aEnd; ++i) {
        int64_t ix = 0;
        int64_t iy = 0;
        mapPosition(inverse, pointsA[i].x, pointsA[i].y, &ix, &iy);
        if (!insideFrame(ix, iy, width - kGuidedBorder, height - kGuidedBorder)) continue;
        const Code ci = codeOf(pointsA[i]);
        const int64_t ax = pointsA[i].x;
        const int64_t ay = pointsA[i].y;
        for (int32_t j = bFirst; j < bEnd; ++j) {
            if (!usable[j]) continue;
            // The window is a square around the A point, tested per axis before the costlier
            // descriptor comparison.
            if (!(std::abs(mx[j] - ax) < kGuidedReach && std::abs(my[j] - ay) < kGuidedReach)) continue;
            const int32_t d = limitedDistance(ci, codeOf(pointsB[j]), params->limit64, params->limit128);
            if (d >= 0) offer(aDist[i], aPartner[i], d, j);
        }
    }
}

void findGuidedPairs(const SubTemplate* setA, const SubTemplate* setB, PairList22* out, const Transform* transform,
                     const DescriptorMatchParams* params) {
    if (out == nullptr) return;
    clearPairs(out->a, out->b, FP_PAIR_LIST_SIZE);
    if (setA == nullptr || setB == nullptr || transform == nullptr || params == nullptr) return;
    const Groups A = groupsOf(setA);
    const Groups B = groupsOf(setB);
    BestTwoLists la;
    resetBestTwoLists(&la);
    // Only A's primary rows are filled here, so there is no reverse or small-feature result.
    searchBestTwoGuided(A.points, B.points, la.distance, la.partner, params, 0, A.split, 0, B.split, setA->height,
                        setA->width, transform);
    searchBestTwoGuided(A.points, B.points, la.distance, la.partner, params, A.split, A.count, B.split, B.count,
                        setA->height, setA->width, transform);
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    selectCandidatePairs(B.points, la.distance, la.partner, A.count, params, scratch, out->a, out->b);
}

void matchPointSetsExhaustive(const SubTemplate* setA, const SubTemplate* setB, PairList22* out) {
    if (out == nullptr) return;
    clearPairs(out->a, out->b, FP_PAIR_LIST_SIZE);
    if (setA == nullptr || setB == nullptr) return;
    const Groups A = groupsOf(setA);
    const Groups B = groupsOf(setB);
    BestTwoLists la;
    resetBestTwoLists(&la);
    for (int32_t i = 0; i < A.count; ++i) {
        const Code ci = codeOf(A.points[i]);
        for (int32_t j = 0; j < B.count; ++j) offer(la.distance[i], la.partner[i], fullDistance(ci, codeOf(B.points[j])), j);
    }
    // Only the ratio of the built-in parameters is used.
    constexpr DescriptorMatchParams kRatioOnly{0, 0, 40, 36, 0};
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    selectCandidatePairs(B.points, la.distance, la.partner, A.count, &kRatioOnly, scratch, out->a, out->b);
}

void resetBandedBestLists(BandedBestLists* lists) {
    if (lists == nullptr) return;
    for (int32_t l = 0; l < 3; ++l)
        for (int32_t i = 0; i < FP_BEST_TWO_ENTRIES; ++i) {
            // Each list keeps a single best partner, without a second one; the band selection
            // therefore has no ratio test.
            lists->distance[l][i] = FP_DESCRIPTOR_BITS;
            lists->partner[l][i] = -1;
        }
    for (int32_t i = 0; i < FP_BEST_TWO_ENTRIES; ++i) lists->band[i] = 0;
}

void searchBestTwoBanded(const FeaturePoint* pointsA, const FeaturePoint* pointsB, BandedBestLists* lists,
                         int32_t aFirst, int32_t aEnd, int32_t bFirst, int32_t bEnd) {
    if (pointsA == nullptr || pointsB == nullptr || lists == nullptr) return;
    aFirst = clampIndex(aFirst);
    aEnd = clampIndex(aEnd);
    bFirst = clampIndex(bFirst);
    bEnd = clampIndex(bEnd);
    // Lists a B point of each band updates: band 0 list 0, 1 lists 0-1, 2 lists 1-2, 3 list 2.
    constexpr uint8_t kListsOfBand[8] = {0b001, 0b011, 0b110, 0b100, 0, 0, 0, 0};
    for (int32_t i = aFirst; i < aEnd; ++i) {
        // Recorded even when the point finds no partner, since the index lists are built from it
        // afterwards.
        lists->band[i] = bandOf(pointsA[i]);
        const Code ci = codeOf(pointsA[i]);
        for (int32_t j = bFirst; j < bEnd; ++j) {
            const uint8_t which = kListsOfBand[bandOf(pointsB[j])];
            // Points of bands 4 to 7 belong to no list, so their distance is not computed.
            if (which == 0) continue;
            const int32_t d = fullDistance(ci, codeOf(pointsB[j]));
            for (int32_t l = 0; l < 3; ++l)
                if ((which >> l) & 1u && d < lists->distance[l][i]) {
                    lists->distance[l][i] = d;
                    lists->partner[l][i] = j;
                }
        }
    }
}

void selectBandPairs(const FeaturePoint* pointsB, const int32_t* indices, int32_t indexCount, const int32_t* dist,
                     const int32_t* partner, KeyIndexPair* scratch, PairList22* out) {
    if (out == nullptr) return;
    PairSelection selection(pointsB, true, scratch, out->a, out->b, FP_PAIR_LIST_SIZE);
    if (pointsB != nullptr && indices != nullptr && dist != nullptr && partner != nullptr && scratch != nullptr) {
        const int32_t n = clampIndex(indexCount);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = indices[k];
            // A partner of -1 means this list received no B point for i, and it must not reach the
            // selection, which indexes the B points with it.
            if (i < 0 || i >= FP_BEST_TWO_ENTRIES || partner[i] < 0) continue;
            selection.offer({i, dist[i], partner[i]});
        }
    }
    selection.finish();
}

void findBandedPairs(const SubTemplate* setA, const SubTemplate* setB, PairList22 out[9]) {
    if (out == nullptr) return;
    for (int32_t k = 0; k < 9; ++k) clearPairs(out[k].a, out[k].b, FP_PAIR_LIST_SIZE);
    if (setA == nullptr || setB == nullptr) return;
    const Groups A = groupsOf(setA);
    const Groups B = groupsOf(setB);
    BandedBestLists lists;
    resetBandedBestLists(&lists);
    searchBestTwoBanded(A.points, B.points, &lists, 0, A.split, 0, B.split);
    searchBestTwoBanded(A.points, B.points, &lists, A.split, A.count, B.split, B.count);
    // Index list k holds the A points of bands k and k + 1.
    int32_t indices[3][FP_BEST_TWO_ENTRIES];
    int32_t counts[3] = {0, 0, 0};
    // A point of band 1 enters lists 0 and 1, one of band 2 lists 1 and 2, and one of band 4 or
    // higher none. Each list takes a point at most once, so 210 places suffice.
    for (int32_t i = 0; i < A.count; ++i)
        for (int32_t k = 0; k < 3; ++k)
            if (lists.band[i] == k || lists.band[i] == k + 1) indices[k][counts[k]++] = i;
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    // Entry 3k + l pairs A points of bands k and k + 1 with B points of bands l and l + 1: out[5]
    // (k = 1, l = 2) holds A bands 1-2 against B bands 2-3.
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t l = 0; l < 3; ++l)
            selectBandPairs(B.points, indices[k], counts[k], lists.distance[l], lists.partner[l], scratch,
                            &out[3 * k + l]);
}
