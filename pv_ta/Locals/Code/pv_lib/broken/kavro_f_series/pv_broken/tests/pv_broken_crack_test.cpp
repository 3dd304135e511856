// A cracked die through the whole interrupt path: the chip model's crack
// (pixels that do not follow the DAC), the real driver, the broken check
// with its two DAC sets, and the algorithm's real broken-level measure. A
// crack is reported in the payload during enrolment (and fails the image
// with 1060) and during authentication; a clean die is not.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app_sensor_rig.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_algo.h"
#include "pv_broken/pv_broken.h"
#include "pv_spi/pv_irq.h"

namespace {

constexpr uint32_t kGroup = 3;
// Fixed seeds: die, finger and impression (deterministic frames).
constexpr uint64_t kDie = 5;
constexpr uint64_t kFinger = 12;

// Ten vertical cracks of 74 pixels, 7 columns apart: a cracked pixel has
// moving pixels on both sides in its row, so up to 740 are enclosed, well
// above both limits of chip type 10 (400 for enrolment, 200 for
// authentication) even where noise hides some.
std::vector<std::pair<int, int>> crack() {
    std::vector<std::pair<int, int>> pixels;
    for (int col = 7; col <= 70; col += 7)
        for (int row = 3; row < 77; ++row) pixels.emplace_back(row, col);
    return pixels;
}

class KavroCrack : public AppSensorRig {
protected:
    void ready(bool cracked) {
        // The die's DACs (group 0 and k's column groups 1-3) sit at 200, so
        // both broken-check sets (72 and 328) move every pixel that follows
        // its DAC.
        start(KAVRO_ID_K, kDie, [this] {
            g_config.broken_check_enabled = 1;
            chip_->set_reg(0x0220, static_cast<uint16_t>(0xE000 | 200 << 4));
            for (uint16_t group : {0x0236, 0x0238, 0x023A}) chip_->set_reg(group, 200);
        });
        ASSERT_EQ(loop().size(), 2u) << "the base cycle" << logs();
        if (cracked) chip_->set_crack(crack());
    }
    void run(uint32_t op) {
        uint32_t r = 1;
        secure([&] {
            r = pv_algo_set_active_group(kGroup);
            if (r == PV_SUCCESS && op == PV_OPERATION_ENROLL) r = pv_algo_pre_enroll(kGroup);
            if (r == PV_SUCCESS) r = pv_state_execute_operation(op, reinterpret_cast<pv_state_payload_t*>(payload_.data()));
        });
        ASSERT_EQ(r, PV_SUCCESS) << logs();
    }
    // One touch: the image interrupt's result and the captures it took.
    std::pair<uint32_t, size_t> touch() {
        const size_t before = chip_->capture_log().size();
        chip_->touch(impression(kFinger, 1));
        uint32_t image = ~0u;
        for (const Irq& i : loop())
            if ((i.type & PV_IRQ_IMAGE_MASK) != 0) image = i.result;
        return {image, chip_->capture_log().size() - before};
    }
};

TEST_F(KavroCrack, ACrackIsReportedDuringEnrolmentAndFailsTheImage) {
    ready(true);
    run(PV_OPERATION_ENROLL);
    const auto [result, captures] = touch();
    EXPECT_EQ(result, PV_ERROR_SENSOR_IS_BROKEN) << logs();
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_ENROLL], 1);
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_AUTHENTICATE], 0);
    EXPECT_EQ(captures, 3u) << "the image and both check frames";
    EXPECT_TRUE(logged("[PV_TA][E][pv_irq][irq_enroll] sensor is broken. err=PV_ERROR_SENSOR_IS_BROKEN, errno=1060"));
}

TEST_F(KavroCrack, ACrackIsReportedDuringAuthentication) {
    ready(true);
    run(PV_OPERATION_AUTHENTICATE_IMAGE);
    const auto [result, captures] = touch();
    EXPECT_NE(result, PV_ERROR_SENSOR_IS_BROKEN);
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_AUTHENTICATE], 1) << logs();
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_ENROLL], 0);
    EXPECT_GE(captures, 3u) << "the image and both check frames (then the retry's capture)";
}

TEST_F(KavroCrack, ACleanDieIsNotReported) {
    ready(false);
    run(PV_OPERATION_ENROLL);
    const auto [result, captures] = touch();
    EXPECT_NE(result, PV_ERROR_SENSOR_IS_BROKEN) << logs();
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_ENROLL], 0);
    EXPECT_EQ(captures, 2u) << "the image and one check frame within the limit";
}

}  // namespace
