// Mat object: sizes and steps, slot ownership, copy reuse, frame loading, allocation failure.
#include <gtest/gtest.h>

#include <vector>

#include "fp_core/mat.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Tests the matrix object that the other code passes around: its layout, its allocation and the
// slot rules for freeing, copying and loading. A slot is a pointer to the caller's pointer, and
// freeing or a failed replacement sets it to null. Most tests run on a counting heap that can fail
// a chosen allocation and must end with no live blocks.
TEST(Mat, SizesAndSteps) {
    fp_testing::TestHeap heap;
    struct Case {
        uint32_t w, h, code, size, step;
    };
    // Code 8 packs one bit per element: 10 * 3 = 30 bits round up to 4 bytes, and the step is all
    // ones instead of a row length. The other codes are bytes per element. A zero width still
    // gives a matrix, with size 0.
    const Case cases[] = {
        {10, 3, 8, 4, 0xFFFFFFFFu}, {10, 3, 2, 60, 20}, {8, 1, 8, 1, 0xFFFFFFFFu},
        {7, 5, 1, 35, 7},           {3, 2, 4, 24, 12},  {0, 9, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Mat* m = MatCreatNew(c.w, c.h, c.code);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->size, c.size);
        EXPECT_EQ(m->step, c.step);
        EXPECT_EQ(m->width, c.w);
        EXPECT_EQ(m->height, c.h);
        EXPECT_EQ(m->elemSize, c.code);
        // Header and pixels share one block, so a single free releases both.
        EXPECT_EQ(m->data, reinterpret_cast<uint8_t*>(m + 1));
        for (uint32_t i = 0; i < m->size; ++i) ASSERT_EQ(m->data[i], 0);
        EXPECT_EQ(matFree(&m), FP_OK);
    }
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(Mat, OversizedAndFailedAllocationsGiveNone) {
    fp_testing::TestHeap heap;
    // The size is 2^34, whose low 32 bits are 0; wrapped, it would pass for an empty matrix.
    EXPECT_EQ(MatCreatNew(0x10000, 0x10000, 4), nullptr);  // would wrap in 32 bits
    heap.failNth(1);
    EXPECT_EQ(MatCreatNew(4, 4, 1), nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(Mat, FreeEmptiesTheSlot) {
    Mat* m = MatCreatNew(2, 2, 1);
    EXPECT_EQ(matFree(&m), FP_OK);
    EXPECT_EQ(m, nullptr);
    // The emptied slot turns a second free into an error code.
    EXPECT_EQ(matFree(&m), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(matFree(nullptr), FP_ERR_MISSING_ARGUMENT);
}

TEST(Mat, CopyKeepsALargerBlockAndReplacesASmallerOne) {
    fp_testing::TestHeap heap;
    Mat* small = MatCreatNew(4, 1, 1);
    Mat* big = MatCreatNew(100, 1, 1);
    for (uint32_t i = 0; i < 4; ++i) small->data[i] = static_cast<uint8_t>(i + 1);
    for (uint32_t i = 0; i < 100; ++i) big->data[i] = 0xEE;

    // From here the block is owned through dst, and only dst is freed at the end.
    Mat* dst = big;
    matCopy(small, &dst);
    EXPECT_EQ(dst, big);  // block kept
    EXPECT_EQ(dst->size, 4u);
    EXPECT_EQ(dst->width, 4u);
    EXPECT_EQ(dst->data[3], 4);
    // Bytes beyond the new size keep their old content.
    EXPECT_EQ(dst->data[4], 0xEE);

    Mat* src = MatCreatNew(100, 1, 1);
    src->data[99] = 7;
    Mat* tiny = MatCreatNew(4, 1, 1);
    Mat* slot = tiny;
    // The 4-byte block is replaced, so tiny no longer points at a live matrix and slot must be
    // used.
    matCopy(src, &slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->size, 100u);
    EXPECT_EQ(slot->data[99], 7);

    Mat* empty = nullptr;
    matCopy(src, &empty);  // never creates into an empty slot
    EXPECT_EQ(empty, nullptr);
    matCopy(nullptr, &slot);
    matCopy(src, nullptr);

    heap.failNth(1);
    Mat* other = MatCreatNew(1, 1, 1);  // this one fails
    EXPECT_EQ(other, nullptr);
    Mat* victim = MatCreatNew(2, 1, 1);
    // Armed after victim exists, so the failure hits the 100-byte replacement. The final count
    // also shows that the old block was released.
    heap.failNth(1);
    matCopy(src, &victim);  // replacement fails: slot left empty
    EXPECT_EQ(victim, nullptr);

    matFree(&dst);
    matFree(&src);
    matFree(&slot);
    matFree(&small);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST(Mat, LoadImage) {
    fp_testing::TestHeap heap;
    std::vector<uint8_t> frame(6 * 4);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
    Mat* m = nullptr;
    EXPECT_EQ(fp_loadImage(nullptr, frame.data(), 6, 4), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(fp_loadImage(&m, nullptr, 6, 4), FP_ERR_MISSING_ARGUMENT);
    ASSERT_EQ(fp_loadImage(&m, frame.data(), 6, 4), FP_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->step, 6u);
    EXPECT_EQ(m->elemSize, 1u);
    EXPECT_EQ(m->data[23], frame[23]);
    // Reloading into the existing matrix writes it as it is.
    frame[0] = 99;
    EXPECT_EQ(fp_loadImage(&m, frame.data(), 6, 4), FP_OK);
    EXPECT_EQ(m->data[0], 99);
    // A matrix too small for the frame is refused rather than overrun.
    EXPECT_EQ(fp_loadImage(&m, frame.data(), 8, 4), FP_ERR_UNSUPPORTED);
    // The emptied slot makes the next load allocate, which is the call that has to fail.
    matFree(&m);
    heap.failNth(1);
    EXPECT_EQ(fp_loadImage(&m, frame.data(), 6, 4), FP_ERR_NO_MEMORY);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

}  // namespace
