// The interrupt path over the modelled sensor: the application's entry
// point and dispatcher, the real driver, SPI controller and chip models, and
// the real algorithm adapter. This file's normal world answers each raised
// line with an IRQ command, as the phone's loop does; the chip's faults come
// from the models.
#include <gtest/gtest.h>

#include "app_sensor_rig.h"
#include "fpgen/gesture.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_algo.h"
#include "pv_algo_records.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_irq.h"
#include "nav/pv_nav.h"
#include "pv_dispatch/pv_nav_record.h"

namespace {

using sim::kavro::ChipState;

constexpr uint32_t kGroup = 7;
constexpr uint32_t kImg = PV_IRQ_IMAGE_MASK;
constexpr uint32_t kFd = PV_IRQ_FINGER_DOWN_MASK;
constexpr uint32_t kFu = PV_IRQ_FINGER_UP_MASK;
// Fixed seeds: the die and the finger (deterministic frames).
constexpr uint64_t kDie = 7;
constexpr uint64_t kFinger = 21;
// Impression seeds 1, 2 and 4 of that finger enrol as distinct areas (3 is
// refused as a duplicate of 1: the adapter's judgement, not a fault).

class PvIrqSensor : public AppSensorRig {
protected:
    // Started, with INIT_FINISHED's base cycle answered by the loop.
    void ready(uint16_t id = KAVRO_ID_K) {
        start(id, kDie);
        base_cycle_ = loop();
        ASSERT_EQ(base_cycle_.size(), 2u) << logs();
    }
    void enrolling() {
        uint32_t r = 1;
        secure([&] {
            r = pv_algo_set_active_group(kGroup);
            if (r == PV_SUCCESS) r = pv_algo_pre_enroll(kGroup);
            if (r == PV_SUCCESS)
                r = pv_state_execute_operation(PV_OPERATION_ENROLL,
                                               reinterpret_cast<pv_state_payload_t*>(payload_.data()));
        });
        ASSERT_EQ(r, PV_SUCCESS) << logs();
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    }
    // A touch answered until the line drops; the result of its image
    // interrupt, or of the one that failed (~0 when neither came).
    uint32_t touch(uint64_t seed) {
        chip_->touch(impression(kFinger, seed));
        uint32_t image = ~0u;
        for (const Irq& i : loop())
            if ((i.type & kImg) != 0 || i.result != PV_SUCCESS) image = i.result;
        return image;
    }
    // The lift answered until the line drops: whether a finger-up came.
    bool lift() {
        chip_->lift();
        bool up = false;
        for (const Irq& i : loop()) up = up || (i.type & kFu) != 0;
        return up;
    }
    uint32_t remaining() const { return word(PV_IRQ_RESULT_REMAINING); }
    // A whole enrolment: impressions from `seed` on until none remain (the
    // adapter refuses some, e.g. as duplicate areas); the finger id, or 0.
    uint32_t enrol_finger(uint64_t seed) {
        enrolling();
        for (int touches = 0; touches < 40; ++touches, ++seed) {
            const uint32_t r = touch(seed);
            lift();
            if (r == PV_SUCCESS && remaining() == 0) return word(PV_IRQ_RESULT_FINGER);
        }
        return 0;
    }
    // SAVE of the finger, as the dispatcher runs it.
    uint32_t save(uint32_t finger) {
        std::vector<uint8_t> p(PV_TA_SAVE_PAYLOAD, 0);
        pv_put_u32(p.data() + PV_TA_FIELD_GROUP_ID, kGroup);
        pv_put_u32(p.data() + PV_TA_FIELD_FINGER_ID, finger);
        uint32_t r = 1;
        secure([&] { r = pv_ta_save(p.data()); });
        return r;
    }
    // A stored object's content (empty when it does not load).
    std::vector<uint8_t> stored(const std::string& name) {
        std::vector<uint8_t> content;
        secure([&] {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            if (pv_so_load_persistent_object(name.c_str(), &data, &length) == PV_SUCCESS) {
                content.assign(data, data + length);
                pv_free(data);
            }
        });
        return content;
    }
    std::vector<Irq> base_cycle_;
};

// INIT_FINISHED's base cycle runs through the interrupts: the navigation
// base, then the image base, and the three objects are written.
TEST_F(PvIrqSensor, TheBaseCycleOfInitFinishedCompletesThroughTheLoop) {
    start(KAVRO_ID_K, kDie);
    EXPECT_EQ(operation(), PV_OPERATION_NAV_BASE);
    EXPECT_FALSE(object_exists("pv_calibration.so"));
    const std::vector<Irq> answered = loop();
    ASSERT_EQ(answered.size(), 2u) << logs();
    EXPECT_EQ(answered[0].operation, PV_OPERATION_NAV_BASE);
    EXPECT_NE(answered[0].type & PV_IRQ_NAV_MASK, 0u);
    EXPECT_EQ(answered[1].operation, PV_OPERATION_FINGER_BASE);
    EXPECT_NE(answered[1].type & kImg, 0u);
    for (const Irq& i : answered) EXPECT_EQ(i.result, PV_SUCCESS) << logs();
    EXPECT_NE(operation(), PV_OPERATION_FINGER_BASE);
    EXPECT_NE(operation(), PV_OPERATION_NAV_BASE);
    for (const char* name : {"pv_calibration.so", "pv_fdt_base.so", "pv_nav_base.so"})
        EXPECT_TRUE(object_exists(name)) << name;
    EXPECT_FALSE(chip_->irq_line());
    uint32_t calibrated = 0;
    secure([&] { calibrated = pv_algo_get_calibration_state(); });
    EXPECT_NE(calibrated, 0u);
}

// An interrupt the loop misses stays latched in the chip through further
// detection periods, and the next IRQ command handles it.
TEST_F(PvIrqSensor, AMissedInterruptStaysLatchedForTheNextCommand) {
    ready();
    enrolling();
    chip_->touch(impression(kFinger, 1));
    ASSERT_TRUE(chip_->irq_line());
    const uint16_t status = chip_->reg(sim::kavro::KavroChipModel::kStatus);
    for (int i = 0; i < 5; ++i) chip_->step();
    EXPECT_TRUE(chip_->irq_line());
    EXPECT_EQ(chip_->reg(sim::kavro::KavroChipModel::kStatus), status);
    const Irq late = irq();
    EXPECT_EQ(late.type, kFd);
    EXPECT_EQ(late.result, PV_SUCCESS);
    // Handled: the capture it started is the next interrupt.
    const std::vector<Irq> next = loop();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].type, kImg);
}

