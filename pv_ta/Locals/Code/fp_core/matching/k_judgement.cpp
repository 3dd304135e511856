// Judgements of the K matching core: the evidence record of a scored slot,
// the per-kind judgement with its update countdown, and the rejection results.
#include <algorithm>

#include "fp_core/match_decisions.h"

namespace {

// Turns a slot's measurements into an accept decision, an optional update permission and, when
// nothing matched, a rejection code. makeKEvidence applies the caller's offsets and a penalty for
// few pairs; judgeMatchK then looks up thresholds by pair count, first for acceptance and then, at
// level 1 only, for the update. The countdown belongs to the caller and carries over between
// calls.
enum { T0, T1, T2, T3, T4, T5 };

// Five pairs or fewer use entry 0, and counts beyond the table use its last entry.
int32_t entryIndex(int32_t pairs) { return std::clamp(pairs - 5, 0, K_TABLE_ENTRIES - 1); }

// Score alone, peak alone, or both together at their own limits will do. For kind 9 at 5 pairs,
// score 228 and peak 225 fail 229 and 227 singly but pass the joint limits 227 and 224.
bool clears(const KEvidence* e, const KThresholdTables* t, int32_t k, int32_t margin) {
    return e->score > t->t[T0][k] + margin || e->peak > t->t[T1][k] + margin ||
           (e->score > t->t[T2][k] + margin && e->peak > t->t[T3][k] + margin);
}

}  // namespace

KEvidence makeKEvidence(int32_t n, int32_t m, int32_t score, int32_t peak, int32_t overlap, int32_t lastMeasure,
                        int32_t slotQuality, int32_t queryQuality, const MatchParams* params, bool second) {
    const int32_t p0 = params->scoreOffset, p1 = params->countOffset;
    KEvidence e{};
    e.pairs = std::max(5, n - p1);
    e.secondPairs = second ? std::max(5, n) : std::max(5, m - p1);
    // Few pairs behind the evidence cost 4 points of score and peak.
    const int32_t lowCount = (second ? n : m) - p1;
    const int32_t penalty = lowCount < 5 ? 4 : 0;
    e.score = score - p0 - penalty;
    e.peak = peak - p0 - penalty;
    // The raw values skip the penalty and ignore a negative offset. With offset 3, score 230 and
    // few pairs, score becomes 223 and rawScore 227.
    e.rawScore = p0 > 0 ? score - p0 : score;
    e.rawPeak = p0 > 0 ? peak - p0 : peak;
    e.overlap = overlap;
    e.lastMeasure = lastMeasure;
    e.slotQuality = slotQuality;
    e.queryQuality = queryQuality;
    return e;
}

// The outputs are only ever set to 1, so the caller must zero them before each call.
void judgeMatchK(int32_t chipKind, int32_t levelA, const KEvidence* evidence, int32_t* countdown,
                 const KThresholdTables* tables, int32_t* update, int32_t* accept) {
    if (evidence == nullptr || countdown == nullptr || tables == nullptr || update == nullptr || accept == nullptr) return;
    const KEvidence* e = evidence;
    const int32_t k = entryIndex(e->pairs);
    if (!clears(e, tables, k, 0)) return;
    // With few pairs, evidence within 7 of every threshold from two good images
    // whose last measure is high is not enough.
    if (e->pairs <= 14 && !clears(e, tables, k, 7) && e->queryQuality > 69 && e->slotQuality > 69 &&
        e->lastMeasure > 149) {
        return;
    }
    *accept = 1;
    if (levelA != 1) return;
    const int32_t m = e->secondPairs;
    const int32_t lo = chipKind == 9 ? 12 : 13, hi = chipKind == 9 ? 13 : 15;
    const int32_t j = entryIndex(m);
    const int32_t t4 = tables->t[T4][j], t5 = tables->t[T5][j];
    if (m > hi) {
        *countdown = 0;
        *update = 1;
        return;
    }
    if (m <= lo && e->rawScore <= t4 && e->rawPeak <= t5) return;
    // For kind 9 with m = 12 the limits are 221 and 209. If the peak is at most 215, a raw score
    // of 225 only lowers the countdown, while 228 exceeds 221 + 6 and permits the update at once.
    if (e->rawScore > std::min(t4 + 6, 235) || e->rawPeak > std::min(t5 + 6, 232)) {
        *countdown = 0;
        *update = 1;
        return;
    }
    *countdown -= 1;
    // Tested for exactly zero, so borderline cases after a reset to 0 go negative and don't
    // trigger.
    if (*countdown == 0) *update = 1;
}

int32_t kFirstPassRejection(int32_t queryArea, int32_t queryQuality, bool reachedScoring) {
    if (queryArea < 50) return -101;
    // Low quality is reported only if some slot was scored; a small area takes precedence.
    if (reachedScoring && queryQuality < 70) return -102;
    return -100;
}

int32_t kSecondPassRejection(int32_t queryArea, int32_t queryQuality, bool reachedScoring) {
    if (queryArea < 50) return -201;
    // Quality 69 after scoring gives -202, 70 gives -200.
    if (!reachedScoring || queryQuality > 69) return -200;
    return -202;
}
