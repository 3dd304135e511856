// Recognition of a query feature set against one finger template: the public
// entry points with their strategy word and safe class, the matching
// parameter record they build, and the two matching cores behind them (the
// general core and the variant for chip kinds 9 and 10) with their judgements.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"

// Five words of the descriptor pair search.
struct DescriptorMatchParams {
    int32_t limit64;            // early exit after the first 64 descriptor bits (22)
    int32_t limit128;           // early exit after 128 bits (45)
    int32_t ratioNumerator;     // 40
    int32_t ratioDenominator;   // 36
    int32_t smallFeatureLimit;  // -1 = no small-feature pass; 120 kind 9, 100 kind 10
};

// Built on the stack for one recognition and read by the cores.
struct MatchParams {
    int32_t scoreOffset;   // added to every score threshold (negative = more lenient)
    int32_t countOffset;   // added to the minimum pair count of the final decision
    int32_t minPairCount;  // 5
    int32_t scoreCeiling;  // 218: best-score threshold of the general core's final decision
    int32_t levelA;        // 0 = stop at the first confident sub-template match
    int32_t levelB;        // carried, read by neither core
    int32_t levelC;        // non-zero allows the template update after a match
    DescriptorMatchParams descriptor;
};

inline constexpr int32_t FP_MIN_PAIR_COUNT = 5;
inline constexpr int32_t FP_SCORE_CEILING = 218;
inline constexpr DescriptorMatchParams FP_DESCRIPTOR_DEFAULTS{22, 45, 40, 36, -1};

// Levels a, b, c of a safe class (0..4; any other value acts as class 1).
void getSafeClassLevels(int32_t safeClass, int32_t* a, int32_t* b, int32_t* c);

// The parameter record of fingerFeatureRecognition for a chip kind, strategy
// word and safe class: 0, or 0x80000003 for an invalid strategy word (record untouched).
uint32_t recognitionParams(int32_t chipKind, uint32_t strategy, int32_t safeClass, MatchParams* out);
// The record of fingerFeatureRecognitionNoStrategy.
void recognitionParamsNoStrategy(int32_t chipKind, int32_t safeClass, MatchParams* out);

// Compares the query with the template through the core of its chip kind.
// strategy: A = bits 0-3 (stricter), B = bits 8-11 (more lenient), valid when
// A <= 2, B <= 2 and at most one is non-zero. Writes the result word (positive =
// the finger matches) and the update kind (0 none, 1 append, 2-4 replacements).
// 0x80000003 with nothing written for chip kinds 1, 4, 5, 8 or an invalid
// strategy word; 0x80000002 for a missing argument; else the core's status.
// The spare pointer is ignored.
uint32_t fingerFeatureRecognition(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl, uint32_t strategy,
                                  int32_t* updateKind, int32_t safeClass, void* spare);
// The same without a strategy word (score offset 0 for the general core, -2 for
// the K core); lastIndex, when given, receives the core's update index.
uint32_t fingerFeatureRecognitionNoStrategy(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                                            int32_t spare, int32_t* updateKind, int32_t safeClass, int32_t* lastIndex);

// General core (every supported kind but 9 and 10). 0, or 0x80000006 for a
// query without points (result 0). Result: (accumulator x 100 / count) >> 8 on
// acceptance; -1, 0 or -2 on rejection. updateIndex receives -1 or the slot the
// template update replaced.
uint32_t matchTemplateGeneral(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                              const MatchParams* params, int32_t* updateKind, int32_t* updateIndex);
// Judgement of one scored sub-template of the general core: update out (a
// template update is allowed) and link out (the slot joins the kept list).
void judgeMatchGeneral(int32_t f, int32_t n, int32_t score, int32_t peak, int32_t overlap, int32_t queryQuality,
                       int32_t queryArea, int32_t chipKind, const MatchParams* params, int32_t* update, int32_t* link);

// K core (chip kinds 9 and 10). Results 101, 111, 201 on acceptance; -100,
// -101, -102, -200, -201, -202 on rejection; 0 with 0x80000006 for a query
// without points.
uint32_t FingerFeatureRecognitionKavroK(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                                        const MatchParams* params, int32_t* updateKind, int32_t* updateIndex);

inline constexpr int32_t K_TABLE_ENTRIES = 18;  // pair counts 5..22
// Threshold tables T0..T5 of one chip kind.
struct KThresholdTables {
    int32_t t[6][K_TABLE_ENTRIES];
};
// The tables of kind 9 or 10 (kind 10's for any other value).
const KThresholdTables* kThresholdTables(int32_t chipKind);

// Evidence of one scored sub-template handed to judgeMatchK.
struct KEvidence {
    int32_t pairs;          // E0: n - P1, at least 5
    int32_t secondPairs;    // E1: m - P1 (first pass) or n (second pass), at least 5
    int32_t score;          // E2: score - P0 (-4 more when the -4 rule holds)
    int32_t rawScore;       // E3: score (- P0 only when P0 > 0)
    int32_t peak;           // E4: peak - P0 (-4 more when the -4 rule holds)
    int32_t rawPeak;        // E5: peak (- P0 only when P0 > 0)
    int32_t overlap;        // E6: not used by the judgement
    int32_t lastMeasure;    // E7
    int32_t slotQuality;    // E8
    int32_t queryQuality;   // E9
};
// Per-kind judgement of the K core: accept out 1 for accepted evidence, and
// update out 1 when level a is 1 and the evidence (or the countdown reaching 0)
// asks for a template update. Both outs are only ever set, never cleared.
void judgeMatchK(int32_t chipKind, int32_t levelA, const KEvidence* evidence, int32_t* countdown,
                 const KThresholdTables* tables, int32_t* update, int32_t* accept);

// What the core hands to the refinement of a scored alignment.
struct RefineRequest {
    const SubTemplate* query;
    Transform queryToSlot;
    int32_t halfResolution;  // the template's bit masks are at half resolution
    int32_t pairCount;
};
// The scores of an alignment (score, peak and the overlap measure).
struct AlignmentScores {
    int32_t score;
    int32_t reserved[2];
    int32_t peak;
    int32_t overlap;
};
// For chip kinds 6 and 7 only: refines the request's alignment against the slot
// from minutia pairs (radius 2 px) and replaces score, peak and overlap (and
// *transform) when the refinement checked better than the core's scores. The
// query quality, area and parameter record are not used; the flag outs are
// written 0.
void refineAlignmentScore(const SubTemplate* slot, const RefineRequest* request, Transform* transform,
                          AlignmentScores* scores, int32_t queryQuality, int32_t queryArea, int32_t chipKind,
                          const MatchParams* params, int32_t* flagA, int32_t* flagB);
