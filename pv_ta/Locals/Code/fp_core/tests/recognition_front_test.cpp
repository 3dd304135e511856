// The recognition entry points: refusals that leave the outputs alone, the
// strategy word and safe class as the parameter record shows them, and the
// two cores' answers for an empty query and an empty template.
#include <gtest/gtest.h>

#include "fp_core/chip_info.h"
#include "fp_core/finger_template.h"
#include "fp_core/recognition.h"
#include "fp_core/status.h"

namespace {

// A configuration word of chip kind `kind` with a 64 x 80 window.
uint32_t chipWord(int32_t kind) { return (80u << 23) | (64u << 14) | (static_cast<uint32_t>(kind) << 3); }

// Frees the template at the end of each loop pass, also when an ASSERT returns early. The
// constructor can only use EXPECT, since a fatal assertion needs a function returning void.
struct Owned {
    FingerTemplate* t = nullptr;
    explicit Owned(int32_t kind) { EXPECT_EQ(newTemp(&t, 10, chipWord(kind)), FP_OK); }
    ~Owned() { deleteTemp(&t); }
};

// The set borrows `points`: the caller's array must outlive it, and it is not to be given to
// freeFeature. Fields not named here stay zero.
SubTemplate queryWithPoints(FeaturePoint* points, int32_t count, int32_t quality, int32_t area) {
    SubTemplate q{};
    q.width = 80;
    q.height = 64;
    q.points = points;
    q.pointCount = count;
    q.quality = quality;
    q.validArea = area;
    return q;
}

// Kinds 1, 4, 5 and 8 are refused even with strategy 0; the other rows pair a kind with a strategy
// word that is refused. The odd start values show that a refusal writes neither output.
TEST(RecognitionFront, UnmatchedKindsAndBadStrategiesLeaveTheOutputs) {
    FeaturePoint points[1]{};
    SubTemplate q = queryWithPoints(points, 1, 80, 80);
    struct Row { int32_t kind; uint32_t strategy; };
    const Row rows[] = {{1, 0}, {4, 0}, {5, 0}, {8, 0}, {2, 0x0202}, {2, 0x0003}, {9, 0x0102}, {10, 0x0300}, {0, 0x000F}};
    for (const auto& r : rows) {
        Owned t(r.kind);
        ASSERT_NE(t.t, nullptr);
        ASSERT_EQ(t.t->chipKind, r.kind);
        int32_t result = 12345, kind = 77;
        EXPECT_EQ(fingerFeatureRecognition(&result, &q, t.t, r.strategy, &kind, 2, nullptr), FP_ERR_UNSUPPORTED)
            << r.kind << " " << r.strategy;
        EXPECT_EQ(result, 12345);
        EXPECT_EQ(kind, 77);
        // With strategy 0 the kind alone causes the refusal, so the NoStrategy entry must refuse
        // these rows too.
        if (r.strategy == 0) {
            int32_t last = 55;
            EXPECT_EQ(fingerFeatureRecognitionNoStrategy(&result, &q, t.t, 0, &kind, 2, &last), FP_ERR_UNSUPPORTED);
            EXPECT_EQ(result, 12345);
            EXPECT_EQ(last, 55);
        }
    }
}

// Two fields count: bits 0-3 and bits 8-11, each 0, 1 or 2, and not both nonzero. Low 1 adds 1 to
// the count offset, low 2 also adds 2 to the score offset; high 1 and 2 lower the score offset by
// 2 and 4. So 0xF0F0 reads as 0, and 0x0101 is refused.
TEST(RecognitionFront, StrategyWordsGiveTheOffsets) {
    struct Row { uint32_t strategy; uint32_t status; int32_t score, count; };
    const Row rows[] = {
        {0x0000, FP_OK, 0, 0},  {0x0001, FP_OK, 0, 1},  {0x0002, FP_OK, 2, 1},
        {0x0100, FP_OK, -2, 0}, {0x0200, FP_OK, -4, 0}, {0xF0F0, FP_OK, 0, 0},  // other bits are not read
        {0x0202, FP_ERR_UNSUPPORTED, 0, 0}, {0x0003, FP_ERR_UNSUPPORTED, 0, 0}, {0x0101, FP_ERR_UNSUPPORTED, 0, 0},
        {0x0300, FP_ERR_UNSUPPORTED, 0, 0}, {0x0F00, FP_ERR_UNSUPPORTED, 0, 0}, {0x000F, FP_ERR_UNSUPPORTED, 0, 0},
    };
    for (const auto& r : rows) {
        MatchParams p{};
        p.scoreOffset = 99;
        ASSERT_EQ(recognitionParams(2, r.strategy, 1, &p), r.status) << std::hex << r.strategy;
        if (r.status != FP_OK) {
            // A refused word must leave the record as it was, so the 99 set above survives.
            EXPECT_EQ(p.scoreOffset, 99);
            continue;
        }
        EXPECT_EQ(p.scoreOffset, r.score) << std::hex << r.strategy;
        EXPECT_EQ(p.countOffset, r.count) << std::hex << r.strategy;
        EXPECT_EQ(p.minPairCount, 5);
        EXPECT_EQ(p.scoreCeiling, 218);
    }
}

// Class 0 clears all three levels and classes 1 to 4 keep a at 1. Level b is 1 for classes 1 and
// 2, level c for 1 and 3. The values tried outside 0 to 4 act like class 1.
TEST(RecognitionFront, SafeClassLevels) {
    struct Row { int32_t safeClass, a, b, c; };
    const Row rows[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 1, 1, 0}, {3, 1, 0, 1},
                        {4, 1, 0, 0}, {7, 1, 1, 1}, {-1, 1, 1, 1}, {5, 1, 1, 1}};
    for (const auto& r : rows) {
        int32_t a = -1, b = -1, c = -1;
        getSafeClassLevels(r.safeClass, &a, &b, &c);
        EXPECT_EQ(a, r.a) << r.safeClass;
        EXPECT_EQ(b, r.b) << r.safeClass;
        EXPECT_EQ(c, r.c) << r.safeClass;
        MatchParams p{};
        ASSERT_EQ(recognitionParams(2, 0, r.safeClass, &p), FP_OK);
        EXPECT_EQ(p.levelA, r.a);
        EXPECT_EQ(p.levelB, r.b);
        EXPECT_EQ(p.levelC, r.c);
    }
}

