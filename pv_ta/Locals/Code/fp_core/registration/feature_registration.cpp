// Enrolment of one image into a finger template: the new sub-template, its
// relations to every earlier one, its place in the stitch and the progress word.
#include "fp_core/feature_registration.h"

#include <algorithm>
#include <cstring>

#include "fp_core/affine.h"
#include "fp_core/chip_info.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"
#include "registration/registration_rules.h"
#include "registration/slot_relation.h"
#include "update/stitch_geometry.h"

using namespace fp_stitch;

namespace {

using namespace fp_registration;

// Scores above which a related unstitched slot measures the new area, and joins the stitch.
constexpr int32_t kPlaceUnstitchedScore = 205;
constexpr int32_t kExtendStitchScore = 208;
// A walk links a slot whose relation scores at least this.
constexpr int32_t kLinkScore = 206;
// Above this relation the previous image's overlay is measured.
constexpr int32_t kOverlayRelation = 5;

struct Registration {
    FingerTemplate* t;
    int32_t k;          // the new slot
    int64_t area;       // template width x height
    uint32_t byte1 = 0;
    uint32_t byte3 = kUnmeasuredOutside;
    int64_t gain = 0;
    int32_t related[FP_MAX_SUBTEMPLATES]{};
    int32_t relatedCount = 0;

    // Record (i, j), i < j; a record outside the table (a damaged stored template)
    // reads as unrelated and takes no writes.
    PairTransform offTable = FP_DEFAULT_PAIR;
    PairTransform& record(int32_t i, int32_t j) {
        PairTransform* r = pairRecord(t, i, j);
        if (r != nullptr) return *r;
        offTable = FP_DEFAULT_PAIR;
        return offTable;
    }
    SubTemplate* slot(int32_t i) const { return t->slots[i]; }
    // Percentage of the area (rounded down, over area + 1).
    uint32_t percent(int64_t pixels) const { return areaPercent(pixels, area); }
    // Pixels of k's frame that lie outside the image when the relation with i places it.
    int64_t outside(int32_t i) {
        const int64_t inside = mappedArea(slot(k)->width, slot(k)->height, t->width, t->height,
                                          &record(i, k).transform, nullptr);
        return area - std::max<int64_t>(inside, 0);
    }
    // Alignment score of slot `from` placed onto slot `to` by m (peak out when asked).
    int32_t score(int32_t from, int32_t to, const Transform& m, int32_t matcherCount, int32_t* peakOut = nullptr) const {
        // Kinds 1, 4, 5 and 8 compare with a 4-pixel margin.
        const int32_t border = isTripledKind(static_cast<uint32_t>(t->chipKind)) ? 4 : 0;
        const VerifyParams params{t->halfResolution, border, 0};
        int32_t first = 0, second = 0, peak = 0, overlap = 0, disagreement = 0;
        const int32_t S = verifyAlignment(slot(from), slot(to), &m, &params, &first, &second, &peak, &overlap,
                                          &disagreement, matcherCount);
        if (peakOut != nullptr) *peakOut = peak;
        return S;
    }
    // The member of `list` with the largest relation word (the first on ties).
    int32_t strongest(const int32_t* list, int32_t n) {
        int32_t best = -1;
        for (int32_t e = 0; e < n; ++e) {
            if (best < 0 || record(list[e], k).relation > record(best, k).relation) best = list[e];
        }
        return best;
    }
    bool previousRelated(int32_t above) {
        return std::find(related, related + relatedCount, k - 1) != related + relatedCount &&
               record(k - 1, k).relation > above;
    }
    // Gives slot s the transform s -> anchor through its anchor record.
    void setAnchorRecord(int32_t s, const Transform& toAnchor) {
        const int32_t a = t->stitch.lastAddedIndex;
        if (s == a) return;  // a damaged template whose anchor is not stitched
        if (s < a) {
            record(s, a) = PairTransform{0, inverse(toAnchor)};
        } else {
            record(a, s) = PairTransform{0, toAnchor};
        }
        slot(s)->stitchedFlag = 1;
    }

