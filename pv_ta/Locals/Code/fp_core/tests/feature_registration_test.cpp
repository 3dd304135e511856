// Registration of feature sets into a finger template: the decision rules and
// progress word, the refusals, the pair table's fill up to a full template,
// copies of sets, and a shortage of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/status.h"
#include "fp_core/template_update.h"
#include "registration/registration_rules.h"
#include "stitch_fixtures.h"
#include "test_heap.h"

namespace {

using namespace fp_registration;

// The rows sit just either side of a limit, so turning a > into a >= in the rules breaks one of
// them. The score limit depends on the inlier count: 214 passes with 6 inliers but not with 5. The
// peak is judged by its sum with the inliers, so the last row's weak peak of 160 still passes with
// 40 inliers.
TEST(RegistrationRules, RelationNeedsTheScoreTheInliersAndThePeak) {
    struct Row {
        int32_t score, inliers, peak;
        bool related;
    };
    const Row rows[] = {
        {215, 5, 250, false},  // 5 inliers need a score above 215
        {216, 5, 195, true},   // peak + inliers = 200
        {216, 5, 194, false},  // 199
        {214, 6, 194, true},   // 6 inliers: above 213 is enough
        {213, 6, 250, false},
        {214, 5, 250, false},
        {300, 40, 160, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(relationAccepted(r.score, r.inliers, r.peak), r.related) << r.score << " " << r.inliers << " " << r.peak;
    }
    // Starting a stitch takes a stronger peak than being related: at 6 inliers a peak of 194 was
    // enough above, while here 205 still fails. Five inliers fail even at a peak of 240.
    EXPECT_TRUE(startsStitch(6, 206));
    EXPECT_FALSE(startsStitch(6, 205));
    EXPECT_FALSE(startsStitch(5, 240));
    EXPECT_TRUE(startsStitch(0x7FFF, 206));
}

// The first two inputs land in bytes 3 and 1, byte 2 stays zero, and byte 0 is the gain in
// percent, rounded down, with area + 1 as divisor. For the first row 1000 * 100 / 5121 = 19 =
// 0x13, under byte 3 = 30 = 0x1E and byte 1 = 2. The extra 1 keeps the percentage below 100.
TEST(RegistrationRules, ProgressWordKeepsAMeasuredByte3) {
    const int64_t area = 80 * 64;
    struct Row {
        uint32_t byte3, byte1;
        int64_t gain;
        uint32_t word;
    };
    const Row rows[] = {
        {30, 2, 1000, 0x1E000213u},    // OR-ing 0x64000000 would have made byte 3 0x7E
        {100, 1, area, 0x64000163u},   // everything new: 5120 * 100 / 5121 = 99
        {100, 0, 0, 0x64000000u},
        {0, 50, 2560, 0x00003231u},    // 49 %
    };
    for (const Row& r : rows) EXPECT_EQ(progressWord(r.byte3, r.byte1, r.gain, area), r.word) << r.byte3;
}

// Owns the template and a random generator with a fixed seed, so runs repeat exactly. Sets made by
// set() belong to the test, which must release them itself before the fixture goes.
struct Fixture {
    FingerTemplate* t = nullptr;
    std::mt19937 rng{11};
    // EXPECT is used because a fatal ASSERT returns from its function and cannot be used in a
    // constructor.
    explicit Fixture(int32_t slots) { EXPECT_EQ(newTemp(&t, slots, fp_test::chipWord(10, 64, 80)), FP_OK); }
    ~Fixture() { deleteTemp(&t); }
    // Sets of random descriptors: related to nothing.
    SubTemplate* set(int32_t points = 60) {
        // Each call draws further from the shared generator, so the order of calls decides the
        // descriptors a set gets.
        return fp_test::makeQuerySet(t, rng, 0, 0, t->width, t->height, points, 50, 70);
    }
};

TEST(FingerFeatureRegister, FirstImageUnrelatedImagesAndFullTemplates) {
    Fixture f(3);
    // The 7 is a marker that no outcome here produces, so the later checks prove that the call
    // wrote the word itself.
    uint32_t progress = 7;
    SubTemplate* q = f.set();
    ASSERT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_OK);
    EXPECT_EQ(progress, FP_PROGRESS_UNRELATED);
    EXPECT_EQ(f.t->subTemplateCount, 1);
    // The first image has nothing to be paired with but still takes one record, with relation -1.
    // The row starts of later slots are shifted by that record.
    EXPECT_EQ(f.t->pairTableFill, 1);
    EXPECT_EQ(f.t->pairs[0].relation, -1);
    EXPECT_EQ(f.t->orderList[0], 0);
    EXPECT_EQ(f.t->orderList[1], -1);
    for (int k = 1; k < 3; ++k) {
        SubTemplate* other = f.set();
        progress = 7;
        ASSERT_EQ(fingerFeatureRegister(&progress, other, f.t, nullptr), FP_OK);
        EXPECT_EQ(progress, FP_PROGRESS_UNRELATED) << k;  // an unrelated image reads like a first one
        // Slot k adds k records. Slot 1 starts at 1 and takes one, slot 2 starts at 2 and takes
        // two, which gives the fill of 4 checked below.
        EXPECT_EQ(f.t->slots[k]->pairRowStart, k == 1 ? 1 : 2);
        EXPECT_EQ(f.t->slots[k]->ageRank, k);
        EXPECT_EQ(f.t->orderList[k], k);
        fp_test::releaseSet(&other);
    }
    EXPECT_EQ(f.t->pairTableFill, 4);
    // Full: statistics were computed (unstitched slots count the whole image).
    EXPECT_EQ(f.t->slots[2]->uniqueCoverage, 80 * 64);
    progress = 7;
    // The set q is registered a second time here, so the earlier call must have left it usable by
    // its owner.
    EXPECT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_ERR_TEMPLATE_FULL);
    EXPECT_EQ(progress, 0u);
    // A set without points.
    Fixture g(3);
    // Zero points is a valid set to build but not to register: the call must clear the progress
    // word and leave the template empty.
    SubTemplate* empty = g.set(0);
    progress = 7;
    EXPECT_EQ(fingerFeatureRegister(&progress, empty, g.t, nullptr), FP_ERR_NO_FEATURE_POINTS);
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(g.t->subTemplateCount, 0);
    EXPECT_EQ(fingerFeatureRegister(&progress, nullptr, g.t, nullptr), FP_ERR_MISSING_ARGUMENT);
    fp_test::releaseSet(&empty);
    fp_test::releaseSet(&q);
}

