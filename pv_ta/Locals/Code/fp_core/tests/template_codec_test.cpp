// Template codec: exact stream bytes, round trips per chip-kind class, corruption and hostile streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "fp_core/cpl.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/status.h"
#include "fp_core/recognition.h"
#include "fp_core/template_codec.h"
#include "fp_core/template_update.h"
#include "stitch_fixtures.h"
#include "template_builder.h"
#include "test_heap.h"

namespace {

using fp_test::StreamWriter;

// Checks the template codec from both sides: encoded bytes against hand-built streams, and decoded
// templates against the ones they came from. Tests of valid data build a template, pass it through
// encode() and decode(), and compare the result; tests of bad data build a stream with
// StreamWriter or damage an encoded one. The two helpers also check the codec's contract on each
// call, such as untouched arguments after a refusal. A TestHeap counts live blocks, so a leak on a
// failing path shows up as a non-zero count. The last test goes further and runs updates and
// matching on whatever mutated stream the decoder accepts.
const fp_test::TemplateShape kShapes[] = {
    {0, 104, 88, 1},   // 24-byte points
    {9, 80, 80, 0},    // 28-byte points with the lead word
    {5, 128, 60, 0},   // 28-byte points, all descriptor bytes
    {2, 132, 112, 1},  // largest sensor, 24-byte points
};

std::vector<uint8_t> encode(const FingerTemplate* t) {
    // The buffer has exactly the announced size, so this also checks that SizeofFingerTemplate and
    // the encoder agree. The reported length leaves out the 10-byte header, while the end pointer
    // includes it.
    std::vector<uint8_t> buf(SizeofFingerTemplate(t));
    uint32_t length = 0;
    uint8_t* end = nullptr;
    EXPECT_EQ(EncodeFingerTemplate(&end, buf.data(), &length, t, static_cast<uint32_t>(buf.size())), FP_OK);
    EXPECT_EQ(end, buf.data() + buf.size());
    EXPECT_EQ(length + 10, buf.size());
    return buf;
}

int32_t decode(const std::vector<uint8_t>& stream, FingerTemplate** out, const uint32_t* cap = nullptr) {
    const uint8_t* cursor = stream.data();
    uint32_t remaining = static_cast<uint32_t>(stream.size());
    const int32_t status = DecodeFingerTemplate(&cursor, &remaining, out, cap);
    // A refusal must leave the cursor and the remaining count where they were and hand out no
    // template. The output pointer therefore has to be null on entry; a null cap leaves the
    // capacity to the stream.
    if (status != 0) {
        EXPECT_EQ(cursor, stream.data());
        EXPECT_EQ(remaining, stream.size());
        EXPECT_EQ(*out, nullptr);
    }
    return status;
}

// Template scalars as the encoder writes them, for hand-built streams.
StreamWriter& templateScalars(StreamWriter& w, uint32_t kind, uint32_t width, uint32_t height, uint32_t capacity,
                              uint32_t storedCap = 160) {
    // Eleven records of 5 bytes, 55 in all, so whatever a test appends starts at stream offset 65.
    // Height is written before width, unlike the parameter order.
    return w.scalar(0x81, 0x4F4F).scalar(0x98, kind).scalar(0x9A, height).scalar(0x9B, width).scalar(0x91, 0)
        .scalar(0x97, capacity).scalar(0x92, 0).scalar(0x9E, 160).scalar(0x9F, storedCap).scalar(0x9C, 0)
        .scalar(0x9D, 0);
}

StreamWriter& subTemplate(StreamWriter& w, uint32_t points, uint32_t e = 28, uint32_t rowStart = 0) {
    // The 10-byte bitmap is shorter than the 40 bytes an 80 x 64 image needs, which the decoder
    // accepts. The point size e must match the chip kind, or the point string is refused.
    w.open(0x95).string(0xCE, std::vector<uint8_t>(10, 0xAB)).scalar(0xB3, points);
    w.string(0xB4, std::vector<uint8_t>(points * e, 0x11));
    // The ten state words use tags 0xB5 to 0xBE. Word 1 is the start of the pair row and the
    // others stay zero, so the split index is valid for any point count.
    for (int n = 0; n < 10; ++n) w.scalar(static_cast<uint8_t>(0xB5 + n), n == 1 ? rowStart : 0);
    return w.close();
}

// The size adds up as 10 header bytes, 55 for the scalars, 25 for the stitch container and 1333
// for the tail container, 1423 in all. The length field holds 1413 because it leaves out the
// header.
TEST(TemplateCodec, EmptyTemplateIs1423BytesWithTheExactTokens) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(1);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[0], 0, 40);
    EXPECT_EQ(SizeofFingerTemplate(t), 1423u);
    EXPECT_EQ(SizeofFingerTemplate(nullptr), 0u);
    const std::vector<uint8_t> s = encode(t);
    ASSERT_EQ(s.size(), 1423u);
    EXPECT_EQ(s[0], 0x87);
    EXPECT_EQ(s[5], 0x86);
    EXPECT_EQ(s[6] | s[7] << 8, 1413);
    const uint8_t scalarTags[] = {0x81, 0x98, 0x9A, 0x9B, 0x91, 0x97, 0x92, 0x9E, 0x9F, 0x9C, 0x9D};
    // Scalar records are 5 bytes each, so the tag of record i sits at offset 10 + 5 * i, the last
    // one at 60.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(s[10 + 5 * i], scalarTags[i]) << i;
    const uint8_t format[] = {0x81, 0x4F, 0x4F, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&s[10], format, 5), 0);
    // The stitch container (length 20) and the tail container (length 1328) close the stream.
    const uint8_t stitch[] = {0x93, 20, 0, 0, 0, 0xF2};
    // Offset 65 is where the scalars end. The container holds four scalars, 4 x 5 = 20 bytes, and
    // with its own 5 bytes puts the tail at offset 90.
    EXPECT_EQ(std::memcmp(&s[65], stitch, sizeof(stitch)), 0);
    // 0x0530 is 1328: 205 for the order list, 5 for the order word, 69 and 1029 for the two texts
    // and 20 for the trailing words.
    const uint8_t tail[] = {0x94, 0x30, 0x05, 0, 0, 0xA1, 200, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&s[90], tail, sizeof(tail)), 0);
    // Inner CRC: zlib's CRC-32 of the bytes from offset 10, little-endian at offset 1.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, s.data() + 10, static_cast<uInt>(s.size() - 10)));
    // The top byte is widened before the shift, as a byte promoted to int could be shifted into
    // the sign bit.
    EXPECT_EQ(s[1] | s[2] << 8 | s[3] << 16 | static_cast<uint32_t>(s[4]) << 24, crc);
    fp_test::releaseTemplate(&t);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// The whole stream of a small template, rebuilt record by record from the layout.