// A CRC error in an enrolment image costs that touch: 1026, the sensor
// schedules the finger-up, and the next touch counts.
TEST_F(PvIrqSensor, ACrcErrorInAnEnrolmentImageCostsOnlyThatTouch) {
    ready();
    enrolling();
    ASSERT_EQ(touch(1), PV_SUCCESS) << logs();
    const uint32_t before = remaining();
    ASSERT_TRUE(lift());
    chip_->corrupt_next_frame(100);
    EXPECT_EQ(touch(2), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    EXPECT_EQ(word(PV_IRQ_DONE), 1u);
    EXPECT_EQ(word(PV_IRQ_TYPE) & kImg, 0u) << "the image bit is dropped";
    EXPECT_EQ(chip_->state(), ChipState::FdtUp) << "finger-up scheduled";
    EXPECT_EQ(remaining(), before);
    EXPECT_EQ(operation(), PV_OPERATION_ENROLL);
    ASSERT_TRUE(lift());
    ASSERT_EQ(touch(4), PV_SUCCESS) << logs();
    EXPECT_EQ(remaining(), before - 1);
}

// A dropped SPI interrupt while a frame is read fails that interrupt only.
// The interrupt's steps run one command each (word 40 = 0), so the drop hits
// the read itself.
TEST_F(PvIrqSensor, ADroppedSpiInterruptFailsThatInterruptOnly) {
    ready();
    enrolling();
    ASSERT_EQ(touch(1), PV_SUCCESS) << logs();
    const uint32_t before = remaining();
    ASSERT_TRUE(lift());
    secure([] { g_config.irq_steps_in_one_command = 0; });
    chip_->touch(impression(kFinger, 2));
    ASSERT_EQ(irq().type, kFd);
    ASSERT_EQ(irq().type, kImg) << "prepared";
    ASSERT_EQ(word(PV_IRQ_STEP), 4u);
    spi_->drop_next_irq();
    uint32_t failed = 1;
    secure([&] { failed = pv_irq(payload_.data()); });
    EXPECT_NE(failed, PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_STEP), 0u);
    EXPECT_EQ(word(PV_IRQ_DONE), 1u);
    EXPECT_EQ(word(PV_IRQ_TYPE) & kImg, 0u);
    EXPECT_EQ(remaining(), before);
    EXPECT_FALSE(chip_->irq_line());
    secure([] { g_config.irq_steps_in_one_command = 1; });
    ASSERT_TRUE(lift());
    ASSERT_EQ(touch(4), PV_SUCCESS) << logs();
    EXPECT_EQ(remaining(), before - 1);
}

