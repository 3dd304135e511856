// Tags, sizes and limits of the finger template stream, shared by its encoder and decoder.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fp_core/template_types.h"

namespace fp_template_stream {

// Stream framing.
inline constexpr uint8_t TAG_STREAM = 0x87;
inline constexpr uint8_t TAG_LENGTH = 0x86;
inline constexpr uint32_t HEADER_BYTES = 10;
inline constexpr uint32_t FIXED_BYTES = 65;     // header plus the eleven scalars
inline constexpr uint32_t TRAILER_BYTES = 1358;  // the 0x93 and 0x94 containers
inline constexpr uint32_t FORMAT_WORD = 0x4F4F;

// Template scalars.
inline constexpr uint8_t TAG_FORMAT = 0x81;
inline constexpr uint8_t TAG_COUNT = 0x91;
inline constexpr uint8_t TAG_PAIR_FILL = 0x92;
inline constexpr uint8_t TAG_STITCH = 0x93;
inline constexpr uint8_t TAG_TAIL = 0x94;
inline constexpr uint8_t TAG_SUBTEMPLATE = 0x95;
inline constexpr uint8_t TAG_PAIR = 0x96;
inline constexpr uint8_t TAG_CAPACITY = 0x97;
inline constexpr uint8_t TAG_CHIP_KIND = 0x98;
inline constexpr uint8_t TAG_HEIGHT = 0x9A;
inline constexpr uint8_t TAG_WIDTH = 0x9B;
inline constexpr uint8_t TAG_HALF_RES = 0x9C;
inline constexpr uint8_t TAG_MODE = 0x9D;
inline constexpr uint8_t TAG_EMPTY_POINT_CAP = 0x9E;
inline constexpr uint8_t TAG_STORED_POINT_CAP = 0x9F;

// Sub-template records.
inline constexpr uint8_t TAG_SKIPPED_STRING = 0xB1;
inline constexpr uint8_t TAG_FIRST_MASK = 0xB2;
inline constexpr uint8_t TAG_POINT_COUNT = 0xB3;
inline constexpr uint8_t TAG_POINTS = 0xB4;
inline constexpr uint8_t TAG_STATE_FIRST = 0xB5;
inline constexpr uint8_t TAG_STATE_LAST = 0xBE;
inline constexpr uint8_t TAG_BITMAP = 0xCE;
inline constexpr uint8_t TAG_SECOND_MASK = 0xCF;

// Mat records.
inline constexpr uint8_t TAG_MAT_WIDTH = 0xC1;
inline constexpr uint8_t TAG_MAT_HEIGHT = 0xC2;
inline constexpr uint8_t TAG_MAT_STEP = 0xC3;
inline constexpr uint8_t TAG_MAT_ELEM = 0xC4;
inline constexpr uint8_t TAG_MAT_DATA = 0xC5;
inline constexpr uint32_t MAT_RECORD_FIXED = 30;

// Pair records.
inline constexpr uint8_t TAG_PAIR_RELATION = 0xE1;
inline constexpr uint8_t TAG_PAIR_INDEX = 0xE3;
inline constexpr uint8_t TAG_PAIR_FIRST_WORD = 0xE4;  // 0xE4..0xE9: a, b, tx, c, d, ty
inline constexpr uint8_t TAG_PAIR_LAST_WORD = 0xE9;
inline constexpr uint32_t PAIR_RECORD_BYTES = 45;

// Stitch records.
inline constexpr uint8_t TAG_STITCH_SKIPPED = 0xF1;
inline constexpr uint8_t TAG_LAST_ADDED = 0xF2;
inline constexpr uint8_t TAG_SECOND_INDEX = 0xF3;
inline constexpr uint8_t TAG_THIRD_INDEX = 0xF4;
inline constexpr uint8_t TAG_STITCH_COUNT = 0xF5;

// Tail records.
inline constexpr uint8_t TAG_ORDER_LIST = 0xA1;
inline constexpr uint8_t TAG_ORDER_WORD = 0xA2;
inline constexpr uint8_t TAG_VERSION = 0xA3;
inline constexpr uint8_t TAG_TEXT = 0xA4;
inline constexpr uint8_t TAG_TRAILING_FIRST = 0xA5;
inline constexpr uint8_t TAG_TRAILING_LAST = 0xA8;
inline constexpr uint32_t ORDER_LIST_BYTES = FP_MAX_SUBTEMPLATES * 4;

// Limits every stream from the encoder respects.
inline constexpr int32_t MAX_POINTS = 210;       // the encoder's staging area
inline constexpr int32_t MAX_DIMENSION = 511;    // 9-bit geometry fields
inline constexpr int64_t MAX_BLOCKS = 1600;      // 200 bitmap bytes
inline constexpr int32_t MAX_CHIP_KIND = 63;

inline constexpr uint32_t FIXED_SUB_BYTES = 70;

// The ten persisted state words, in stream order (0xB5 .. 0xBE).
inline constexpr int32_t SubTemplate::*kStateWords[10] = {
    &SubTemplate::stitchedFlag, &SubTemplate::pairRowStart, &SubTemplate::splitIndex,
    &SubTemplate::quality,      &SubTemplate::validArea,    &SubTemplate::activeMark,
    &SubTemplate::uniqueCoverage, &SubTemplate::ageRank,    &SubTemplate::replacementCount,
    &SubTemplate::matchCount,
};

// Packed point size by chip kind.
inline uint32_t packedPointBytes(int32_t chipKind) {
    switch (chipKind) {
        case 0: case 2: case 3: case 6: case 7: case 62: case 63:
            return 24;
        default:
            return 28;
    }
}

inline bool keepsLeadWord(int32_t chipKind) { return chipKind == 9 || chipKind == 10; }

inline int32_t kindCapacity(int32_t chipKind) {
    switch (chipKind) {
        case 0: case 4: case 6: case 7: case 62: return 40;
        case 2: return 30;
        case 3: return 15;
        case 9: return 45;
        default: return 50;
    }
}

inline int64_t ceilDiv4(int64_t v) { return (v + 3) / 4; }

// Persisted bitmap bytes for a sub-template of this size (at most the 200-byte array).
inline uint32_t bitmapBytes(int32_t width, int32_t height) {
    const int64_t blocks = ceilDiv4(std::max(height, 0)) * ceilDiv4(std::max(width, 0));
    return static_cast<uint32_t>(std::min<int64_t>((blocks + 7) / 8, FP_BLOCK_BITMAP_BYTES));
}

inline int32_t storedPointCount(const SubTemplate& s) {
    return s.points == nullptr ? 0 : std::clamp(s.pointCount, 0, MAX_POINTS);
}

}  // namespace fp_template_stream