TEST(TemplateCodec, SmallTemplateStreamIsByteExact) {
    // One kind for each point layout: 5 carries the full descriptor, 6 its first 20 bytes, and 10
    // drops bytes 12 to 15 and adds the lead.
    for (int32_t kind : {5, 6, 10}) {
        fp_testing::TestHeap heap;
        std::mt19937 rng(11);
        // The template starts without slots and gets one built by hand below, so the expected
        // stream can be written from known values. The random scalars and texts are read back from
        // the template.
        FingerTemplate* t = fp_test::makeRandomTemplate(rng, {kind, 16, 8, 0}, 0, 2);
        auto* s = static_cast<SubTemplate*>(cpl_malloc(sizeof(SubTemplate), 0, __FILE__, __func__, __LINE__));
        s->width = 16;
        s->height = 8;
        // 16 x 8 one-bit elements take 2 bytes per row and 16 bytes in total, filled with 0x00,
        // 0x11 and so on up to 0xFF.
        s->firstMask = MatCreatNew(16, 8, MAT_ELEM_BIT);
        for (uint32_t i = 0; i < 16; ++i) s->firstMask->data[i] = static_cast<uint8_t>(i * 17);
        // An image of 16 x 8 has 4 x 2 blocks, so the whole bitmap is this one byte.
        s->blockBitmap[0] = 0x5C;
        s->points = static_cast<FeaturePoint*>(cpl_malloc(4 * sizeof(FeaturePoint), 0, __FILE__, __func__, __LINE__));
        s->pointCount = 2;
        s->points[0] = {-2, 0x0120, 0x0340, -0x0500, 77, {}};
        s->points[1] = {5, 0xFFF0, 0x0010, 0x7F00, 0, {}};
        for (int b = 0; b < 24; ++b) {
            s->points[0].descriptor[b] = static_cast<uint8_t>(b + 1);
            s->points[1].descriptor[b] = static_cast<uint8_t>(0xF0 - b);
        }
        s->splitIndex = 1;
        s->quality = 61;
        s->matchCount = 3;
        t->slots[0] = s;
        t->subTemplateCount = 1;
        // Replaces the random stitch indices with fixed ones. A stitch count of 0 also means that
        // no pair records are expected.
        t->stitch = StitchState{nullptr, 0, -1, -1, 0, {}};

        StreamWriter w;
        w.scalar(0x81, 0x4F4F).scalar(0x98, static_cast<uint32_t>(kind)).scalar(0x9A, 8).scalar(0x9B, 16)
            .scalar(0x91, 1).scalar(0x97, 2).scalar(0x92, static_cast<uint32_t>(t->pairTableFill))
            .scalar(0x9E, static_cast<uint32_t>(t->emptySlotPointCapacity))
            .scalar(0x9F, static_cast<uint32_t>(t->storedPointCapacity)).scalar(0x9C, 0)
            .scalar(0x9D, static_cast<uint32_t>(t->modeFlag));
        // No second mask is set, so a single mask container comes first in the sub-template, ahead
        // of the bitmap and the points.
        w.open(0x95).open(0xB2).scalar(0xC1, 16).scalar(0xC2, 8).scalar(0xC3, 0xFFFFFFFFu).scalar(0xC4, 8);
        w.string(0xC5, std::vector<uint8_t>(s->firstMask->data, s->firstMask->data + 16)).close();
        w.string(0xCE, {0x5C}).scalar(0xB3, 2);
        std::vector<uint8_t> points;
        auto le32 = [&](uint32_t v) {
            for (int b = 0; b < 4; ++b) points.push_back(static_cast<uint8_t>(v >> (8 * b)));
        };
        for (int k = 0; k < 2; ++k) {
            const FeaturePoint& p = s->points[k];
            const uint32_t d = k == 0 ? 0x85 : 0x7F;  // -0x500: sign bit and 5
            // Direction fills the low 8 bits, y the next 12 and x the top 12. Point 0 becomes
            // 0x01203485, stored as 85 34 20 01, and point 1 becomes 0xFFF0017F.
            le32((uint32_t{p.x} << 16) | (uint32_t{p.y} << 4) | d);
            if (kind == 10) {
                points.insert(points.end(), p.descriptor, p.descriptor + 12);
                points.insert(points.end(), p.descriptor + 16, p.descriptor + 24);
                // The 16-bit lead is sign-extended to a 32-bit word, so a lead of -2 would be
                // stored as FE FF FF FF.
                le32(static_cast<uint32_t>(static_cast<int32_t>(p.lead)));
            } else {
                points.insert(points.end(), p.descriptor, p.descriptor + (kind == 6 ? 20 : 24));
            }
        }
        w.string(0xB4, points);
        // The words follow the tag order from 0xB5: the split index is third, the quality fourth
        // and the match count last. They repeat the values set on the slot above.
        const int32_t state[10] = {0, 0, 1, 61, 0, 0, 0, 0, 0, 3};
        for (int n = 0; n < 10; ++n) w.scalar(static_cast<uint8_t>(0xB5 + n), static_cast<uint32_t>(state[n]));
        w.close();
        w.open(0x93).scalar(0xF2, 0).scalar(0xF3, 0xFFFFFFFFu).scalar(0xF4, 0xFFFFFFFFu).scalar(0xF5, 0).close();
        std::vector<uint8_t> order;
        // Fifty entries of 4 bytes each give the 200-byte order string, with -1 stored as four
        // 0xFF bytes.
        for (int32_t v : t->orderList) {
            for (int b = 0; b < 4; ++b) order.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
        }
        w.open(0x94).string(0xA1, order).scalar(0xA2, static_cast<uint32_t>(t->orderWord));
        w.string(0xA3, std::vector<uint8_t>(t->versionText, t->versionText + 64));
        w.string(0xA4, std::vector<uint8_t>(t->textArea, t->textArea + 1024));
        for (int n = 0; n < 4; ++n) w.scalar(static_cast<uint8_t>(0xA5 + n), static_cast<uint32_t>(t->trailingWords[n]));
        w.close();
        const std::vector<uint8_t> want = w.finish();
        // Comparing whole vectors catches a record in the wrong order or an extra one, which the
        // round-trip tests could miss if both directions shared the mistake.
        EXPECT_EQ(encode(t), want) << "kind " << kind;
        EXPECT_EQ(SizeofFingerTemplate(t), want.size());
        fp_test::releaseTemplate(&t);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

// Compares the loaded template with its source, then checks what decoding adds beyond the stream:
// prepared empty slots, null slots past the capacity and a reset coverage record.
TEST(TemplateCodec, RandomTemplatesRoundTripPerChipKindClass) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(2);
    for (const auto& shape : kShapes) {
        for (int iter = 0; iter < 150; ++iter) {
            const int32_t capacity = std::uniform_int_distribution<int32_t>(1, 50)(rng);
            // The count reaches the capacity when that is 12 or less, so templates without any
            // empty slot are tried as well.
            const int32_t count = std::uniform_int_distribution<int32_t>(0, std::min(capacity, 12))(rng);
            FingerTemplate* t = fp_test::makeRandomTemplate(rng, shape, count, capacity);
            const std::vector<uint8_t> s = encode(t);
            const uint32_t crc = static_cast<uint32_t>(crc32(0, s.data() + 10, static_cast<uInt>(s.size() - 10)));
            ASSERT_EQ(s[1] | s[2] << 8 | s[3] << 16 | static_cast<uint32_t>(s[4]) << 24, crc);
            FingerTemplate* back = nullptr;
            ASSERT_EQ(decode(s, &back), 0) << shape.chipKind << " iter " << iter;
            const std::string diff = fp_test::comparePersisted(*t, *back);
            ASSERT_TRUE(diff.empty()) << shape.chipKind << " iter " << iter << ": " << diff;
            // Empty slots up to the capacity get masks, points and a byte mask.
            const uint32_t mw = static_cast<uint32_t>(shape.halfResolution ? shape.width / 2 : shape.width);
            for (int32_t i = count; i < capacity; ++i) {
                const SubTemplate* e = back->slots[i];
                ASSERT_NE(e, nullptr);
                ASSERT_NE(e->points, nullptr);
                EXPECT_EQ(e->firstMask->width, mw);
                EXPECT_EQ(e->firstMask->elemSize, MAT_ELEM_BIT);
                // The expected width is the remainder plus the quotient: a mask 52 wide gives 4 +
                // 6 = 10, and one 80 wide gives 0 + 10.
                EXPECT_EQ(e->byteMask->width, mw % 8 + mw / 8);
                EXPECT_EQ(e->thirdMask, nullptr);
            }
            for (int32_t i = capacity; i < FP_MAX_SUBTEMPLATES; ++i) EXPECT_EQ(back->slots[i], nullptr);
            EXPECT_EQ(back->stitch.coverage.lastRow, shape.height - 1);
            EXPECT_EQ(back->stitch.coverage.spanStart[0], shape.width);
            // Loading recomputes unique coverage; from then on the stream is stable.
            const std::vector<uint8_t> loaded = encode(back);
            FingerTemplate* again = nullptr;
            ASSERT_EQ(decode(loaded, &again), 0);
            EXPECT_EQ(encode(again), loaded);
            fp_test::releaseTemplate(&again);
            fp_test::releaseTemplate(&back);
            fp_test::releaseTemplate(&t);
            ASSERT_EQ(heap.liveBlocks(), 0u);
        }
    }
}

// CRC-32 detects a change confined to one byte, so body edits fail on the checksum. Edits to the
// stored CRC fail the same way, and the two tag bytes at offsets 0 and 5 must match on their own.
TEST(TemplateCodec, EverySingleByteChangeIsRefused) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(3);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[1], 3, 10);
    t->stitch.stitchCount = 2;
    std::vector<uint8_t> s = encode(t);
    fp_test::releaseTemplate(&t);
    for (size_t i = 0; i < s.size(); ++i) {
        // These are the length bytes, which lie outside the CRC. A length that claims too much is
        // tried in HostileStreamsAreRefused.
        if (i >= 6 && i <= 9) continue;
        // Tries the lowest and the highest bit. The second XOR restores the byte, so damage never
        // adds up across rounds.
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            s[i] ^= flip;
            FingerTemplate* out = nullptr;
            ASSERT_EQ(decode(s, &out), FP_DECODE_FORMAT_ERROR) << "offset " << i;
            s[i] ^= flip;
        }
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(TemplateCodec, TruncatedStreamsAreRefused) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(4);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[0], 2, 5);
    const std::vector<uint8_t> s = encode(t);
    fp_test::releaseTemplate(&t);
    // Cuts at each length up to 64, which covers the header and nearly all the scalars, then at
    // steps of 37 bytes through the large records.
    for (size_t n = 0; n < s.size(); n += (n < 64 ? 1 : 37)) {
        std::vector<uint8_t> cut(s.begin(), s.begin() + static_cast<long>(n));
        FingerTemplate* out = nullptr;
        ASSERT_EQ(decode(cut, &out), FP_DECODE_FORMAT_ERROR) << n;
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// Shows which bits the packed point word drops. The magnitude is cut to its high byte towards
// zero, so 300 becomes 1 and returns as 256, while -256 becomes 0x81 and returns unchanged.
TEST(TemplateCodec, DirectionsAreSignAndMagnitudeBytes) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(5);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[0], 1, 1);
    SubTemplate* s = t->slots[0];
    s->pointCount = 3;
    // The random split index may lie above the new count of 3, and such a slot would be refused on
    // decoding.
    s->splitIndex = 0;
    s->points[0].direction = -256;
    s->points[1].direction = 300;
    s->points[2].direction = 0x1234;
    s->points[2].x = 0x1238;  // low four bits are lost
    const std::vector<uint8_t> stream = encode(t);
    // Find the packed points: 0xB4, 4-byte length 3 x 24.
    size_t at = 0;
    // Random mask bytes in front of the points could look like this record too, so the last match
    // is kept. Shape 0 has 24-byte points, which makes the length 72.
    for (size_t i = 10; i + 5 < stream.size(); ++i)
        if (stream[i] == 0xB4 && stream[i + 1] == 72 && stream[i + 2] == 0) at = i + 5;
    ASSERT_NE(at, 0u);
    EXPECT_EQ(stream[at], 0x81);
    EXPECT_EQ(stream[at + 24], 0x01);
    FingerTemplate* back = nullptr;
    ASSERT_EQ(decode(stream, &back), 0);
    EXPECT_EQ(back->slots[0]->points[0].direction, -256);
    EXPECT_EQ(back->slots[0]->points[1].direction, 256);
    EXPECT_EQ(back->slots[0]->points[2].direction, 0x1200);
    EXPECT_EQ(back->slots[0]->points[2].x, 0x1230);
    fp_test::releaseTemplate(&back);
    fp_test::releaseTemplate(&t);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// A pair is written when the stitch count is positive, one of its slots is the last-added one and
