// Finger template objects.
#include "fp_core/finger_template.h"

#include <cstring>

#include "fp_core/cpl.h"
#include "fp_core/index_pool.h"
#include "fp_core/stitch_painting.h"
#include "fp_core/status.h"

namespace {

// Fixed settings of one chip kind. pointLimit becomes both point capacities of a template, and
// sampleCap bounds its number of slots.
struct KindSettings {
    int32_t halfResolution;
    int32_t secondImage;
    int32_t pointLimit;
    int32_t sampleCap;
};

KindSettings settingsFor(int32_t kind) {
    switch (kind) {
        case 0: case 2: case 6: case 7: case 62: return {1, 1, 170, kind == 2 ? 30 : 40};
        case 3: return {1, 1, 180, 15};
        case 4: return {0, 0, 170, 40};
        case 9: return {0, 1, 150, 45};
        case 10: return {0, 1, 120, 50};
        case 63: return {1, 1, 160, 50};
        default: return {0, 0, 160, 50};
    }
}

// Runs before any mask is sized, so the masks follow the adjusted value: kind 0 with width 108 is
// stored as 104, and its half-resolution masks are 52 wide.
int32_t adjustedWidth(int32_t kind, int32_t width) {
    if (kind == 0 && width == 108) return 104;
    if (kind == 63 && width == 118) return 120;
    return width;
}

// An empty slot set: two binary images, the point array and the row-packed mask.
SubTemplate* newSlotSet(int32_t w, int32_t h, int32_t pointLimit) {
    // The slot set is built in one go or not at all. thirdMask is not assigned here although
    // freeFeature passes it to matFree, so the code counts on cpl_malloc handing out cleared
    // memory.
    auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, "template", "newTemp", __LINE__));
    if (s == nullptr) return nullptr;
    const auto uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
    s->firstMask = MatCreatNew(uw, uh, MAT_ELEM_BIT);
    s->secondMask = MatCreatNew(uw, uh, MAT_ELEM_BIT);
    s->points = static_cast<FeaturePoint*>(
        cpl_malloc(static_cast<uint32_t>(pointLimit) * sizeof(FeaturePoint), 0, "template", "newTemp", __LINE__));
    // One column per whole group of eight pixels plus one per leftover pixel: width 52 gives 4 + 6
    // = 10. makeEmptySubTemplate in the decoder uses the same formula, so change both together.
    s->byteMask = MatCreatNew((uw & 7) + (uw >> 3), uh, MAT_ELEM_U8);
    if (s->firstMask == nullptr || s->secondMask == nullptr || s->points == nullptr || s->byteMask == nullptr) {
        freeFeature(&s);
        return nullptr;
    }
    return s;
}

void resetEntry(PairTransform* e) { *e = FP_DEFAULT_PAIR; }

// Entry (i, j), j < i, of the placement table, or none when the sample's row
// lies outside the table (a damaged stored template).
PairTransform* entry(FingerTemplate* t, int32_t i, int32_t j) {
    if (i < 0 || i >= FP_MAX_SUBTEMPLATES || t->slots[i] == nullptr) return nullptr;
    // Each sample's row begins at its own pairRowStart, so start 3 and j 2 give pairs[5]. The sum
    // is taken in 64 bits because a damaged start near the int32_t limit would overflow before the
    // range test.
    const int64_t at = int64_t{t->slots[i]->pairRowStart} + j;
    return at >= 0 && at < FP_PAIR_TABLE_SIZE ? &t->pairs[at] : nullptr;
}

// Pass -1 as keep to clear the whole row, since no j matches it.
void resetRow(FingerTemplate* t, int32_t i, int32_t keep) {
    for (int32_t j = 0; j < i; ++j) {
        PairTransform* e = entry(t, i, j);
        if (e != nullptr && j != keep) resetEntry(e);
    }
}

}  // namespace

// Clears the caller's pointer as well, so a second call on the same slot returns
// FP_ERR_MISSING_ARGUMENT instead of freeing twice.
uint32_t freeFeature(SubTemplate** address) {
    if (address == nullptr || *address == nullptr) return FP_ERR_MISSING_ARGUMENT;
    SubTemplate* s = *address;
    matFree(&s->firstMask);
    matFree(&s->secondMask);
    matFree(&s->thirdMask);
    cpl_free(s->points);
    s->points = nullptr;
    matFree(&s->byteMask);
    cpl_free(s);
    *address = nullptr;
    return FP_OK;
}

void deleteTemp(FingerTemplate** address) {
    if (address == nullptr || *address == nullptr) return;
    FingerTemplate* t = *address;
    // Walks the whole slot array rather than stopping at subTemplateCount, because slots past the
    // count own memory too. Null slots are passed over, which lets half-built templates be
    // released here.
    for (SubTemplate*& slot : t->slots) {
        if (slot != nullptr) freeFeature(&slot);
    }
    freeIndexPool(&t->stitch.coverage);
    matFree(&t->stitch.stitchImage);
    cpl_free(t);
    *address = nullptr;
}

