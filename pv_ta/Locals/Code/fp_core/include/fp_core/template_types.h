// Records of the finger template shared by the whole algorithm core: feature
// points, transforms, sub-templates (feature sets), index pools, finger templates.
#pragma once

#include <cstdint>

#include "fp_core/mat.h"

inline constexpr int FP_MAX_SUBTEMPLATES = 50;
inline constexpr int FP_PAIR_TABLE_SIZE = 1226;
inline constexpr int FP_BLOCK_BITMAP_BYTES = 200;
inline constexpr int FP_DESCRIPTOR_BYTES = 24;
inline constexpr int FP_VERSION_TEXT_BYTES = 64;
inline constexpr int FP_TEXT_AREA_BYTES = 1024;

// Feature point (36 bytes, no pointers). Positions in 1/256 pixel, direction in Q12 radians.
struct FeaturePoint {
    int16_t lead;       // type bits 0-1; for chip kinds 9/10 the selection index in bits 2-15
    uint16_t x;
    uint16_t y;
    int16_t direction;
    int32_t work;       // minus the absolute detector response
    uint8_t descriptor[FP_DESCRIPTOR_BYTES];
};
static_assert(sizeof(FeaturePoint) == 36);

// 2-D affine transform in Q8: x' = (a x + b y) / 256 + tx, y' = (c x + d y) / 256 + ty.
struct Transform {
    int32_t a, b, tx, c, d, ty;
};
inline constexpr Transform FP_IDENTITY_TRANSFORM{256, 0, 0, 0, 256, 0};

// Relation between two sub-templates: score (< 0 = not related) and transform.
struct PairTransform {
    int32_t relation;
    Transform transform;
};
inline constexpr PairTransform FP_DEFAULT_PAIR{-1, {256, 0, 0, 0, 256, 0}};

// One span of columns per row over a range of rows.
struct IndexPool {
    int32_t firstRow;    // region is empty when firstRow > lastRow
    int32_t lastRow;
    int32_t* spanStart;  // one entry per row
    int32_t* spanEnd;    // inclusive
    int32_t rows;        // entries allocated in each array (host bound check)
};

// Stitch state of a template: header words and the coverage pool (the
// "extended index pool").
struct StitchState {
    Mat* stitchImage;        // none at creation
    int32_t lastAddedIndex;  // the anchor / reference sample, -1 = none
    int32_t secondIndex;     // -1
    int32_t thirdIndex;      // -1
    int32_t stitchCount;     // reference flag, 0
    IndexPool coverage;
};

// A sub-template, also the feature set that feature extraction produces.
struct SubTemplate {
    int32_t width;
    int32_t height;
    Mat* firstMask;   // bit matrix
    Mat* secondMask;  // bit matrix
    Mat* thirdMask;   // not persisted
    uint8_t blockBitmap[FP_BLOCK_BITMAP_BYTES];  // one bit per 4 x 4 block
    int32_t pointCount;
    FeaturePoint* points;  // capacity from the template
    // Ten state words, persisted in this order.
    int32_t stitchedFlag;      // transform to the anchor is known
    int32_t pairRowStart;      // pair index of the relation with sub-template 0
    int32_t splitIndex;        // points 0..split-1 form the first group (type 0)
    int32_t quality;           // 0-100
    int32_t validArea;         // 0-100
    int32_t activeMark;        // 1 created by an update, 2 after replacing such a slot
    int32_t uniqueCoverage;    // pixels covered by no other stitched sub-template
    int32_t ageRank;           // 0 = oldest
    int32_t replacementCount;
    int32_t matchCount;
    // Not persisted.
    int32_t unnamedWord;
    Mat* byteMask;            // 8-bit mask, row stride = its width field
    int32_t overlapCount;
    int32_t lastWord;
};

// An enrolled finger (or the enrolment in progress).
struct FingerTemplate {
    int32_t chipKind;
    int32_t width;
    int32_t height;
    int32_t halfResolution;          // bit masks are width/2 x height/2
    int32_t modeFlag;                // second-image flag
    int32_t emptySlotPointCapacity;  // feature point limit, mode 0
    int32_t storedPointCapacity;     // feature point limit, mode 1
    int32_t subTemplateCount;        // accepted samples, slots 0..count-1
    int32_t subTemplateCapacity;     // usable slots, at most 50
    int32_t pairTableFill;           // placement entries in use
    SubTemplate* slots[FP_MAX_SUBTEMPLATES];
    PairTransform pairs[FP_PAIR_TABLE_SIZE];
    StitchState stitch;
    int32_t orderList[FP_MAX_SUBTEMPLATES];  // -1 = empty (the 200-byte template block map)
    int32_t orderWord;                       // spare word, -1 = none
    char versionText[FP_VERSION_TEXT_BYTES];
    char textArea[FP_TEXT_AREA_BYTES];
    int32_t trailingWords[4];                // match, replacement and append counters, one more word
    int32_t lastWord;                        // not persisted
};
