// Judgements of the general matching core: the per-slot judgement, slot
// acceptance, the pair-count choice after guided re-pairing, and the decisions
// after each pass.
#include <algorithm>

#include "fp_core/match_decisions.h"

namespace {

// Entries are compared with a plain "greater than", so kNever closes an entry to ordinary scores.
// The four tables are read through tableIndex and loosen, or stay level, as the pair count grows.
constexpr int32_t kNever = 0x0FFFFFFF;
constexpr int32_t kTA[8] = {kNever, 203, 201, 194, 185, 185, 185, 185};
constexpr int32_t kTB[8] = {kNever, kNever, kNever, 207, 205, 203, 196, 187};
constexpr int32_t kTC[8] = {kNever, kNever, 209, 208, 208, 207, 207, 207};
constexpr int32_t kConfidence[8] = {kNever, 218, 213, 211, 209, 207, 207, 207};

// Counts up to 7 share entry 0, 8 gives 1, and 14 or more give 7, so the index stays inside the
// eight entries.
int32_t tableIndex(int32_t x) { return std::min(std::max(x - 7, 0), 7); }

// Either count may clear its own table. With p1 = 0, f = 9 needs e above 201, while n = 9 can
// never pass and n = 10 needs e above 207. A larger p1 moves both counts to stricter entries.
bool clearsJudgementTables(int32_t e, int32_t f, int32_t n, int32_t p1) {
    return e > kTA[tableIndex(f - p1)] || e > kTB[tableIndex(n - p1)];
}

// The four rules that reject a single acceptance in either pass.
bool singleRejectedByOverlap(const GeneralPassEvidence* e, const GeneralKindLimits& k, int32_t p0) {
    // Used with one acceptance, so the sums are that slot's own values. With p0 = 0, peak 214 and
    // overlap 88, five pairs are rejected; six get past this clause, since they fail only below
    // overlap 85.
    const int32_t pk = e->sumPeak, o = e->firstOverlap, sn = e->sumPairs;
    return o < k.c3 || pk <= p0 + 208 || (pk <= p0 + 215 && o < 91 && (sn < 6 || (o < 85 && sn < 7))) ||
           (pk <= p0 + 217 && o < k.c2 && sn < 6);
}

bool singleRejectedByLowCoverScore(const GeneralPassEvidence* e, const GeneralKindLimits& k, int32_t p0) {
    // All four signs of weakness must meet; a best score of 230 is enough to escape this rule.
    return e->sumPeak <= p0 + 213 && e->firstOverlap < k.c1 && e->sumPairs < 6 && e->bestScore <= 229;
}

// Rule of one acceptance after the first pass by chip kind (kinds 63, 0 and 7).
bool specialSingleRule(const GeneralPassEvidence* e, int32_t kind, int32_t p0) {
    // True means reject. The pair and peak limits apply to kinds 63 and 0, while kind 7 looks at
    // overlap alone.
    switch (kind) {
        case 63:
            return (e->sumFirst < 5 && e->sumPairs < 9 && e->maxPeak <= p0 + 215) ||
                   (e->sumFirst == 5 && e->sumPairs == 5 && e->maxPeak <= p0 + 215);
        case 0:
            return e->sumFirst < 5 && e->sumPairs < 7 && e->maxPeak <= p0 + 212;
        case 7:
            return e->firstOverlap < 80;
        default:
            return false;
    }
}

}  // namespace

// The limits are lower bounds on overlap, so the larger values for kind 63 make a single
// acceptance harder there.
GeneralKindLimits generalKindLimits(int32_t chipKind) {
    return chipKind == 63 ? GeneralKindLimits{175, 85, 57} : GeneralKindLimits{115, 64, 50};
}

int32_t generalScoreThreshold(const MatchParams* params) { return params->scoreOffset + 207; }
int32_t generalConfidenceThreshold(int32_t n) { return kConfidence[tableIndex(n)]; }
int32_t generalGuidedOverlapLimit(int32_t chipKind) { return chipKind == 2 ? 64 : 128; }

// With f up to 4 the guided count replaces f even when it is 0, which drops the slot. At 5 or 6 it
// does so only for an overlap v above 200. Kinds 6 and 7 also take a large g: f = 12, g = 16 gives
// 16, and f = 5, g = 11 gives 11 even at v = 150.
int32_t generalChoosePairCount(int32_t f, int32_t g, int32_t v, int32_t chipKind) {
    int32_t n = f;
    if (f <= 4) n = g;
    else if (f <= 6) n = v > 200 ? g : f;
    if (chipKind == 6 || chipKind == 7) {
        if ((g - f < 5 && g > 15) || (g - f >= 5 && g > 10)) n = g;
    }
    return n;
}