// its relation is 0 or more. Of the four relations set here, two meet this: (2,0) with 7 and (3,2)
// with 0.
TEST(TemplateCodec, PairRecordsOnlyForRelatedPairsOfTheLastAddedSlot) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(6);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[2], 4, 8);
    // The random template already holds related pairs, which would change the sizes measured
    // below.
    for (PairTransform& p : t->pairs) p = FP_DEFAULT_PAIR;
    t->stitch.lastAddedIndex = 2;
    t->stitch.stitchCount = 0;
    const uint32_t base = SizeofFingerTemplate(t);
    // Slot 2's row starts at 2: pairs (2,0) and (2,1); slot 3's row starts at 4: (3,2) at 4 + 2.
    t->pairs[2].relation = 7;
    t->pairs[3].relation = -1;
    t->pairs[6].relation = 0;
    t->pairs[5].relation = 9;  // (3,1): does not involve slot 2
    EXPECT_EQ(SizeofFingerTemplate(t), base);  // stitch count 0: no pairs
    t->stitch.stitchCount = 1;
    // The 45 bytes of a pair record match a 5-byte container head and eight 5-byte scalars. The
    // pair (2,1) adds nothing because its relation is -1.
    EXPECT_EQ(SizeofFingerTemplate(t), base + 2 * 45);
    const std::vector<uint8_t> s = encode(t);
    FingerTemplate* back = nullptr;
    ASSERT_EQ(decode(s, &back), 0);
    EXPECT_EQ(back->pairs[2].relation, 7);
    EXPECT_EQ(back->pairs[6].relation, 0);
    // Entry 5 had relation 9 before encoding. It comes back as the default, so relations between
    // slots other than the last-added one do not survive storage.
    EXPECT_EQ(back->pairs[5].relation, -1);
    EXPECT_TRUE(fp_test::comparePersisted(*t, *back).empty());
    fp_test::releaseTemplate(&back);
    fp_test::releaseTemplate(&t);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// Sub-templates beyond the capacity are dropped without an error, and an unknown tag is skipped as
