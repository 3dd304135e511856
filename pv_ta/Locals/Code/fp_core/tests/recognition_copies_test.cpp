// The matching cores on real feature sets of generated impressions: a
// template of copies of the query, where every slot agrees completely.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/recognition.h"
#include "fp_core/status.h"
#include "fpgen/dataset.h"
#include "pipeline_support.h"

namespace {

// A template of four copies of one impression's feature set, and that set as
// the query: every slot agrees completely.
struct CopiesScene {
    FingerTemplate* t = nullptr;
    SubTemplate* query = nullptr;
    explicit CopiesScene(int chipType, int copies = 4) {
        const fp_test::ChipConfig& cfg = fp_test::chipConfig(chipType);
        fpgen::DatasetSpec spec;
        spec.fingers = 1;
        spec.impressions = 1;
        spec.chip_type = chipType;
        spec.seed = 9;
        fpgen::Dataset data = fpgen::make_dataset(spec);
        fp_test::CalibBlock block;
        uint32_t state = 0;
        Mat* image = nullptr;
        int32_t q = 0, a = 0;
        preProcess(&image, data.base.pixels.data(), static_cast<uint32_t>(data.base.pixels.size() * 2), block.data(),
                   cfg.chipInfo, &state, cfg.threshold, &q, &a);
        preProcess(&image, data.samples[0].frame.pixels.data(),
                   static_cast<uint32_t>(data.samples[0].frame.pixels.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a);
        EXPECT_EQ(newTemp(&t, 10, cfg.chipInfo), FP_OK);
        for (int s = 0; s <= copies; ++s) {
            SubTemplate* set = nullptr;
            EXPECT_EQ(getFeature(&set, image, q, a, 0, t), FP_OK);
            if (s == copies) {
                query = set;
                break;
            }
            freeFeature(&t->slots[s]);
            t->slots[s] = set;
            t->orderList[s] = s;
        }
        t->subTemplateCount = copies;
        matFree(&image);
    }
    ~CopiesScene() {
        freeFeature(&query);
        deleteTemp(&t);
    }
};

TEST(RecognitionCores, LevelAZeroStopsAtTheFirstConfidentSlot) {
    struct Row { int chipType; int32_t safeClass; int32_t matched; };
    const Row rows[] = {{11, 0, 1}, {11, 2, 4}, {10, 0, 1}, {10, 2, 4}};
    for (const auto& r : rows) {
        CopiesScene s(r.chipType);
        ASSERT_NE(s.query, nullptr);
        ASSERT_GT(s.query->pointCount, 20);
        int32_t result = 0, kind = -1;
        ASSERT_EQ(fingerFeatureRecognition(&result, s.query, s.t, 0, &kind, r.safeClass, nullptr), FP_OK);
        EXPECT_GT(result, 0) << r.chipType << " " << r.safeClass;
        EXPECT_EQ(s.t->trailingWords[0], r.matched) << r.chipType << " " << r.safeClass;
        if (r.chipType == 10 && r.safeClass == 2) {
            EXPECT_TRUE(result == 101 || result == 111) << result;
        }
        if (r.safeClass == 0) {
            EXPECT_EQ(kind, 0);
            EXPECT_EQ(s.t->subTemplateCount, 4);
            if (r.chipType == 10) {
                EXPECT_EQ(result, 101);
            }
        }
    }
}

// Unguided pairing keeps only the points whose nearest descriptor is clearly
// nearer than the second: a far twin of a point (same descriptor, 30 pixels
// away) hides it from unguided pairing, not from guided pairing, which looks
// within 25 pixels of where the consensus puts it. With `unique` points
// without a twin, unguided pairing finds that many consistent pairs.
TEST(RecognitionCores, TwelveUnguidedPairsAreRePairedThirteenAreNot) {
    struct Row { int32_t unique; int32_t result; };
    // Kind 6 keeps the guided count g = 22 (g - f >= 5, g > 10): (256 x 22 + 11) / 11 = 513 -> 200.
    // Without re-pairing 13 pairs give (256 x 13 + 11) / 11 = 303 -> 118.
    const Row rows[] = {{12, 200}, {13, 118}};
    for (const auto& r : rows) {
        CopiesScene s(7, 1);
        ASSERT_NE(s.query, nullptr);
        ASSERT_EQ(s.t->chipKind, 6);
        constexpr int32_t kPoints = 40;
        ASSERT_GE(s.query->pointCount, kPoints);
        SubTemplate* slot = s.t->slots[0];
        slot->pointCount = kPoints;
        slot->splitIndex = 0;
        std::vector<FeaturePoint> points(s.query->points, s.query->points + kPoints);
        const int32_t width = s.query->width;
        for (int32_t i = r.unique; i < kPoints; ++i) {
            FeaturePoint twin = points[static_cast<size_t>(i)];
            const int32_t x = twin.x / 256;
            twin.x = static_cast<uint16_t>((x + 30 < width - 6 ? x + 30 : x - 30) * 256 + (twin.x & 255));
            points.push_back(twin);
        }
        FeaturePoint* own = s.query->points;
        const int32_t ownCount = s.query->pointCount, ownSplit = s.query->splitIndex;
        s.query->points = points.data();
        s.query->pointCount = static_cast<int32_t>(points.size());
        s.query->splitIndex = 0;
        int32_t result = 0, kind = -1;
        EXPECT_EQ(fingerFeatureRecognition(&result, s.query, s.t, 0, &kind, 0, nullptr), FP_OK);
        EXPECT_EQ(result, r.result) << r.unique;
        s.query->points = own;
        s.query->pointCount = ownCount;
        s.query->splitIndex = ownSplit;
    }
}

// The refinement of kinds 6 and 7 replaces the core's scores only when the
// refined alignment checks better; other kinds, and a seed no check beats,
// leave everything as it was. The flag outs are written 0.
TEST(RecognitionCores, RefinementReplacesScoresOnlyWhenBetter) {
    CopiesScene s(7, 1);
    ASSERT_NE(s.query, nullptr);
    ASSERT_EQ(s.t->chipKind, 6);
    Transform shifted = FP_IDENTITY_TRANSFORM;
    shifted.tx = 2 * 256;  // two pixels off
    const RefineRequest request{s.query, shifted, s.t->halfResolution, 12};
    struct Row { int32_t kind; int32_t seedPeak; bool replaced; };
    const Row rows[] = {{6, 0, true}, {7, 0, true}, {6, 1 << 30, false}, {2, 0, false}, {9, 0, false}};
    for (const auto& r : rows) {
        AlignmentScores scores{150, {0, 0}, r.seedPeak, 40};
        Transform X = shifted;
        int32_t flagA = 5, flagB = 5;
        refineAlignmentScore(s.t->slots[0], &request, &X, &scores, 80, 90, r.kind, nullptr, &flagA, &flagB);
        EXPECT_EQ(flagA, 0);
        EXPECT_EQ(flagB, 0);
        if (!r.replaced) {
            EXPECT_EQ(scores.score, 150) << r.kind;
            EXPECT_EQ(scores.peak, r.seedPeak) << r.kind;
            EXPECT_EQ(scores.overlap, 40) << r.kind;
            EXPECT_EQ(X.tx, shifted.tx) << r.kind;
            continue;
        }
        EXPECT_GT(scores.peak, 0) << r.kind;
        EXPECT_GT(scores.score, 150) << r.kind;
        // Refined towards the copy's own frame.
        EXPECT_LT(std::abs(X.tx), std::abs(shifted.tx)) << r.kind;
    }
}

// The update after an acceptance, through both cores: an append into a
// template with room, a replacement of the best unstitched slot in a full
// one, and no change in a full one under level c 0 (safe class 2).
TEST(RecognitionCores, UpdateAfterAcceptance) {
    struct Row { int chipType; int copies; int32_t safeClass; int32_t kind, index, count; };
    const Row rows[] = {
        {10, 4, 1, 1, -1, 5}, {11, 4, 1, 1, -1, 5},  // append
        {10, 10, 2, 0, -1, 10}, {11, 10, 2, 0, -1, 10},  // full, level c 0
        {10, 10, 1, 2, 0, 10}, {11, 10, 1, 2, 0, 10},   // full: the best slot (the first of equals) replaced
    };
    for (const auto& r : rows) {
        CopiesScene s(r.chipType, r.copies);
        ASSERT_NE(s.query, nullptr);
        ASSERT_EQ(s.t->subTemplateCapacity, 10);
        int32_t result = 0, kind = -1, index = -7;
        ASSERT_EQ(fingerFeatureRecognitionNoStrategy(&result, s.query, s.t, 0, &kind, r.safeClass, &index), FP_OK);
        EXPECT_GT(result, 0) << r.chipType << " " << r.copies << " " << r.safeClass;
        if (r.chipType == 10) {
            EXPECT_EQ(result, 111) << r.copies << " " << r.safeClass;
        }
        EXPECT_EQ(kind, r.kind) << r.chipType << " " << r.copies << " " << r.safeClass;
        EXPECT_EQ(index, r.index) << r.chipType << " " << r.copies << " " << r.safeClass;
        EXPECT_EQ(s.t->subTemplateCount, r.count) << r.chipType << " " << r.copies << " " << r.safeClass;
        EXPECT_LE(s.t->pairTableFill, FP_PAIR_TABLE_SIZE);
    }
}

}  // namespace