bool generalSlotAccepted(int32_t score, int32_t peak, int32_t n, const MatchParams* params) {
    return score > generalScoreThreshold(params) && (peak > 186 || n > 7);
}

// Weak does not reject the slot; it only keeps it out of strongCount, which the first-pass
// decision checks for kinds 6 and 7.
bool generalAcceptanceWeak(int32_t f, int32_t n, int32_t peak, int32_t overlap, const MatchParams* params) {
    const int32_t limit = params->scoreOffset + 215;
    return (f < 5 && n < 9 && peak <= limit) || (overlap < 91 && n == 5 && peak <= limit);
}

// One step stricter than the first pass on both alternatives: peak from 188 instead of 187, or
// nine pairs instead of eight.
bool generalSecondSlotAccepted(int32_t score, int32_t peak, int32_t n, const MatchParams* params) {
    return score > generalScoreThreshold(params) && (peak > 187 || n > 8);
}

void generalAddAcceptance(GeneralPassEvidence* e, int32_t f, int32_t n, int32_t score, int32_t peak, int32_t overlap,
                          bool weak, bool second) {
    // Only the first accepted slot's overlap is kept; the rules that read it apply to a single
    // acceptance.
    if (e->count == 0) e->firstOverlap = overlap;
    e->count += 1;
    e->sumPairs += n;
    // Stays 0 throughout the second pass, so rules on sumFirst make sense only after the first
    // one.
    e->sumFirst += second ? 0 : f;
    e->bestScore = std::max(e->bestScore, score);
    e->sumPeak += peak;
    e->maxPeak = std::max(e->maxPeak, peak);
    // Pairs as a share of 11 in the first pass and of 21 in the second, in 1/256. Eight pairs add
    // 2059 / 11 = 187 or 2058 / 21 = 98.
    e->accumulator += second ? (256 * n + 10) / 21 : (256 * n + 11) / 11;
    e->strongCount += weak ? 0 : 1;
}

// Mean share as a percentage: one first-pass slot with 8 pairs gives 18700 >> 8 = 73, with 11
// pairs 100, and more pairs go beyond 100. Zero acceptances give 0 without dividing.
int32_t generalResultScore(const GeneralPassEvidence* e) {
    return e->count > 0 ? (e->accumulator * 100 / e->count) >> 8 : 0;
}

void judgeMatchGeneral(int32_t f, int32_t n, int32_t score, int32_t peak, int32_t overlap, int32_t queryQuality,
                       int32_t queryArea, int32_t chipKind, const MatchParams* params, int32_t* update,
                       int32_t* link) {
    if (params == nullptr || update == nullptr || link == nullptr) return;
    const int32_t p1 = params->countOffset;
    // e keeps the full peak for the link tables, while the lowering by 4 for f up to 4 affects
    // only the update tests.
    int32_t e = peak - params->scoreOffset;  // before the lowering below
    if (f <= 4) peak -= 4;
    const bool mayUpdate = params->levelA != 0 && queryQuality > 15 && queryArea > 64 &&
                           (score > 229 || f > 4 || peak > 216);
    // An update always brings a link. With n = 10 the peak must exceed 208: a peak of 212 with f =
    // 3 is lowered to 208 and fails, but passes with f = 5 if mayUpdate holds.
    if (mayUpdate && (peak > kTC[tableIndex(n)] || (peak > 194 && f > 15) || (peak > 189 && f > 17))) {
        *update = 1;
        *link = 1;
    } else {
        *update = 0;
        *link = (clearsJudgementTables(e, f, n, p1) || f > 13) ? 1 : 0;
    }
    // Small overlap on kind 7 overrides the decision above: the update is withdrawn and the link
    // must clear the tables with e reduced, by 3 at overlap 60 or by 10 at 55. Having f above 13
    // no longer helps.
    if (chipKind == 7 && overlap < 80) {
        e -= overlap > 55 ? 3 : 10;
        *update = 0;
        *link = clearsJudgementTables(e, f, n, p1) ? 1 : 0;
    }
}