    void relateToEarlierSlots();
    void placeInStitch();
    void placeUnstitchedMembers();
    void linkBackwards(int32_t u, const Transform& uToAnchor);
};

void Registration::relateToEarlierSlots() {
    for (int32_t j = 0; j < k; ++j) {
        PairTransform& r = t->pairs[t->pairTableFill];
        t->pairTableFill += 1;
        r = FP_DEFAULT_PAIR;
        SlotRelation rel{};
        if (!relateSlots(slot(j), slot(k), &rel)) continue;
        int32_t peak = 0;
        const int32_t S = score(k, j, rel.kToJ, rel.inliers, &peak);
        if (relationAccepted(S, rel.inliers, peak)) {
            r = PairTransform{rel.inliers, rel.kToJ};
            related[relatedCount++] = j;
        }
    }
}

void Registration::placeInStitch() {
    int32_t stitched[FP_MAX_SUBTEMPLATES];
    int32_t n = 0;
    for (int32_t e = 0; e < relatedCount; ++e) {
        if (slot(related[e])->stitchedFlag != 0) stitched[n++] = related[e];
    }
    const int32_t a = t->stitch.lastAddedIndex;
    if (n > 0 && validSlot(t, a)) {
        // Through the stitched member with the strongest relation.
        const int32_t r = strongest(stitched, n);
        if (r != a) {
            const Transform kToR = record(r, k).transform;
            const Transform rToA = r > a ? record(a, r).transform : inverse(record(r, a).transform);
            record(a, k) = PairTransform{0, compose(rToA, kToR)};
        }
        slot(k)->stitchedFlag = 1;
        const Transform kToA = record(a, k).transform;
        gain = int64_t{coverageGain(t, slot(k), &kToA, k)} * (t->halfResolution ? 4 : 1);
        byte1 = static_cast<uint32_t>(r + 1);
        if (previousRelated(kOverlayRelation)) byte3 = percent(outside(k - 1));
        return;
    }
    if (t->stitch.stitchCount == 0) {
        // The first well related pair starts the stitch, its earlier slot as the anchor.
        const int32_t b = strongest(related, relatedCount);
        const PairTransform& rb = record(b, k);
        if (startsStitch(rb.relation, rb.relation >= 6 ? score(k, b, rb.transform, rb.relation) : 0)) {
            t->stitch.lastAddedIndex = b;
            slot(k)->stitchedFlag = 1;
            slot(b)->stitchedFlag = 1;
            t->stitch.stitchCount = 1;
            gain = outside(b);
            byte1 = static_cast<uint32_t>(b + 1);
            if (b == k - 1) byte3 = percent(gain);
            return;
        }
    }
    gain = area;
}

void Registration::placeUnstitchedMembers() {
    int32_t unstitched[FP_MAX_SUBTEMPLATES];
    int32_t n = 0;
    for (int32_t e = 0; e < relatedCount; ++e) {
        if (slot(related[e])->stitchedFlag == 0) unstitched[n++] = related[e];
    }
    if (n == 0) return;
    if (t->stitch.stitchCount == 0 || slot(k)->stitchedFlag == 0) {
        // Not in the stitch: the new area is measured against the closest related slot.
        int64_t smallest = -1;
        int32_t at = -1;
        for (int32_t e = 0; e < n; ++e) {
            const int32_t u = unstitched[e];
            if (score(k, u, record(u, k).transform, record(u, k).relation) <= kPlaceUnstitchedScore) continue;
            const int64_t g = outside(u);
            if (smallest < 0 || g < smallest) {
                smallest = g;
                at = u;
            }
            if (u == k - 1) byte3 = percent(g);
        }
        // Without a qualifying slot byte 1 is 1 all the same.
        gain = at >= 0 ? smallest : area;
        byte1 = at >= 0 ? static_cast<uint32_t>(at + 1) : 1;
        return;
    }
    // In the stitch: related slots that agree well join it through k.
    const int32_t a = t->stitch.lastAddedIndex;
    const Transform kToA = record(a, k).transform;
    for (int32_t e = 0; e < n; ++e) {
        const int32_t u = unstitched[e];
        if (slot(u)->stitchedFlag != 0) continue;  // linked by an earlier walk
        if (score(k, u, record(u, k).transform, record(u, k).relation) <= kExtendStitchScore) continue;
        const Transform uToA = compose(kToA, inverse(record(u, k).transform));
        setAnchorRecord(u, uToA);
        if (u == k - 1 && record(u, k).relation > kOverlayRelation) byte3 = percent(outside(u));
        linkBackwards(u, uToA);
    }
}

// Walks down from u over unstitched slots, linking each one that a slot
// already linked in this walk relates to well.
void Registration::linkBackwards(int32_t u, const Transform& uToAnchor) {
    int32_t walk[FP_MAX_SUBTEMPLATES];
    Transform toAnchor[FP_MAX_SUBTEMPLATES];
    int32_t n = 0;
    walk[n] = u;
    toAnchor[n++] = uToAnchor;
    for (int32_t w = u - 1; w >= 0; --w) {
        if (slot(w)->stitchedFlag != 0) continue;
        for (int32_t e = n - 1; e >= 0; --e) {
            const int32_t v = walk[e];
            const PairTransform& rwv = record(w, v);
            if (rwv.relation < 0 || score(v, w, rwv.transform, rwv.relation) < kLinkScore) continue;
            const Transform wToA = compose(toAnchor[e], inverse(rwv.transform));
            setAnchorRecord(w, wToA);
            walk[n] = w;
            toAnchor[n++] = wToA;
            break;
        }
    }
}

}  // namespace

