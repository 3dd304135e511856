// Binary ridge images, bit packings and block maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fp_core/ridge_images.h"
#include "fp_core/status.h"
#include "test_heap.h"

namespace {

// Scope-bound owner of one Mat, 8-bit unless another element code is given. Copying is deleted
// because both copies would free the same matrix.
struct Owned {
    Mat* m;
    explicit Owned(Mat* mat) : m(mat) {}
    Owned(uint32_t w, uint32_t h, uint32_t code = MAT_ELEM_U8) : m(MatCreatNew(w, h, code)) {}
    ~Owned() { matFree(&m); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// The level by counting: the first L whose masked count at or below it
// reaches 80 %, or the level before when that one lies nearer.
int referenceLevel(const std::vector<uint8_t>& px, const std::vector<uint8_t>& mk) {
    std::vector<uint8_t> masked;
    for (size_t i = 0; i < px.size(); ++i)
        if (mk[i]) masked.push_back(px[i]);
    // 80 % in 256ths with rounding: for 100 masked pixels (20500 + 128) >> 8 gives 80. An empty
    // mask gives 0.
    const int64_t target = (static_cast<int64_t>(masked.size()) * 205 + 128) >> 8;
    auto atOrBelow = [&](int level) { return std::count_if(masked.begin(), masked.end(), [&](uint8_t v) { return v <= level; }); };
    // Starting at 1 settles the empty mask: target 0 is reached at once, the distances tie at 0,
    // and the result is 1.
    for (int l = 1; l <= 255; ++l) {
        const int64_t here = atOrBelow(l), before = atOrBelow(l - 1);
        // A tie keeps the higher level. With target 80, 75 pixels below and 90 at the level, the
        // distances are 5 and 10, so the level before is returned.
        if (here >= target) return target - before < here - target ? l - 1 : l;
    }
    return 0;
}

TEST(PercentileLevel, EqualsCountingAndThePartsExamples) {
    std::mt19937 rng(1);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> px(300), mk(300);
        // The range of grey values widens from 1 to 246. Round 0 has a single value, and in the
        // later rounds values above 255 pile up at 255, so long runs of equal pixels are covered
        // too.
        const int spread = 1 + round * 5;
        for (auto& v : px) v = static_cast<uint8_t>(std::min(255, 100 + static_cast<int>(rng() % spread)));
        for (auto& v : mk) v = rng() % 4 != 0;
        ASSERT_EQ(maskedPercentileLevel(300, px.data(), mk.data(), 0), referenceLevel(px, mk)) << round;
    }
    std::vector<uint8_t> px(100, 100), mk(100, 0);
    EXPECT_EQ(maskedPercentileLevel(100, px.data(), mk.data(), 0), 1);  // empty mask
    // Ten pixels at 100 and ninety at 200. Counting leads to 200 here as well: the target is 80,
    // level 199 holds 10 and level 200 holds 100, and a distance of 70 is not less than 20.
    std::fill(px.begin() + 10, px.end(), 200);
    std::fill(mk.begin(), mk.end(), 1);
    EXPECT_EQ(maskedPercentileLevel(100, px.data(), mk.data(), 1), 200);
}

TEST(Binarize, FixedThresholdPackingAndFailures) {
    Owned img(5, 3);
    // Values on both sides of the fixed threshold show that it is strict: 200 gives a 0 bit and
    // 201 a 1 bit.
    for (int i = 0; i < 15; ++i) img.m->data[i] = static_cast<uint8_t>(i % 2 ? 201 : 200);
    Mat* bits = nullptr;
    ASSERT_EQ(binarizePacked(img.m, nullptr, &bits, 1), FP_OK);
    ASSERT_EQ(bits->elemSize, MAT_ELEM_BIT);
    // Packing runs on across the rows: 15 pixels need 2 bytes, whereas starting each 5-pixel row
    // on a new byte would take 3.
    EXPECT_EQ(bits->size, 2u);
    // The first pixel goes to the lowest bit, so the odd pixels 1, 3, 5 and 7 give 0xAA.
    EXPECT_EQ(bits->data[0], 0xAA);
    EXPECT_EQ(bits->data[1], 0x2A);  // pixels 8..14: 201 at the odd ones, the top bit unused
    Owned back(unpackBitImage(bits));
    for (int i = 0; i < 15; ++i) EXPECT_EQ(back.m->data[i], i % 2) << i;
    // A missing image is reported before the output is touched: the earlier result must still be
    // there, and still belongs to the caller.
    EXPECT_EQ(binarizePacked(nullptr, nullptr, &bits, 1), FP_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(bits->data[0], 0xAA);
    matFree(&bits);
    fp_testing::TestHeap heap;
    heap.failNth(1);
    EXPECT_EQ(binarizePacked(img.m, nullptr, &bits, 1), FP_ERR_NO_MEMORY);
    EXPECT_EQ(bits, nullptr);
}

// A bit is set when at least half of the pixels the block really has are set: 8 of 16 in the full
// block, 4 of 8 in the partial one. One pixel fewer clears it.
TEST(BlockMap, HalfCoveredBlocksAndTheMapsBounds) {
    // 6 x 4: one full block and a 2 x 4 partial block at the right edge.
    struct Case {
        int fullSet, partialSet;
        uint8_t bits;
    } cases[] = {{8, 4, 0x03}, {7, 4, 0x02}, {8, 3, 0x01}};
    for (const Case& c : cases) {
        Owned mask(6, 4);
        std::fill(mask.m->data, mask.m->data + 24, 0);
        for (int k = 0; k < c.fullSet; ++k) mask.m->data[(k / 4) * 6 + k % 4] = 1;
        for (int k = 0; k < c.partialSet; ++k) mask.m->data[(k / 2) * 6 + 4 + k % 2] = 1;
        uint8_t out[201];
        // A guard byte just past the 200-byte map shows any write beyond its end.
        out[200] = 0x5A;
        buildBlockMap(mask.m, out);
        EXPECT_EQ(out[0], c.bits) << c.fullSet << " " << c.partialSet;
        // Two blocks use just the first byte, whose six spare bits are 0. The map bytes that no
        // block reaches are filled with 0xFF instead.
        EXPECT_EQ(out[1], 0xFF);
        EXPECT_EQ(out[199], 0xFF);
        EXPECT_EQ(out[200], 0x5A);
    }
    // 256 x 256: 4096 blocks, of which the map holds 1600, and nothing past it.
    Owned big(256, 256);
    std::fill(big.m->data, big.m->data + big.m->size, 1);
    uint8_t out[201];
    out[200] = 0x5A;
    buildBlockMap(big.m, out);
    EXPECT_TRUE(std::all_of(out, out + 200, [](uint8_t v) { return v == 0xFF; }));
    EXPECT_EQ(out[200], 0x5A);
}

TEST(BlockMap, ExpansionAtFullAndHalfResolution) {
    uint8_t map[200];
    std::fill(map, map + 200, 0);
    // Block index 1 * 3 + 2 = 5. A width of 10 gives three block columns, the last of which is 2
    // pixels wide.
    map[5 / 8] |= 1u << (5 % 8);  // block (2, 1) of a 3-wide grid
    // The arguments are height, then width, the reverse of the Owned constructor, so 6, 10 yields
    // an image 10 wide and 6 high.
    Owned full(expandBlockMap(map, 0, 6, 10));
    ASSERT_NE(full.m, nullptr);
    ASSERT_EQ(full.m->width, 10u);
    ASSERT_EQ(full.m->height, 6u);
    EXPECT_EQ(full.m->data[5 * 10 + 9], 1);
    EXPECT_EQ(full.m->data[4 * 10 + 8], 1);
    EXPECT_EQ(full.m->data[3 * 10 + 9], 0);
    Owned half(expandBlockMap(map, 1, 6, 10));
    ASSERT_EQ(half.m->width, 5u);
    ASSERT_EQ(half.m->height, 3u);
    // At half resolution a block covers 2 x 2 pixels, so block (2, 1) starts at column 4 and row
    // 2. Column 3 belongs to its left neighbour.
    EXPECT_EQ(half.m->data[2 * 5 + 4], 1);
    EXPECT_EQ(half.m->data[2 * 5 + 3], 0);
    // Block map and expansion agree on a random mask.
    std::mt19937 rng(2);
    // 37 and 29 both leave a remainder of 1, so there are blocks one pixel wide, one pixel high
    // and, in the corner, a single pixel.
    Owned mask(37, 29);
    for (uint32_t i = 0; i < mask.m->size; ++i) mask.m->data[i] = rng() % 5 != 0;
    buildBlockMap(mask.m, map);
    Owned expanded(expandBlockMap(map, 0, 29, 37));
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 37; ++x) {
            int sum = 0, count = 0;
            for (int yy = y / 4 * 4; yy < std::min(29, y / 4 * 4 + 4); ++yy)
                for (int xx = x / 4 * 4; xx < std::min(37, x / 4 * 4 + 4); ++xx) sum += mask.m->data[yy * 37 + xx], ++count;
            // Doubling the sum avoids a fraction and lets exactly half count as set: 2 of 4 pixels
            // give 4 >= 4.
            ASSERT_EQ(expanded.m->data[y * 37 + x], 2 * sum >= count ? 1 : 0) << x << "," << y;
        }
}

TEST(WidthAlignment, PadCropAndCopy) {
    Owned img(118, 3);
    for (uint32_t i = 0; i < img.m->size; ++i) img.m->data[i] = static_cast<uint8_t>(i % 118 + 1);
    // 118 lacks 2 columns to the next multiple of 8, so one goes on each side. Both repeat the
    // nearest edge pixel, which is why columns 0 and 1 of the result equal source column 0.
    Owned padded(alignWidthTo8(img.m, 1));
    ASSERT_EQ(padded.m->width, 120u);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(padded.m->data[y * 120], img.m->data[y * 118]);
        EXPECT_EQ(padded.m->data[y * 120 + 1], img.m->data[y * 118]);
        EXPECT_EQ(padded.m->data[y * 120 + 119], img.m->data[y * 118 + 117]);
    }
    Owned odd(13, 2);  // 8 - 5 = 3: one column each side, the last one stays 0
    std::fill(odd.m->data, odd.m->data + 26, 9);
    Owned oddPadded(alignWidthTo8(odd.m, 1));
    ASSERT_EQ(oddPadded.m->width, 16u);
    EXPECT_EQ(oddPadded.m->data[0], 9);
    EXPECT_EQ(oddPadded.m->data[14], 9);
    EXPECT_EQ(oddPadded.m->data[15], 0);
    // Cropping drops the remainder evenly: 108 - 104 = 4, two columns from each side, so a row
    // runs from source column 2 to 105.
    Owned wide(108, 2);
    for (uint32_t i = 0; i < wide.m->size; ++i) wide.m->data[i] = static_cast<uint8_t>(i % 108);
    Owned cropped(alignWidthTo8(wide.m, 0));
    ASSERT_EQ(cropped.m->width, 104u);
    EXPECT_EQ(cropped.m->data[0], 2);
    EXPECT_EQ(cropped.m->data[104 + 103], 105);
    // A width that is already a multiple of 8 still yields a separate matrix. Returning the input
    // itself would make two Owned objects free it.
    Owned same(alignWidthTo8(padded.m, 1));
    EXPECT_EQ(same.m->width, 120u);
    EXPECT_TRUE(std::equal(same.m->data, same.m->data + 360, padded.m->data));
}

TEST(Packing, RowsAndRuns) {
    Owned img(11, 3);
    for (uint32_t i = 0; i < 33; ++i) img.m->data[i] = (i * 7 + i / 11) % 3 == 0;
    Mat* rows = nullptr;
    packBitRows(img.m, &rows);
    ASSERT_NE(rows, nullptr);
    // Each row starts on a new byte, so 11 pixels take 2 bytes and bits 11 to 15 must be 0.
    ASSERT_EQ(rows->width, 2u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) {
            const int bit = (rows->data[y * 2 + x / 8] >> (x % 8)) & 1;
            EXPECT_EQ(bit, x < 11 ? img.m->data[y * 11 + x] : 0) << x << "," << y;
        }
    matFree(&rows);
    uint8_t out[3] = {0xFF, 0xFF, 0xFF};
    packBits(img.m->data, out, 11);
    for (int i = 0; i < 11; ++i) EXPECT_EQ((out[i / 8] >> (i % 8)) & 1, img.m->data[i]);
    // The run of 11 bits ends inside the second byte, whose upper five bits are cleared although
    // it held 0xFF. The third byte is not needed and stays untouched.
    EXPECT_EQ(out[1] >> 3, 0);
    EXPECT_EQ(out[2], 0xFF);
}

TEST(BinaryImages, FullAndHalfResolutionFeatureSets) {
    std::mt19937 rng(3);
    Owned first(40, 30), second(40, 30), mask(40, 30);
    for (uint32_t i = 0; i < 1200; ++i) {
        first.m->data[i] = static_cast<uint8_t>(rng());
        second.m->data[i] = static_cast<uint8_t>(rng());
        mask.m->data[i] = i % 3 != 0;
    }
    SubTemplate set{};
    set.quality = 50;
    ASSERT_EQ(buildBinaryImages(0, first.m, second.m, mask.m, &set), FP_OK);
    Mat* expected = nullptr;
    ASSERT_EQ(binarizePacked(first.m, mask.m, &expected, 1), FP_OK);
    EXPECT_TRUE(std::equal(expected->data, expected->data + expected->size, set.firstMask->data));
    ASSERT_NE(set.secondMask, nullptr);
    ASSERT_NE(set.thirdMask, nullptr);
    // The mask is kept as one byte per pixel, unlike the ridge images, which are packed into bits.
    EXPECT_TRUE(std::equal(mask.m->data, mask.m->data + 1200, set.thirdMask->data));
    matFree(&expected);

    SubTemplate half{};
    half.quality = 10;
    // Flags 0x10001 with quality 10 produce half-size images, and a null second image leaves
    // secondMask null without being an error.
    ASSERT_EQ(buildBinaryImages(0x10001, first.m, nullptr, mask.m, &half), FP_OK);
    ASSERT_EQ(half.firstMask->width, 20u);
    ASSERT_EQ(half.firstMask->height, 15u);
    EXPECT_EQ(half.secondMask, nullptr);
    ASSERT_EQ(half.thirdMask->width, 20u);
    Owned bits(unpackBitImage(half.firstMask));
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x) EXPECT_EQ(bits.m->data[y * 20 + x], first.m->data[2 * y * 40 + 2 * x] > 200 ? 1 : 0);
    // SubTemplate is cleaned up by hand here, as the three images in it belong to the caller.
    for (SubTemplate* s : {&set, &half}) {
        matFree(&s->firstMask);
        matFree(&s->secondMask);
        matFree(&s->thirdMask);
    }
}

