// Finger template stream writer and its size function.
#include "fp_core/template_codec.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "crc32.h"
#include "fp_core/status.h"
#include "template_stream_format.h"

namespace {

using namespace fp_template_stream;
using fp_stream::Writer;

// Pair records written for the stitch: related pairs that involve the last-added sub-template.
template <typename Visit>
void forEachStitchPair(const FingerTemplate& t, Visit visit) {
    const int32_t count = std::clamp(t.subTemplateCount, 0, FP_MAX_SUBTEMPLATES);
    const int32_t k = t.stitch.lastAddedIndex;
    if (t.stitch.stitchCount <= 0 || count == 0 || k < 0 || k >= count || t.slots[k] == nullptr) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (i == k || t.slots[i] == nullptr) {
            continue;
        }
        // The pair table is triangular: a pair sits in the row of its higher slot, at the column
        // of its lower one. With k = 3, slot 1 is found at slots[3]->pairRowStart + 1 and slot 5
        // at slots[5]->pairRowStart + 3. The sum is 64-bit so that a large row start cannot wrap
        // before the range check.
        const int64_t index = i < k ? int64_t{t.slots[k]->pairRowStart} + i : int64_t{t.slots[i]->pairRowStart} + k;
        if (index < 0 || index >= FP_PAIR_TABLE_SIZE || t.pairs[index].relation < 0) {
            continue;
        }
        visit(static_cast<int32_t>(index), t.pairs[index]);
    }
}

// A null mat counts as 0 because writeMat emits nothing for it; the two must stay in step.
uint64_t matRecordBytes(const Mat* m) { return m == nullptr ? 0 : MAT_RECORD_FIXED + uint64_t{m->size}; }

uint64_t subTemplateBytes(const FingerTemplate& t, const SubTemplate& s) {
    return FIXED_SUB_BYTES + bitmapBytes(s.width, s.height) +
           uint64_t(storedPointCount(s)) * packedPointBytes(t.chipKind) + matRecordBytes(s.firstMask) +
           matRecordBytes(s.secondMask);
}

// Adds up what EncodeFingerTemplate will emit, with the same count clamp, null-slot skip and pair
// visitor. A change to a record's layout needs its size constant changed too, since the capacity
// check rests on this sum.
uint64_t streamBytes(const FingerTemplate& t) {
    uint64_t total = FIXED_BYTES + TRAILER_BYTES;
    const int32_t count = std::clamp(t.subTemplateCount, 0, FP_MAX_SUBTEMPLATES);
    for (int32_t i = 0; i < count; ++i) {
        if (t.slots[i] != nullptr) {
            total += subTemplateBytes(t, *t.slots[i]);
        }
    }
    forEachStitchPair(t, [&](int32_t, const PairTransform&) { total += PAIR_RECORD_BYTES; });
    return total;
}

void writeMat(Writer& w, uint8_t tag, const Mat* m) {
    if (m == nullptr) {
        return;
    }
    const uint32_t at = w.open(tag);
    w.scalar(TAG_MAT_WIDTH, m->width);
    w.scalar(TAG_MAT_HEIGHT, m->height);
    w.scalar(TAG_MAT_STEP, m->step);
    w.scalar(TAG_MAT_ELEM, m->elemSize);
    w.string(TAG_MAT_DATA, m->data, m->size);
    w.close(at);
}