// A chip reset during authentication is handled as RESET: the mode is
// applied again and the authentication goes on to match the next touch.
TEST_F(PvIrqSensor, AChipResetDuringAuthenticationIsHandledAndItGoesOn) {
    ready();
    const uint32_t finger = enrol_finger(1);
    ASSERT_NE(finger, 0u) << logs();
    ASSERT_EQ(save(finger), PV_SUCCESS) << logs();
    uint32_t r = 1;
    secure([&] {
        r = pv_state_execute_operation(PV_OPERATION_AUTHENTICATE_IMAGE,
                                       reinterpret_cast<pv_state_payload_t*>(payload_.data()));
    });
    ASSERT_EQ(r, PV_SUCCESS) << logs();
    ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    chip_->inject_reset();
    ASSERT_EQ(chip_->state(), ChipState::Idle);
    const std::vector<Irq> reset = loop();
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].type, PV_IRQ_RESET_MASK);
    EXPECT_EQ(reset[0].result, PV_SUCCESS);
    EXPECT_EQ(operation(), PV_OPERATION_AUTHENTICATE_IMAGE);
    EXPECT_EQ(chip_->state(), ChipState::FdtDown) << "the mode applied again";
    // Impression 30 of the finger matches it (a fixed seed: deterministic).
    chip_->touch(impression(kFinger, 30));
    const std::vector<Irq> touch = loop();
    ASSERT_EQ(touch.size(), 2u) << logs();
    EXPECT_EQ(touch[0].type, kFd);
    EXPECT_EQ(touch[1].type, kImg);
    EXPECT_EQ(touch[1].operation, PV_OPERATION_AUTHENTICATE_IMAGE);
    EXPECT_EQ(touch[1].result, PV_SUCCESS) << logs();
    EXPECT_EQ(word(PV_IRQ_RESULT_FINGER), finger);
    EXPECT_NE(std::vector<uint8_t>(payload_.begin() + PV_IRQ_AUTH_TOKEN, payload_.begin() + PV_IRQ_AUTH_TOKEN + 69),
              std::vector<uint8_t>(69, 0))
        << "a token";
}

