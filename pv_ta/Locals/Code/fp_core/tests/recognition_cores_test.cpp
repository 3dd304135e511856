// The matching cores on hand-built feature sets whose pairing is known: only
// a few descriptors shared between the query and every sub-template.
#include <gtest/gtest.h>

#include <random>

#include "fp_core/finger_template.h"
#include "fp_core/recognition.h"
#include "fp_core/status.h"

namespace {

// Puts 80 at bit 23, 64 at bit 14 and the kind at bit 3; 80 and 64 are also the width and height
// Scene sets.
uint32_t chipWord(int32_t kind) { return (80u << 23) | (64u << 14) | (static_cast<uint32_t>(kind) << 3); }

// Positions are in 1/256 pixel and keep 8 pixels from each edge: x 8 to 71 of 80, y 8 to 55 of 64.
// The unsigned direction wraps below zero and the cast restores it: remainder 0 gives -12868.
void randomPoint(std::mt19937& rng, FeaturePoint* p) {
    p->lead = 0;
    p->x = static_cast<uint16_t>((8 + rng() % 64) * 256);
    p->y = static_cast<uint16_t>((8 + rng() % 48) * 256);
    p->direction = static_cast<int16_t>(rng() % 25736 - 12868);
    for (uint8_t& b : p->descriptor) b = static_cast<uint8_t>(rng());
}

// A template of `slots` sub-templates of 40 random points each; the query
// shares `shared` points (same place, direction and descriptor) with every one.
struct Scene {
    FingerTemplate* t = nullptr;
    FeaturePoint queryPoints[40]{};
    SubTemplate query{};

    Scene(int32_t kind, int32_t slots, int32_t shared, int32_t area) {
        // The area is left out of the seed, so rows {9, 4, 80} and {9, 4, 40} get the same points
        // and differ in area alone.
        std::mt19937 rng(static_cast<uint32_t>(kind * 100 + shared));
        EXPECT_EQ(newTemp(&t, 10, chipWord(kind)), FP_OK);
        const int32_t queryCount = 30;
        for (int32_t i = 0; i < queryCount; ++i) randomPoint(rng, &queryPoints[i]);
        for (int32_t s = 0; s < slots; ++s) {
            SubTemplate* slot = t->slots[s];
            slot->width = 80;
            slot->height = 64;
            slot->pointCount = 40;
            for (int32_t i = 0; i < 40; ++i) randomPoint(rng, &slot->points[i]);
            for (int32_t i = 0; i < shared; ++i) slot->points[5 + i] = queryPoints[i];
            slot->splitIndex = 0;
            slot->quality = 80;
            slot->validArea = 90;
            t->orderList[s] = s;
        }
        t->subTemplateCount = slots;
        query.width = 80;
        query.height = 64;
        // Borrowed from this Scene, so ~Scene frees the template alone, and a copied Scene would
        // still point at the first one's array.
        query.points = queryPoints;
        query.pointCount = queryCount;
        query.quality = 80;
        query.validArea = area;
    }
    ~Scene() { deleteTemp(&t); }
};

// Kinds 9 and 10 answer 100 lower than kinds 0 and 2, and an area below 50 takes one more off:
// kind 2 gives 0 at area 80 and -1 at 49.
TEST(RecognitionCores, FourSharedPairsNeverReachScoring) {
    struct Row { int32_t kind, shared, area, result; };
    const Row rows[] = {
        {9, 4, 80, -100}, {9, 4, 40, -101}, {10, 3, 80, -100},
        {2, 4, 80, 0},    {2, 4, 49, -1},   {0, 3, 50, 0},
    };
    for (const auto& r : rows) {
        Scene s(r.kind, 6, r.shared, r.area);
        int32_t result = 555, kind = 9, last = 9;
        ASSERT_EQ(fingerFeatureRecognitionNoStrategy(&result, &s.query, s.t, 0, &kind, 1, &last), FP_OK);
        EXPECT_EQ(result, r.result) << r.kind << " " << r.shared << " " << r.area;
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(s.t->trailingWords[0], 0);
        for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(s.t->slots[i]->matchCount, 0);
    }
}

}  // namespace