// Keeps the high byte of the magnitude and flips its top bit for negative values: 0x1234 gives
// 0x12 and -0x1234 gives 0x92. Taking the magnitude first means -1 becomes 0x80 rather than the
// 0xFF an arithmetic shift would give.
uint8_t directionByte(int16_t v) {
    if (v >= 0) {
        return static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return static_cast<uint8_t>((((-static_cast<int32_t>(v)) >> 8) & 0xFF) ^ 0x80);
}

void packPoint(uint8_t* out, const FeaturePoint& p, int32_t chipKind) {
    const uint32_t word = (static_cast<uint32_t>(p.x) << 16) | (static_cast<uint32_t>(p.y) << 4) | directionByte(p.direction);
    fp_stream::putU32(out, word);
    // These kinds use the 28-byte layout: 4 bytes of position and direction, descriptor bytes
    // 0..11 and 16..23, then the sign-extended lead. Descriptor bytes 12..15 are dropped to make
    // room for it.
    if (keepsLeadWord(chipKind)) {
        std::memcpy(out + 4, p.descriptor, 12);
        std::memcpy(out + 16, p.descriptor + 16, 8);
        fp_stream::putU32(out + 24, static_cast<uint32_t>(static_cast<int32_t>(p.lead)));
    } else {
        std::memcpy(out + 4, p.descriptor, packedPointBytes(chipKind) - 4);
    }
}

// Only the first two masks are persisted; thirdMask and byteMask leave no trace in the stream.
void writeSubTemplate(Writer& w, const FingerTemplate& t, const SubTemplate& s) {
    const uint32_t at = w.open(TAG_SUBTEMPLATE);
    writeMat(w, TAG_FIRST_MASK, s.firstMask);
    writeMat(w, TAG_SECOND_MASK, s.secondMask);
    w.string(TAG_BITMAP, s.blockBitmap, bitmapBytes(s.width, s.height));
    // The clamp to 210 points, times at most 28 bytes each, is what keeps the staging array below
    // from overflowing; a null points array counts as 0.
    const int32_t count = storedPointCount(s);
    w.scalar(TAG_POINT_COUNT, static_cast<uint32_t>(count));
    const uint32_t e = packedPointBytes(t.chipKind);
    w.byte(TAG_POINTS);
    w.u32(static_cast<uint32_t>(count) * e);
    // Points go through a staging area of at most 210 packed points.
    uint8_t staging[MAX_POINTS * 28];
    for (int32_t i = 0; i < count; ++i) {
        packPoint(staging + i * e, s.points[i], t.chipKind);
    }
    w.bytes(staging, static_cast<uint32_t>(count) * e);
    // Tags run on from 0xB5 in the order of kStateWords, so reordering that table changes the
    // meaning of stored streams.
    for (int n = 0; n < 10; ++n) {
        w.scalar(static_cast<uint8_t>(TAG_STATE_FIRST + n), static_cast<uint32_t>(s.*kStateWords[n]));
    }
    w.close(at);
}

}  // namespace

