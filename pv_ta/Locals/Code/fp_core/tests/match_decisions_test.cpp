// The decision rules of both matching cores, clause by clause, as tables of
// evidence: each row moves one value across one boundary.
#include <gtest/gtest.h>

#include "fp_core/match_decisions.h"
#include "fp_core/recognition.h"

namespace {

// Pins the accept, update and reject rules of two matching cores at their exact boundaries. For
// the general core the tests go from the judgement of one match, through slot and pair-count
// choices, to the evidence summed over a pass and the final score. For the K core they check the
// threshold tables, the adjusted evidence built from raw values, and the judgement that reads
// both. A shared builder supplies the match parameters, with score offset, count offset and level
// as the values that vary. Neighbouring rows mostly differ in one value, so a failing row points
// at one clause.
MatchParams params(int32_t p0 = 0, int32_t p1 = 0, int32_t levelA = 1) {
    MatchParams p{};
    p.scoreOffset = p0;
    p.countOffset = p1;
    p.minPairCount = FP_MIN_PAIR_COUNT;
    p.scoreCeiling = FP_SCORE_CEILING;
    p.levelA = levelA;
    p.levelB = 1;
    p.levelC = 1;
    p.descriptor = FP_DESCRIPTOR_DEFAULTS;
    return p;
}

struct GeneralJudgeRow {
    const char* what;
    // The fields up to kind are passed to the judge in this order; p0 and p1 become the score and
    // count offsets of the parameters.
    int32_t f, n, score, peak, overlap, quality, area, kind, p0, p1, levelA;
    int32_t update, link;
};

TEST(GeneralJudgement, EveryClause) {
    // Comparisons with the tables are strict: TC[10] is 208, so peak 209 updates and 208 does not.
    // For f of 4 or less the update uses the peak less 4, so 213 counts as 209 and passes, but
    // linking uses the full peak. Kind 7 takes 3 off the peak at overlap 79 and 10 at overlap 55:
    // 206 - 3 = 203 only equals TA[8] and does not link, 207 does. A score offset of -4 moves that
    // bar from 203 to 199, so peak 200 links.
    const GeneralJudgeRow rows[] = {
        {"peak above TC[n]", 8, 10, 200, 209, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"peak at TC[n]: TA links", 8, 10, 200, 208, 100, 50, 80, 2, 0, 0, 1, 0, 1},
        {"level a 0 never updates", 8, 10, 200, 209, 100, 50, 80, 2, 0, 0, 0, 0, 1},
        {"query quality 15", 8, 10, 200, 209, 100, 15, 80, 2, 0, 0, 1, 0, 1},
        {"query quality 16", 8, 10, 200, 209, 100, 16, 80, 2, 0, 0, 1, 1, 1},
        {"query area 64", 8, 10, 200, 209, 100, 50, 64, 2, 0, 0, 1, 0, 1},
        {"f 4, score 229, lowered peak 216: no update", 4, 10, 229, 220, 100, 50, 80, 2, 0, 0, 1, 0, 1},
        {"f 4, score 230 opens the update", 4, 10, 230, 220, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"f 4, lowered peak 217 opens it", 4, 10, 200, 221, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"f 4: lowered peak 208 at TC", 4, 10, 230, 212, 100, 50, 80, 2, 0, 0, 1, 0, 1},
        {"f 4: lowered peak 209 above TC", 4, 10, 230, 213, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"peak 195 and f 16", 16, 7, 200, 195, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"peak 194 and f 16: links only", 16, 7, 200, 194, 100, 50, 80, 2, 0, 0, 1, 0, 1},
        {"peak 190 and f 18", 18, 7, 200, 190, 100, 50, 80, 2, 0, 0, 1, 1, 1},
        {"peak 190 and f 17: links only", 17, 7, 200, 190, 100, 50, 80, 2, 0, 0, 1, 0, 1},
        {"e above TA[f]", 8, 8, 200, 204, 100, 50, 80, 2, 0, 0, 0, 0, 1},
        {"e at TA[f]", 8, 8, 200, 203, 100, 50, 80, 2, 0, 0, 0, 0, 0},
        {"e above TB[n]", 5, 10, 200, 208, 100, 50, 80, 2, 0, 0, 0, 0, 1},
        {"e at TB[n]", 5, 10, 200, 207, 100, 50, 80, 2, 0, 0, 0, 0, 0},
        {"e before the f <= 4 lowering", 4, 10, 200, 208, 100, 50, 80, 2, 0, 0, 0, 0, 1},
        {"f 14 links by itself", 14, 7, 200, 100, 100, 50, 80, 2, 0, 0, 0, 0, 1},
        {"f 13 does not", 13, 7, 200, 100, 100, 50, 80, 2, 0, 0, 0, 0, 0},
        {"count offset shifts the tables", 8, 8, 200, 250, 100, 50, 80, 2, 0, 1, 0, 0, 0},
        {"score offset -4 lowers the bar", 8, 8, 200, 200, 100, 50, 80, 2, -4, 0, 0, 0, 1},
        {"kind 7 overlap 79: e - 3 at TA", 8, 8, 200, 206, 79, 50, 80, 7, 0, 0, 1, 0, 0},
        {"kind 7 overlap 79: e - 3 above TA", 8, 8, 200, 207, 79, 50, 80, 7, 0, 0, 1, 0, 1},
        {"kind 7 overlap 55: e - 10 at TA", 8, 8, 200, 213, 55, 50, 80, 7, 0, 0, 1, 0, 0},
        {"kind 7 overlap 55: e - 10 above TA", 8, 8, 200, 214, 55, 50, 80, 7, 0, 0, 1, 0, 1},
        {"kind 7 overlap 79 drops the update", 8, 10, 230, 215, 79, 50, 80, 7, 0, 0, 1, 0, 1},
        {"kind 7 overlap 80 keeps it", 8, 10, 230, 215, 80, 50, 80, 7, 0, 0, 1, 1, 1},
        {"kind 7 low overlap: f 14 alone does not link", 14, 7, 200, 100, 60, 50, 80, 7, 0, 0, 1, 0, 0},
    };
    for (const auto& r : rows) {
        const MatchParams p = params(r.p0, r.p1, r.levelA);
        // No row expects -7, so an output that the judge fails to write shows up as a mismatch.
        int32_t update = -7, link = -7;
        judgeMatchGeneral(r.f, r.n, r.score, r.peak, r.overlap, r.quality, r.area, r.kind, &p, &update, &link);
        EXPECT_EQ(update, r.update) << r.what;
        EXPECT_EQ(link, r.link) << r.what;
    }
}

// Used by the tables of both passes; the evidence is already summed, so these rows check only the
// final decision over it.
struct PassRow {
    const char* what;
    GeneralPassEvidence e;
    int32_t kind, p0, p1;
    bool accepted;
};

// c, sum n, sum f, Smax, sum peak, max peak, o1st, accumulator, strong.
constexpr GeneralPassEvidence one(int32_t sn, int32_t sf, int32_t smax, int32_t pk, int32_t o, int32_t strong = 1) {
    // With one acceptance the sum of peaks and the highest peak are the same number, so one
    // argument fills both.
    return {1, sn, sf, smax, pk, pk, o, 200, strong};
}
constexpr GeneralPassEvidence many(int32_t c, int32_t sn, int32_t sf, int32_t smax, int32_t pk, int32_t pkmax) {
    // Overlap stays at 120 and every acceptance is strong, so these rows turn only on the counts
    // and peaks.
    return {c, sn, sf, smax, pk, pkmax, 120, 200 * c, c};
}

TEST(GeneralFirstPass, EveryClause) {
    // At offset 0 the pair limit t is 5: a best score above the ceiling needs a sum of at least 5,
    // while 218, at the ceiling, needs 6. For several acceptances any one of the limits is enough.
    // With c 3 these are sum peak 591, highest peak 206 and pair sum 24, so 590 / 205 / 23 fails
    // and raising any one of them by 1 passes. The sum needed per acceptance falls with the count:
    // 410 / 2 = 205, 591 / 3 = 197, 780 / 4 = 195.
    const PassRow rows[] = {
        {"no acceptance", {}, 2, 0, 0, false},
        {"plain single acceptance", one(8, 8, 225, 220, 120), 2, 0, 0, true},
        {"Smax above ceiling: sum n = t", one(5, 5, 225, 220, 120), 2, 0, 0, true},
        {"Smax above ceiling: sum n below t", one(4, 4, 225, 220, 120), 2, 0, 0, false},
        {"Smax at ceiling: sum n = t", one(5, 5, 218, 220, 120), 2, 0, 0, false},
        {"Smax at ceiling: sum n above t", one(6, 6, 218, 220, 120), 2, 0, 0, true},
        {"Smax 215 never passes below the ceiling", one(8, 8, 215, 220, 120), 2, 0, 0, false},
        {"count offset raises t", one(5, 5, 225, 220, 120), 2, 0, 1, false},
        {"score offset lowers the ceiling", one(5, 5, 215, 216, 120), 2, -4, 0, true},
        {"o1st below c3", one(8, 8, 225, 220, 49), 2, 0, 0, false},
        {"o1st at c3", one(8, 8, 225, 220, 50), 2, 0, 0, true},
        {"kind 63 c3 is 57", one(8, 8, 225, 220, 56), 63, 0, 0, false},
        {"sum peak 208", one(8, 8, 225, 208, 120), 2, 0, 0, false},
        {"sum peak 209", one(8, 8, 225, 209, 120), 2, 0, 0, true},
        {"215 rule: o1st 90, sum n 5", one(5, 5, 225, 215, 90), 2, 0, 0, false},
        {"215 rule: o1st 91", one(5, 5, 225, 215, 91), 2, 0, 0, true},
        {"215 rule: o1st 84, sum n 6", one(6, 6, 225, 215, 84), 2, 0, 0, false},
        {"215 rule: o1st 85, sum n 6", one(6, 6, 225, 215, 85), 2, 0, 0, true},
        {"217 rule: o1st 63", one(5, 5, 225, 217, 63), 2, 0, 0, false},
        {"217 rule: o1st 64", one(5, 5, 225, 217, 64), 2, 0, 0, true},
        {"213 rule", one(5, 5, 229, 213, 114), 2, 0, 0, false},
        {"213 rule: Smax 230", one(5, 5, 230, 213, 114), 2, 0, 0, true},
        {"213 rule: o1st 115", one(5, 5, 229, 213, 115), 2, 0, 0, true},
        {"kind 63 low peak, both clauses hold", one(6, 5, 225, 215, 180), 63, 0, 0, true},
        {"kind 63 low peak, first clause fails", one(6, 5, 224, 215, 97), 63, 0, 0, false},
        {"kind 63 low peak, second clause fails", one(6, 4, 225, 215, 180), 63, 0, 0, false},
        {"kind 63 special: f sum 4 (Smax 230)", one(6, 4, 230, 215, 180), 63, 0, 0, false},
        {"kind 63 special: peak 216 passes", one(8, 4, 225, 216, 180), 63, 0, 0, true},
        {"kind 63 special: 5 and 5", one(5, 5, 225, 215, 180), 63, 0, 0, false},
        {"kind 63 special: f sum 6", one(5, 6, 225, 215, 180), 63, 0, 0, true},
        {"kind 0 special", one(6, 4, 225, 212, 120), 0, 0, 0, false},
        {"kind 0 special: peak 213", one(6, 4, 225, 213, 120), 0, 0, 0, true},
        {"kind 7: o1st 79", one(8, 8, 225, 220, 79), 7, 0, 0, false},
        {"kind 7: o1st 80", one(8, 8, 225, 220, 80), 7, 0, 0, true},
        {"kind 6 without a strong acceptance", one(8, 8, 225, 220, 120, 0), 6, 0, 0, false},
        {"kind 2 without a strong acceptance", one(8, 8, 225, 220, 120, 0), 2, 0, 0, true},
        {"c 2: peaks 409 / 208", many(2, 16, 16, 225, 409, 208), 2, 0, 0, false},
        {"c 2: sum peak 410", many(2, 16, 16, 225, 410, 208), 2, 0, 0, true},
        {"c 2: max peak 209", many(2, 16, 16, 225, 409, 209), 2, 0, 0, true},
        {"c 2 kind 63: f sum below n sum", many(2, 16, 15, 225, 414, 212), 63, 0, 0, false},
        {"c 2 kind 63: f sum = n sum", many(2, 16, 16, 225, 414, 212), 63, 0, 0, true},
        {"c 2 kind 63: sum peak 415", many(2, 16, 15, 225, 415, 212), 63, 0, 0, true},
        {"c 3: sum peak 591", many(3, 15, 15, 225, 591, 200), 2, 0, 0, true},
        {"c 3: 590 / 205 / 23", many(3, 23, 23, 225, 590, 205), 2, 0, 0, false},
        {"c 3: max peak 206", many(3, 23, 23, 225, 590, 206), 2, 0, 0, true},
        {"c 3: sum n 24", many(3, 24, 24, 225, 590, 205), 2, 0, 0, true},
        {"c 3 kind 63: n sum above f sum", many(3, 16, 15, 225, 591, 200), 63, 0, 0, false},
        {"c 3 kind 63: sum peak 598", many(3, 16, 15, 225, 598, 200), 63, 0, 0, true},
        {"c 3 kind 63: n sum = f sum", many(3, 16, 16, 225, 591, 200), 63, 0, 0, true},
        {"c 4: sum peak 780", many(4, 20, 20, 225, 780, 200), 2, 0, 0, true},
        {"c 4: 779 / 205 / 29", many(4, 29, 29, 225, 779, 205), 2, 0, 0, false},
        {"c 4: sum n 30", many(4, 30, 30, 225, 779, 205), 2, 0, 0, true},
        {"c 4: max peak 206", many(4, 29, 29, 225, 779, 206), 2, 0, 0, true},
        {"c 4: score offset -2", many(4, 29, 29, 225, 778, 203), 2, -2, 0, true},
    };
    for (const auto& r : rows) {
        const MatchParams p = params(r.p0, r.p1);
        EXPECT_EQ(generalFirstPassAccepts(&r.e, r.kind, &p), r.accepted) << r.what;
    }
}

TEST(GeneralSecondPass, EveryClause) {
    // accumulator 98 per acceptance: (256 x 8 + 10) / 21.
    auto s1 = [](int32_t sn, int32_t smax, int32_t pk, int32_t o) {
        // The first-image pair sum and the strong count stay 0 in this pass, so no accepted row
        // can depend on them.
        return GeneralPassEvidence{1, sn, 0, smax, pk, pk, o, 98, 0};
    };
    auto sc = [](int32_t c, int32_t sn, int32_t pk, int32_t pkmax) {
        // The accumulator grows with the count, which keeps the result score above 0 and leaves
        // the decision to the other clauses.
        return GeneralPassEvidence{c, sn, 0, 225, pk, pkmax, 120, 98 * c, 0};
    };
    // The limit t2 for one acceptance is 6, one more than in the first pass: above 218 a sum of 6
    // is enough, at 218 it takes 7. With two acceptances a sum of 10 passes although it is still
    // below t2. Three acceptances need a peak sum of 594, against 591 before. In the last row an
    // accumulator of 2 gives 200 / 256 = 0, and a score of 0 is not accepted even though every
    // other value would do.
    const PassRow rows[] = {
        {"no acceptance", {}, 2, 0, 0, false},
        {"plain single acceptance", s1(8, 225, 220, 120), 2, 0, 0, true},
        {"Smax above 218: sum n 5 < t2", s1(5, 225, 220, 120), 2, 0, 0, false},
        {"Smax above 218: sum n 6", s1(6, 225, 220, 120), 2, 0, 0, true},
        {"c2 2: sum n 9 below t2 and 10", sc(2, 9, 440, 220), 2, 0, 0, false},
        {"c2 2: sum n 10 below t2, not below 10", sc(2, 10, 440, 220), 2, 0, 0, true},
        {"Smax 218: sum n = t2", s1(6, 218, 220, 120), 2, 0, 0, false},
        {"Smax 218: sum n 7", s1(7, 218, 220, 120), 2, 0, 0, true},
        {"Smax 215", s1(8, 215, 220, 120), 2, 0, 0, false},
        {"o1st below c3", s1(8, 225, 220, 49), 2, 0, 0, false},
        {"sum peak 208", s1(8, 225, 208, 120), 2, 0, 0, false},
        {"215 rule: o1st 84, sum n 6", s1(6, 225, 215, 84), 2, 0, 0, false},
        {"215 rule: o1st 85", s1(6, 225, 215, 85), 2, 0, 0, true},
        {"kind 63: o1st 97", s1(6, 224, 215, 97), 63, 0, 0, false},
        {"kind 63: o1st 98", s1(6, 224, 215, 98), 63, 0, 0, true},
        {"kind 63: Smax 225", s1(6, 225, 215, 97), 63, 0, 0, true},
        {"kind 7: peak 210", s1(7, 225, 210, 90), 7, 0, 0, false},
        {"kind 7: peak 211", s1(7, 225, 211, 90), 7, 0, 0, true},
        {"kind 7: o1st 91", s1(7, 225, 210, 91), 7, 0, 0, true},
        {"c2 2: 409 / 208", sc(2, 16, 409, 208), 2, 0, 0, false},
        {"c2 2: 410", sc(2, 16, 410, 208), 2, 0, 0, true},
        {"c2 3: 593 / 205 / 23", sc(3, 23, 593, 205), 2, 0, 0, false},
        {"c2 3: sum n 24", sc(3, 24, 593, 205), 2, 0, 0, true},
        {"c2 3: sum peak 594", sc(3, 23, 594, 205), 2, 0, 0, true},
        {"c2 3: max peak 206", sc(3, 23, 593, 206), 2, 0, 0, true},
        {"c2 4: 779 / 205 / 29", sc(4, 29, 779, 205), 2, 0, 0, false},
        {"c2 4: sum n 30", sc(4, 30, 779, 205), 2, 0, 0, true},
        {"c2 4: sum peak 780", sc(4, 29, 780, 205), 2, 0, 0, true},
        {"score 0 is no acceptance", GeneralPassEvidence{1, 8, 0, 225, 220, 220, 120, 2, 0}, 2, 0, 0, false},
    };
    for (const auto& r : rows) {
        const MatchParams p = params(r.p0, r.p1);
        EXPECT_EQ(generalSecondPassAccepts(&r.e, r.kind, &p), r.accepted) << r.what;
    }
}

TEST(GeneralRules, SlotAcceptanceAndPairChoice) {
    const MatchParams p = params();
    // The first value must reach 208. The second must reach 187, or 186 when there are at least 8
    // pairs.
    EXPECT_TRUE(generalSlotAccepted(208, 187, 5, &p));
    EXPECT_FALSE(generalSlotAccepted(207, 187, 5, &p));
    EXPECT_FALSE(generalSlotAccepted(208, 186, 7, &p));
    EXPECT_TRUE(generalSlotAccepted(208, 186, 8, &p));
    // The second pass asks for one more on both counts: 188, or 187 with at least 9 pairs.
    EXPECT_TRUE(generalSecondSlotAccepted(208, 188, 5, &p));
    EXPECT_FALSE(generalSecondSlotAccepted(208, 187, 8, &p));
    EXPECT_TRUE(generalSecondSlotAccepted(208, 187, 9, &p));
    const MatchParams lenient = params(-2);
    // The score offset of -2 lowers the first limit from 208 to 206.
    EXPECT_TRUE(generalSlotAccepted(206, 187, 5, &lenient));

    struct Weak { int32_t f, n, peak, overlap, p0; bool weak; };
    // Two patterns are weak, both only up to peak 215: f 4 with n up to 8, and f 7 with n 5 and
    // overlap up to 90. The offset of -4 moves the peak limit to 211, so 211 is weak and 212 is
    // not.
    const Weak weak[] = {{4, 8, 215, 100, 0, true},  {4, 9, 215, 100, 0, false}, {5, 8, 215, 100, 0, false},
                         {4, 8, 216, 100, 0, false}, {7, 5, 215, 90, 0, true},   {7, 5, 215, 91, 0, false},
                         {7, 6, 215, 90, 0, false},  {7, 5, 216, 90, 0, false},  {4, 8, 211, 100, -4, true},
                         {4, 8, 212, 100, -4, false}};
    for (const auto& w : weak) {
        const MatchParams q = params(w.p0);
        EXPECT_EQ(generalAcceptanceWeak(w.f, w.n, w.peak, w.overlap, &q), w.weak) << w.f << " " << w.n << " " << w.peak;
    }

    struct Choice { int32_t f, g, v, kind, n; };
    // The result is either f or g. For kind 2, f 4 takes g with v at 0, f 5 and 6 take it at v
    // 201, and f 7 keeps its own count even at 300. Kind 6 takes g from 16 on and kind 7 from 11
    // on, whatever v is; 15 and 10 are just too few.
    const Choice choices[] = {{4, 9, 0, 2, 9},   {5, 9, 201, 2, 9},  {5, 9, 200, 2, 5},   {6, 9, 201, 2, 9},
                              {7, 12, 300, 2, 7}, {12, 20, 300, 2, 12}, {8, 16, 0, 6, 16}, {12, 16, 0, 6, 16},
                              {12, 15, 0, 6, 12}, {6, 11, 0, 7, 11},  {6, 10, 0, 7, 6},    {12, 16, 0, 2, 12}};
    for (const auto& c : choices) {
        EXPECT_EQ(generalChoosePairCount(c.f, c.g, c.v, c.kind), c.n) << c.f << " " << c.g << " " << c.v << " " << c.kind;
    }
    EXPECT_EQ(generalGuidedOverlapLimit(2), 64);
    EXPECT_EQ(generalGuidedOverlapLimit(3), 128);

    // Entry 0 belongs to 6 pairs, hence the n - 6 below. The value for 6 and 7 pairs is far above
    // any peak in these tables, so such counts cannot reach it. From 12 pairs on the threshold
    // stays at 207.
    const int32_t confidence[] = {0x0FFFFFFF, 0x0FFFFFFF, 218, 213, 211, 209, 207, 207, 207, 207};
    for (int32_t n = 6; n < 16; ++n) EXPECT_EQ(generalConfidenceThreshold(n), confidence[n - 6]) << n;
}

TEST(GeneralRules, ResultScoreOfElevenAndTwentyTwoPairs) {
    struct Row { int32_t n; bool second; int32_t accumulator, result; };
    // The first-pass accumulators agree with 256 * n / 11 + 1, truncated: 11 pairs give 257, 22
    // give 513 and 5 give 116 + 1 = 117. In the second pass 21 pairs are worth about as much, 256.
    // The result agrees with accumulator * 100 / 256, so 117 gives 45.
    const Row rows[] = {{11, false, 257, 100}, {22, false, 513, 200}, {21, true, 256, 100}, {5, false, 117, 45}};
    for (const auto& r : rows) {
        GeneralPassEvidence e{};
        generalAddAcceptance(&e, r.n, r.n, 230, 220, 100, false, r.second);
        EXPECT_EQ(e.accumulator, r.accumulator) << r.n;
        EXPECT_EQ(generalResultScore(&e), r.result) << r.n;
    }
    // The arguments are f, n, score, peak, overlap, strong and second pass. Pairs, first counts
    // and peaks are summed (8 + 10, 6 + 9, 210 + 205), while score and peak also keep their
    // maximum.
    GeneralPassEvidence e{};
    generalAddAcceptance(&e, 6, 8, 225, 210, 77, true, false);
    generalAddAcceptance(&e, 9, 10, 230, 205, 99, false, false);
    EXPECT_EQ(e.count, 2);
    EXPECT_EQ(e.sumPairs, 18);
    EXPECT_EQ(e.sumFirst, 15);
    EXPECT_EQ(e.bestScore, 230);
    EXPECT_EQ(e.sumPeak, 415);
    EXPECT_EQ(e.maxPeak, 210);
    // The overlap is that of the first acceptance; the later 99 does not replace it, so the order
    // of the calls matters.
    EXPECT_EQ(e.firstOverlap, 77);
    EXPECT_EQ(e.strongCount, 1);
}

TEST(Rejections, ResultWordsOfBothCores) {
    struct Row { int32_t area, quality; bool reached; int32_t general, kFirst, kSecond; };
    // Area is tested before quality: at area 49 the word is -1 although quality 50 would also
    // fail. From area 50 on, quality below 70 gives -2, but only when the reached flag is set. The
    // K core uses the same words shifted by -100 in its first pass and by -200 in its second.
    const Row rows[] = {
        {49, 50, true, -1, -101, -201},  {50, 50, false, 0, -100, -200}, {50, 70, true, 0, -100, -200},
        {50, 69, true, -2, -102, -202},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(generalRejection(r.area, r.quality, r.reached), r.general) << r.area << " " << r.quality;
        EXPECT_EQ(kFirstPassRejection(r.area, r.quality, r.reached), r.kFirst) << r.area << " " << r.quality;
        EXPECT_EQ(kSecondPassRejection(r.area, r.quality, r.reached), r.kSecond) << r.area << " " << r.quality;
    }
}

TEST(KTables, RowsExtendTheirLastValue) {
    const KThresholdTables* k9 = kThresholdTables(9);
    const KThresholdTables* k10 = kThresholdTables(10);
    // Rows have different numbers of given values, and the last one is repeated up to index 17. A
    // lookup with a large pair count therefore meets a real threshold and not a zero, which any
    // score would beat.
    EXPECT_EQ(k9->t[0][0], 229);
    EXPECT_EQ(k9->t[0][9], 207);
    EXPECT_EQ(k9->t[0][17], 207);
    EXPECT_EQ(k9->t[2][6], 219);  // kept as given
    EXPECT_EQ(k9->t[3][10], 190);
    EXPECT_EQ(k9->t[3][17], 190);
    EXPECT_EQ(k9->t[5][6], 209);
    EXPECT_EQ(k9->t[5][17], 209);
    EXPECT_EQ(k10->t[1][8], 195);
    EXPECT_EQ(k10->t[1][17], 195);
    EXPECT_EQ(k10->t[4][0], 237);
    EXPECT_EQ(k10->t[5][17], 214);
    // Compares the pointers: kind 11 shares the table object of kind 10.
    EXPECT_EQ(kThresholdTables(11), k10);
}

TEST(KEvidenceRecord, OffsetsAndTheFourPointRule) {
    struct Row {
        int32_t n, m, score, peak, p0, p1;
        bool second;
        KEvidence want;
    };
    // A positive count offset is subtracted from the counts, which then never fall below 5: 5 - 1
    // = 4 is stored as 5. The four-point deduction looks at the count before that floor, so the
    // same 4 lowers score 220 to 216 and peak 210 to 206. The score offset is subtracted too, but
    // only a positive one touches the raw values: -2 gives 222 with raw 220, while +2 gives 218
    // for both. In the second pass the second count comes from n without the offset, as the 9 with
    // m 0 shows.
    const Row rows[] = {
        {10, 8, 220, 210, -2, 0, false, {10, 8, 222, 220, 212, 210, 0, 0, 0, 0}},
        {10, 4, 220, 210, 0, 0, false, {10, 5, 216, 220, 206, 210, 0, 0, 0, 0}},
        {10, 5, 220, 210, 0, 1, false, {9, 5, 216, 220, 206, 210, 0, 0, 0, 0}},
        {10, 8, 220, 210, 2, 1, false, {9, 7, 218, 218, 208, 208, 0, 0, 0, 0}},
        {4, 0, 220, 210, 0, 0, false, {5, 5, 216, 220, 206, 210, 0, 0, 0, 0}},
        {5, 0, 220, 210, 0, 1, true, {5, 5, 216, 220, 206, 210, 0, 0, 0, 0}},
        {9, 0, 220, 210, 0, 1, true, {8, 9, 220, 220, 210, 210, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        const MatchParams p = params(r.p0, r.p1);
        // The four zeros fill the last fields of the record, which the checks below do not
        // compare.
        const KEvidence e = makeKEvidence(r.n, r.m, r.score, r.peak, 0, 0, 0, 0, &p, r.second);
        EXPECT_EQ(e.pairs, r.want.pairs) << r.n << " " << r.m;
        EXPECT_EQ(e.secondPairs, r.want.secondPairs) << r.n << " " << r.m;
        EXPECT_EQ(e.score, r.want.score) << r.n << " " << r.m;
        EXPECT_EQ(e.rawScore, r.want.rawScore) << r.n << " " << r.m;
        EXPECT_EQ(e.peak, r.want.peak) << r.n << " " << r.m;
        EXPECT_EQ(e.rawPeak, r.want.rawPeak) << r.n << " " << r.m;
    }
}

struct KJudgeRow {
    const char* what;
    int32_t kind, levelA;
    KEvidence e;  // E0..E9
    int32_t countdown;
    // The countdown is expected by its value after the call, since the judge changes it in place.
    int32_t accept, update, countdownAfter;
};

TEST(KJudgement, EveryClause) {
    // E0 pairs, E1 second pairs, E2 score, E3 raw score, E4 peak, E5 raw peak, E6, E7 last, E8 slot q, E9 query q.
    const KJudgeRow rows[] = {
        {"below every threshold", 9, 1, {10, 5, 220, 220, 203, 0, 0, 100, 50, 50}, 2, 0, 0, 2},
        {"T0 only, borderline, low qualities", 9, 1, {10, 5, 221, 221, 0, 0, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"T1 only", 9, 1, {10, 5, 0, 0, 204, 0, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"T2 and T3", 9, 1, {5, 5, 228, 100, 225, 0, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"T2 without T3", 9, 1, {5, 5, 228, 100, 224, 0, 0, 100, 50, 50}, 2, 0, 0, 2},
        {"margin cleared by 8", 9, 1, {10, 5, 228, 100, 0, 0, 0, 150, 70, 70}, 2, 1, 0, 2},
        {"thresholds + 7, qualities 70, E7 150", 9, 1, {10, 5, 227, 100, 210, 0, 0, 150, 70, 70}, 2, 0, 0, 2},
        {"thresholds + 7, E7 149", 9, 1, {10, 5, 227, 100, 210, 0, 0, 149, 70, 70}, 2, 1, 0, 2},
        {"thresholds + 7, query quality 69", 9, 1, {10, 5, 227, 100, 210, 0, 0, 150, 70, 69}, 2, 1, 0, 2},
        {"thresholds + 7, slot quality 69", 9, 1, {10, 5, 227, 100, 210, 0, 0, 150, 69, 70}, 2, 1, 0, 2},
        {"15 pairs skip the margins", 9, 1, {15, 5, 208, 100, 0, 0, 0, 150, 70, 70}, 2, 1, 0, 2},
        {"level a 0: no update", 9, 0, {15, 22, 208, 100, 0, 0, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"kind 9: m 14 above hi", 9, 1, {15, 14, 208, 100, 0, 0, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"kind 10: m 14 counts down", 10, 1, {15, 14, 210, 100, 0, 0, 0, 100, 50, 50}, 2, 1, 0, 1},
        {"kind 10: m 16 above hi", 10, 1, {15, 16, 210, 100, 0, 0, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"m 12 at lo, both at T4/T5", 9, 1, {15, 12, 208, 221, 0, 209, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"m 12, raw score above T4 only", 9, 1, {15, 12, 208, 222, 0, 0, 0, 100, 50, 50}, 2, 1, 0, 1},
        {"m 12, raw score above T4 + 6", 9, 1, {15, 12, 208, 228, 0, 0, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"m 12, raw peak above T5 + 6", 9, 1, {15, 12, 208, 0, 0, 216, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"m 12, raw peak at T5 + 6", 9, 1, {15, 12, 208, 0, 0, 215, 0, 100, 50, 50}, 2, 1, 0, 1},
        {"cap 235 on T4 + 6", 9, 1, {15, 5, 208, 236, 0, 0, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"cap 232 on T5 + 6", 9, 1, {15, 5, 208, 0, 0, 234, 0, 100, 50, 50}, 2, 1, 1, 0},
        {"raw peak 233 at T5 stops", 9, 1, {15, 5, 208, 0, 0, 233, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"m 13 between lo and hi counts down", 9, 1, {15, 13, 208, 100, 0, 100, 0, 100, 50, 50}, 2, 1, 0, 1},
        {"countdown 1 reaches 0: update", 9, 1, {15, 13, 208, 100, 0, 100, 0, 100, 50, 50}, 1, 1, 1, 0},
        {"countdown 0 goes below: no update", 9, 1, {15, 13, 208, 100, 0, 100, 0, 100, 50, 50}, 0, 1, 0, -1},
        {"kind 10 T0 at 5 pairs: 232", 10, 1, {5, 5, 232, 100, 0, 0, 0, 100, 50, 50}, 2, 1, 0, 2},
        {"kind 10 T0 at 5 pairs: 231", 10, 1, {5, 5, 231, 100, 0, 0, 0, 100, 50, 50}, 2, 0, 0, 2},
    };
    for (const auto& r : rows) {
        // The countdown starts anew for each row. For kind 9 a second count of 14 updates at once
        // and sets it to 0, while 13 only takes one off. At count 12 the raw values decide: score
        // 221 leaves it alone, 222 takes one off, and 228, above 221 + 6, updates at once.
        int32_t countdown = r.countdown, update = 0, accept = 0;
        judgeMatchK(r.kind, r.levelA, &r.e, &countdown, kThresholdTables(r.kind), &update, &accept);
        EXPECT_EQ(accept, r.accept) << r.what;
        // A countdown that reaches exactly 0 causes the update. One that starts at 0 goes to -1
        // and does not, so the test is for equality and not for zero or less.
        EXPECT_EQ(update, r.update) << r.what;
        EXPECT_EQ(countdown, r.countdownAfter) << r.what;
    }
}

TEST(KJudgement, TwoBorderlineAcceptancesTriggerTheUpdateOnTheSecond) {
    // Second count 13 lies between the kind 9 limits and both raw values are low, so this evidence
    // is accepted but can update only through the countdown.
    const KEvidence e{15, 13, 208, 100, 0, 100, 0, 100, 50, 50};
    int32_t countdown = K_UPDATE_COUNTDOWN, update = 0, accept = 0;
    judgeMatchK(9, 1, &e, &countdown, kThresholdTables(9), &update, &accept);
    EXPECT_EQ(accept, 1);
    EXPECT_EQ(update, 0);
    // The same countdown variable goes in again, already one lower. The update comes exactly here
    // only if the starting constant is 2: 2 to 1 without an update, then 1 to 0 with one.
    judgeMatchK(9, 1, &e, &countdown, kThresholdTables(9), &update, &accept);
    EXPECT_EQ(update, 1);
}

}  // namespace