// a single byte, in the middle of the records or at their end.
TEST(TemplateCodec, CapacityLimitsContainersAndUnknownTagsAreSkipped) {
    fp_testing::TestHeap heap;
    StreamWriter w;
    templateScalars(w, 5, 80, 64, 3);
    w.byte(0x77);  // a tag no record uses
    // Sub-template i carries i + 1 points, so the count in slot 2 shows that the first three were
    // kept, in order. The row starts follow the triangular layout of the pair table.
    for (int i = 0; i < 5; ++i) subTemplate(w, static_cast<uint32_t>(i + 1), 28, i == 0 ? 0 : 1 + i * (i - 1) / 2);
    w.byte(0x42);
    FingerTemplate* t = nullptr;
    ASSERT_EQ(decode(w.finish(), &t), 0);
    EXPECT_EQ(t->subTemplateCount, 3);
    EXPECT_EQ(t->slots[2]->pointCount, 3);
    EXPECT_EQ(t->slots[0]->blockBitmap[9], 0xAB);
    // The string brought 10 bitmap bytes, so index 9 is the last one from the stream and index 10
    // already shows the fill.
    EXPECT_EQ(t->slots[0]->blockBitmap[10], 0xFF);
    fp_test::releaseTemplate(&t);

    // With a cap, 0x97 is ignored and the chip kind's capacity also applies.
    const uint32_t cap = 2;
    StreamWriter c;
    templateScalars(c, 3, 80, 64, 50);
    for (int i = 0; i < 3; ++i) subTemplate(c, 1, 24, i == 0 ? 0 : 1 + i * (i - 1) / 2);
    std::vector<uint8_t> order;
    // With a cap of 2 the entries 4 and 3 name slots that no longer exist. They are removed and
    // the rest move up, so the list begins 1, 0, -1; without a cap such an entry gets the stream
    // refused.
    for (int32_t v : {4, 1, -1, 0, 3}) {
        for (int b = 0; b < 4; ++b) order.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
    }
    // Pads the five entries to the full 50, where 0xFF bytes read as -1.
    order.resize(200, 0xFF);
    c.open(0x94).string(0xA1, order).close();
    ASSERT_EQ(decode(c.finish(), &t, &cap), 0);
    EXPECT_EQ(t->subTemplateCapacity, 2);
    EXPECT_EQ(t->subTemplateCount, 2);
    EXPECT_EQ(t->orderList[0], 1);
    EXPECT_EQ(t->orderList[1], 0);
    EXPECT_EQ(t->orderList[2], -1);
    fp_test::releaseTemplate(&t);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// Two streams lie back to back, and each decode must consume exactly its own. The decoder is
// called directly because the decode() helper restarts its cursor at the front of the buffer.
TEST(TemplateCodec, ConsecutiveStreamsAdvanceTheCursor) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(7);
    FingerTemplate* a = fp_test::makeRandomTemplate(rng, kShapes[3], 2, 4);
    FingerTemplate* b = fp_test::makeRandomTemplate(rng, kShapes[3], 1, 4);
    std::vector<uint8_t> both = encode(a);
    const size_t first = both.size();
    const std::vector<uint8_t> second = encode(b);
    both.insert(both.end(), second.begin(), second.end());
    const uint8_t* cursor = both.data();
    uint32_t remaining = static_cast<uint32_t>(both.size());
    FingerTemplate* out1 = nullptr;
    FingerTemplate* out2 = nullptr;
    ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &out1, nullptr), 0);
    EXPECT_EQ(cursor, both.data() + first);
    EXPECT_EQ(remaining, second.size());
    // Refused because out1 still holds a template. The next call succeeds from the same cursor,
    // which shows that this refusal consumed nothing.
    EXPECT_EQ(DecodeFingerTemplate(&cursor, &remaining, &out1, nullptr), FP_DECODE_FORMAT_ERROR);  // slot not empty
    ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &out2, nullptr), 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(fp_test::comparePersisted(*b, *out2).empty());
    for (FingerTemplate** p : {&a, &b, &out1, &out2}) fp_test::releaseTemplate(p);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// The buffer is one byte short of the announced size. The refusal must come before anything is
