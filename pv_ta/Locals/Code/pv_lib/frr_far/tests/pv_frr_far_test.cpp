// The FRR/FAR harness: template slots, the safe-class bound, preprocessing
// before calibration, the play-back modes and cancelling, over the real
// algorithm core.
#include <gtest/gtest.h>

#include <vector>

#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "pv_command/pv_command.h"
#include "pv_frr_far/pv_frr_far.h"

namespace {

constexpr uint32_t kChipInfo = 0x421C0015;  // 112 x 132
constexpr uint32_t kPixels = 112 * 132;

class PvFrrFar : public ::testing::Test {
protected:
    // The harness keeps its state in globals, so the cancel here drops what an earlier test left.
    // It doesn't touch the slot count or the safe class; a test that depends on them has to set
    // them.
    void SetUp() override {
        fp_ta_standin::resetAll();
        g_algo_config = pv_algo_config_t{};
        g_algo_config.chip_info = kChipInfo;
        g_algo_config.enrolling_min_templates = 8;
        g_algo_config.valid_image_quality_threshold = 25;
        g_algo_config.valid_image_area_threshold = 65;
        pv_frr_far_cancel();
    }
    void TearDown() override { pv_frr_far_cancel(); }
    std::vector<uint8_t> record_ = std::vector<uint8_t>(PV_FRR_FAR_RECORD_SIZE, 0);
};

TEST_F(PvFrrFar, TemplateSlotsAndTheSafeClassBound) {
    struct Case { uint32_t safe_class, template_num, result, slots; };
    // With 8 configured samples, a count of 5 is raised to 8. The counts 0 and 50 lie just outside
    // 1-49 and give 50, and 49 is the largest taken as it is.
    for (const Case c : {Case{2, 0, 0, 50}, Case{2, 20, 0, 20}, Case{2, 5, 0, 8}, Case{0, 49, 0, 49},
                         Case{4, 50, 0, 50}, Case{5, 20, PV_ERROR_BAD_PARAMS, 49}, Case{0xFFFFFFFF, 1, PV_ERROR_BAD_PARAMS, 49}}) {
        // Zero is no valid result, so the expected slots must come from the call under test. For a
        // refused class, a good init first sets class 0 and 49 slots, which must both survive.
        if (c.result == PV_SUCCESS) g_frr_far_template_num = 0;
        else ASSERT_EQ(pv_frr_far_init(0, 49, 0), PV_SUCCESS);
        EXPECT_EQ(pv_frr_far_init(c.safe_class, c.template_num, 1), c.result) << c.safe_class << "/" << c.template_num;
        EXPECT_EQ(g_frr_far_template_num, c.slots) << c.safe_class << "/" << c.template_num;
        EXPECT_EQ(g_frr_far_safe_class, c.result == PV_SUCCESS ? c.safe_class : 0u);
        EXPECT_EQ(g_frr_far_calibration_type, 0u);
    }
}

TEST_F(PvFrrFar, NothingRunsBeforeCalibration) {
    std::vector<uint16_t> frame(kPixels, 3000);
    void* image = nullptr;
    int32_t quality = 0, area = 0;
    // No block exists at this point. After the init below there is one, but the type is still 0,
    // and both states give the same code.
    EXPECT_EQ(pv_frr_far_preprocess(frame.data(), kPixels, &image, &quality, &area), PV_ERROR_PREPROCESS_FAILED);
    ASSERT_EQ(pv_frr_far_init(2, 0, 0), PV_SUCCESS);
    EXPECT_EQ(pv_frr_far_preprocess(frame.data(), kPixels, &image, &quality, &area), PV_ERROR_PREPROCESS_FAILED);
    // Null arguments are tested ahead of the calibration state, hence the other code although
    // nothing is calibrated.
    EXPECT_EQ(pv_frr_far_preprocess(nullptr, kPixels, &image, &quality, &area), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(image, nullptr);
}

TEST_F(PvFrrFar, CalibrationMakesTheTemplateAndPlayBackChecksItsMode) {
    std::vector<uint16_t> frame(kPixels, 3000);
    // No init comes first: the calibration pass allocates the block itself.
    EXPECT_EQ(pv_frr_far_calibration(frame.data(), kPixels), PV_SUCCESS);
    EXPECT_EQ(g_frr_far_calibration_type, 1u);
    // 699 and 702 are the direct neighbours of the two valid modes, and 0 is what a cleared record
    // holds.
    for (uint32_t mode : {0u, 699u, 702u}) {
        pv_put_u32(record_.data() + PV_FRR_FAR_MODE, mode);
        EXPECT_EQ(pv_frr_far_authenticate(frame.data(), kPixels, record_.data()), PV_ERROR_BAD_PARAMS) << mode;
    }
    EXPECT_EQ(pv_frr_far_dump_info(record_.data()), PV_SUCCESS);
    EXPECT_EQ(pv_frr_far_dump_info(nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_frr_far_delete_tran(), PV_SUCCESS);
    // Cancelling twice is harmless, and leaves nothing calibrated.
    EXPECT_EQ(pv_frr_far_cancel(), PV_SUCCESS);
    EXPECT_EQ(pv_frr_far_cancel(), PV_SUCCESS);
    EXPECT_EQ(g_frr_far_calibration_type, 0u);
    // Enrolment and play-back authentication preprocess first: 1009 until
    // the next calibration pass.
    EXPECT_EQ(pv_frr_far_enroll(frame.data(), kPixels, record_.data()), PV_ERROR_PREPROCESS_FAILED);
    pv_put_u32(record_.data() + PV_FRR_FAR_MODE, PV_FRR_FAR_MODE_PREPROCESS);
    EXPECT_EQ(pv_frr_far_authenticate(frame.data(), kPixels, record_.data()), PV_ERROR_PREPROCESS_FAILED);
    // The record is checked before the preprocessing, so this gives the parameter error even
    // though nothing is calibrated.
    EXPECT_EQ(pv_frr_far_enroll(frame.data(), kPixels, nullptr), PV_ERROR_BAD_PARAMS);
    // The cancel removed the template, so this covers the call with nothing to drop.
    EXPECT_EQ(pv_frr_far_delete_tran(), PV_SUCCESS);
}

}  // namespace
