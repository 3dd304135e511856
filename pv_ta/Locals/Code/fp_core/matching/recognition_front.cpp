// The public recognition entry points: chip kind and strategy checks, the
// matching parameter record, and the hand-over to the core of the chip kind.
#include "fp_core/recognition.h"

#include "fp_core/status.h"

namespace {

// Screens a recognition request, turns its settings into one MatchParams record and passes both to
// one of two cores. Each entry point checks its pointers first, because the chip kind is read from
// the template, then refuses the unmatched kinds, fills the record and calls runCore. The entry
// points differ in the score and count offsets: one derives them from the strategy word, the other
// from the chip kind alone. The status of the core is returned unchanged.
bool isUnmatchedKind(int32_t kind) { return kind == 1 || kind == 4 || kind == 5 || kind == 8; }
bool usesKCore(int32_t kind) { return kind == 9 || kind == 10; }

MatchParams baseParams(int32_t kind, int32_t safeClass) {
    // Starts from zero, so both offsets are 0 until the caller sets them.
    MatchParams p{};
    p.minPairCount = FP_MIN_PAIR_COUNT;
    p.scoreCeiling = FP_SCORE_CEILING;
    getSafeClassLevels(safeClass, &p.levelA, &p.levelB, &p.levelC);
    p.descriptor = FP_DESCRIPTOR_DEFAULTS;
    // A positive limit also turns on the secondary small-feature list of the pair search. Other
    // kinds keep the default.
    if (kind == 9) p.descriptor.smallFeatureLimit = 120;
    if (kind == 10) p.descriptor.smallFeatureLimit = 100;
    return p;
}

uint32_t runCore(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl, const MatchParams& p,
                 int32_t* updateKind, int32_t* updateIndex) {
    if (usesKCore(tmpl->chipKind)) return FingerFeatureRecognitionKavroK(result, query, tmpl, &p, updateKind, updateIndex);
    return matchTemplateGeneral(result, query, tmpl, &p, updateKind, updateIndex);
}

}  // namespace

void getSafeClassLevels(int32_t safeClass, int32_t* a, int32_t* b, int32_t* c) {
    static constexpr int32_t kLevels[5][3] = {{0, 0, 0}, {1, 1, 1}, {1, 1, 0}, {1, 0, 1}, {1, 0, 0}};
    // A class outside 0 to 4 is treated as class 1, which sets all three levels.
    const int32_t* row = (safeClass >= 0 && safeClass <= 4) ? kLevels[safeClass] : kLevels[1];
    if (a != nullptr) *a = row[0];
    if (b != nullptr) *b = row[1];
    if (c != nullptr) *c = row[2];
}

uint32_t recognitionParams(int32_t chipKind, uint32_t strategy, int32_t safeClass, MatchParams* out) {
    // Both nibbles unsigned: a stricter (A) or a more lenient (B) step, never both.
    const uint32_t a = strategy & 0xFu;
    const uint32_t b = (strategy >> 8) & 0xFu;
    // On refusal *out is left untouched. Bits outside the two nibbles are ignored. 0x201 is
    // refused because both steps are set.
    if (a > 2 || b > 2 || (a != 0 && b != 0)) return FP_ERR_UNSUPPORTED;
    static constexpr int32_t kScoreByA[3] = {0, 0, 2};
    static constexpr int32_t kCountByA[3] = {0, 1, 1};
    static constexpr int32_t kScoreByB[3] = {0, -2, -4};
    *out = baseParams(chipKind, safeClass);
    // Strategy 1 gives score 0 and count 1, 2 gives score 2 and count 1, and 0x200 gives score -4
    // and count 0.
    out->scoreOffset = a != 0 ? kScoreByA[a] : kScoreByB[b];
    out->countOffset = kCountByA[a];
    return FP_OK;
}

void recognitionParamsNoStrategy(int32_t chipKind, int32_t safeClass, MatchParams* out) {
    *out = baseParams(chipKind, safeClass);
    // The same score offset as strategy 0x100, but only for kinds 9 and 10.
    out->scoreOffset = usesKCore(chipKind) ? -2 : 0;
}

uint32_t fingerFeatureRecognition(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl, uint32_t strategy,
                                  int32_t* updateKind, int32_t safeClass, void* /*spare*/) {
    if (result == nullptr || query == nullptr || tmpl == nullptr || updateKind == nullptr) return FP_ERR_MISSING_ARGUMENT;
    if (isUnmatchedKind(tmpl->chipKind)) return FP_ERR_UNSUPPORTED;
    MatchParams p{};
    if (recognitionParams(tmpl->chipKind, strategy, safeClass, &p) != FP_OK) return FP_ERR_UNSUPPORTED;
    int32_t internalIndex = -1;
    return runCore(result, query, tmpl, p, updateKind, &internalIndex);
}

uint32_t fingerFeatureRecognitionNoStrategy(int32_t* result, const SubTemplate* query, FingerTemplate* tmpl,
                                            int32_t /*spare*/, int32_t* updateKind, int32_t safeClass,
                                            int32_t* lastIndex) {
    if (result == nullptr || query == nullptr || tmpl == nullptr || updateKind == nullptr) return FP_ERR_MISSING_ARGUMENT;
    if (isUnmatchedKind(tmpl->chipKind)) return FP_ERR_UNSUPPORTED;
    MatchParams p{};
    recognitionParamsNoStrategy(tmpl->chipKind, safeClass, &p);
    int32_t internalIndex = -1;
    // The core gets a valid index slot even when the caller does not want the index.
    return runCore(result, query, tmpl, p, updateKind, lastIndex != nullptr ? lastIndex : &internalIndex);
}