TEST(FingerFeatureRegister, FiftyImagesFillThePairTableTo1226AndTheFiftyFirstIsRefused) {
    Fixture f(50);
    ASSERT_EQ(f.t->subTemplateCapacity, 50);
    uint32_t progress = 0;
    for (int k = 0; k < 50; ++k) {
        SubTemplate* q = f.set(30);
        ASSERT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_OK) << k;
        // One record for the first image plus 1 + 2 + ... + k for the others. At k = 49 this is 1
        // + 49 * 50 / 2 = 1226, the exact size of the table.
        EXPECT_EQ(f.t->pairTableFill, 1 + k * (k + 1) / 2) << k;
        // Spoils the coverage of the 49 filled slots just before the last image, so the values
        // read after the loop must come from the fiftieth registration.
        if (k == 48) {
            for (int i = 0; i < 49; ++i) f.t->slots[i]->uniqueCoverage = -1;
        }
        fp_test::releaseSet(&q);
    }
    EXPECT_EQ(f.t->pairTableFill, FP_PAIR_TABLE_SIZE);
    // The last row holds 49 records and ends with the table: 1226 - 49 = 1177.
    EXPECT_EQ(f.t->slots[49]->pairRowStart, 1177);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(f.t->slots[i]->uniqueCoverage, 80 * 64) << i;  // painted at 50
    SubTemplate* q = f.set(30);
    EXPECT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_ERR_TEMPLATE_FULL);
    EXPECT_EQ(progress, 0u);
    fp_test::releaseSet(&q);
}

TEST(FingerFeatureRegister, APairTableWithoutRoomForTheRowCountsAsFull) {
    // With 3 records to add, a fill of 1224 would reach 1227 and is refused, while 1223 ends
    // exactly at 1226 and is accepted. The negative fill covers a damaged counter, which must be
    // refused before it serves as an index.
    for (const int32_t fill : {FP_PAIR_TABLE_SIZE - 2, FP_PAIR_TABLE_SIZE - 3, -4}) {
        Fixture f(5);
        uint32_t progress = 0;
        for (int k = 0; k < 3; ++k) {
            SubTemplate* q = f.set(30);
            ASSERT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_OK);
            fp_test::releaseSet(&q);
        }
        f.t->pairTableFill = fill;  // slot 3 needs 3 records
        SubTemplate* q = f.set(30);
        const uint32_t status = fingerFeatureRegister(&progress, q, f.t, nullptr);
        EXPECT_EQ(status, fill == FP_PAIR_TABLE_SIZE - 3 ? FP_OK : FP_ERR_TEMPLATE_FULL) << fill;
        EXPECT_LE(f.t->pairTableFill, FP_PAIR_TABLE_SIZE);
        EXPECT_EQ(f.t->subTemplateCount, status == FP_OK ? 4 : 3);
        fp_test::releaseSet(&q);
    }
}

