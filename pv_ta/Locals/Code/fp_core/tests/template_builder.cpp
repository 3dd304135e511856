// Random templates, comparison of persisted fields, and an independent raw stream writer.
#include "template_builder.h"

#include <zlib.h>

#include <cstring>
#include <sstream>

#include "fp_core/finger_template.h"
#include "fp_core/cpl.h"

namespace fp_test {
namespace {

// Makes random finger templates, compares two templates field by field and writes tagged streams
// by hand, so the codec can be checked against code that does not call it. makeRandomTemplate
// draws values the stream can hold without loss, such as coordinates in steps of 16 and directions
// in steps of 256, and comparePersisted relies on that when it tests for plain equality.
// StreamWriter gathers records in a body buffer and keeps a stack of unfinished length fields;
// finish() puts a 10-byte header in front and lets refreshCrc fill in the checksum. Randomness
// comes from the caller's generator, so a fixed seed repeats a failure.
int32_t pick(std::mt19937& rng, int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }

// For these kinds a lead word travels in place of descriptor bytes 12 to 15. The generator and the
// comparison both ask here, so they cannot disagree about which kinds have one.
bool keepsLead(int32_t kind) { return kind == 9 || kind == 10; }

// Descriptor bytes the stream carries for a chip kind.
bool persistedDescriptorByte(int32_t kind, int i) {
    // With the 4-byte position word in front, the first group takes 4 + 20 = 24 bytes per point
    // and the default 4 + 24 = 28. Kinds 9 and 10 also reach 28: 4 + 20 descriptor bytes + a
    // 4-byte lead.
    switch (kind) {
        case 0: case 2: case 3: case 6: case 7: case 62: case 63: return i < 20;
        case 9: case 10: return i < 12 || i >= 16;
        default: return true;
    }
}

Mat* randomMask(std::mt19937& rng, uint32_t w, uint32_t h) {
    Mat* m = MatCreatNew(w, h, MAT_ELEM_BIT);
    for (uint32_t i = 0; i < m->size; ++i) m->data[i] = static_cast<uint8_t>(rng());
    return m;
}

uint32_t bitmapBytes(int32_t w, int32_t h) {
    // One bit per 4 x 4 block, with partial blocks and partial bytes rounded up: 104 x 88 gives 26
    // x 22 = 572 blocks and 72 bytes. The cap is the size of the blockBitmap array.
    const int64_t blocks = int64_t((h + 3) / 4) * ((w + 3) / 4);
    return static_cast<uint32_t>(std::min<int64_t>((blocks + 7) / 8, 200));
}

void randomText(std::mt19937& rng, char* dst, int capacity) {
    std::memset(dst, 0, capacity);
    // At most capacity - 1 letters are drawn, so a zero always ends the text. The decoder forces a
    // terminator, and a completely filled text would come back one letter shorter.
    const int n = pick(rng, 0, capacity - 1);
    for (int i = 0; i < n; ++i) dst[i] = static_cast<char>(pick(rng, 'a', 'z'));
}

}  // namespace

// Fills slots 0 to count - 1, so count must not exceed capacity. The caller owns the result and
// frees it with releaseTemplate.
FingerTemplate* makeRandomTemplate(std::mt19937& rng, const TemplateShape& shape, int32_t count, int32_t capacity) {
    auto* t = static_cast<FingerTemplate*>(cpl_malloc(sizeof(FingerTemplate), 0, __FILE__, __func__, __LINE__));
    t->chipKind = shape.chipKind;
    t->width = shape.width;
    t->height = shape.height;
    t->halfResolution = shape.halfResolution;
    t->modeFlag = pick(rng, 0, 1);
    // 210 is the largest point capacity the decoder accepts. The lower bound of 120 means tests
    // may write the first few points of a slot whatever was drawn.
    t->storedPointCapacity = pick(rng, 120, 210);
    t->emptySlotPointCapacity = pick(rng, 100, 210);
    t->subTemplateCapacity = capacity;
    t->pairTableFill = pick(rng, 0, 1226);
    // The defaults go in first because the loop further down overwrites just some of the pairs,
    // and comparePersisted expects the default record wherever nothing travelled.
    for (PairTransform& p : t->pairs) p = FP_DEFAULT_PAIR;
    const uint32_t mw = static_cast<uint32_t>(shape.halfResolution ? shape.width / 2 : shape.width);
    const uint32_t mh = static_cast<uint32_t>(shape.halfResolution ? shape.height / 2 : shape.height);
    for (int32_t i = 0; i < count; ++i) {
        auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, __FILE__, __func__, __LINE__));
        s->width = shape.width;
        s->height = shape.height;
        // A mask is left out about one time in five, so streams with both, one or neither of the
        // masks turn up.
        if (pick(rng, 0, 4) != 0) s->firstMask = randomMask(rng, mw, mh);
        if (pick(rng, 0, 4) != 0) s->secondMask = randomMask(rng, mw, mh);
        // Bytes past the carried part of the bitmap come back as 0xFF after decoding, so they
        // start that way here as well.
        std::memset(s->blockBitmap, 0xFF, sizeof(s->blockBitmap));
        for (uint32_t b = 0; b < bitmapBytes(s->width, s->height); ++b) s->blockBitmap[b] = static_cast<uint8_t>(rng());
        // Room is made for the full stored capacity, not for pointCount, so a test can change the
        // count afterwards without allocating again.
        s->points = static_cast<FeaturePoint*>(cpl_malloc(t->storedPointCapacity * 36, 0, __FILE__, __func__, __LINE__));
        s->pointCount = pick(rng, 0, t->storedPointCapacity);
        for (int32_t k = 0; k < s->pointCount; ++k) {
            FeaturePoint& p = s->points[k];
            // Coordinates keep their upper 12 bits in the stream. Shifting by 4 leaves the low
            // bits zero, so nothing is lost on the way.
            p.x = static_cast<uint16_t>(pick(rng, 0, 4095) << 4);
            p.y = static_cast<uint16_t>(pick(rng, 0, 4095) << 4);
            // The stream holds a direction as a sign bit and a 7-bit magnitude of its high byte.
            // Multiples of 256 up to 127 in size fit that exactly.
            p.direction = static_cast<int16_t>(pick(rng, -127, 127) * 256);
            p.lead = keepsLead(t->chipKind) ? static_cast<int16_t>(pick(rng, -32768, 32767)) : 0;
            for (int b = 0; b < 24; ++b)
                p.descriptor[b] = persistedDescriptorByte(t->chipKind, b) ? static_cast<uint8_t>(rng()) : 0;
        }
        s->stitchedFlag = pick(rng, 0, 1);
        // Pair rows form a triangle: slot i has i entries, one for each lower slot. Slots 1, 2, 3
        // and 4 start at 1, 2, 4 and 7, and fifty slots end at index 1225.
        s->pairRowStart = i == 0 ? 0 : 1 + i * (i - 1) / 2;
        // The split index may equal the point count but not exceed it, or the decoder refuses the
        // slot.
        s->splitIndex = pick(rng, 0, s->pointCount);
        s->quality = pick(rng, 0, 100);
        s->validArea = pick(rng, 0, 100);
        s->activeMark = pick(rng, 0, 2);
        // Loading recomputes this value, so the comparison leaves it out and its range here is
        // free.
        s->uniqueCoverage = pick(rng, -5, 20000);
        s->ageRank = pick(rng, 0, 60);
        s->replacementCount = pick(rng, 0, 9);
        s->matchCount = pick(rng, 0, 1000);
        t->slots[i] = s;
    }
    t->subTemplateCount = count;
    for (int32_t i = 1; i < count; ++i)
        for (int32_t j = 0; j < i; ++j)
            if (pick(rng, 0, 2) == 0) {
                // Column j of the higher slot's row holds the pair (i, j). Relation 0 already
                // counts as related, so each pair drawn here can travel if it involves the
                // last-added slot.
                PairTransform& p = t->pairs[t->slots[i]->pairRowStart + j];
                p.relation = pick(rng, 0, 30);
                p.transform = {pick(rng, -300, 300), pick(rng, -300, 300), pick(rng, -30000, 30000),
                               pick(rng, -300, 300), pick(rng, -300, 300), pick(rng, -30000, 30000)};
            }
    // An empty template has no last-added slot, hence -1. The other slot indices may name empty
    // slots too, but must stay below the capacity for the decoder to take them.
    t->stitch.lastAddedIndex = count > 0 ? pick(rng, 0, count - 1) : -1;
    t->stitch.secondIndex = pick(rng, -1, capacity - 1);
    t->stitch.thirdIndex = pick(rng, -1, capacity - 1);
    t->stitch.stitchCount = pick(rng, 0, count);
    for (int32_t& o : t->orderList) o = pick(rng, -1, capacity - 1);
    t->orderWord = pick(rng, -1, capacity - 1);
    randomText(rng, t->versionText, FP_VERSION_TEXT_BYTES);
    randomText(rng, t->textArea, FP_TEXT_AREA_BYTES);
    for (int32_t& w : t->trailingWords) w = static_cast<int32_t>(rng());
    return t;
}

