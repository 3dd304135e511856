// Finger template objects: creation per chip kind, release, removal of the
// last sample and pruning of the placement table; and the matching helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fp_core/finger_template.h"
#include "fp_core/matching.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Packs the kind from bit 3, the rows from bit 14 and the columns from bit 23. Rows must stay
// below 512 or they run into the columns, and columns of 512 or more lose their top bits in the
// 32-bit word.
uint32_t chipWord(uint32_t kind, uint32_t rows, uint32_t cols) { return 5u | (kind << 3) | (rows << 14) | (cols << 23); }

// One expected result of newTemp: kind, rows and cols go into the chip word, and the rest is
// compared with the template. The field second is checked against modeFlag, and limit against both
// point capacities.
struct KindCase {
    uint32_t kind;
    uint32_t rows, cols;
    int32_t width;  // after the kind's adjustment
    int32_t half, second, limit, cap;
};

// Each case asks for 50 slots, so the capacity found is the kind's own limit. Kind 63 appears
// twice because its width is adjusted from 118 to 120 but stays 100 at 100 columns.
TEST(NewTemp, SettingsAndSlotSetsOfEveryKind) {
    const KindCase cases[] = {
        {0, 88, 108, 104, 1, 1, 170, 40}, {0, 68, 118, 118, 1, 1, 170, 40}, {2, 112, 132, 132, 1, 1, 170, 30},
        {3, 68, 118, 118, 1, 1, 180, 15}, {4, 96, 96, 96, 0, 0, 170, 40},   {6, 64, 176, 176, 1, 1, 170, 40},
        {7, 54, 176, 176, 1, 1, 170, 40}, {62, 96, 96, 96, 1, 1, 170, 40},  {9, 80, 80, 80, 0, 1, 150, 45},
        {10, 64, 80, 80, 0, 1, 120, 50},  {63, 68, 118, 120, 1, 1, 160, 50}, {63, 68, 100, 100, 1, 1, 160, 50},
        {1, 60, 128, 128, 0, 0, 160, 50}, {11, 60, 128, 128, 0, 0, 160, 50},
    };
    for (const KindCase& c : cases) {
        // A new heap per case ties a leak to the kind that caused it.
        fp_testing::TestHeap heap;
        FingerTemplate* t = nullptr;
        ASSERT_EQ(newTemp(&t, 50, chipWord(c.kind, c.rows, c.cols)), FP_OK) << c.kind;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->chipKind, static_cast<int32_t>(c.kind));
        EXPECT_EQ(t->width, c.width) << c.kind;
        EXPECT_EQ(t->height, static_cast<int32_t>(c.rows));
        EXPECT_EQ(t->halfResolution, c.half) << c.kind;
        EXPECT_EQ(t->modeFlag, c.second) << c.kind;
        EXPECT_EQ(t->emptySlotPointCapacity, c.limit) << c.kind;
        EXPECT_EQ(t->storedPointCapacity, c.limit);
        EXPECT_EQ(t->subTemplateCount, 0);
        EXPECT_EQ(t->subTemplateCapacity, c.cap) << c.kind;
        EXPECT_EQ(t->pairTableFill, 0);
        const uint32_t w = static_cast<uint32_t>(c.half ? c.width / 2 : c.width);
        const uint32_t h = c.half ? c.rows / 2 : c.rows;
        for (int i = 0; i < FP_MAX_SUBTEMPLATES; ++i) {
            SubTemplate* s = t->slots[i];
            // Slots below the capacity are allocated up front and the rest stay null, so code that
            // walks the whole array has to test for null.
            ASSERT_EQ(s != nullptr, i < c.cap) << c.kind << " slot " << i;
            if (s == nullptr) continue;
            EXPECT_EQ(s->firstMask->width, w);
            EXPECT_EQ(s->firstMask->height, h);
            EXPECT_EQ(s->firstMask->elemSize, MAT_ELEM_BIT);
            EXPECT_EQ(s->secondMask->elemSize, MAT_ELEM_BIT);
            EXPECT_EQ(s->thirdMask, nullptr);
            // The row length is the whole bytes plus one byte for each leftover column, not a
            // rounded-up division. A width of 80 gives 10 + 0, while 52 gives 6 + 4 = 10, where
            // rounding up would give 7.
            EXPECT_EQ(s->byteMask->width, (w & 7) + (w >> 3));
            EXPECT_EQ(s->byteMask->height, h);
            EXPECT_NE(s->points, nullptr);
            EXPECT_EQ(s->width, 0);
            EXPECT_EQ(s->pointCount, 0);
        }
        // The whole table is checked, not just the part in use, because a template with a fill of
        // 0 must hold no stale placements.
        EXPECT_TRUE(std::all_of(std::begin(t->pairs), std::end(t->pairs), [](const PairTransform& e) {
            return std::memcmp(&e, &FP_DEFAULT_PAIR, sizeof e) == 0;
        }));
        EXPECT_TRUE(std::all_of(std::begin(t->orderList), std::end(t->orderList), [](int32_t v) { return v == -1; }));
        EXPECT_EQ(t->orderWord, -1);
        EXPECT_STREQ(getVersion(t), "Kavro_v_2.03.03");
        EXPECT_EQ(t->textArea[0], 0);
        EXPECT_EQ(t->stitch.stitchImage, nullptr);
        EXPECT_EQ(t->stitch.lastAddedIndex, -1);
        EXPECT_EQ(t->stitch.stitchCount, 0);
        EXPECT_EQ(t->stitch.coverage.rows, static_cast<int32_t>(c.rows));
        // The start of the span is set to the width, one past the last valid column.
        EXPECT_EQ(t->stitch.coverage.spanStart[0], c.width);
        deleteTemp(&t);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(heap.liveBlocks(), 0u) << c.kind;
    }
    // Kind 0 at 108 columns, half resolution: slot images of 52 x 44 with 10-byte mask rows.
    FingerTemplate* t = nullptr;
    ASSERT_EQ(newTemp(&t, 10, chipWord(0, 88, 108)), FP_OK);
    // Here the request of 10 is below the kind's limit of 40 and wins, so the capacity is the
    // smaller of the two.
    EXPECT_EQ(t->subTemplateCapacity, 10);
    EXPECT_EQ(t->slots[0]->firstMask->width, 52u);
    EXPECT_EQ(t->slots[0]->byteMask->width, 10u);
    deleteTemp(&t);
}