TEST(FingerFeatureRegister, MemoryShortageLeavesTheTemplateAsItWas) {
    // The heap is declared outside the block so that the fixture has released its template before
    // the live blocks are counted.
    fp_testing::TestHeap heap;
    {
        Fixture f(4);
        uint32_t progress = 0;
        SubTemplate* q = f.set(30);
        ASSERT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_OK);
        // The same set is offered each time, so a failed call must neither change the template nor
        // spoil the set. Slot 1 must keep the mask it already had, because new buffers may replace
        // the old ones only once all of them exist.
        for (uint64_t n = 1; n <= 4; ++n) {  // the staged point array and the three masks
            heap.failNth(n);
            EXPECT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_ERR_NO_MEMORY) << n;
            EXPECT_EQ(progress, 0u);
            EXPECT_EQ(f.t->subTemplateCount, 1);
            EXPECT_EQ(f.t->pairTableFill, 1);
            EXPECT_NE(f.t->slots[1]->firstMask, nullptr);
        }
        // Zero switches the failure off, and the retry shows that the four failed attempts left
        // slot 1 fit for use.
        heap.failNth(0);
        EXPECT_EQ(fingerFeatureRegister(&progress, q, f.t, nullptr), FP_OK);
        fp_test::releaseSet(&q);
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(CopySubTemplate, SizesMasksPointsAndStateWords) {
    fp_testing::TestHeap heap;
    {
        Fixture f(2);
        SubTemplate* q = f.set(40);
        q->splitIndex = 30;
        q->stitchedFlag = 1;
        q->uniqueCoverage = 77;
        q->matchCount = 3;
        q->unnamedWord = 9;
        // The slot was created with a second mask, so the copy has to drop it to match the source;
        // the heap count at the end shows whether it was released.
        matFree(&q->secondMask);
        SubTemplate* d = f.t->slots[1];
        // Source and target start with different nonzero words, 9 and 5, so the 0 expected later
        // is neither copied nor left over. The first pass alone proves this, since the word is
        // already 0 afterwards.
        d->unnamedWord = 5;
        struct Row {
            int32_t capacity, count, split;
        };
        // The capacity may exceed the 40 points, cut them or be zero. At 25 the split of 30 would
        // point past the list, so it drops to 25. With capacity 0 the masks and state words are
        // still copied.
        for (const Row r : {Row{120, 40, 30}, Row{25, 25, 25}, Row{0, 0, 0}}) {
            ASSERT_EQ(copySubTemplate(q, d, r.capacity), FP_OK);
            EXPECT_EQ(d->pointCount, r.count);
            EXPECT_EQ(d->splitIndex, r.split);  // kept inside a cut list
            if (r.count > 0) {
                // A point record is compared as 36 raw bytes, so this size must follow any change
                // of the point's layout.
                EXPECT_EQ(std::memcmp(d->points, q->points, static_cast<size_t>(r.count) * 36), 0);
            }
            EXPECT_EQ(d->secondMask, nullptr);  // the source has none
            ASSERT_NE(d->firstMask, nullptr);
            EXPECT_EQ(std::memcmp(d->firstMask->data, q->firstMask->data, q->firstMask->size), 0);
            EXPECT_EQ(d->byteMask->width, q->byteMask->width);
            EXPECT_EQ(std::memcmp(d->blockBitmap, q->blockBitmap, 200), 0);
            EXPECT_EQ(d->stitchedFlag, 1);
            EXPECT_EQ(d->uniqueCoverage, 77);
            EXPECT_EQ(d->matchCount, 3);
            EXPECT_EQ(d->unnamedWord, 0);
        }
        EXPECT_EQ(copySubTemplate(nullptr, d, 4), FP_ERR_MISSING_ARGUMENT);
        fp_test::releaseSet(&q);
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

}  // namespace