TEST(Failures, NoMemoryIsReportedOrGivesNoneAndNothingLeaks) {
    Owned img(37, 21), mask(37, 21);
    for (uint32_t i = 0; i < img.m->size; ++i) {
        img.m->data[i] = static_cast<uint8_t>(i * 13);
        mask.m->data[i] = i % 4 != 0;
    }
    for (uint32_t flags : {0u, 0x10001u}) {
        // k may exceed the number of allocations a call makes. No failure is then triggered and
        // success is fine, but once one was triggered the status must be FP_ERR_NO_MEMORY.
        for (uint64_t k = 1; k <= 6; ++k) {
            SubTemplate set{};
            {
                fp_testing::TestHeap heap;
                heap.failNth(k);
                const uint32_t status = buildBinaryImages(flags, img.m, img.m, mask.m, &set);
                EXPECT_TRUE(status == FP_OK || status == FP_ERR_NO_MEMORY) << flags << " " << k;
                EXPECT_TRUE(heap.failures() == 0 || status == FP_ERR_NO_MEMORY) << flags << " " << k;
                // A failed call may leave images finished before the failure. They are released
                // while the heap still counts, so a block found afterwards is one the caller could
                // not have reached.
                matFree(&set.firstMask);
                matFree(&set.secondMask);
                matFree(&set.thirdMask);
                EXPECT_EQ(heap.liveBlocks(), 0u) << flags << " " << k;
            }
        }
    }
    uint8_t map[200] = {};
    fp_testing::TestHeap heap;
    heap.failNth(1);
    EXPECT_EQ(alignWidthTo8(img.m, 1), nullptr);
    // The failure is armed anew for each function, because one armed failure is used up by the
    // call it hits. That is also why binarizePacked below succeeds on the same heap.
    heap.failNth(1);
    EXPECT_EQ(expandBlockMap(map, 0, 21, 37), nullptr);
    Mat* bits = nullptr;
    ASSERT_EQ(binarizePacked(img.m, nullptr, &bits, 0), FP_OK);
    heap.failNth(1);
    EXPECT_EQ(unpackBitImage(bits), nullptr);
    matFree(&bits);
    Mat* rows = nullptr;
    heap.failNth(1);
    packBitRows(img.m, &rows);
    // packBitRows returns no status, so a null output is the sign of failure.
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

}  // namespace