// A first run counts the allocations of a successful creation; then each one in turn is made to
// fail. The two kinds cover half and full resolution, and the count adapts by itself when newTemp
// gains or loses an allocation.
TEST(NewTemp, EveryFailedAllocationLeavesNothing) {
    for (uint32_t kind : {2u, 9u}) {
        uint64_t needed = 0;
        {
            fp_testing::TestHeap heap;
            FingerTemplate* t = nullptr;
            ASSERT_EQ(newTemp(&t, 50, chipWord(kind, 80, 80)), FP_OK);
            needed = heap.allocations();
            deleteTemp(&t);
        }
        for (uint64_t k = 1; k <= needed; ++k) {
            fp_testing::TestHeap heap;
            heap.failNth(k);
            // A non-null pointer that is never followed: it shows that newTemp sets the output to
            // null on failure instead of leaving it as it was.
            FingerTemplate* t = reinterpret_cast<FingerTemplate*>(&heap);
            EXPECT_EQ(newTemp(&t, 50, chipWord(kind, 80, 80)), FP_ERR_NO_MEMORY) << k;
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(heap.liveBlocks(), 0u) << k;
        }
    }
    EXPECT_EQ(newTemp(nullptr, 50, chipWord(2, 80, 80)), FP_ERR_MISSING_ARGUMENT);
}

