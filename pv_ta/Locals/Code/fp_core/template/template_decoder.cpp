// Finger template stream reader: every count, index and size is checked before use.
#include "fp_core/template_codec.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "byte_order.h"
#include "crc32.h"
#include "fp_core/cpl.h"
#include "fp_core/index_pool.h"
#include "fp_core/stitch_painting.h"
#include "fp_core/status.h"
#include "fp_core/finger_template.h"
#include "template_stream_format.h"

namespace {

using namespace fp_template_stream;
using fp_stream::Reader;

// The template under construction; released on any failure.
struct DecodeState {
    FingerTemplate* t = nullptr;
    bool geometryFrozen = false;  // set by the first sub-template container
    // Null means the capacity is taken from the stream; otherwise it is the smaller of this value
    // and the chip kind's capacity.
    const uint32_t* cap = nullptr;
};

enum class Status { Ok, Format, Memory };

// Meant for failures only, as Ok would also map to the format error.
int32_t toCode(Status s) { return s == Status::Memory ? FP_DECODE_NO_MEMORY : FP_DECODE_FORMAT_ERROR; }

// Both sides are bounded before the block product is computed, so the multiplication only sees
// values within MAX_DIMENSION.
bool geometryValid(const FingerTemplate& t) {
    return t.width >= 1 && t.width <= MAX_DIMENSION && t.height >= 1 && t.height <= MAX_DIMENSION &&
           ceilDiv4(t.width) * ceilDiv4(t.height) <= MAX_BLOCKS;
}

// Runs when the first sub-template container arrives and again in templateConsistent, because
// pairTableFill can still change in between.
bool capacitiesValid(const FingerTemplate& t) {
    return t.chipKind >= 0 && t.chipKind <= MAX_CHIP_KIND && t.subTemplateCapacity >= 0 &&
           t.subTemplateCapacity <= FP_MAX_SUBTEMPLATES && t.emptySlotPointCapacity >= 0 &&
           t.emptySlotPointCapacity <= MAX_POINTS && t.storedPointCapacity >= 0 &&
           t.storedPointCapacity <= MAX_POINTS && t.pairTableFill >= 0 && t.pairTableFill <= FP_PAIR_TABLE_SIZE;
}

// Top-level scalars; those that shape sub-templates may not change once one is decoded.
Status readTemplateScalar(DecodeState& st, uint8_t tag, uint32_t value) {
    FingerTemplate& t = *st.t;
    int32_t* field = nullptr;
    switch (tag) {
        case TAG_CHIP_KIND: field = &t.chipKind; break;
        case TAG_WIDTH: field = &t.width; break;
        case TAG_HEIGHT: field = &t.height; break;
        case TAG_HALF_RES: field = &t.halfResolution; break;
        case TAG_MODE: field = &t.modeFlag; break;
        case TAG_EMPTY_POINT_CAP: field = &t.emptySlotPointCapacity; break;
        case TAG_STORED_POINT_CAP: field = &t.storedPointCapacity; break;
        // Stored outside the freeze check since no sub-template buffer is sized by it. Its range
        // is tested at the end of decoding.
        case TAG_PAIR_FILL: t.pairTableFill = static_cast<int32_t>(value); return Status::Ok;
        case TAG_CAPACITY:
            if (st.cap != nullptr) {
                return Status::Ok;  // the capacity then comes from the cap and the chip kind
            }
            field = &t.subTemplateCapacity;
            break;
        default: return Status::Ok;
    }
    const auto v = static_cast<int32_t>(value);
    // Repeating the same value after the freeze is accepted. A different one is refused, because
    // existing masks and point arrays were checked and allocated against the old value.
    if (st.geometryFrozen && *field != v) {
        return Status::Format;
    }
    *field = v;
    return Status::Ok;
}

// Reads one matrix block into an empty slot; a slot that is already filled makes the stream
// invalid. Width, height and element code must come before the data, as elem starts at 0 and that
// value is refused. If a later tag fails, the matrix stays in the slot and is released with the
// sub-template.
Status readMat(Reader& outer, Mat** slot, const FingerTemplate& t) {
    Reader r(nullptr, nullptr);
    if (*slot != nullptr || !outer.block(&r)) {
        return Status::Format;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t elem = 0;
    while (!r.atEnd()) {
        uint8_t tag = 0;
        // The result can be ignored because atEnd has just shown that a byte is left. The other
        // record loops rely on the same fact.
        r.byte(&tag);
        uint32_t value = 0;
        switch (tag) {
            case TAG_MAT_WIDTH:
                if (!r.u32(&width)) return Status::Format;
                break;
            case TAG_MAT_HEIGHT:
                if (!r.u32(&height)) return Status::Format;
                break;
            case TAG_MAT_STEP:
                if (!r.u32(&value)) return Status::Format;  // recomputed from the element code
                break;
            case TAG_MAT_ELEM:
                if (!r.u32(&elem)) return Status::Format;
                break;
            case TAG_MAT_DATA: {
                // Masks are never larger than the template's image.
                const bool elemValid = elem == 1 || elem == 2 || elem == 4 || elem == 8;
                // The slot is tested again here to refuse a second data record within the same
                // block, which would otherwise leak the first matrix.
                if (*slot != nullptr || !elemValid || width > static_cast<uint32_t>(t.width) ||
                    height > static_cast<uint32_t>(t.height)) {
                    return Status::Format;
                }
                Reader data(nullptr, nullptr);
                if (!r.block(&data)) return Status::Format;
                Mat* m = MatCreatNew(width, height, elem);
                if (m == nullptr) return Status::Memory;
                // The payload has to match the allocated size exactly; this is what keeps the copy
                // below inside both buffers.
                if (data.left() != m->size) {
                    matFree(&m);
                    return Status::Format;
                }
                cpl_memcpy(m->data, data.position(), m->size);
                *slot = m;
                break;
            }
            default:
                break;  // unknown tag byte: skipped
        }
    }
    return Status::Ok;
}

// Sign and magnitude, not two's complement: bit 7 is the sign and the low seven bits are scaled by
// 256. 0x05 gives 1280, 0x85 gives -1280, and 0x80 gives 0.
int16_t directionFromByte(uint8_t d) {
    return (d & 0x80) ? static_cast<int16_t>(-((d & 0x7F) << 8)) : static_cast<int16_t>(d << 8);
}

// The first word holds x in its top 12 bits, y in the next 12 and the direction in the low 8, with
// both coordinates scaled by 16. 0x06403205 gives x = 100 * 16 = 1600, y = 50 * 16 = 800 and
// direction 1280. The caller must have checked that a full packed point is present.
void unpackPoint(const uint8_t* in, FeaturePoint* p, int32_t chipKind) {
    std::memset(p, 0, sizeof(*p));
    const uint32_t word = fp_stream::getU32(in);
    p->x = static_cast<uint16_t>((word >> 20) << 4);
    p->y = static_cast<uint16_t>(((word >> 8) & 0xFFF) << 4);
    p->direction = directionFromByte(static_cast<uint8_t>(word & 0xFF));
    if (keepsLeadWord(chipKind)) {
        // This layout leaves a gap: descriptor bytes 12 to 15 are not in the stream and stay zero
        // from the memset above. The lead word is the low half of the word at offset 24, so 28
        // input bytes are read.
        std::memcpy(p->descriptor, in + 4, 12);
        std::memcpy(p->descriptor + 16, in + 16, 8);
        p->lead = static_cast<int16_t>(fp_stream::getU32(in + 24));
    } else {
        // For the other kinds everything after the first word is descriptor, so packedPointBytes
        // also sets how much of the descriptor is filled; the rest stays zero.
        std::memcpy(p->descriptor, in + 4, packedPointBytes(chipKind) - 4);
    }
}

// At least one element is requested, so a capacity of 0 still gives a real array and a null result
// can be read as lack of memory.
FeaturePoint* allocatePoints(int32_t capacity) {
    return static_cast<FeaturePoint*>(
        cpl_malloc(static_cast<uint32_t>(std::max(capacity, 1)) * sizeof(FeaturePoint), 0, __FILE_NAME__, __func__, __LINE__));
}

// Fills a sub-template that the caller still owns; on failure it is left partly filled and
// readSubTemplate frees it. Tags may come in varying order, except that a nonzero point count must
// precede the points.
Status readSubTemplateBody(Reader& r, SubTemplate& s, const FingerTemplate& t) {
    bool havePoints = false;
    while (!r.atEnd()) {
        uint8_t tag = 0;
        r.byte(&tag);
        uint32_t value = 0;
        Reader block(nullptr, nullptr);
        Status status = Status::Ok;
        switch (tag) {
            case TAG_FIRST_MASK: status = readMat(r, &s.firstMask, t); break;
            case TAG_SECOND_MASK: status = readMat(r, &s.secondMask, t); break;
            case TAG_BITMAP:
                if (!r.block(&block) || block.left() > FP_BLOCK_BITMAP_BYTES) return Status::Format;
                // A bitmap shorter than the field is allowed; the bytes it doesn't cover stay
                // 0xFF.
                std::memset(s.blockBitmap, 0xFF, sizeof(s.blockBitmap));
                std::memcpy(s.blockBitmap, block.position(), block.left());
                break;
            case TAG_POINT_COUNT:
                // Once the points are read the count is fixed, since it describes how many array
                // entries were unpacked.
                if (!r.u32(&value) || havePoints) return Status::Format;
                s.pointCount = static_cast<int32_t>(value);
                break;
            case TAG_POINTS: {
                const uint32_t e = packedPointBytes(t.chipKind);
                // The count is bounded before it is cast and multiplied, and the block must hold
                // exactly that many packed points. This makes the unpacking loop below safe to run
                // without further length checks.
                if (havePoints || !r.block(&block) || s.pointCount < 0 || s.pointCount > MAX_POINTS ||
                    s.pointCount > t.storedPointCapacity || block.left() != static_cast<uint32_t>(s.pointCount) * e) {
                    return Status::Format;
                }
                // Sized by the template's stored capacity rather than by this sample's count, so
                // the array has the same length in each decoded slot.
                s.points = allocatePoints(t.storedPointCapacity);
                if (s.points == nullptr) return Status::Memory;
                for (int32_t i = 0; i < s.pointCount; ++i) {
                    unpackPoint(block.position() + i * e, &s.points[i], t.chipKind);
                }
                havePoints = true;
                break;
            }
            case TAG_SKIPPED_STRING:
                // The length is still checked so that the reader lands on the next tag; the
                // content is dropped.
                if (!r.block(&block)) return Status::Format;
                break;
            default:
                if (tag >= TAG_STATE_FIRST && tag <= TAG_STATE_LAST) {
                    if (!r.u32(&value)) return Status::Format;
                    // The distance from TAG_STATE_FIRST selects a member pointer, so kStateWords
                    // must keep the order of the tags and have an entry for each tag in the range.
                    s.*kStateWords[tag - TAG_STATE_FIRST] = static_cast<int32_t>(value);
                }
                break;  // other tag bytes: skipped
        }
        if (status != Status::Ok) {
            return status;
        }
    }
    // Points announced must be present; a set without points still gets its array.
    if (s.pointCount != 0 && !havePoints) {
        return Status::Format;
    }
    if (s.points == nullptr) {
        s.points = allocatePoints(t.storedPointCapacity);
        if (s.points == nullptr) return Status::Memory;
    }
    // Tested after the loop because the split index and the point count can arrive in either
    // order. A split equal to the count is valid.
    if (s.splitIndex < 0 || s.splitIndex > s.pointCount) {
        return Status::Format;
    }
    return Status::Ok;
}

// Reads one container, and on the first one also fixes the capacity and checks the geometry. The
// scalars that shape sub-templates therefore have to come earlier in the stream.
Status readSubTemplate(Reader& r, DecodeState& st) {
    FingerTemplate& t = *st.t;
    Reader body(nullptr, nullptr);
    // The container is taken from the outer reader first, so each later return leaves that reader
    // at the next record.
    if (!r.block(&body)) {
        return Status::Format;
    }
    if (!st.geometryFrozen) {
        if (st.cap != nullptr) {
            // The minimum is taken unsigned, so a very large cap selects the chip kind's capacity
            // instead of turning negative in the cast.
            t.subTemplateCapacity = static_cast<int32_t>(
                std::min<uint32_t>(*st.cap, static_cast<uint32_t>(kindCapacity(t.chipKind))));
        }
        if (!geometryValid(t) || !capacitiesValid(t)) {
            return Status::Format;
        }
        st.geometryFrozen = true;
    }
    if (t.subTemplateCount >= t.subTemplateCapacity) {
        return Status::Ok;  // past the capacity: the container is passed over
    }
    // Until it is placed in a slot, this object is out of deleteTemp's reach, so a failure below
    // must free it here.
    auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, __FILE_NAME__, __func__, __LINE__));
    if (s == nullptr) {
        return Status::Memory;
    }
    s->width = t.width;
    s->height = t.height;
    const Status status = readSubTemplateBody(body, *s, t);
    const int32_t index = t.subTemplateCount;
    // Sample number index needs one entry for each earlier sample: index 3 with row start 3 uses
    // entries 3 to 5, so the row ends at 6. Index 0 is still held to one entry. The 64-bit sum
    // keeps a start near the int32_t limit from wrapping past the check.
    const int64_t rowEnd = int64_t{s->pairRowStart} + std::max(index, 1);
    if (status != Status::Ok || s->pairRowStart < 0 || rowEnd > FP_PAIR_TABLE_SIZE) {
        freeFeature(&s);
        return status != Status::Ok ? status : Status::Format;
    }
    // Ownership passes to the template here, and the count grows with it so that the filled slots
    // stay contiguous from 0.
    t.slots[index] = s;
    t.subTemplateCount = index + 1;
    return Status::Ok;
}