// The chip word carries the kind in bits 3 to 8, the height in bits 14 to 22 and the width in bits
// 23 to 31. After a failure *out is null again, because deleteTemp clears it.
uint32_t newTemp(FingerTemplate** out, int32_t maximum, uint32_t chipWord) {
    if (out == nullptr) return FP_ERR_MISSING_ARGUMENT;
    auto* t = static_cast<FingerTemplate*>(cpl_malloc(sizeof(FingerTemplate), 0, "template", "newTemp", __LINE__));
    *out = t;
    if (t == nullptr) return FP_ERR_NO_MEMORY;
    const auto kind = static_cast<int32_t>((chipWord >> 3) & 0x3F);
    const KindSettings k = settingsFor(kind);
    t->chipKind = kind;
    t->width = adjustedWidth(kind, static_cast<int32_t>((chipWord >> 23) & 0x1FF));
    t->height = static_cast<int32_t>((chipWord >> 14) & 0x1FF);
    t->halfResolution = k.halfResolution;
    t->modeFlag = k.secondImage;
    t->emptySlotPointCapacity = k.pointLimit;
    t->storedPointCapacity = k.pointLimit;
    t->subTemplateCount = 0;
    // The request is clamped to 0 at the low end and to the kind's cap at the high end: for kind
    // 3, a maximum of 20 becomes 15 and -5 becomes 0.
    t->subTemplateCapacity = maximum < k.sampleCap ? (maximum < 0 ? 0 : maximum) : k.sampleCap;
    if (t->subTemplateCapacity > FP_MAX_SUBTEMPLATES) t->subTemplateCapacity = FP_MAX_SUBTEMPLATES;
    t->pairTableFill = 0;
    const int32_t w = k.halfResolution ? t->width / 2 : t->width;
    const int32_t h = k.halfResolution ? t->height / 2 : t->height;
    for (int32_t i = 0; i < t->subTemplateCapacity; ++i) {
        t->slots[i] = newSlotSet(w, h, k.pointLimit);
        if (t->slots[i] == nullptr) {
            deleteTemp(out);
            return FP_ERR_NO_MEMORY;
        }
    }
    for (PairTransform& e : t->pairs) resetEntry(&e);
    if (initIndexPool(&t->stitch, t->height, t->width) != FP_OK) {
        deleteTemp(out);
        return FP_ERR_NO_MEMORY;
    }
    // Filling with 0xFF bytes sets each 32-bit entry to -1, the value for "no sample".
    std::memset(t->orderList, 0xFF, sizeof t->orderList);
    t->orderWord = -1;
    std::strncpy(t->versionText, FP_TEMPLATE_VERSION, sizeof t->versionText - 1);
    return FP_OK;
}

// Only the count and the table fill shrink; the slot keeps its buffers. With three samples, a last
// row starting at 1 and a fill of 3, entries 1 and 2 return to the default and the fill becomes 1.
uint32_t eraseLastFinger(FingerTemplate* t) {
    if (t == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const int32_t c = t->subTemplateCount;
    if (c <= 0 || c > FP_MAX_SUBTEMPLATES || t->slots[c - 1] == nullptr) return FP_ERR_UNSUPPORTED;
    const int32_t b = t->slots[c - 1]->pairRowStart;
    if (b >= 0 && b <= t->pairTableFill && t->pairTableFill <= FP_PAIR_TABLE_SIZE) {
        for (int32_t e = b; e < t->pairTableFill; ++e) resetEntry(&t->pairs[e]);
        t->pairTableFill = b;
    }
    t->subTemplateCount = c - 1;
    // The stitched state was built around the sample just dropped, so the count and the flags of
    // the remaining samples are cleared before the painting is updated.
    if (c - 1 == t->stitch.lastAddedIndex) {
        t->stitch.stitchCount = 0;
        for (int32_t i = 0; i < c - 1; ++i) {
            if (t->slots[i] != nullptr) t->slots[i]->stitchedFlag = 0;
        }
    }
    updateStitchPainting(t);
    return FP_OK;
}

// Works outward from k, the last added sample, and keeps k's own row. With k = 2, four samples and
// all links to k present, entries (1,0), (3,0) and (3,1) are reset while (2,0), (2,1) and (3,2)
// stay.
uint32_t DeleteTranM(FingerTemplate* t) {
    if (t == nullptr) return FP_ERR_MISSING_ARGUMENT;
    const int32_t c = t->subTemplateCount;
    if (c <= 0 || c > FP_MAX_SUBTEMPLATES) return FP_ERR_UNSUPPORTED;
    if (t->stitch.stitchCount == 0) return FP_OK;
    const int32_t k = t->stitch.lastAddedIndex;
    if (k < 0 || k >= c) return FP_OK;
    for (int32_t i = 0; i < k; ++i) {
        // The table holds only pairs with j < i, so k comes first here and second in the loop
        // below.
        const PairTransform* link = entry(t, k, i);
        if (link != nullptr && link->relation != -1) resetRow(t, i, -1);
    }
    for (int32_t j = k + 1; j < c; ++j) {
        const PairTransform* link = entry(t, j, k);
        if (link != nullptr && link->relation != -1) resetRow(t, j, k);
    }
    return FP_OK;
}

// The text lives inside the template, so the pointer must not be used after deleteTemp.
const char* getVersion(const FingerTemplate* t) { return t == nullptr ? nullptr : t->versionText; }