// written, so the first byte and the length keep their marker values.
TEST(TemplateCodec, EncoderRefusesMissingArgumentsAndShortBuffers) {
    std::mt19937 rng(8);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[0], 1, 2);
    std::vector<uint8_t> buf(SizeofFingerTemplate(t) - 1, 0x5A);
    uint32_t length = 77;
    EXPECT_EQ(EncodeFingerTemplate(nullptr, buf.data(), &length, t, static_cast<uint32_t>(buf.size())),
              FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(length, 77u);
    // The size passed here is ample, so these two calls fail on the missing buffer and the missing
    // template, not on the space.
    EXPECT_EQ(EncodeFingerTemplate(nullptr, nullptr, &length, t, 99999), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(EncodeFingerTemplate(nullptr, buf.data(), &length, nullptr, 99999), FP_ERR_MISSING_ARGUMENT);
    fp_test::releaseTemplate(&t);
}

// Streams that a crafted file could hold: each is refused whole, with nothing leaked.
TEST(TemplateCodec, HostileStreamsAreRefused) {
    fp_testing::TestHeap heap;
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
    };
    std::vector<Case> cases;
    // finish() gives each stream a valid length and CRC, so a refusal comes from the records
    // themselves and not from the header checks.
    auto add = [&](const char* what, StreamWriter& w) { cases.push_back({what, w.finish()}); };
    { StreamWriter w; templateScalars(w, 5, 80, 64, 51); add("capacity over 50", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5).scalar(0x92, 1227); add("pair fill over 1226", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5, 211); add("point capacity over 210", w); }
    { StreamWriter w; templateScalars(w, 5, 512, 64, 5); add("width over 511", w); }
    { StreamWriter w; templateScalars(w, 5, 0, 64, 5); add("zero width", w); }
    { StreamWriter w; templateScalars(w, 5, 300, 300, 5); add("more than 1600 blocks", w); }
    { StreamWriter w; templateScalars(w, 64, 80, 64, 5); add("chip kind beyond six bits", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x96).scalar(0xE3, 1226).scalar(0xE1, 3).close();
      // Fifty slots need 1 + 50 * 49 / 2 = 1226 entries, so 1225 is the last valid index and this
      // is one past it.
      add("pair index 1226", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); subTemplate(w, 2); w.scalar(0x9B, 96);
      // The slots already read were sized for a width of 80, so a later change to 96 must not be
      // taken over.
      add("geometry changed after a sub-template", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); subTemplate(w, 2, 28, 1226); add("pair row past the table", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); subTemplate(w, 2, 24); add("point string of the wrong size", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5, 100); subTemplate(w, 101); add("more points than capacity", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x95).scalar(0xB3, 4).close(); add("count without points", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5);
      // With one point the split index may be 0 or 1, so 2 is the smallest value to refuse.
      w.open(0x95).scalar(0xB3, 1).string(0xB4, std::vector<uint8_t>(28)).scalar(0xB7, 2).close();
      add("split index past the points", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x95).string(0xCE, std::vector<uint8_t>(201)).close();
      add("bitmap over 200 bytes", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5);
      // 480 bytes is what 40 x 32 elements of three bits would take, so the data length fits and
      // the element code alone is wrong.
      w.open(0x95).open(0xB2).scalar(0xC1, 40).scalar(0xC2, 32).scalar(0xC4, 3).string(0xC5, std::vector<uint8_t>(480)).close().close();
      add("mask element code 3", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5);
      // The image is 80 wide, so this mask is too wide by a single column.
      w.open(0x95).open(0xB2).scalar(0xC1, 81).scalar(0xC2, 8).scalar(0xC4, 8).string(0xC5, std::vector<uint8_t>(81)).close().close();
      add("mask wider than the image", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5);
      // A 40 x 32 bit mask needs 5 * 32 = 160 bytes, one more than the string provides.
      w.open(0x95).open(0xB2).scalar(0xC1, 40).scalar(0xC2, 32).scalar(0xC4, 8).string(0xC5, std::vector<uint8_t>(159)).close().close();
      add("mask data shorter than its size", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5);
      // Both masks are valid by themselves, 8 x 8 bits in 8 bytes. The repeat is the error, as the
      // second would replace a mask that is already allocated.
      w.open(0x95).open(0xB2).scalar(0xC1, 8).scalar(0xC2, 8).scalar(0xC4, 8).string(0xC5, std::vector<uint8_t>(8)).close()
          .open(0xB2).scalar(0xC1, 8).scalar(0xC2, 8).scalar(0xC4, 8).string(0xC5, std::vector<uint8_t>(8)).close().close();
      add("first mask twice", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x93).scalar(0xF2, 5).close(); add("anchor past capacity", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x94).scalar(0xA2, 7).close(); add("order word past capacity", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); std::vector<uint8_t> order(200, 0xFF); order[0] = 9;
      w.open(0x94).string(0xA1, order).close(); add("order entry past capacity", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x94).string(0xA1, std::vector<uint8_t>(204, 0xFF)).close();
      // 204 bytes are 51 entries, one more than the list has room for.
      add("order list over 200 bytes", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x94).string(0xA3, std::vector<uint8_t>(65, 'v')).close();
      add("version text over 64 bytes", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x94).string(0xA4, std::vector<uint8_t>(1025, 't')).close();
      add("text area over 1024 bytes", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.byte(0x98).byte(1); add("scalar cut by the end", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.byte(0x95).u32(100).u32(0); add("container longer than the stream", w); }
    { StreamWriter w; templateScalars(w, 5, 80, 64, 5); w.open(0x95).byte(0xB2).u32(40).close(); add("mat longer than its container", w); }

    // The heap is checked after each case, so a leak is reported under the name of the stream that
    // caused it.
    for (const Case& c : cases) {
        FingerTemplate* t = nullptr;
        EXPECT_EQ(decode(c.stream, &t), FP_DECODE_FORMAT_ERROR) << c.what;
        EXPECT_EQ(heap.liveBlocks(), 0u) << c.what;
    }
    // A length field that claims more than the input.
    StreamWriter w;
    templateScalars(w, 5, 80, 64, 5);
    std::vector<uint8_t> s = w.finish();
    // The body is 55 bytes long, so raising the low length byte gives 56 without a carry.
    s[6] += 1;
    FingerTemplate* t = nullptr;
    EXPECT_EQ(decode(s, &t), FP_DECODE_FORMAT_ERROR);
    // Texts are kept terminated even when the stream fills them completely.
    StreamWriter full;
    templateScalars(full, 5, 80, 64, 5);
    full.open(0x94).string(0xA3, std::vector<uint8_t>(64, 'v')).close();
    ASSERT_EQ(decode(full.finish(), &t), 0);
    // All 64 bytes were letters, so the decoder must give up the last one to end the text.
    EXPECT_EQ(std::strlen(t->versionText), 63u);
    fp_test::releaseTemplate(&t);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

// A clean run counts the allocations a decode needs, then the loop repeats it and fails the first,
// the second and so on up to that number. This reaches each cleanup path once, and the result must
// be the memory code, not the format code.
TEST(TemplateCodec, EveryAllocationFailureGivesTheMemoryCodeWithoutLeaks) {
    std::mt19937 rng(9);
    fp_testing::TestHeap heap;
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, kShapes[0], 3, 6);
    const std::vector<uint8_t> s = encode(t);
    fp_test::releaseTemplate(&t);
    const uint64_t before = heap.allocations();
    FingerTemplate* out = nullptr;
    ASSERT_EQ(decode(s, &out), 0);
    const uint64_t needed = heap.allocations() - before;
    fp_test::releaseTemplate(&out);
    // Guards the loop below: with a count near zero it would pass while testing next to nothing.
    ASSERT_GT(needed, 10u);
    for (uint64_t n = 1; n <= needed; ++n) {
        heap.failNth(n);
        EXPECT_EQ(decode(s, &out), FP_DECODE_NO_MEMORY) << n;
        EXPECT_EQ(heap.liveBlocks(), 0u) << n;
    }
}

// What a match and an enrolment do to a loaded template, with outcomes that
// name any slot (or none) and any transform.
void updateDecoded(FingerTemplate* t, std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The set may hold no points at all and covers a random part of the frame, so the calls below
    // also meet an empty query.
    SubTemplate* q = fp_test::makeQuerySet(t, rng, pick(0, 8), pick(0, 8), t->width - pick(0, 8), t->height, pick(0, 60),
                                           pick(0, 100), pick(0, 100));
    MatchOutcome o;
    // The draws step outside the valid range on purpose: a kept count of -1, kept slots of -2 or
    // FP_MAX_SUBTEMPLATES, which is one past the last index, and a best slot above the capacity.
    o.keptCount = pick(-1, 4);
    for (MatchKeptEntry& e : o.kept) e = MatchKeptEntry{pick(-2, FP_MAX_SUBTEMPLATES), fp_test::translation(pick(-9, 9), pick(-9, 9))};
    o.bestSlot = pick(-2, t->subTemplateCapacity + 1);
    o.stitchedMatch = pick(0, 1);
    o.bestTransform = fp_test::translation(pick(-40, 40), pick(-40, 40));
    o.anchorTransform = Transform{pick(-300, 300), pick(-300, 300), pick(-30000, 30000), pick(-300, 300), pick(-300, 300), pick(-30000, 30000)};
    // Linking and updating use the same outcome, then the order is sorted and the stitch repainted
    // before the registration, so each step works on what the one before it left behind.
    linkMatchedSubTemplates(t, &o);
    int32_t kind = 0;
    updateTemplateAfterMatch(t, q, &o, &kind, pick(0, 1));
    sortSubTemplateOrder(t);
    updateStitchPainting(t);
    uint32_t progress = 0;
    fingerFeatureRegister(&progress, q, t, nullptr);
    // The query stays with this function after both the update and the registration, so it is
    // freed here. The caller's live-block check would notice if it were not.
    freeFeature(&q);
}

// Mutation, truncation and splice fuzzing with the CRC repaired so the records are reached.
TEST(TemplateCodec, FuzzedStreamsNeverCrashOrLeak) {
    fp_testing::TestHeap heap;
    std::mt19937 rng(10);
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& shape : kShapes) {
        FingerTemplate* t = fp_test::makeRandomTemplate(rng, shape, 3, 5);
        // A positive stitch count allows pair records into the seeds, so mutations can reach those
        // as well.
        t->stitch.stitchCount = 2;
        seeds.push_back(encode(t));
        fp_test::releaseTemplate(&t);
    }
    // Unmutated templates whose first sub-templates serve as queries.
    std::vector<FingerTemplate*> queries;
    for (const auto& seed : seeds) {
        FingerTemplate* q = nullptr;
        ASSERT_EQ(decode(seed, &q), 0);
        queries.push_back(q);
    }
    // The query templates stay allocated during the loop, so leaks are measured against this
    // baseline and not against zero.
    const auto held = heap.liveBlocks();
    int accepted = 0;
    for (int iter = 0; iter < 15000; ++iter) {
        std::vector<uint8_t> s = seeds[rng() % seeds.size()];
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0) {
            // Overwrites one to eight bytes behind the header. The header itself is rebuilt below,
            // so changing it here would have no effect.
            for (int m = 1 + static_cast<int>(rng() % 8); m > 0; --m) s[10 + rng() % (s.size() - 10)] = static_cast<uint8_t>(rng());
        } else if (kind == 1) {
            // Keeps at least the header, so the shortest result has an empty body.
            s.resize(10 + rng() % (s.size() - 10));
        } else {
            // Joins the front of one seed to the tail of another at unrelated offsets. Records can
            // be cut in half, and a tail made for one shape can follow the scalars of another.
            const auto& other = seeds[rng() % seeds.size()];
            const size_t from = 10 + rng() % (other.size() - 10);
            const size_t at = 10 + rng() % (s.size() - 10);
            s.resize(at);
            s.insert(s.end(), other.begin() + static_cast<long>(from), other.end());
        }
        const uint32_t n = static_cast<uint32_t>(s.size() - 10);
        // The mutation may have changed the size, so the length is rewritten along with the CRC.
        // Otherwise the header checks would refuse the stream before a single record was read.
        for (int b = 0; b < 4; ++b) s[6 + b] = static_cast<uint8_t>(n >> (8 * b));
        fp_test::refreshCrc(s);
        FingerTemplate* out = nullptr;
        const int32_t status = decode(s, &out);
        if (status == 0) {
            ++accepted;
            // Whatever was accepted must encode again within its own size.
            std::vector<uint8_t> again(SizeofFingerTemplate(out));
            uint32_t length = 0;
            EXPECT_EQ(EncodeFingerTemplate(nullptr, again.data(), &length, out, static_cast<uint32_t>(again.size())), FP_OK);
            // ...and survive the changes a match or an enrolment makes to it.
            updateDecoded(out, rng);
            // The update may add points, slots or pairs, so the size is asked for again. The
            // earlier buffer could be too short for a correct encoding.
            again.resize(SizeofFingerTemplate(out));
            EXPECT_EQ(EncodeFingerTemplate(nullptr, again.data(), &length, out, static_cast<uint32_t>(again.size())), FP_OK);
            EXPECT_LE(out->pairTableFill, FP_PAIR_TABLE_SIZE);
            // Matching (and the update it may make) stays inside the accepted template.
            const FingerTemplate* q = queries[rng() % queries.size()];
            // Queries come from undamaged seeds, so it is the accepted template that puts the
            // matcher under strain. Its chip kind and size may differ from the query's, which is
            // why refusals are allowed besides FP_OK.
            if (q->subTemplateCount > 0 && q->slots[0] != nullptr) {
                int32_t result = 0, kind = 0;
                const uint32_t st = fingerFeatureRecognition(&result, q->slots[0], out, 0, &kind, 1, nullptr);
                EXPECT_TRUE(st == FP_OK || st == FP_ERR_UNSUPPORTED || st == FP_ERR_NO_FEATURE_POINTS) << iter;
                EXPECT_LE(out->pairTableFill, FP_PAIR_TABLE_SIZE) << iter;
                again.assign(SizeofFingerTemplate(out), 0);
                EXPECT_EQ(EncodeFingerTemplate(nullptr, again.data(), &length, out, static_cast<uint32_t>(again.size())),
                          FP_OK);
            }
            fp_test::releaseTemplate(&out);
        } else {
            // Nothing makes allocations fail in this test, so the memory code would be wrong here.
            ASSERT_EQ(status, FP_DECODE_FORMAT_ERROR);
        }
        ASSERT_EQ(heap.liveBlocks(), held) << iter;
    }
    for (FingerTemplate*& q : queries) fp_test::releaseTemplate(&q);
    // Records how many mutated streams got past the decoder. No minimum is enforced, but a very
    // low number would mean that the update and matching steps hardly ran.
    RecordProperty("accepted", accepted);
}

}  // namespace