// Collects the whole record before touching the table, so a malformed record leaves its entry
// unchanged. A later record with the same index replaces the earlier one.
Status readPair(Reader& r, FingerTemplate& t) {
    Reader body(nullptr, nullptr);
    if (!r.block(&body)) {
        return Status::Format;
    }
    uint32_t index = 0;
    // A word left out of the record is stored as 0, not as the value from FP_DEFAULT_PAIR.
    int32_t words[7] = {};
    while (!body.atEnd()) {
        uint8_t tag = 0;
        body.byte(&tag);
        uint32_t value = 0;
        if (tag == TAG_PAIR_INDEX || tag == TAG_PAIR_RELATION || (tag >= TAG_PAIR_FIRST_WORD && tag <= TAG_PAIR_LAST_WORD)) {
            if (!body.u32(&value)) return Status::Format;
            if (tag == TAG_PAIR_INDEX) {
                index = value;
            } else if (tag == TAG_PAIR_RELATION) {
                words[0] = static_cast<int32_t>(value);
            } else {
                // Slot 0 belongs to the relation, so the first transform word lands in words[1].
                // The tag range may span six tags at most, or this would write past the array.
                words[1 + tag - TAG_PAIR_FIRST_WORD] = static_cast<int32_t>(value);
            }
        }
    }
    if (index >= static_cast<uint32_t>(FP_PAIR_TABLE_SIZE)) {
        return Status::Format;
    }
    PairTransform& p = t.pairs[index];
    p.relation = words[0];
    p.transform = Transform{words[1], words[2], words[3], words[4], words[5], words[6]};
    return Status::Ok;
}