uint32_t SizeofFingerTemplate(const FingerTemplate* tmpl) {
    if (tmpl == nullptr) {
        return 0;
    }
    const uint64_t bytes = streamBytes(*tmpl);
    // Saturates instead of wrapping, so an oversized template never looks small.
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

uint32_t EncodeFingerTemplate(uint8_t** end, uint8_t* buffer, uint32_t* length, const FingerTemplate* tmpl,
                              uint32_t capacity) {
    if (buffer == nullptr || tmpl == nullptr) {
        return FP_ERR_MISSING_ARGUMENT;
    }
    const FingerTemplate& t = *tmpl;
    // Checked before the first byte goes out, because the Writer is given no capacity of its own.
    // Passing it also means that the offsets fit in 32 bits.
    if (streamBytes(t) > capacity) {
        return FP_ERR_MISSING_ARGUMENT;  // the buffer cannot take the stream
    }
    Writer w(buffer);
    w.byte(TAG_STREAM);
    w.u32(0);  // CRC, filled in last
    w.byte(TAG_LENGTH);
    w.u32(0);  // L, filled in last
    w.scalar(TAG_FORMAT, FORMAT_WORD);
    w.scalar(TAG_CHIP_KIND, static_cast<uint32_t>(t.chipKind));
    w.scalar(TAG_HEIGHT, static_cast<uint32_t>(t.height));
    w.scalar(TAG_WIDTH, static_cast<uint32_t>(t.width));
    w.scalar(TAG_COUNT, static_cast<uint32_t>(t.subTemplateCount));
    w.scalar(TAG_CAPACITY, static_cast<uint32_t>(t.subTemplateCapacity));
    w.scalar(TAG_PAIR_FILL, static_cast<uint32_t>(t.pairTableFill));
    w.scalar(TAG_EMPTY_POINT_CAP, static_cast<uint32_t>(t.emptySlotPointCapacity));
    w.scalar(TAG_STORED_POINT_CAP, static_cast<uint32_t>(t.storedPointCapacity));
    w.scalar(TAG_HALF_RES, static_cast<uint32_t>(t.halfResolution));
    w.scalar(TAG_MODE, static_cast<uint32_t>(t.modeFlag));

    const int32_t count = std::clamp(t.subTemplateCount, 0, FP_MAX_SUBTEMPLATES);
    for (int32_t i = 0; i < count; ++i) {
        // Empty slots get no record, so the count word above can exceed the number of sub-template
        // records.
        if (t.slots[i] != nullptr) {
            writeSubTemplate(w, t, *t.slots[i]);
        }
    }
    forEachStitchPair(t, [&](int32_t index, const PairTransform& p) {
        const uint32_t at = w.open(TAG_PAIR);
        w.scalar(TAG_PAIR_INDEX, static_cast<uint32_t>(index));
        w.scalar(TAG_PAIR_RELATION, static_cast<uint32_t>(p.relation));
        const int32_t words[6] = {p.transform.a, p.transform.b, p.transform.tx,
                                  p.transform.c, p.transform.d, p.transform.ty};
        for (int n = 0; n < 6; ++n) {
            w.scalar(static_cast<uint8_t>(TAG_PAIR_FIRST_WORD + n), static_cast<uint32_t>(words[n]));
        }
        w.close(at);
    });

    const uint32_t stitchAt = w.open(TAG_STITCH);
    w.scalar(TAG_LAST_ADDED, static_cast<uint32_t>(t.stitch.lastAddedIndex));
    w.scalar(TAG_SECOND_INDEX, static_cast<uint32_t>(t.stitch.secondIndex));
    w.scalar(TAG_THIRD_INDEX, static_cast<uint32_t>(t.stitch.thirdIndex));
    w.scalar(TAG_STITCH_COUNT, static_cast<uint32_t>(t.stitch.stitchCount));
    w.close(stitchAt);

    const uint32_t tailAt = w.open(TAG_TAIL);
    uint8_t order[ORDER_LIST_BYTES];
    // The whole list goes out whatever the sub-template count, which keeps the trailer at its
    // constant size.
    for (int i = 0; i < FP_MAX_SUBTEMPLATES; ++i) {
        fp_stream::putU32(order + 4 * i, static_cast<uint32_t>(t.orderList[i]));
    }
    w.string(TAG_ORDER_LIST, order, ORDER_LIST_BYTES);
    w.scalar(TAG_ORDER_WORD, static_cast<uint32_t>(t.orderWord));
    w.string(TAG_VERSION, t.versionText, FP_VERSION_TEXT_BYTES);
    w.string(TAG_TEXT, t.textArea, FP_TEXT_AREA_BYTES);
    for (int n = 0; n < 4; ++n) {
        w.scalar(static_cast<uint8_t>(TAG_TRAILING_FIRST + n), static_cast<uint32_t>(t.trailingWords[n]));
    }
    w.close(tailAt);

    // Length and CRC come last, once the containers are closed. The length leaves out the 10
    // header bytes, and the CRC covers just the streamLength bytes after them, so neither header
    // field feeds into it.
    const uint32_t streamLength = w.offset() - HEADER_BYTES;
    fp_stream::putU32(buffer + 6, streamLength);
    fp_stream::putU32(buffer + 1, fpTemplateCrc32(buffer + HEADER_BYTES, streamLength));
    // The caller gets the length without the header; the bytes used in the buffer are 10 more.
    if (length != nullptr) {
        *length = streamLength;
    }
    if (end != nullptr) {
        *end = w.position();
    }
    return FP_OK;
}