// A sensor that stops answering mid-enrolment: the loop's wait for the line
// times out, CANCEL ends the enrolment, nothing is stored, and the finger
// stored before is untouched.
TEST_F(PvIrqSensor, ASensorThatStopsAnsweringMidEnrolmentIsCancelled) {
    ready();
    const uint32_t first = enrol_finger(1);
    ASSERT_NE(first, 0u) << logs();
    ASSERT_EQ(save(first), PV_SUCCESS) << logs();
    const std::vector<uint8_t> kept = stored("finger_7_0.so");
    ASSERT_FALSE(kept.empty());
    enrolling();
    ASSERT_EQ(touch(1), PV_SUCCESS) << logs();
    ASSERT_TRUE(lift());
    chip_->stop_answering(0xFF);
    chip_->touch(impression(kFinger, 2));
    EXPECT_FALSE(chip_->wait_irq(std::chrono::milliseconds(50)));
    EXPECT_EQ(command(PV_CMD_CANCEL), PV_SUCCESS) << logs();
    EXPECT_NE(operation(), PV_OPERATION_ENROLL);
    EXPECT_EQ(stored("finger_7_0.so"), kept);
    for (uint32_t slot = 1; slot < 5; ++slot) {
        const std::string main = "finger_7_" + std::to_string(slot) + ".so";
        const std::string backup = "finger_7_" + std::to_string(slot) + "_bak.so";
        EXPECT_FALSE(object_exists(main.c_str())) << main;
        EXPECT_FALSE(object_exists(backup.c_str())) << backup;
    }
    chip_->answer_again();
}

// NAVIGATE, then a swipe: the finger moves across the die from frame to
// frame. DETECT_NAV_EVENT reads f's frames five at a time, stays inside the
// record's 20 slots, and reports the detector's direction.
TEST_F(PvIrqSensor, NavigateThenASwipeGivesTheDetectedDirection) {
    start(KAVRO_ID_F, kDie);
    ASSERT_EQ(loop().size(), 2u) << "the base cycle" << logs();
    ASSERT_EQ(command(PV_CMD_NAVIGATE, PV_NAV_MODE_X), PV_SUCCESS) << logs();
    ASSERT_EQ(operation(), PV_OPERATION_NAV);
    // A fingertip (contact radii 0.45 of the die) moving east 3 pixels a
    // frame over 42 pixels: 15 frames, the print sliding west under the die.
    const int rows = static_cast<int>(g_sensor.rows), cols = static_cast<int>(g_sensor.cols);
    const fpgen::MasterPrint master = fpgen::make_master(kFinger);
    fpgen::ImpressionParams start_pose;
    start_pose.distortion = 0;
    start_pose.dryness = 0.05;
    constexpr double kSpeed = 3, kTravel = 42;
    std::vector<fpgen::Impression> steps;
    for (int i = 0; i * kSpeed <= kTravel; ++i) {
        fpgen::ImpressionParams p = start_pose;
        p.pose.dx = start_pose.pose.dx - kSpeed * i;
        p.contact_scale = 0.45;
        p.contact_dx = -0.5 * kTravel + kSpeed * i;
        p.seed = 100 + static_cast<uint64_t>(i);
        steps.push_back(fpgen::render_impression(master, rows, cols, p));
    }
    ASSERT_EQ(steps.size(), 15u);
    const size_t before = chip_->served().size();
    chip_->swipe(steps);
    const Irq down = irq();
    ASSERT_EQ(down.type, kFd);
    ASSERT_EQ(down.result, PV_SUCCESS) << logs();
    ASSERT_EQ(chip_->state(), ChipState::Nav);
    const size_t served = chip_->served().size();
    EXPECT_EQ(served - before, 5u) << "a batch of five";
    ASSERT_EQ(command(PV_CMD_DETECT_NAV_EVENT), PV_SUCCESS) << logs();
    const uint32_t code = pv_get_u32(small_.data() + 56);
    uint32_t frames = 0;
    secure([&] { frames = pv_get_u32(g_nav_data + PV_NAV_FRAME_COUNT_OFFSET); });
    uint32_t limit = 0;
    secure([&] { limit = g_config.nav_config[7]; });
    EXPECT_EQ(limit, 15u) << "f's frames per navigation event";
    EXPECT_EQ(frames, limit) << "three reads of five";
    EXPECT_EQ(code, fpgen::swipe_code(chip_->sensor()->geometry(), fpgen::DieDirection::East)) << logs();
}

}  // namespace