// Stores the values as they come. Their ranges depend on the final capacity, so templateConsistent
// judges them after the last record.
Status readStitch(Reader& r, FingerTemplate& t) {
    Reader body(nullptr, nullptr);
    if (!r.block(&body)) {
        return Status::Format;
    }
    while (!body.atEnd()) {
        uint8_t tag = 0;
        body.byte(&tag);
        uint32_t value = 0;
        Reader skipped(nullptr, nullptr);
        int32_t* field = nullptr;
        switch (tag) {
            case TAG_LAST_ADDED: field = &t.stitch.lastAddedIndex; break;
            case TAG_SECOND_INDEX: field = &t.stitch.secondIndex; break;
            case TAG_THIRD_INDEX: field = &t.stitch.thirdIndex; break;
            case TAG_STITCH_COUNT: field = &t.stitch.stitchCount; break;
            case TAG_STITCH_SKIPPED:
                if (!body.block(&skipped)) return Status::Format;
                break;
            default: break;
        }
        // Only tags that chose a field have a 32-bit value to read; the other cases have already
        // taken what belongs to them.
        if (field != nullptr) {
            if (!body.u32(&value)) return Status::Format;
            *field = static_cast<int32_t>(value);
        }
    }
    return Status::Ok;
}

// Clearing the field first removes leftovers of a longer earlier text. A text that fills the whole
// capacity is accepted but loses its last byte to the terminator: 8 bytes into a capacity of 8
// keep 7.
Status readText(Reader& body, char* dst, uint32_t capacity) {
    Reader text(nullptr, nullptr);
    if (!body.block(&text) || text.left() > capacity) {
        return Status::Format;
    }
    std::memset(dst, 0, capacity);
    std::memcpy(dst, text.position(), text.left());
    dst[capacity - 1] = '\0';  // the texts stay terminated whatever the stream held
    return Status::Ok;
}