// A template with `count` accepted samples whose placement rows follow each other.
FingerTemplate* filled(int32_t count) {
    FingerTemplate* t = nullptr;
    EXPECT_EQ(newTemp(&t, 50, chipWord(2, 40, 40)), FP_OK);
    // Row i takes i records, so the rows start at 0, 0, 1, 3, 6 and the fill ends at count *
    // (count - 1) / 2. Sample 0 takes no record here.
    int32_t row = 0;
    for (int32_t i = 0; i < count; ++i) {
        t->slots[i]->pairRowStart = row;
        t->slots[i]->stitchedFlag = 1;
        // The relation encodes its own indices: pair (2, 1) holds 100 + 20 + 1 = 121. A check can
        // thus tell a kept entry from one that was moved. The caller has to delete the template.
        for (int32_t j = 0; j < i; ++j) t->pairs[row + j] = PairTransform{100 + i * 10 + j, {256, 0, i, 0, 256, j}};
        row += i;
    }
    t->subTemplateCount = count;
    t->pairTableFill = row;
    return t;
}

// A pair is stored once, in the row of the later sample, so j must be below i. Pair (3, 2) in
// filled(4) is entry 3 + 2 = 5.
const PairTransform& at(const FingerTemplate* t, int32_t i, int32_t j) { return t->pairs[t->slots[i]->pairRowStart + j]; }