void releaseTemplate(FingerTemplate** t) { deleteTemp(t); }

namespace {

// Leaves the enclosing function with the message on the first failed condition, so it fits
// functions that return std::string. The second argument may be a chain such as "slot " << i,
// because it is pasted behind a stream.
#define FP_CHECK(cond, what)          \
    do {                              \
        if (!(cond)) {                \
            std::ostringstream o;     \
            o << what;                \
            return o.str();           \
        }                             \
    } while (0)

std::string compareMat(const Mat* want, const Mat* got, const char* name) {
    // Presence has to be compared first: once it matches, a null want means both are null, and the
    // reads below have two real masks.
    FP_CHECK((want == nullptr) == (got == nullptr), name << " presence");
    if (want == nullptr) return {};
    FP_CHECK(want->width == got->width && want->height == got->height && want->elemSize == got->elemSize &&
                 want->size == got->size && want->step == got->step,
             name << " header");
    FP_CHECK(std::memcmp(want->data, got->data, want->size) == 0, name << " data");
    return {};
}

}  // namespace

std::string comparePersisted(const FingerTemplate& want, const FingerTemplate& got) {
    FP_CHECK(want.chipKind == got.chipKind && want.width == got.width && want.height == got.height &&
                 want.halfResolution == got.halfResolution && want.modeFlag == got.modeFlag &&
                 want.emptySlotPointCapacity == got.emptySlotPointCapacity &&
                 want.storedPointCapacity == got.storedPointCapacity && want.subTemplateCount == got.subTemplateCount &&
                 want.subTemplateCapacity == got.subTemplateCapacity && want.pairTableFill == got.pairTableFill,
             "template scalars");
    for (int32_t i = 0; i < want.subTemplateCount; ++i) {
        const SubTemplate& a = *want.slots[i];
        const SubTemplate& b = *got.slots[i];
        std::string m = compareMat(a.firstMask, b.firstMask, "first mask");
        if (m.empty()) m = compareMat(a.secondMask, b.secondMask, "second mask");
        FP_CHECK(m.empty(), "slot " << i << ": " << m);
        // Loading repaints the stitch: it builds the pixel masks and recomputes unique coverage.
        FP_CHECK(b.thirdMask == nullptr, "slot " << i << " unpersisted mask");
        const uint32_t B = bitmapBytes(a.width, a.height);
        FP_CHECK(std::memcmp(a.blockBitmap, b.blockBitmap, B) == 0, "slot " << i << " bitmap");
        // The decoder must leave the uncarried rest of the bitmap at 0xFF, so this is checked
        // against the constant and not against want.
        for (uint32_t k = B; k < 200; ++k) FP_CHECK(b.blockBitmap[k] == 0xFF, "slot " << i << " bitmap fill");
        FP_CHECK(a.pointCount == b.pointCount, "slot " << i << " point count");
        for (int32_t k = 0; k < a.pointCount; ++k) {
            const FeaturePoint& p = a.points[k];
            const FeaturePoint& q = b.points[k];
            FP_CHECK(p.x == q.x && p.y == q.y && p.direction == q.direction && q.work == 0,
                     "slot " << i << " point " << k << " position");
            FP_CHECK(q.lead == (keepsLead(want.chipKind) ? p.lead : 0), "slot " << i << " point " << k << " lead");
            // All 24 bytes are compared, including those a chip kind does not carry. That works
            // because the generator sets such bytes to zero.
            FP_CHECK(std::memcmp(p.descriptor, q.descriptor, 24) == 0, "slot " << i << " point " << k << " descriptor");
        }
        FP_CHECK(a.stitchedFlag == b.stitchedFlag && a.pairRowStart == b.pairRowStart &&
                     a.splitIndex == b.splitIndex && a.quality == b.quality && a.validArea == b.validArea &&
                     a.activeMark == b.activeMark && a.ageRank == b.ageRank &&
                     a.replacementCount == b.replacementCount && a.matchCount == b.matchCount,
                 "slot " << i << " state words");
    }
    FP_CHECK(want.stitch.lastAddedIndex == got.stitch.lastAddedIndex &&
                 want.stitch.secondIndex == got.stitch.secondIndex && want.stitch.thirdIndex == got.stitch.thirdIndex &&
                 want.stitch.stitchCount == got.stitch.stitchCount,
             "stitch words");
    FP_CHECK(std::memcmp(want.orderList, got.orderList, sizeof(want.orderList)) == 0, "order list");
    FP_CHECK(want.orderWord == got.orderWord, "order word");
    FP_CHECK(std::memcmp(want.versionText, got.versionText, FP_VERSION_TEXT_BYTES) == 0, "version text");
    FP_CHECK(std::memcmp(want.textArea, got.textArea, FP_TEXT_AREA_BYTES) == 0, "text area");
    FP_CHECK(std::memcmp(want.trailingWords, got.trailingWords, sizeof(want.trailingWords)) == 0, "trailing words");
    // Pair records: those that involve the last-added slot and are related travel; the rest are default.
    const int32_t k = want.stitch.lastAddedIndex;
    // Walks the whole table instead of the expected pairs, so a record that lands at a wrong index
    // is found as well as one that is missing.
    for (int32_t idx = 0; idx < FP_PAIR_TABLE_SIZE; ++idx) {
        bool travels = false;
        if (want.stitch.stitchCount > 0 && k >= 0 && k < want.subTemplateCount) {
            for (int32_t i = 0; i < want.subTemplateCount; ++i) {
                if (i == k) continue;
                // The higher slot owns the row and the lower one is the column. With k = 3 and i =
                // 1 this is 4 + 1 = 5, and k = 1 with i = 3 gives the same entry.
                const int32_t pi = i < k ? want.slots[k]->pairRowStart + i : want.slots[i]->pairRowStart + k;
                if (pi == idx && want.pairs[idx].relation >= 0) travels = true;
            }
        }
        const PairTransform& expect = travels ? want.pairs[idx] : FP_DEFAULT_PAIR;
        FP_CHECK(std::memcmp(&expect, &got.pairs[idx], sizeof(PairTransform)) == 0, "pair " << idx);
    }
    return {};
}

