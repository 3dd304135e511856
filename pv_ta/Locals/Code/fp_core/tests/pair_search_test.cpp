// Descriptor pair search: the best-two search, the candidate selection (each
// duplicate rule by a hand-worked case), the guided, exhaustive and banded
// variants.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "fp_core/pair_search.h"

namespace {

constexpr int32_t kPx = 256;      // one pixel in position units
constexpr int32_t kNear = 230;    // 0.9 pixel
constexpr int32_t kBase = 20000;  // keeps positions positive around a centre

FeaturePoint point(int32_t x, int32_t y) {
    FeaturePoint p{};
    p.x = static_cast<uint16_t>(x);
    p.y = static_cast<uint16_t>(y);
    return p;
}

// Descriptor with the first `bits` bits set (counted over the 192 bits, byte 0 first).
void setBits(FeaturePoint& p, int bits) {
    std::memset(p.descriptor, 0, sizeof p.descriptor);
    for (int k = 0; k < bits; ++k) p.descriptor[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
}

std::vector<std::pair<int, int>> listOf(const int32_t* a, const int32_t* b, int n) {
    std::vector<std::pair<int, int>> v;
    for (int k = 0; k < n; ++k) v.emplace_back(a[k], b[k]);
    return v;
}
using Pairs = std::vector<std::pair<int, int>>;

Pairs padded(Pairs v, int n = FP_PAIR_LIST_SIZE) {
    while (static_cast<int>(v.size()) < n) v.emplace_back(-1, -1);
    return v;
}

// A's best-two rows given directly: (first distance, first partner); second
// distance 192 unless given.
struct Candidate {
    int32_t distance;
    int32_t partner;
    int32_t second = FP_DESCRIPTOR_BITS;
};

Pairs select(const std::vector<FeaturePoint>& b, const std::vector<Candidate>& rows,
             int32_t capacity = FP_PAIR_LIST_SIZE) {
    BestTwoLists lists;
    resetBestTwoLists(&lists);
    for (size_t i = 0; i < rows.size(); ++i) {
        lists.distance[i][0] = rows[i].distance;
        lists.partner[i][0] = rows[i].partner;
        lists.distance[i][1] = rows[i].second;
    }
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    PairList22 out;
    std::fill(std::begin(out.a), std::end(out.a), 77);
    std::fill(std::begin(out.b), std::end(out.b), 77);
    selectCandidatePairs(b.data(), lists.distance, lists.partner, static_cast<int32_t>(rows.size()),
                         &FP_DESCRIPTOR_DEFAULTS, scratch, out.a, out.b, capacity);
    return listOf(out.a, out.b, FP_PAIR_LIST_SIZE);
}

// Duplicate handling: every branch, worked by hand before the code existed.
// B points: 0 and 1 lie 0.9 px apart (x), 2 lies 1.8 px from 0 (so 0.9 px from
// 1), 5 is far from all.
TEST(SelectCandidatePairs, DuplicateRulesTable) {
    std::vector<FeaturePoint> b(8);
    b[0] = point(kBase, kBase);
    b[1] = point(kBase + kNear, kBase);
    b[2] = point(kBase + 2 * kNear, kBase);
    b[5] = point(kBase + 40 * kPx, kBase);
    // For the three-way case: around (kBase, kBase + 20 px), three points 0.9 px
    // from the centre and more than 1 px from each other, and the centre.
    const int32_t cy = kBase + 20 * kPx;
    b[3] = point(kBase - kNear, cy);
    b[4] = point(kBase + kNear, cy);
    b[6] = point(kBase, cy + kNear);
    b[7] = point(kBase, cy);
    struct Case {
        const char* what;
        std::vector<Candidate> rows;
        Pairs expected;
    };
    const Case cases[] = {
        {"kept pair nearer: the newcomer is dropped", {{10, 0}, {20, 1}}, {{0, 0}}},
        {"kept pair as near: the newcomer is dropped", {{10, 0}, {10, 1}}, {{0, 0}}},
        {"newcomer nearer: it takes the kept pair's place", {{5, 5}, {20, 0}, {10, 1}}, {{0, 5}, {2, 1}}},
        {"placed over one duplicate, a second, farther duplicate is deleted",
         {{30, 0}, {40, 2}, {10, 1}},
         {{2, 1}}},
        {"placed over one duplicate, a second duplicate at least as near stays",
         {{30, 0}, {5, 2}, {10, 1}},
         {{2, 1}, {1, 2}}},
        {"the first duplicate decides: at least as near drops the newcomer at once",
         {{5, 0}, {30, 2}, {10, 1}},
         {{0, 0}, {1, 2}}},
        {"deleting moves the following pairs up and they are examined too",
         {{30, 3}, {40, 4}, {50, 6}, {10, 7}},
         {{3, 7}}},
        {"after a noted duplicate the later ones are still handled",
         {{30, 3}, {5, 4}, {50, 6}, {10, 7}},
         {{3, 7}, {1, 4}}},
        {"no duplicate: appended in index order", {{9, 5}, {8, 0}}, {{0, 5}, {1, 0}}},
        {"no partner and ratio failures give nothing", {{7, -1}, {20, 0, 22}, {19, 1, 22}}, {{2, 1}}},
        {"empty input", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(select(b, c.rows), padded(c.expected)) << c.what;
}

// A full list keeps the 22 nearest: a newcomer tying the worst is dropped, a
// nearer one takes the worst pair's place (the worst among equal distances is
// the highest A index).
TEST(SelectCandidatePairs, FullListTable) {
    std::vector<FeaturePoint> b;
    for (int j = 0; j < 23; ++j) b.push_back(point(kBase + j * 4 * kPx, kBase));
    struct Case {
        const char* what;
        int32_t firstDistance;  // A point k has distance firstDistance + k * step
        int32_t step;
        int32_t newcomer;
        int replacedPosition;  // -1: the newcomer is dropped
    };
    const Case cases[] = {
        {"tie with the worst is dropped", 10, 1, 31, -1},
        {"nearer than the worst replaces it", 10, 1, 30, 21},
        {"all equal: the highest index is the worst", 10, 0, 9, 21},
        {"all equal and tied: dropped", 10, 0, 10, -1},
    };
    for (const Case& c : cases) {
        std::vector<Candidate> rows;
        for (int k = 0; k < 22; ++k) rows.push_back({c.firstDistance + k * c.step, k});
        rows.push_back({c.newcomer, 22});
        Pairs expected;
        for (int k = 0; k < 22; ++k) expected.emplace_back(k, k);
        if (c.replacedPosition >= 0) expected[c.replacedPosition] = {22, 22};
        EXPECT_EQ(select(b, rows), expected) << c.what;
    }
    // With room for 21 the 22nd candidate already competes; entry 21 is left alone.
    std::vector<Candidate> rows;
    for (int k = 0; k < 22; ++k) rows.push_back({10 + k, k});
    Pairs got = select(b, rows, FP_REVERSE_PAIR_LIST_SIZE);
    Pairs expected;
    for (int k = 0; k < 21; ++k) expected.emplace_back(k, k);
    expected.emplace_back(77, 77);
    EXPECT_EQ(got, expected);
}

struct Sets {
    std::vector<FeaturePoint> a, b;
    SubTemplate A{}, B{};
    void bind(int splitA = -1, int splitB = -1) {
        A.points = a.data();
        A.pointCount = static_cast<int32_t>(a.size());
        A.splitIndex = splitA < 0 ? A.pointCount : splitA;
        B.points = b.data();
        B.pointCount = static_cast<int32_t>(b.size());
        B.splitIndex = splitB < 0 ? B.pointCount : splitB;
        A.width = B.width = 120;
        A.height = B.height = 120;
    }
};

// searchBestTwo: nearest first, the lower index kept on ties, early exits.
TEST(SearchBestTwo, ListsTable) {
    using Thirds = std::array<int, 3>;  // differing bits in bytes 0-7, 8-15, 16-23
    struct Case {
        const char* what;
        std::vector<Thirds> b;  // A's single point has a zero descriptor
        int32_t d0, p0, d1, p1;
    };
    const Case cases[] = {
        {"equal distances keep the lower index first", {{5, 0, 0}, {5, 0, 0}}, 5, 0, 5, 1},
        {"nearer later point moves the first down", {{9, 0, 0}, {4, 0, 0}}, 4, 1, 9, 0},
        {"23 in the first 64 bits: skipped", {{23, 0, 0}, {3, 0, 0}}, 3, 1, 192, -1},
        {"22 in the first 64 bits passes", {{22, 0, 0}}, 22, 0, 192, -1},
        {"46 by 128 bits: skipped", {{22, 24, 0}}, 192, -1, 192, -1},
        {"45 by 128 bits passes, the last third has no limit", {{22, 23, 64}}, 109, 0, 192, -1},
        {"no partner within the limits keeps (192, -1)", {{30, 0, 0}, {0, 50, 0}}, 192, -1, 192, -1},
    };
    for (const Case& c : cases) {
        std::vector<FeaturePoint> a(1), b(c.b.size());
        for (size_t j = 0; j < b.size(); ++j)
            for (int t = 0; t < 3; ++t)
                for (int k = 0; k < c.b[j][t]; ++k) b[j].descriptor[8 * t + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        BestTwoLists la, lb;
        resetBestTwoLists(&la);
        resetBestTwoLists(&lb);
        searchBestTwo(a.data(), b.data(), la.distance, la.partner, lb.distance, lb.partner, &FP_DESCRIPTOR_DEFAULTS, 0,
                      1, 0, static_cast<int32_t>(b.size()));
        EXPECT_EQ((std::vector<int>{la.distance[0][0], la.partner[0][0], la.distance[0][1], la.partner[0][1]}),
                  (std::vector<int>{c.d0, c.p0, c.d1, c.p1}))
            << c.what;
        // B's side holds the same pairs.
        for (size_t j = 0; j < b.size(); ++j) {
            const bool paired = la.partner[0][0] == static_cast<int>(j) || la.partner[0][1] == static_cast<int>(j);
            EXPECT_EQ(lb.partner[j][0], paired ? 0 : -1) << c.what;
        }
    }
}

// Distances are counted on all three 64-bit thirds.
TEST(SearchBestTwo, DistanceCountsEveryByte) {
    FeaturePoint x{}, y{};
    EXPECT_EQ(descriptorDistance(x.descriptor, y.descriptor), 0);
    std::memset(y.descriptor, 0xFF, sizeof y.descriptor);
    EXPECT_EQ(descriptorDistance(x.descriptor, y.descriptor), 192);
    y = FeaturePoint{};
    y.descriptor[0] = 0x01;
    y.descriptor[8] = 0x80;
    y.descriptor[23] = 0x11;
    EXPECT_EQ(descriptorDistance(x.descriptor, y.descriptor), 4);
}

// The small-feature list takes only pairs of small points; A's class is bits
// 2-15 of its lead, B's lead >> 2.
TEST(SearchBestTwo, SmallFeatureList) {
    std::vector<FeaturePoint> a(1), b(2);
    a[0].lead = 5 << 2;
    b[0].lead = 200 << 2;  // large: primary list only
    b[1].lead = 7 << 2;
    setBits(b[0], 1);
    setBits(b[1], 2);
    DescriptorMatchParams params = FP_DESCRIPTOR_DEFAULTS;
    params.smallFeatureLimit = 100;
    BestTwoLists la, lb;
    resetBestTwoLists(&la);
    resetBestTwoLists(&lb);
    searchBestTwo(a.data(), b.data(), la.distance, la.partner, lb.distance, lb.partner, &params, 0, 1, 0, 2);
    EXPECT_EQ(la.partner[0][0], 0);
    EXPECT_EQ(la.partner[0][1], 1);
    EXPECT_EQ(la.partner[FP_BEST_TWO_ENTRIES][0], 1);
    EXPECT_EQ(la.distance[FP_BEST_TWO_ENTRIES][0], 2);
    EXPECT_EQ(la.partner[FP_BEST_TWO_ENTRIES][1], -1);
}

// Unguided pairing keeps the two groups apart, fills the small-feature list only
// when asked and writes the reverse list as (A, B).
TEST(FindCandidatePairs, GroupsAndReverseList) {
    Sets s;
    s.a.resize(4);
    s.b.resize(4);
    // A point k's twin is B point 3 - k: A 0, 1 in group 1 with B 3, 2 in group 2.
    for (int k = 0; k < 4; ++k) {
        s.a[k] = point(kBase + k * 10 * kPx, kBase);
        s.b[3 - k] = point(kBase + k * 10 * kPx, kBase + kPx * 3);
        std::memset(s.a[k].descriptor, 0x11 * (k + 1), sizeof s.a[k].descriptor);
        std::memcpy(s.b[3 - k].descriptor, s.a[k].descriptor, sizeof s.a[k].descriptor);
    }
    s.bind(2, 2);
    PairList22 forward[2];
    PairList21 reverse;
    DescriptorMatchParams wide = FP_DESCRIPTOR_DEFAULTS;
    wide.limit64 = 64;
    wide.limit128 = 128;
    findCandidatePairs(&s.A, &s.B, &reverse, forward, &wide);
    // Group 1 meets only B 0 and 1, the twins of A 3 and 2: A 0 and A 1 both
    // prefer B 1 (48 bits against 96), and A 1 ties A 0 at its position.
    // Group 2: A 2 sits 48 bits from both B 2 and B 3 (ratio test fails), A 3 96.
    EXPECT_EQ(listOf(forward[0].a, forward[0].b, FP_PAIR_LIST_SIZE), padded({{0, 1}}));
    EXPECT_EQ(listOf(forward[1].a, forward[1].b, FP_PAIR_LIST_SIZE), padded({}));
    // Reverse: B 2 to A 2 (48 against 96); B 3 to A 2 as well, a duplicate at A 2.
    EXPECT_EQ(listOf(reverse.a, reverse.b, FP_REVERSE_PAIR_LIST_SIZE), padded({{2, 2}}, FP_REVERSE_PAIR_LIST_SIZE));
    // Now with the twins in the same groups.
    s.bind(2, 2);
    std::swap(s.b[0], s.b[3]);
    std::swap(s.b[1], s.b[2]);
    findCandidatePairs(&s.A, &s.B, &reverse, forward, &FP_DESCRIPTOR_DEFAULTS);
    EXPECT_EQ(listOf(forward[0].a, forward[0].b, FP_PAIR_LIST_SIZE), padded({{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(listOf(reverse.a, reverse.b, FP_REVERSE_PAIR_LIST_SIZE),
              padded({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, FP_REVERSE_PAIR_LIST_SIZE));
}

// An empty set gives 22 (-1, -1) pairs in every list.
TEST(FindCandidatePairs, EmptySetGivesUnusedLists) {
    Sets s;
    s.b.resize(3);
    s.bind();
    PairList22 forward[2];
    PairList21 reverse;
    PairList22 guided, exhaustive;
    for (PairList22* l : {&forward[0], &forward[1], &guided, &exhaustive}) std::fill(std::begin(l->a), std::end(l->a), 5);
    std::fill(std::begin(reverse.a), std::end(reverse.a), 5);
    DescriptorMatchParams params = FP_DESCRIPTOR_DEFAULTS;
    params.smallFeatureLimit = 120;
    findCandidatePairs(&s.A, &s.B, &reverse, forward, &params);
    findGuidedPairs(&s.A, &s.B, &guided, &FP_IDENTITY_TRANSFORM, &params);
    matchPointSetsExhaustive(&s.A, &s.B, &exhaustive);
    for (const PairList22* l : {&forward[0], &forward[1], &guided, &exhaustive})
        EXPECT_EQ(listOf(l->a, l->b, FP_PAIR_LIST_SIZE), padded({}));
    EXPECT_EQ(listOf(reverse.a, reverse.b, FP_REVERSE_PAIR_LIST_SIZE), padded({}, FP_REVERSE_PAIR_LIST_SIZE));
}

// Counts beyond the 210-entry lists and splits beyond the count are held to them.
TEST(FindCandidatePairs, HostileCountsStayInsideTheLists) {
    std::vector<FeaturePoint> pts(400);
    for (int k = 0; k < 400; ++k) pts[k] = point(kBase + (k % 20) * 2 * kPx, kBase + (k / 20) * 2 * kPx);
    SubTemplate A{}, B{};
    A.points = B.points = pts.data();
    A.pointCount = B.pointCount = 400;
    A.splitIndex = 1000;
    B.splitIndex = -7;
    PairList22 forward[2];
    PairList21 reverse;
    findCandidatePairs(&A, &B, &reverse, forward, &FP_DESCRIPTOR_DEFAULTS);
    for (int k = 0; k < FP_PAIR_LIST_SIZE; ++k) {
        EXPECT_LT(forward[0].a[k], FP_BEST_TWO_ENTRIES);
        EXPECT_LT(forward[0].b[k], FP_BEST_TWO_ENTRIES);
    }
}

// Guided search: only B points mapped within 25 pixels, both inside the border.
TEST(SearchBestTwoGuided, WindowTable) {
    struct Case {
        const char* what;
        int32_t ax, ay;  // A point, whole pixels
        int32_t bx, by;  // B point, whole pixels, before the map
        Transform t;     // B onto A
        bool paired;
    };
    const Transform shift{256, 0, 10 * kPx, 0, 256, 0};
    const Case cases[] = {
        {"identity, same place", 60, 60, 60, 60, FP_IDENTITY_TRANSFORM, true},
        {"25 px off in x", 60, 60, 85, 60, FP_IDENTITY_TRANSFORM, true},
        {"26 px off in x", 60, 60, 86, 60, FP_IDENTITY_TRANSFORM, false},
        {"26 px off in y", 60, 60, 60, 34, FP_IDENTITY_TRANSFORM, false},
        {"shift brings B onto A", 70, 60, 60, 60, shift, true},
        {"shift takes B away", 60, 60, 60, 60, Transform{256, 0, 30 * kPx, 0, 256, 0}, false},
        {"A point at the border (x = 5)", 5, 60, 5, 60, FP_IDENTITY_TRANSFORM, false},
        {"A point at x = 6", 6, 60, 6, 60, FP_IDENTITY_TRANSFORM, true},
        {"A point at width - 5", 115, 60, 115, 60, FP_IDENTITY_TRANSFORM, false},
        {"A point at width - 6", 114, 60, 114, 60, FP_IDENTITY_TRANSFORM, true},
        {"mapped B at width - 4", 114, 60, 116, 60, FP_IDENTITY_TRANSFORM, false},
        {"mapped B at width - 5", 114, 60, 115, 60, FP_IDENTITY_TRANSFORM, true},
        {"A point at height - 5", 60, 115, 60, 115, FP_IDENTITY_TRANSFORM, false},
    };
    for (const Case& c : cases) {
        std::vector<FeaturePoint> a{point(c.ax * kPx, c.ay * kPx)}, b{point(c.bx * kPx, c.by * kPx)};
        BestTwoLists la;
        resetBestTwoLists(&la);
        searchBestTwoGuided(a.data(), b.data(), la.distance, la.partner, &FP_DESCRIPTOR_DEFAULTS, 0, 1, 0, 1, 120, 120,
                            &c.t);
        EXPECT_EQ(la.partner[0][0], c.paired ? 0 : -1) << c.what;
    }
}

// Exhaustive pairing ignores groups and early exits: only the ratio decides.
TEST(MatchPointSetsExhaustive, FullDistances) {
    Sets s;
    s.a.resize(2);
    s.b.resize(3);
    s.a[0] = point(kBase, kBase);
    s.a[1] = point(kBase + 10 * kPx, kBase);
    setBits(s.a[0], 0);
    setBits(s.a[1], 0);
    std::memset(s.a[1].descriptor + 8, 0xFF, 8);
    s.b[0] = point(kBase, kBase);
    s.b[1] = point(kBase + 10 * kPx, kBase);
    s.b[2] = point(kBase + 20 * kPx, kBase);
    setBits(s.b[0], 30);                         // A 0 at 30, A 1 at 94
    std::memset(s.b[1].descriptor + 8, 0xFF, 8);  // A 0 at 64, A 1 at 0
    std::memset(s.b[2].descriptor, 0xFF, 24);
    s.bind(1, 2);  // groups that would keep A 1 from B 1
    PairList22 out;
    matchPointSetsExhaustive(&s.A, &s.B, &out);
    EXPECT_EQ(listOf(out.a, out.b, FP_PAIR_LIST_SIZE), padded({{0, 0}, {1, 1}}));
}

// Banded pairing: a B point's band picks A's lists; selection without the ratio
// test; duplicates only at exactly the same position.
TEST(FindBandedPairs, BandsAndExactDuplicates) {
    Sets s;
    s.a.resize(4);
    s.b.resize(4);
    for (int k = 0; k < 4; ++k) {
        s.a[k] = point(kBase + k * 10 * kPx, kBase);
        s.a[k].lead = static_cast<int16_t>(static_cast<uint16_t>(k << 13));
        std::memset(s.a[k].descriptor, 0x11 * (k + 1), sizeof s.a[k].descriptor);
        s.b[k] = point(kBase + k * 10 * kPx, kBase);
        s.b[k].lead = static_cast<int16_t>(static_cast<uint16_t>(k << 13));
        std::memcpy(s.b[k].descriptor, s.a[k].descriptor, sizeof s.b[k].descriptor);
    }
    s.bind();
    BandedBestLists lists;
    resetBandedBestLists(&lists);
    searchBestTwoBanded(s.a.data(), s.b.data(), &lists, 0, 4, 0, 4);
    EXPECT_EQ((std::vector<int>{lists.band[0], lists.band[1], lists.band[2], lists.band[3]}),
              (std::vector<int>{0, 1, 2, 3}));
    // B 0 (band 0) only in list 0; B 1 in lists 0 and 1; B 2 in 1 and 2; B 3 in 2.
    EXPECT_EQ(lists.partner[0][0], 0);
    EXPECT_EQ(lists.partner[0][1], 1);
    EXPECT_EQ(lists.partner[1][1], 1);
    EXPECT_EQ(lists.partner[1][2], 2);
    EXPECT_EQ(lists.partner[2][2], 2);
    EXPECT_EQ(lists.partner[2][3], 3);
    EXPECT_EQ(lists.partner[0][3], 0);  // A 3's twin is not in list 0: the earlier of B 0 and 1 (both 96 off)
    PairList22 out[9];
    findBandedPairs(&s.A, &s.B, out);
    // Index list 0 holds A points of bands 0 and 1, list 1 bands 1 and 2, list 2 bands 2 and 3.
    auto has = [&](int list, int a, int b) {
        for (int k = 0; k < FP_PAIR_LIST_SIZE; ++k)
            if (out[list].a[k] == a && out[list].b[k] == b) return true;
        return false;
    };
    EXPECT_TRUE(has(0, 0, 0));
    EXPECT_TRUE(has(0, 1, 1));
    EXPECT_TRUE(has(4, 1, 1));
    EXPECT_TRUE(has(4, 2, 2));
    EXPECT_TRUE(has(8, 2, 2));
    EXPECT_TRUE(has(8, 3, 3));
    EXPECT_FALSE(has(0, 2, 2));

    // selectBandPairs: 0.9 px apart is no duplicate, the same position is.
    std::vector<FeaturePoint> b{point(kBase, kBase), point(kBase + kNear, kBase), point(kBase, kBase)};
    const int32_t indices[] = {0, 1, 2};
    const int32_t dist[] = {50, 60, 40};
    const int32_t partner[] = {0, 1, 2};
    KeyIndexPair scratch[FP_PAIR_LIST_SIZE];
    PairList22 band;
    selectBandPairs(b.data(), indices, 3, dist, partner, scratch, &band);
    EXPECT_EQ(listOf(band.a, band.b, FP_PAIR_LIST_SIZE), padded({{2, 2}, {1, 1}}));
}

}  // namespace