Status readTail(Reader& r, FingerTemplate& t) {
    Reader body(nullptr, nullptr);
    if (!r.block(&body)) {
        return Status::Format;
    }
    while (!body.atEnd()) {
        uint8_t tag = 0;
        body.byte(&tag);
        uint32_t value = 0;
        Reader block(nullptr, nullptr);
        Status status = Status::Ok;
        switch (tag) {
            case TAG_ORDER_LIST: {
                if (!body.block(&block) || block.left() > ORDER_LIST_BYTES) return Status::Format;
                uint8_t raw[ORDER_LIST_BYTES];
                for (int i = 0; i < FP_MAX_SUBTEMPLATES; ++i) {
                    // The current list is packed first so that a short block overwrites only the
                    // leading entries. A block of 8 bytes replaces entries 0 and 1, and the others
                    // come back unchanged. Going through putU32 and getU32 keeps the result
                    // independent of the host's byte order.
                    fp_stream::putU32(raw + 4 * i, static_cast<uint32_t>(t.orderList[i]));
                }
                std::memcpy(raw, block.position(), block.left());
                for (int i = 0; i < FP_MAX_SUBTEMPLATES; ++i) {
                    t.orderList[i] = static_cast<int32_t>(fp_stream::getU32(raw + 4 * i));
                }
                break;
            }
            case TAG_ORDER_WORD:
                if (!body.u32(&value)) return Status::Format;
                t.orderWord = static_cast<int32_t>(value);
                break;
            case TAG_VERSION: status = readText(body, t.versionText, FP_VERSION_TEXT_BYTES); break;
            case TAG_TEXT: status = readText(body, t.textArea, FP_TEXT_AREA_BYTES); break;
            default:
                if (tag >= TAG_TRAILING_FIRST && tag <= TAG_TRAILING_LAST) {
                    if (!body.u32(&value)) return Status::Format;
                    // The tag's offset is the array index, so the tag range and the length of
                    // trailingWords must grow together.
                    t.trailingWords[tag - TAG_TRAILING_FIRST] = static_cast<int32_t>(value);
                }
                break;
        }
        if (status != Status::Ok) {
            return status;
        }
    }
    return Status::Ok;
}