StreamWriter& StreamWriter::byte(uint8_t b) {
    _body.push_back(b);
    return *this;
}

StreamWriter& StreamWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) _body.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

StreamWriter& StreamWriter::scalar(uint8_t tag, uint32_t v) { return byte(tag).u32(v); }

StreamWriter& StreamWriter::string(uint8_t tag, const std::vector<uint8_t>& bytes) {
    // The length counts the payload alone, so a string record takes 5 bytes more than its data.
    byte(tag).u32(static_cast<uint32_t>(bytes.size()));
    _body.insert(_body.end(), bytes.begin(), bytes.end());
    return *this;
}

StreamWriter& StreamWriter::open(uint8_t tag) {
    byte(tag);
    // Remembers where the length field starts, after the tag, and writes zero there for now. The
    // stack lets containers nest.
    _open.push_back(_body.size());
    return u32(0);
}

StreamWriter& StreamWriter::close() {
    const size_t at = _open.back();
    _open.pop_back();
    // The length leaves out its own four bytes and covers what was written since, nested
    // containers included. Calls must pair up with open(), innermost first, since the last entry
    // is taken from the stack without a check.
    const uint32_t n = static_cast<uint32_t>(_body.size() - at - 4);
    for (int i = 0; i < 4; ++i) _body[at + i] = static_cast<uint8_t>(n >> (8 * i));
    return *this;
}

// Header layout: 0x87, four CRC bytes, 0x86, four length bytes. The body is copied, so the writer
// can be extended and finished again.
std::vector<uint8_t> StreamWriter::finish() const {
    std::vector<uint8_t> out(10);
    out[0] = 0x87;
    out[5] = 0x86;
    out.insert(out.end(), _body.begin(), _body.end());
    const uint32_t n = static_cast<uint32_t>(_body.size());
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>(n >> (8 * i));
    refreshCrc(out);
    return out;
}

void refreshCrc(std::vector<uint8_t>& stream) {
    // The stream must hold at least the 10 header bytes. The length field is neither covered by
    // the CRC nor updated here, so a caller that changes the size has to rewrite bytes 6 to 9
    // itself.
    const uint32_t n = static_cast<uint32_t>(stream.size() - 10);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, stream.data() + 10, n));
    for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

}  // namespace fp_test