uint32_t copySubTemplate(const SubTemplate* source, SubTemplate* destination, int32_t pointCapacity) {
    if (source == nullptr || destination == nullptr || pointCapacity < 0) return FP_ERR_MISSING_ARGUMENT;
    StagedSlot staged;
    if (stageSlotCopy(source, pointCapacity, &staged) != FP_OK) return FP_ERR_NO_MEMORY;
    commitSlotCopy(&staged, source, destination);
    const int32_t n = std::clamp(source->pointCount, 0, pointCapacity);
    if (n > 0 && source->points != nullptr) {
        std::memcpy(destination->points, source->points, static_cast<size_t>(n) * sizeof(FeaturePoint));
    }
    destination->pointCount = source->points != nullptr ? n : 0;
    destination->stitchedFlag = source->stitchedFlag;
    destination->pairRowStart = source->pairRowStart;
    // A cut point list keeps a split index inside it.
    destination->splitIndex = std::clamp(source->splitIndex, 0, destination->pointCount);
    destination->quality = source->quality;
    destination->validArea = source->validArea;
    destination->activeMark = source->activeMark;
    destination->uniqueCoverage = source->uniqueCoverage;
    destination->ageRank = source->ageRank;
    destination->replacementCount = source->replacementCount;
    destination->matchCount = source->matchCount;
    return FP_OK;
}

uint32_t fingerFeatureRegister(uint32_t* progress, const SubTemplate* features, FingerTemplate* t, void* /*spare*/) {
    if (progress == nullptr || features == nullptr || t == nullptr) {
        if (progress != nullptr) *progress = 0;
        return FP_ERR_MISSING_ARGUMENT;
    }
    const int32_t k = t->subTemplateCount;
    const int32_t capacity = std::min(t->subTemplateCapacity, FP_MAX_SUBTEMPLATES);
    // A pair table without room for the new row counts as full too.
    const int32_t rowRecords = std::max(k, 1);
    if (k < 0 || k >= capacity || t->slots[k] == nullptr || t->pairTableFill < 0 ||
        t->pairTableFill > FP_PAIR_TABLE_SIZE - rowRecords) {
        *progress = 0;
        return FP_ERR_TEMPLATE_FULL;
    }
    if (features->pointCount <= 0 || features->points == nullptr) {
        *progress = 0;
        return FP_ERR_NO_FEATURE_POINTS;
    }
    SubTemplate* s = t->slots[k];
    if (copySubTemplate(features, s, t->emptySlotPointCapacity) != FP_OK) {
        *progress = 0;
        return FP_ERR_NO_MEMORY;
    }
    s->activeMark = 0;
    s->pairRowStart = t->pairTableFill;
    s->ageRank = k;
    s->replacementCount = 0;
    s->matchCount = 0;
    s->lastWord = 0;
    t->subTemplateCount = k + 1;
    uint32_t word = FP_PROGRESS_UNRELATED;
    if (k == 0) {
        t->pairs[t->pairTableFill] = FP_DEFAULT_PAIR;
        t->pairTableFill += 1;
    } else {
        Registration reg{t, k, int64_t{t->width} * t->height};
        reg.relateToEarlierSlots();
        if (reg.relatedCount > 0) {
            reg.placeInStitch();
            reg.placeUnstitchedMembers();
            word = progressWord(reg.byte3, reg.byte1, reg.gain, reg.area);
        }
    }
    *progress = word;
    for (int32_t i = 0; i < FP_MAX_SUBTEMPLATES; ++i) t->orderList[i] = i < t->subTemplateCount ? i : -1;
    if (t->subTemplateCount == capacity) updateStitchPainting(t);
    return FP_OK;
}