// Dispatches the top-level records until the stream is used up and stops at the first failure. A
// new record type with a payload needs its own case: the default passes over the tag byte alone,
// and the payload would then be read as tags.
Status walkRecords(Reader& r, DecodeState& st) {
    FingerTemplate& t = *st.t;
    while (!r.atEnd()) {
        uint8_t tag = 0;
        r.byte(&tag);
        uint32_t value = 0;
        Status status = Status::Ok;
        switch (tag) {
            case TAG_FORMAT:
            case TAG_COUNT:  // the count is rebuilt from the containers
                if (!r.u32(&value)) return Status::Format;
                break;
            case TAG_CHIP_KIND: case TAG_WIDTH: case TAG_HEIGHT: case TAG_HALF_RES: case TAG_MODE:
            case TAG_EMPTY_POINT_CAP: case TAG_STORED_POINT_CAP: case TAG_PAIR_FILL: case TAG_CAPACITY:
                if (!r.u32(&value)) return Status::Format;
                status = readTemplateScalar(st, tag, value);
                break;
            case TAG_SUBTEMPLATE: status = readSubTemplate(r, st); break;
            case TAG_PAIR: status = readPair(r, t); break;
            case TAG_STITCH: status = readStitch(r, t); break;
            case TAG_TAIL: status = readTail(r, t); break;
            default: break;  // unknown tag byte: skipped
        }
        if (status != Status::Ok) {
            return status;
        }
    }
    return Status::Ok;
}

