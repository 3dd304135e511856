// The decision rules of the two matching cores as functions of the evidence
// their passes gather: the pass loops collect, these decide. Kept apart so
// that every clause can be reached by a table of evidence.
#pragma once

#include <cstdint>

#include "fp_core/recognition.h"

// ---- general core ----

// Evidence of the sub-templates one pass of the general core accepted.
struct GeneralPassEvidence {
    int32_t count = 0;         // c (first pass) or c2 (second pass)
    int32_t sumPairs = 0;      // sum of n
    int32_t sumFirst = 0;      // sum of f (first pass only)
    int32_t bestScore = 0;     // Smax
    int32_t sumPeak = 0;       // sum of the peak scores
    int32_t maxPeak = 0;       // pkmax
    int32_t firstOverlap = 0;  // overlap measure of the first acceptance
    int32_t accumulator = 0;   // sum of (256 n + 11) / 11, or (256 n + 10) / 21 in the second pass
    int32_t strongCount = 0;   // acceptances that were not weak (first pass)
};

// Per-kind constants of the final decisions: (175, 85, 57) for kind 63, else (115, 64, 50).
struct GeneralKindLimits {
    int32_t c1, c2, c3;
};
GeneralKindLimits generalKindLimits(int32_t chipKind);

// Alignment score a slot must exceed to count, and the confidence threshold of
// n pairs (0x0FFFFFFF = never).
int32_t generalScoreThreshold(const MatchParams* params);
int32_t generalConfidenceThreshold(int32_t n);
// Block overlap above which a slot with 1..12 unguided pairs is re-paired.
int32_t generalGuidedOverlapLimit(int32_t chipKind);
// The pair count kept from unguided (f) and guided (g) pairing at block overlap v.
int32_t generalChoosePairCount(int32_t f, int32_t g, int32_t v, int32_t chipKind);
// First-pass acceptance of a scored slot, and whether that acceptance is weak.
bool generalSlotAccepted(int32_t score, int32_t peak, int32_t n, const MatchParams* params);
bool generalAcceptanceWeak(int32_t f, int32_t n, int32_t peak, int32_t overlap, const MatchParams* params);
// Second-pass acceptance of a scored slot.
bool generalSecondSlotAccepted(int32_t score, int32_t peak, int32_t n, const MatchParams* params);
// Adds an accepted slot to a pass's evidence (second: the second pass's accumulator step).
void generalAddAcceptance(GeneralPassEvidence* e, int32_t f, int32_t n, int32_t score, int32_t peak, int32_t overlap,
                          bool weak, bool second);
// (accumulator x 100 / count) >> 8, 0 for no acceptance.
int32_t generalResultScore(const GeneralPassEvidence* e);
// The decisions after the first and after the second pass: true = accepted.
bool generalFirstPassAccepts(const GeneralPassEvidence* e, int32_t chipKind, const MatchParams* params);
bool generalSecondPassAccepts(const GeneralPassEvidence* e, int32_t chipKind, const MatchParams* params);
// Result word of a rejection: -1 (valid area below 50), 0 or -2.
int32_t generalRejection(int32_t queryArea, int32_t queryQuality, bool secondPassScored);

// ---- K core ----

// Builds the evidence of one scored slot (second = the second pass's rules).
KEvidence makeKEvidence(int32_t n, int32_t m, int32_t score, int32_t peak, int32_t overlap, int32_t lastMeasure,
                        int32_t slotQuality, int32_t queryQuality, const MatchParams* params, bool second);
// Rejection results of the K core after the first pass (no slot scored) and
// after the second pass.
int32_t kFirstPassRejection(int32_t queryArea, int32_t queryQuality, bool reachedScoring);
int32_t kSecondPassRejection(int32_t queryArea, int32_t queryQuality, bool reachedScoring);

inline constexpr int32_t K_RESULT_FIRST = 101;
inline constexpr int32_t K_RESULT_FIRST_UPDATED = 111;
inline constexpr int32_t K_RESULT_SECOND = 201;
inline constexpr int32_t K_UPDATE_COUNTDOWN = 2;