TEST(EraseLastFinger, RowsFreedAndTheReferenceForgotten) {
    FingerTemplate* empty = filled(0);
    EXPECT_EQ(eraseLastFinger(empty), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(DeleteTranM(empty), FP_ERR_UNSUPPORTED);
    deleteTemp(&empty);
    EXPECT_EQ(eraseLastFinger(nullptr), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(DeleteTranM(nullptr), FP_ERR_MISSING_ARGUMENT);

    FingerTemplate* t = filled(4);  // rows start at 0, 0, 1, 3; 6 entries in use
    // With sample 1 as the reference, the first two removals must leave the stitch alone and the
    // third must reset it.
    t->stitch.lastAddedIndex = 1;
    t->stitch.stitchCount = 1;
    ASSERT_EQ(eraseLastFinger(t), FP_OK);
    EXPECT_EQ(t->subTemplateCount, 3);
    EXPECT_EQ(t->pairTableFill, 3);
    // Freed records are set back to -1 as well as dropped from the fill, so a later read of that
    // range finds no relation.
    for (int e = 3; e < 6; ++e) EXPECT_EQ(t->pairs[e].relation, -1) << e;
    EXPECT_EQ(at(t, 2, 1).relation, 121);
    EXPECT_EQ(t->stitch.stitchCount, 1);  // the reference sample stays
    ASSERT_EQ(eraseLastFinger(t), FP_OK);
    ASSERT_EQ(eraseLastFinger(t), FP_OK);  // sample 1: the reference goes
    EXPECT_EQ(t->subTemplateCount, 1);
    EXPECT_EQ(t->stitch.stitchCount, 0);
    // Sample 0 was stitched relative to the removed reference, so its flag has to go too.
    EXPECT_EQ(t->slots[0]->stitchedFlag, 0);
    EXPECT_EQ(DeleteTranM(t), FP_OK);  // nothing to prune without a reference
    deleteTemp(&t);
}

TEST(DeleteTranM, SamplesLinkedToTheReferenceKeepOnlyThatPlacement) {
    // Reference 0: samples 1, 2 and 4 linked to it, sample 3 not.
    FingerTemplate* t = filled(5);
    // All samples start linked. Sample 3 is then cut loose by clearing pair (3, 0), the one that
    // joins it to the reference.
    t->stitch.lastAddedIndex = 0;
    t->stitch.stitchCount = 1;
    t->pairs[t->slots[3]->pairRowStart + 0].relation = -1;
    ASSERT_EQ(DeleteTranM(t), FP_OK);
    for (int32_t j : {1, 2, 4}) {
        EXPECT_EQ(at(t, j, 0).relation, 100 + j * 10) << j;
        for (int32_t i = 1; i < j; ++i) EXPECT_EQ(at(t, j, i).relation, -1) << j << "," << i;
    }
    EXPECT_EQ(at(t, 3, 1).relation, 131);  // not linked: keeps its row
    EXPECT_EQ(at(t, 3, 2).relation, 132);
    deleteTemp(&t);

    // Reference 2: earlier samples linked to it lose their whole row.
    t = filled(4);
    // The link between samples 1 and 2 is stored as (2, 1), in the reference's own row. Sample 1
    // therefore has nothing to keep in its own row, and the reference's row must survive or the
    // link is lost.
    t->stitch.lastAddedIndex = 2;
    t->stitch.stitchCount = 1;
    ASSERT_EQ(DeleteTranM(t), FP_OK);
    EXPECT_EQ(at(t, 1, 0).relation, -1);   // sample 1 is linked to 2: its row is cleared
    EXPECT_EQ(at(t, 2, 0).relation, 120);  // the reference's own row stays
    EXPECT_EQ(at(t, 3, 2).relation, 132);  // sample 3 keeps only (3, 2)
    EXPECT_EQ(at(t, 3, 0).relation, -1);
    EXPECT_EQ(at(t, 3, 1).relation, -1);
    deleteTemp(&t);
}

TEST(FreeFeature, MissingSetsAreReported) {
    EXPECT_EQ(freeFeature(nullptr), FP_ERR_MISSING_ARGUMENT);
    SubTemplate* none = nullptr;
    EXPECT_EQ(freeFeature(&none), FP_ERR_MISSING_ARGUMENT);
    fp_testing::TestHeap heap;
    FingerTemplate* t = nullptr;
    ASSERT_EQ(newTemp(&t, 3, chipWord(9, 40, 40)), FP_OK);
    // Takes the set out of the template and leaves a null slot, so the set is not freed a second
    // time by deleteTemp.
    SubTemplate* s = std::exchange(t->slots[1], nullptr);
    // newTemp leaves this mask null, so one is added to make freeFeature release it; the live
    // block count would show it otherwise.
    s->thirdMask = MatCreatNew(4, 4, MAT_ELEM_U8);
    EXPECT_EQ(freeFeature(&s), FP_OK);
    EXPECT_EQ(s, nullptr);
    deleteTemp(&t);  // an empty slot in the middle is skipped
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(Matching, SortByKeyThenIndexAndQ8Points) {
    std::mt19937 rng(1);
    std::vector<KeyIndexPair> v(40);
    // Seven possible keys for 40 entries force many ties, and keys from -3 to 3 include negative
    // ones. With ties settled by index the result is unique, so the sorting method does not
    // matter.
    for (int i = 0; i < 40; ++i) v[i] = {static_cast<int32_t>(rng() % 7) - 3, static_cast<int32_t>(rng() % 100)};
    std::vector<KeyIndexPair> expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](const KeyIndexPair& l, const KeyIndexPair& r) {
        return l.key < r.key || (l.key == r.key && l.index < r.index);
    });
    sortPairsByDistance(v.data(), 40);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(v[i].key == expected[i].key && v[i].index == expected[i].index) << i;
    KeyIndexPair one{5, 9};
    sortPairsByDistance(&one, 1);
    EXPECT_EQ(one.key, 5);
    // Coefficients are in 1/256 units and so are the translations: 1280 / 256 = 5 and -768 / 256 =
    // -3.
    const Transform shift{256, 0, 1280, 0, 256, -768};  // +5, -3 pixels
    PointI32 out{};
    const PointI32 p{10, 20};
    transformPoint(&p, &out, &shift);
    EXPECT_EQ(out.x, 15);
    EXPECT_EQ(out.y, 17);
    const Transform half{128, 0, -3, 0, 128, 0};  // the translation counts before the shift
    const PointI32 q{1, 1};
    transformPoint(&q, &out, &half);
    // The sum is 253, which gives 0. Without the -3 it would be 256 and give 1, so this case fails
    // if the translation is left out of the rounding.
    EXPECT_EQ(out.x, (128 - 3 + 128) >> 8);
    EXPECT_EQ(out.y, (128 + 128) >> 8);
    const PointI32 neg{-3, 0};
    const Transform id = FP_IDENTITY_TRANSFORM;
    transformPoint(&neg, &out, &id);
    // A negative coordinate must survive the rounding: -768 + 128 = -640, and the shift rounds
    // down to -3, where a division would truncate to -2.
    EXPECT_EQ(out.x, -3);
}

}  // namespace