// The bound is the capacity, not the count, so an index may name an empty slot. With capacity 4
// the valid values are -1 and 0 to 3.
bool slotIndexValid(int32_t index, int32_t capacity) { return index == -1 || (index >= 0 && index < capacity); }

// Cross-field checks once every record is read.
bool templateConsistent(const FingerTemplate& t) {
    // Repeated here because a stream without sub-template containers has not been through these
    // checks at all.
    if (!geometryValid(t) || !capacitiesValid(t) || t.subTemplateCount > t.subTemplateCapacity) {
        return false;
    }
    const int32_t cap = t.subTemplateCapacity;
    if (!slotIndexValid(t.stitch.lastAddedIndex, cap) || !slotIndexValid(t.stitch.secondIndex, cap) ||
        !slotIndexValid(t.stitch.thirdIndex, cap) || t.stitch.stitchCount < 0 || !slotIndexValid(t.orderWord, cap)) {
        return false;
    }
    return std::all_of(std::begin(t.orderList), std::end(t.orderList),
                       [&](int32_t i) { return slotIndexValid(i, cap); });
}

// Empty sub-template for a slot at or past the count.
Status makeEmptySubTemplate(const FingerTemplate& t, SubTemplate** slot) {
    // Gives spare slots the same shapes as newSlotSet does, but the dimensions and the point
    // capacity come from the decoded fields.
    auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, __FILE_NAME__, __func__, __LINE__));
    if (s == nullptr) {
        return Status::Memory;
    }
    const uint32_t w = static_cast<uint32_t>(t.halfResolution ? t.width / 2 : t.width);
    const uint32_t h = static_cast<uint32_t>(t.halfResolution ? t.height / 2 : t.height);
    s->firstMask = MatCreatNew(w, h, MAT_ELEM_BIT);
    s->secondMask = MatCreatNew(w, h, MAT_ELEM_BIT);
    s->points = allocatePoints(t.emptySlotPointCapacity);
    s->byteMask = MatCreatNew((w % 8) + w / 8, h, MAT_ELEM_U8);
    s->lastWord = 0;
    *slot = s;
    // The slot already points at the object, so freeFeature releases whatever was allocated and
    // leaves the slot null for the later deleteTemp.
    if (s->firstMask == nullptr || s->secondMask == nullptr || s->points == nullptr || s->byteMask == nullptr) {
        freeFeature(slot);
        return Status::Memory;
    }
    return Status::Ok;
}

// Drops entries that name no decoded sample and closes the gaps in order: with three samples, 4,
// 0, 2 becomes 0, 2, followed by -1 to the end. The kept array can't overflow, as it is as long as
// the list itself.
void filterOrderListForCap(FingerTemplate& t) {
    int32_t kept[FP_MAX_SUBTEMPLATES];
    int n = 0;
    for (int32_t index : t.orderList) {
        if (index >= 0 && index < t.subTemplateCount) {
            kept[n++] = index;
        }
    }
    for (int i = 0; i < FP_MAX_SUBTEMPLATES; ++i) {
        t.orderList[i] = i < n ? kept[i] : -1;
    }
}

