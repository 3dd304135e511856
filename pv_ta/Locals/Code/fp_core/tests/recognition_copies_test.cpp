// The matching cores on real feature sets of generated impressions: a
// template of copies of the query, where every slot agrees completely.
#include <gtest/gtest.h>

#include <cstdio>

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
    explicit CopiesScene(int chipType) {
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
        for (int s = 0; s <= 4; ++s) {
            SubTemplate* set = nullptr;
            EXPECT_EQ(getFeature(&set, image, q, a, 0, t), FP_OK);
            if (s == 4) {
                query = set;
                break;
            }
            freeFeature(&t->slots[s]);
            t->slots[s] = set;
            t->orderList[s] = s;
        }
        t->subTemplateCount = 4;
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
        std::printf("chip type %d safe class %d: result %d, update kind %d\n", r.chipType, r.safeClass, result, kind);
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

}  // namespace