TEST(RecognitionFront, DescriptorParametersAndTheNoStrategyOffsets) {
    struct Row { int32_t kind, smallLimit, noStrategyOffset; };
    const Row rows[] = {{9, 120, -2}, {10, 100, -2}, {2, -1, 0}, {63, -1, 0}};
    for (const auto& r : rows) {
        MatchParams p{}, n{};
        ASSERT_EQ(recognitionParams(r.kind, 0, 2, &p), FP_OK);
        recognitionParamsNoStrategy(r.kind, 2, &n);
        // Both builders must fill the descriptor part alike; they differ in the score offset,
        // where NoStrategy gives -2 for kinds 9 and 10.
        for (const MatchParams* x : {&p, &n}) {
            EXPECT_EQ(x->descriptor.limit64, 22);
            EXPECT_EQ(x->descriptor.limit128, 45);
            EXPECT_EQ(x->descriptor.ratioNumerator, 40);
            EXPECT_EQ(x->descriptor.ratioDenominator, 36);
            EXPECT_EQ(x->descriptor.smallFeatureLimit, r.smallLimit) << r.kind;
        }
        EXPECT_EQ(n.scoreOffset, r.noStrategyOffset) << r.kind;
        EXPECT_EQ(n.countOffset, 0);
        EXPECT_EQ(n.levelA, 1);
        EXPECT_EQ(n.levelC, 0);
    }
    // The K core's base threshold under NoStrategy: 207 - 2.
    MatchParams n{};
    recognitionParamsNoStrategy(9, 2, &n);
    EXPECT_EQ(n.scoreOffset + 207, 205);
}

// A query without points is an error with result 0. With a point but no sub-templates the call
// succeeds: kinds 9 and 10 start from -200, kind 2 from 0, and area 49 takes one off while 50 does
// not.
TEST(RecognitionCores, QueryWithoutPointsAndTemplateWithoutSamples) {
    FeaturePoint points[1]{};
    struct Row { int32_t kind; int32_t points, area, quality; uint32_t status; int32_t result; };
    const Row rows[] = {
        {2, 0, 80, 80, FP_ERR_NO_FEATURE_POINTS, 0}, {9, 0, 80, 80, FP_ERR_NO_FEATURE_POINTS, 0},
        {2, 1, 49, 80, FP_OK, -1},                    {2, 1, 50, 50, FP_OK, 0},
        {9, 1, 49, 80, FP_OK, -201},                  {10, 1, 50, 50, FP_OK, -200},
    };
    for (const auto& r : rows) {
        Owned t(r.kind);
        SubTemplate q = queryWithPoints(points, r.points, r.quality, r.area);
        int32_t result = 777, kind = 5, last = 9;
        EXPECT_EQ(fingerFeatureRecognitionNoStrategy(&result, &q, t.t, 0, &kind, 2, &last), r.status) << r.kind;
        EXPECT_EQ(result, r.result) << r.kind << " " << r.area;
        // Reset so that the second entry point has to write the result itself; `kind` is not reset
        // and `last` is not passed to it.
        result = 777;
        EXPECT_EQ(fingerFeatureRecognition(&result, &q, t.t, 0, &kind, 2, nullptr), r.status) << r.kind;
        EXPECT_EQ(result, r.result) << r.kind << " " << r.area;
        if (r.status == FP_OK) {
            EXPECT_EQ(kind, 0);
            EXPECT_EQ(last, -1);
        }
    }
}

}  // namespace