// Turns the records read so far into a complete template: settle the capacity, check the fields
// against each other, then allocate. Nothing is allocated from stream values before the
// consistency check has passed.
Status finishTemplate(DecodeState& st) {
    FingerTemplate& t = *st.t;
    // Without any container the cap has not been applied yet, because readSubTemplate does that on
    // the first one.
    if (st.cap != nullptr && !st.geometryFrozen) {
        t.subTemplateCapacity = static_cast<int32_t>(
            std::min<uint32_t>(*st.cap, static_cast<uint32_t>(kindCapacity(t.chipKind))));
    }
    if (st.cap != nullptr) {
        // Must precede the consistency check: a cap can leave list entries at or past the new
        // capacity, and these would make the whole template invalid.
        filterOrderListForCap(t);
    }
    if (!templateConsistent(t)) {
        return Status::Format;
    }
    // Slots from the count up to the capacity get buffers too, so each slot below the capacity is
    // non-null afterwards. On failure the slots filled so far are released by the caller's
    // deleteTemp.
    for (int32_t i = t.subTemplateCount; i < t.subTemplateCapacity; ++i) {
        const Status status = makeEmptySubTemplate(t, &t.slots[i]);
        if (status != Status::Ok) {
            return status;
        }
    }
    if (createIndexPool(&t.stitch.coverage, t.height, t.width) != FP_OK) {
        return Status::Memory;
    }
    return Status::Ok;
}

}  // namespace

// Expects *out to be null on entry, so an existing template is not overwritten and lost. The
// cursor, the remaining size and *out change only on success; after a failure the caller still
// stands at the start of the stream.
int32_t DecodeFingerTemplate(const uint8_t** cursor, uint32_t* remaining, FingerTemplate** out, const uint32_t* cap) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || out == nullptr || *out != nullptr) {
        return FP_DECODE_FORMAT_ERROR;
    }
    const uint8_t* in = *cursor;
    // The header is a tag at byte 0, the CRC in bytes 1 to 4, the length tag at byte 5 and the
    // length in bytes 6 to 9. The size test comes first so that these reads stay inside the input.
    if (*remaining < HEADER_BYTES || in[0] != TAG_STREAM || in[5] != TAG_LENGTH) {
        return FP_DECODE_FORMAT_ERROR;
    }
    const uint32_t crc = fp_stream::getU32(in + 1);
    const uint32_t streamLength = fp_stream::getU32(in + 6);
    // Subtracting the header from the remaining size can't wrap after the test above, whereas
    // adding it to an untested length could. The length must be proven before the CRC runs over
    // that many bytes.
    if (streamLength > *remaining - HEADER_BYTES || fpTemplateCrc32(in + HEADER_BYTES, streamLength) != crc) {
        return FP_DECODE_FORMAT_ERROR;
    }

    DecodeState st;
    st.cap = cap;
    st.t = static_cast<FingerTemplate*>(cpl_malloc(sizeof(FingerTemplate), 0, __FILE_NAME__, __func__, __LINE__));
    if (st.t == nullptr) {
        return FP_DECODE_NO_MEMORY;
    }
    // Pair records then only overwrite the entries they name; the rest of the table keeps the
    // default.
    for (PairTransform& p : st.t->pairs) {
        p = FP_DEFAULT_PAIR;
    }
    // The reader ends at the declared length, so bytes that follow this stream in the caller's
    // buffer are not parsed.
    Reader records(in + HEADER_BYTES, in + HEADER_BYTES + streamLength);
    Status status = walkRecords(records, st);
    if (status == Status::Ok) {
        status = finishTemplate(st);
    }
    if (status != Status::Ok) {
        // Nothing half-built is handed out: the partial template is released here.
        deleteTemp(&st.t);
        return toCode(status);
    }
    // The loaded template gets its coverage statistics; without the memory for
    // them nothing is handed out.
    if (updateStitchPainting(st.t) != FP_OK) {
        deleteTemp(&st.t);
        return FP_DECODE_NO_MEMORY;
    }
    *out = st.t;
    *cursor = in + HEADER_BYTES + streamLength;
    *remaining -= HEADER_BYTES + streamLength;
    // The cursor now stands just past this stream, so streams stored back to back can be decoded
    // by calling again with another null output pointer.
    return 0;
}
