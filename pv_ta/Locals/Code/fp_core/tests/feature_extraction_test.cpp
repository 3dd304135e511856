// Feature extraction: the chip-kind gate, geometry, flat images, generated
// prints of every kavro geometry, the pattern table, partition and copy, and
// allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/ridge_verification.h"
#include "fp_core/status.h"
#include "fp_core/template_codec.h"
#include "fpgen/rng.h"
#include "pipeline_support.h"
#include "template_builder.h"
#include "test_heap.h"

namespace {

// Runs getFeature on flat and generated images and checks the sets it returns, then carries such
// sets through template trimming, encoding, decoding and alignment. A packed chip word configures
// a Template, and that template tells getFeature how to treat the image. getFeature fills a
// SubTemplate pointer that starts out null or holds an earlier set to be refilled, and freeFeature
// releases it unless a template slot has taken it over. Where allocations are counted or made to
// fail, a TestHeap is put in place after the template and image exist, so their blocks stay out of
// its counts.
uint32_t chipWord(uint32_t kind, uint32_t rows, uint32_t cols) { return 5u | (kind << 3) | (rows << 14) | (cols << 23); }

// Owns the template for one scope. Sets placed in t->slots are left to it and must not be freed
// separately.
struct Template {
    FingerTemplate* t = nullptr;
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not permit.
    explicit Template(uint32_t word) { EXPECT_EQ(newTemp(&t, 10, word), FP_OK); }
    ~Template() { deleteTemp(&t); }
};

// The caller owns the result and releases it with matFree.
Mat* flatImage(uint32_t w, uint32_t h, uint8_t v = 200) {
    Mat* m = MatCreatNew(w, h, MAT_ELEM_U8);
    std::fill(m->data, m->data + m->size, v);
    return m;
}

TEST(Patterns, SylvesterTableEqualsTheParityDefinition) {
    std::vector<int16_t> table(128 * 128);
    // An entry is -1 when r & c has an odd number of set bits. For r = 3, c = 1 one bit is common,
    // giving -1; for r = 3, c = 3 two are, giving 1.
    buildSylvesterPatterns(table.data());
    for (int r = 0; r < 128; ++r)
        for (int c = 0; c < 128; ++c) ASSERT_EQ(table[r * 128 + c], std::popcount(static_cast<unsigned>(r & c)) % 2 ? -1 : 1);
}

TEST(Gate, KindsWithoutFeaturesAndOversizedImages) {
    for (uint32_t kind : {1u, 4u, 5u, 8u}) {
        Template t(chipWord(kind, 60, 128));
        Mat* img = flatImage(128, 60);
        SubTemplate* set = nullptr;
        EXPECT_EQ(getFeature(&set, img, 50, 90, 0, t.t), FP_ERR_UNSUPPORTED) << kind;
        EXPECT_EQ(set, nullptr);
        matFree(&img);
    }
    // Kind 2 is accepted at 108 by 68 in the geometry test, so here the refusal comes from the
    // size.
    Template t(chipWord(2, 141, 140));
    Mat* big = flatImage(140, 141);
    SubTemplate* set = nullptr;
    EXPECT_EQ(getFeature(&set, big, 50, 90, 0, t.t), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(set, nullptr);
    matFree(&big);
    Mat* wide = MatCreatNew(40, 40, MAT_ELEM_U16);
    EXPECT_EQ(getFeature(&set, wide, 50, 90, 0, t.t), FP_ERR_UNSUPPORTED);
    matFree(&wide);
}

TEST(Geometry, PaddingAndCroppingOfKindZero) {
    // Kinds 0 and 63 move the width to a multiple of 8, either way: 118 grows to 120 and 108
    // shrinks to 104. Kind 2 keeps 108 although it is no such multiple. The height stays 68 in
    // each case.
    struct Case {
        uint32_t kind, cols;
        int32_t width;
    } cases[] = {{0, 118, 120}, {63, 118, 120}, {0, 108, 104}, {2, 108, 108}};
    for (const Case& c : cases) {
        Template t(chipWord(c.kind, 68, c.cols));
        Mat* img = flatImage(c.cols, 68);
        SubTemplate* set = nullptr;
        ASSERT_EQ(getFeature(&set, img, 50, 90, 0, t.t), FP_OK) << c.kind << " " << c.cols;
        EXPECT_EQ(set->width, c.width) << c.kind << " " << c.cols;
        EXPECT_EQ(set->height, 68);
        freeFeature(&set);
        matFree(&img);
    }
}

TEST(FlatImage, NoPointsAndKindsSixAndSevenTryAgain) {
    uint64_t allocations[2] = {};
    for (int i = 0; i < 2; ++i) {
        const uint32_t kind = i == 0 ? 2 : 6;
        Template t(chipWord(kind, 64, 80));
        Mat* img = flatImage(80, 64);
        SubTemplate* set = nullptr;
        // Created after the template and image, so that the count below covers getFeature alone.
        fp_testing::TestHeap heap;
        ASSERT_EQ(getFeature(&set, img, 50, 90, 1, t.t), FP_OK);
        allocations[i] = heap.allocations();
        EXPECT_EQ(set->pointCount, 0);
        EXPECT_EQ(set->splitIndex, 0);
        freeFeature(&set);
        matFree(&img);
    }
    // The second pass builds its scale space again.
    EXPECT_GT(allocations[1], allocations[0] + 8);
}

TEST(Partition, TypeZeroFirstAndTheStrongestCopied) {
    std::vector<FeaturePoint> pts(9);
    for (int i = 0; i < 9; ++i) {
        pts[i] = FeaturePoint{};
        pts[i].lead = static_cast<int16_t>(i % 3 == 0 ? 1 : 0);
        // More negative means stronger. The value -100 falls on points 0, 4 and 8, exactly the
        // three that the copy should pick, while points 0, 3 and 6 get type 1 and leave six of
        // type 0.
        pts[i].work = -(100 - (i % 4) * 10);  // equal responses on i and i + 4
        pts[i].x = static_cast<uint16_t>(i);
    }
    SubTemplate a{};
    // The points belong to the vector here, so this set must not go through freeFeature.
    a.points = pts.data();
    a.pointCount = 9;
    partitionFeaturePoints(&a);
    EXPECT_EQ(a.splitIndex, 6);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pts[i].lead & 3, i < 6 ? 0 : 1) << i;
    SubTemplate b{};
    ASSERT_EQ(copyStrongestFeaturePoints(&a, &b, 3), FP_OK);
    EXPECT_EQ(b.pointCount, 3);
    // The three strongest (work -100) in source order: equal keys keep the lower index first.
    std::vector<uint16_t> xs;
    for (int i = 0; i < 3; ++i) xs.push_back(b.points[i].x);
    std::vector<uint16_t> expected;
    for (int i = 0; i < 9 && expected.size() < 3; ++i)
        if (pts[i].work == -100) expected.push_back(pts[i].x);
    // Both lists are sorted because the check is about which points were chosen, not the order in
    // which they were stored.
    std::sort(xs.begin(), xs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(xs, expected);
    // The copy allocated this array, and the stack-based set has no destructor to release it.
    std::free(b.points);
    SubTemplate empty{};
    empty.pointCount = 0;
    partitionFeaturePoints(&empty);
    EXPECT_EQ(empty.splitIndex, 0);
}

// The preprocessed image of a generated finger frame of a chip type.
struct Print {
    const fp_test::ChipConfig& cfg;
    fpgen::ChipGeometry geo;
    Mat* image = nullptr;
    // Sensor, master print and impression all derive from the one seed, so equal arguments give an
    // equal image. The block and state are shared by both preProcess calls, which makes their
    // order matter.
    Print(int chipType, uint64_t seed) : cfg(fp_test::chipConfig(chipType)), geo(*fpgen::chip_geometry(chipType)) {
        fpgen::SensorModel sensor(geo, seed);
        fp_test::CalibBlock block;
        uint32_t state = 0;
        int32_t q = 0, a = 0;
        // The frame without a finger goes first. Its noise seed differs from the finger frame's,
        // so the two do not share the same noise.
        std::vector<uint16_t> base = sensor.base_frame({.noise_seed = 1}).pixels;
        preProcess(&image, base.data(), static_cast<uint32_t>(base.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a);
        fpgen::MasterPrint master = fpgen::make_master(seed);
        fpgen::Rng rng(seed);
        std::vector<uint16_t> raw =
            sensor.finger_frame(fp_test::fullContactImpression(master, geo.rows, geo.cols, rng), {.noise_seed = 2}).pixels;
        // Reuses the image pointer of the first call, so the finger frame's result is what
        // remains. The length is in bytes, two per pixel.
        preProcess(&image, raw.data(), static_cast<uint32_t>(raw.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a);
    }
    ~Print() { matFree(&image); }
};

class KavroPrints : public testing::TestWithParam<int> {};

TEST_P(KavroPrints, PointsWithinLimitsTypeZeroFirstAndRepeatable) {
    Print p(GetParam(), 40 + GetParam());
    ASSERT_NE(p.image, nullptr);
    Template t(p.cfg.chipInfo);
    SubTemplate* first = nullptr;
    SubTemplate* second = nullptr;
    // The sets are not freed between modes, so the mode 1 round also checks that getFeature can
    // refill a set left by mode 0.
    for (int32_t mode : {0, 1}) {
        ASSERT_EQ(getFeature(&first, p.image, 80, 100, mode, t.t), FP_OK);
        ASSERT_EQ(getFeature(&second, p.image, 80, 100, mode, t.t), FP_OK);
        // The mode decides which of the template's two capacities bounds the point count.
        const int32_t limit = mode == 0 ? t.t->emptySlotPointCapacity : t.t->storedPointCapacity;
        EXPECT_GT(first->pointCount, 10) << "chip " << GetParam();
        EXPECT_LE(first->pointCount, std::max(limit, 120));
        EXPECT_LE(first->pointCount, limit);
        for (int32_t i = 0; i < first->pointCount; ++i) {
            // splitIndex is the border between the types: every point before it has zero in the
            // low two bits of lead, every point from it on does not.
            EXPECT_EQ((first->points[i].lead & 3) != 0, i >= first->splitIndex) << i;
            // Positions are in 1/256 pixel, so a multiple of 16 means steps of 1/16 pixel.
            EXPECT_EQ(first->points[i].x % 16, 0);
            EXPECT_EQ(first->points[i].direction % 256, 0);
        }
        ASSERT_EQ(first->pointCount, second->pointCount);
        EXPECT_EQ(std::memcmp(first->points, second->points, sizeof(FeaturePoint) * first->pointCount), 0);
        EXPECT_EQ(std::memcmp(first->blockBitmap, second->blockBitmap, sizeof first->blockBitmap), 0);
        // Has to stop the test on null, because the next line reads through the pointer.
        ASSERT_NE(first->firstMask, nullptr);
        EXPECT_EQ(std::memcmp(first->firstMask->data, second->firstMask->data, first->firstMask->size), 0);
        EXPECT_EQ(first->secondMask != nullptr, t.t->modeFlag != 0);
        if (mode == 1) {
            std::printf("chip %d (kind %d): %d points, %d of type 0\n", GetParam(), t.t->chipKind, first->pointCount,
                        first->splitIndex);
        }
    }
    freeFeature(&first);
    freeFeature(&second);
}

INSTANTIATE_TEST_SUITE_P(Geometries, KavroPrints, testing::Values(7, 8, 10, 11, 12, 13, 14));

TEST(Failures, EveryFailedAllocationLeavesNoSetOrAnEmptyOne) {
    // Chip 11 with seed 51 is the same print that the parameterised test uses for that chip.
    Print p(11, 51);
    Template t(p.cfg.chipInfo);
    uint64_t needed = 0;
    {
        fp_testing::TestHeap heap;
        SubTemplate* set = nullptr;
        ASSERT_EQ(getFeature(&set, p.image, 80, 100, 1, t.t), FP_OK);
        // The successful run tells the loop below how many allocation points there are to fail.
        needed = heap.allocations();
        freeFeature(&set);
    }
    // Filled before the loop's heaps exist, so its blocks do not enter their live counts.
    SubTemplate* kept = nullptr;
    ASSERT_EQ(getFeature(&kept, p.image, 80, 100, 1, t.t), FP_OK);
    // Each of the first 40 allocations is failed in turn, then every seventh (40, 47, 54), to keep
    // the run short.
    for (uint64_t k = 1; k <= needed; k += (k < 40 ? 1 : 7)) {
        fp_testing::TestHeap heap;
        heap.failNth(k);
        SubTemplate* set = nullptr;
        const uint32_t status = getFeature(&set, p.image, 80, 100, 1, t.t);
        // No failure was triggered, so the call succeeded and there is no error to check, only a
        // set to release.
        if (heap.failures() == 0) {
            freeFeature(&set);
            continue;
        }
        EXPECT_EQ(status, FP_ERR_NO_MEMORY) << k;
        EXPECT_EQ(set, nullptr) << k;
        // With the output still null, a nonzero count could only be a working buffer left behind
        // by the failed call.
        EXPECT_EQ(heap.liveBlocks(), 0u) << k;
        // Restarts the count for the refill of an existing set.
        heap.failNth(k);
        const uint32_t refill = getFeature(&kept, p.image, 80, 100, 1, t.t);
        // A refill may make fewer allocations than a fresh extraction and never reach the k-th, so
        // success is accepted. If memory did run out, the old set must be empty rather than half
        // overwritten.
        EXPECT_TRUE(refill != FP_ERR_NO_MEMORY || kept->pointCount == 0) << k;
    }
    freeFeature(&kept);
}

TEST(Templates, ExtractedSetsTrimmedAndRoundTripped) {
    const fp_test::ChipConfig& cfg = fp_test::chipConfig(11);
    Template t(cfg.chipInfo);
    // Five accepted samples from five prints, placed relative to each other.
    int32_t row = 0;
    for (int32_t i = 0; i < 5; ++i) {
        Print p(11, 60 + static_cast<uint64_t>(i));
        SubTemplate* set = nullptr;
        ASSERT_EQ(getFeature(&set, p.image, 70 + i, 90, 0, t.t), FP_OK);
        // The slot's previous set has to be released before the pointer is overwritten; from then
        // on the template owns the new one.
        freeFeature(&t.t->slots[i]);
        t.t->slots[i] = set;
        // Sample i has one pair entry for each earlier sample, so the rows start at 0, 0, 1, 3 and
        // 6 and the table holds 10 entries.
        set->pairRowStart = row;
        set->stitchedFlag = 1;
        // Scores and shifts differ from pair to pair, so a misplaced entry would show. For i = 3,
        // j = 1 the entry lands at index 4 with score 231, no rotation, and a shift of 3 pixels in
        // x and -1 in y.
        for (int32_t j = 0; j < i; ++j) t.t->pairs[row + j] = PairTransform{200 + 10 * i + j, {256, 0, 256 * i, 0, 256, -256 * j}};
        row += i;
    }
    t.t->subTemplateCount = 5;
    t.t->pairTableFill = row;
    t.t->stitch.lastAddedIndex = 0;
    t.t->stitch.stitchCount = 1;
    ASSERT_EQ(eraseLastFinger(t.t), FP_OK);
    ASSERT_EQ(DeleteTranM(t.t), FP_OK);
    EXPECT_EQ(t.t->subTemplateCount, 4);
    // Four remaining samples need 0 + 1 + 2 + 3 entries, so the table shrinks from 10 to 6.
    EXPECT_EQ(t.t->pairTableFill, 6);
    // The size is taken after trimming, because it has to match the template that is encoded.
    std::vector<uint8_t> stream(SizeofFingerTemplate(t.t));
    uint32_t length = 0;
    ASSERT_EQ(EncodeFingerTemplate(nullptr, stream.data(), &length, t.t, static_cast<uint32_t>(stream.size())), FP_OK);
    // The decoder receives the addresses of the cursor and the remaining length, so both are
    // separate variables and the stream itself stays put.
    const uint8_t* cursor = stream.data();
    uint32_t remaining = static_cast<uint32_t>(stream.size());  // length counts the stream without its header
    FingerTemplate* back = nullptr;
    ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &back, nullptr), 0);
    ASSERT_NE(back, nullptr);
    // An empty string means the comparison found no difference.
    EXPECT_EQ(fp_test::comparePersisted(*t.t, *back), "");
    deleteTemp(&back);
}

TEST(Templates, DecodedSetsWithoutSecondImagesTakeTheOneImagePath) {
    // Kind 11: no second image, full resolution.
    const uint32_t word = 5u | (11u << 3) | (112u << 14) | (132u << 23);
    // The word is built by hand to set the kind. The 11 passed to Print below is a chip type,
    // which is a separate numbering.
    Template t(word);
    ASSERT_EQ(t.t->modeFlag, 0);
    for (int32_t i = 0; i < 2; ++i) {
        Print p(11, 70 + static_cast<uint64_t>(i));
        SubTemplate* set = nullptr;
        ASSERT_EQ(getFeature(&set, p.image, 80, 100, 0, t.t), FP_OK);
        EXPECT_EQ(set->secondMask, nullptr);
        freeFeature(&t.t->slots[i]);
        t.t->slots[i] = set;
    }
    // The slots were filled directly, so the count has to be set by hand before the template is
    // sized and encoded.
    t.t->subTemplateCount = 2;
    std::vector<uint8_t> stream(SizeofFingerTemplate(t.t));
    uint32_t length = 0;
    ASSERT_EQ(EncodeFingerTemplate(nullptr, stream.data(), &length, t.t, static_cast<uint32_t>(stream.size())), FP_OK);
    const uint8_t* cursor = stream.data();
    uint32_t remaining = static_cast<uint32_t>(stream.size());
    FingerTemplate* back = nullptr;
    ASSERT_EQ(DecodeFingerTemplate(&cursor, &remaining, &back, nullptr), 0);
    ASSERT_EQ(back->slots[0]->secondMask, nullptr);
    const VerifyParams params{0, 0, 0};
    // Starting at -1 makes an output that was never written fail the checks below.
    int32_t s1 = -1, s2 = -1;
    // The set is aligned with itself under the identity map. With no second image the whole score
    // comes from the first one, so it equals s1 and s2 is 0.
    const int32_t score = verifyAlignment(back->slots[0], back->slots[0], &FP_IDENTITY_TRANSFORM, &params, &s1, &s2,
                                          nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(score, s1);
    EXPECT_EQ(s2, 0);
    deleteTemp(&back);
}

}  // namespace