bool generalFirstPassAccepts(const GeneralPassEvidence* e, int32_t chipKind, const MatchParams* params) {
    const int32_t c = e->count, p0 = params->scoreOffset;
    if (c == 0) return false;
    // The required total grows with the number of slots. For minPairCount 5, countOffset 0 and two
    // slots t is 10: a best score above the ceiling needs 10 pairs, a lower one needs 11 and a
    // score above p0 + 215.
    const int32_t t = (params->minPairCount + params->countOffset) * c;
    const bool enoughPairs = e->bestScore > params->scoreCeiling + p0
                                 ? e->sumPairs >= t
                                 : (e->sumPairs > t && e->bestScore > p0 + 215);
    if (!enoughPairs) return false;
    const GeneralKindLimits k = generalKindLimits(chipKind);
    const int32_t pk = e->sumPeak, sn = e->sumPairs;
    bool accepted = false;
    if (c == 1) {
        accepted = !singleRejectedByOverlap(e, k, p0) && !singleRejectedByLowCoverScore(e, k, p0);
        // For kind 63 a modest peak needs support twice over: one condition from each bracket must
        // hold.
        if (accepted && chipKind == 63 && pk <= p0 + 215) {
            accepted = (sn > 6 || e->firstOverlap > 97 || e->bestScore > 224) &&
                       (sn > 7 || e->sumFirst > 4 || e->bestScore > 229);
        }
        if (accepted && specialSingleRule(e, chipKind, p0)) accepted = false;
    } else if (c == 2) {
        // With p0 = 0, peaks 208 and 201 are rejected (sum 409, highest 208), but 209 and 200 pass
        // on the highest peak alone.
        accepted = !(pk <= p0 + 409 && e->maxPeak <= p0 + 208) &&
                   !(chipKind == 63 && e->sumFirst < sn && pk <= p0 + 414 && e->maxPeak <= p0 + 212);
    } else if (c == 3) {
        accepted = (pk > p0 + 590 && (sn <= e->sumFirst || chipKind != 63 || pk > p0 + 597)) ||
                   e->maxPeak > p0 + 205 || sn > 23;
    } else {
        // From four slots on, one of three is enough: a high total peak, one peak above p0 + 205,
        // or 7.5 pairs per slot on average, which is 30 pairs for four.
        accepted = pk >= 195 * c + p0 || e->maxPeak > p0 + 205 || 2 * sn >= 15 * c;
    }
    // However good the totals, kinds 6 and 7 need at least one acceptance that was not weak.
    if ((chipKind == 6 || chipKind == 7) && e->strongCount == 0) accepted = false;
    return accepted;
}

bool generalSecondPassAccepts(const GeneralPassEvidence* e, int32_t chipKind, const MatchParams* params) {
    const int32_t c = e->count, p0 = params->scoreOffset;
    if (c == 0) return false;
    // Asks for one pair more per slot than the first pass does.
    const int32_t t2 = (params->minPairCount + params->countOffset) * c + c;
    const int32_t sn = e->sumPairs, pk = e->sumPeak, smax = e->bestScore;
    // With minPairCount 5, countOffset 0 and two slots t2 is 12. A best score above p0 + 218
    // passes with 10 pairs; otherwise 13 are needed and a score above p0 + 215.
    if (smax > p0 + 218 ? (sn < t2 && sn < 10) : (sn <= t2 || smax <= p0 + 215)) return false;
    const GeneralKindLimits k = generalKindLimits(chipKind);
    bool rejected = false;
    if (c == 1) {
        rejected = singleRejectedByOverlap(e, k, p0) || singleRejectedByLowCoverScore(e, k, p0) ||
                   (chipKind == 63 && pk <= p0 + 215 && smax <= 224 && sn <= 6 && e->firstOverlap < 98) ||
                   (chipKind == 7 && sn < 8 && e->firstOverlap <= 90 && e->maxPeak <= p0 + 210);
    } else if (c == 2) {
        rejected = pk <= p0 + 409 && e->maxPeak <= p0 + 208;
    } else if (c == 3) {
        rejected = pk <= p0 + 593 && e->maxPeak <= p0 + 205 && sn < 24;
    } else {
        rejected = pk < 195 * c + p0 && e->maxPeak <= p0 + 205 && 2 * sn < 15 * c;
    }
    // A result of 0 would read as no match to the caller, so such evidence is not accepted.
    return !rejected && generalResultScore(e) > 0;
}

// The order matters: a query area below 50 gives -1 whatever else happened. The code -2 needs a
// slot scored in the second pass and a quality of 69 or less; other rejections give 0.
int32_t generalRejection(int32_t queryArea, int32_t queryQuality, bool secondPassScored) {
    if (queryArea < 50) return -1;
    if (!secondPassScored || queryQuality > 69) return 0;
    return -2;
}
