// Modes, interrupts, finger-detect thresholds, DAC sets and read speeds of
// every kavro variant: the driver's chip operations against the chip
// model's states and finger-detect engine.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro_f_series/kavro_bus.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "sensor_rig.h"

namespace {

using sim::kavro::ChipState;
using Coverage = std::array<double, sim::kavro::kFdtAreas>;

// Full coverage in all twelve entries, so a touch with it loads the areas alike and the tests can
// judge it by the reading of area 0 alone.
constexpr Coverage kFinger = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Drives the driver through g_spi_function and checks each step from two sides: what the driver
// believes (h()) and what the chip model does (chip_). An event takes three calls in this order:
// irq_type() decodes it, clear() acknowledges it and usually only notes the next state in
// switch_pending and next_chip_state, and switch_mode() then moves the chip there.
class KavroMode : public SensorRig {
protected:
    void bring_up(uint16_t id) { configured(id); }
    uint32_t clear(uint32_t type) {
        return op([&] { return g_spi_function.clear_irq(type); });
    }
    uint32_t set_mode(uint32_t mode) {
        return op([&] { return g_spi_function.set_mode(mode); });
    }
    uint32_t switch_mode() {
        return op([] { return g_spi_function.switch_mode(); });
    }
    // The loaded block's value of a register.
    uint16_t loaded(uint16_t reg) {
        // Registers lie two bytes apart, so with a block starting at 0x0080 register 0x0084 is
        // entry 2. A register below the start turns into a huge index and fails the size check
        // like one past the end; both give 0xDEAD, which stands out in a failed comparison.
        const auto block = chip_->loaded_block();
        const size_t at = (reg - chip_->loaded_start()) / 2;
        return at < block.size() ? block[at] : 0xDEAD;
    }
    kavro_chip_handle_t& h() { return g_kavro_chip_handle; }
};

// The chip-operation cycle of an authentication on every variant: FDT down,
// the touch, the capture, FDT up, the lift and FDT down again, with the
// thresholds the driver derives from the engine's measurements.
TEST_F(KavroMode, CycleOfEveryVariant) {
    for (const auto& v : sim::kavro::kVariants) {
        SCOPED_TRACE(v.name);
        bring_up(v.id);
        // Has to be read before the touch: it is the level that both FDT-down checks of this cycle
        // are measured against.
        const uint16_t no_finger = chip_->fdt_words()[0];
        ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS) << logs();
        EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_FDT_DOWN);
        EXPECT_EQ(chip_->state(), ChipState::FdtDown);
        for (uint16_t i = 0; i < 12; ++i) {
            // A threshold sits in the high byte of its register and is half the reading, cut to 8
            // bits: a reading of 300 gives 150. The twelve registers run from 0x0084 to 0x009A,
            // and all are compared with area 0, as the untouched areas read alike.
            EXPECT_EQ(loaded(static_cast<uint16_t>(0x0084 + 2 * i)) >> 8, (no_finger >> 1) & 0xFF) << i;
        }
        EXPECT_FALSE(chip_->irq_line());

        chip_->touch_coverage(kFinger);
        EXPECT_TRUE(chip_->irq_line());
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_DOWN_MASK);
        // The acknowledgement drops the line and leaves the driver idle; no capture has begun yet.
        // It starts only with switch_mode(), which gives the caller room to do other work in
        // between.
        ASSERT_EQ(clear(PV_IRQ_FINGER_DOWN_MASK), PV_SUCCESS);
        EXPECT_FALSE(chip_->irq_line());
        EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_IDLE);
        EXPECT_EQ(h().switch_pending, 1u);
        EXPECT_EQ(h().next_chip_state, KAVRO_STATE_IMAGE);

        ASSERT_EQ(switch_mode(), PV_SUCCESS);
        EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_IMAGE);
        EXPECT_EQ(chip_->state(), ChipState::Image);
        // Exactly one capture per variant; the count holds on later passes of the loop only
        // because bring_up() leaves an empty log.
        ASSERT_EQ(chip_->capture_log().size(), 1u);
        EXPECT_EQ(irq_type(), PV_IRQ_IMAGE_MASK);

        // Sampling is suspended while the frame interrupt is still open. Clearing it afterwards
        // asks for FDT up, not for another frame, and the capture count at the end of the cycle
        // confirms that.
        ASSERT_EQ(op([] { return g_spi_function.data_sample_suspend(); }), PV_SUCCESS);
        ASSERT_EQ(clear(PV_IRQ_IMAGE_MASK), PV_SUCCESS);
        EXPECT_EQ(h().switch_pending, 1u);
        EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_UP);
        ASSERT_EQ(switch_mode(), PV_SUCCESS);
        EXPECT_EQ(chip_->state(), ChipState::FdtUp);
        // Finger-up thresholds from the touch: the finger's reading plus the delta.
        const uint16_t finger = chip_->fdt_words()[0];
        // Two deltas are in play: the loaded block carries 56 in 0x0082, while the thresholds were
        // formed with 58. A finger reading of 300 gives 150 + 58 = 208. The sum is compared
        // without a mask, so the halved reading may be at most 197 here.
        const uint16_t up_delta = loaded(0x0082) >> 8;
        EXPECT_EQ(up_delta, 56);
        EXPECT_EQ(loaded(0x0084) >> 8, (finger >> 1) + 58);
        // Thresholds taken from the present touch must not fire while that touch lasts.
        EXPECT_FALSE(chip_->irq_line());

        chip_->lift();
        ASSERT_TRUE(chip_->irq_line());
        // On this variant a lift shows as status 0x0002, the value that means finger down in the
        // FDT-down state of another variant below. The bits alone do not name the event; the
        // driver's current state decides.
        if (v.id == KAVRO_ID_F) {
            EXPECT_EQ(chip_->reg(0x0126), 0x0002);
        }
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_UP_MASK);
        ASSERT_EQ(clear(PV_IRQ_FINGER_UP_MASK), PV_SUCCESS);
        EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_DOWN);
        ASSERT_EQ(switch_mode(), PV_SUCCESS);
        EXPECT_EQ(chip_->state(), ChipState::FdtDown);
        // The thresholds are back at the untouched level, so nothing of the finger's reading is
        // carried into the next wait.
        for (uint16_t i = 0; i < 12; ++i) {
            EXPECT_EQ(loaded(static_cast<uint16_t>(0x0084 + 2 * i)) >> 8, (no_finger >> 1) & 0xFF) << i;
        }
        EXPECT_EQ(chip_->capture_log().size(), 1u);
    }
}

// Image mode with the finger still on: the first finger-up is held back and
// served by the next clear; with byte 112 set the chip waits for a new touch.
TEST_F(KavroMode, FingerStillOnWhenImageModeIsAsked) {
    bring_up(KAVRO_ID_K);
    chip_->touch_coverage(kFinger);
    // The flag is read when the mode is set. The request still returns success; that the finger
    // had not left is seen only in the log.
    g_config.force_fdt_down_image = 1;
    ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
    EXPECT_TRUE(logged("exit. err=PV_ERROR_FINGER_NOT_LEAVE"));
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_FDT_DOWN);
    EXPECT_EQ(chip_->state(), ChipState::FdtDown);

    // Going through idle makes the second request start afresh, with the finger still down and
    // only the flag changed.
    ASSERT_EQ(set_mode(PV_MODE_IDLE), PV_SUCCESS);
    g_config.force_fdt_down_image = 0;
    ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_FDT_UP);
    EXPECT_EQ(chip_->state(), ChipState::FdtUp);
    EXPECT_EQ(h().finger_up_confirmed, 0u);
    chip_->lift();
    ASSERT_TRUE(chip_->irq_line());
    // The line is up, yet the caller gets type 0. The lift is remembered in pending_finger_up, so
    // the caller must still call clear() with that 0, or the line stays raised and the chip never
    // returns to FDT down.
    EXPECT_EQ(irq_type(), 0u) << "the first finger-up is held back";
    EXPECT_EQ(h().pending_finger_up, 1u);
    ASSERT_EQ(clear(0), PV_SUCCESS);
    EXPECT_FALSE(chip_->irq_line());
    EXPECT_EQ(h().pending_finger_up, 0u);
    EXPECT_EQ(h().switch_pending, 1u);
    EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_DOWN);
}

TEST_F(KavroMode, ModeRequestsThatChangeNothingOnTheChip) {
    bring_up(KAVRO_ID_K);
    // This mode enters the image state directly, without waiting for a touch.
    ASSERT_EQ(set_mode(PV_MODE_FINGER_BASE), PV_SUCCESS);
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_IMAGE);
    // Emptied after the mode change, so the checks below see just the bus traffic of the requests
    // that follow.
    chip_->clear_transactions();
    ASSERT_EQ(set_mode(PV_MODE_DEBUG), PV_SUCCESS);
    EXPECT_EQ(h().mode, PV_MODE_DEBUG);
    EXPECT_TRUE(chip_->transactions().empty());
    // Both requests are refused before the mode is stored, so h().mode remains PV_MODE_DEBUG. The
    // 0x0009 in the log belongs to the first one, since 11 would print as 0x000B.
    EXPECT_EQ(set_mode(PV_MODE_HBD), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(set_mode(11), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_kavro][pv_kavro_set_mode] mode not support 0x0009"));
    EXPECT_TRUE(chip_->transactions().empty());
    EXPECT_EQ(h().mode, PV_MODE_DEBUG);

    // With no finger-up held back, clearing type 0 succeeds, logs an error and sends nothing to
    // the chip, unlike the same call in the test above.
    ASSERT_EQ(clear(0), PV_SUCCESS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_kavro][pv_kavro_clear_irq] without valid interrupt, irq_type="));
    EXPECT_TRUE(chip_->transactions().empty());

    // A frame interrupt still to be served: resuming starts no capture.
    const unsigned captures = chip_->captures();
    // Raised by hand after the capture count was taken. Resuming lifts the suspension but must not
    // start a new frame over one that has not been served.
    chip_->set_status(0x0008);
    ASSERT_EQ(op([] { return g_spi_function.data_sample_suspend(); }), PV_SUCCESS);
    ASSERT_EQ(op([] { return g_spi_function.data_sample_resume(); }), PV_SUCCESS);
    EXPECT_EQ(h().sample_suspended, 0u);
    EXPECT_EQ(chip_->captures(), captures);
}

// Status bits a state does not expect decode to no type.
TEST_F(KavroMode, UnexpectedStatusDecodesToNoType) {
    bring_up(KAVRO_ID_E);
    ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
    struct Case {
        uint16_t status;
        uint32_t type;
    };
    // All cases are decoded in FDT down. 0x000A is 0x0002 with 0x0008 added: one unexpected bit
    // voids the whole status, even though the finger-down bit is set.
    for (const Case& c : {Case{0x0002, PV_IRQ_FINGER_DOWN_MASK}, Case{0x0008, 0}, Case{0x000A, 0},
                          Case{0x0080, PV_IRQ_FDT_REVERSE_MASK}, Case{0x0001, 0}}) {
        // Written anew for each case, so the result does not depend on what the previous decode
        // left in the register.
        chip_->set_reg(0x0126, c.status);
        EXPECT_EQ(irq_type(), c.type) << c.status;
    }
}

TEST_F(KavroMode, ChipConfigurationFromTheOtp) {
    for (uint16_t id : {KAVRO_ID_K, KAVRO_ID_E, KAVRO_ID_F}) {
        bring_up(id);
        // A DAC of 100 in group 0 (and 40, 60, 80 in the groups of k).
        chip_->set_reg(0x0220, static_cast<uint16_t>(0xE000 | 100 << 4));
        // These must be in place before chip_config_init(), which derives the DAC sets from them.
        // Register 0x023A feeds group 3, whose 200 gives 328 in set A and 72 in set B.
        chip_->set_reg(0x0236, 40);
        chip_->set_reg(0x0238, 60);
        chip_->set_reg(0x023A, 200);
        ASSERT_EQ(op([] { return g_spi_function.chip_config_init(); }), PV_SUCCESS);
        uint16_t v = 0;
        ASSERT_TRUE(kavro_config_value(h().config, KAVRO_BLOCK_IMAGE, 0x005C, &v));
        EXPECT_EQ(v, 0x0040);
        // The delta sits in the high byte of 0x0082 and differs by block: 58 in these four, 56 in
        // blocks 3 and 6.
        for (uint32_t b : {0u, 1u, 2u, 5u}) {
            EXPECT_EQ(kavro_config_high_byte(b, 0x0082), 58) << b;
        }
        for (uint32_t b : {3u, 6u}) {
            EXPECT_EQ(kavro_config_high_byte(b, 0x0082), 56) << b;
        }
        // The sets lie 128 above and below the normal value: 100 gives 228 for A, while B would be
        // -28 and stops at 0.
        EXPECT_EQ(h().normal_dac[0], 100);
        EXPECT_EQ(h().dac_set_a[0], 228);
        EXPECT_EQ(h().dac_set_b[0], 0) << "clamped at the floor";
        // Four times the pixel step: a step of 5 would give 20 and an open-pixel DAC of 120.
        const uint16_t pix = static_cast<uint16_t>(h().pixel_dac_step * 256 / 64);
        EXPECT_EQ(h().pixel_open_dac[0], 100 + pix);
        if (id == KAVRO_ID_K) {
            EXPECT_EQ(h().dac_set_a[3], (200 + 128) & 0x1FF);
            EXPECT_EQ(h().dac_set_b[3], 72);
            EXPECT_EQ(h().image_speed, 10u);
        }
        uint32_t speed = 0;
        ASSERT_EQ(op([&] { return g_spi_function.get_speed(0x8000, &speed); }), PV_SUCCESS);
        EXPECT_EQ(speed, h().nav_speed);
        ASSERT_EQ(op([&] { return g_spi_function.get_speed(0x2, &speed); }), PV_SUCCESS);
        EXPECT_EQ(speed, 1u);
        // A missing output pointer is answered with the generic error, not with
        // PV_ERROR_BAD_PARAMS.
        EXPECT_EQ(op([&] { return g_spi_function.get_speed(0x80, nullptr); }), PV_ERROR_GENERIC);

        // The broken-sensor toggle: set B, then set A; bits 13-15 of 0x0220 kept.
        ASSERT_EQ(op([] { return g_spi_function.start_sensor_broken_check(); }), PV_SUCCESS);
        // A second start without a stop is refused, so every start needs its own stop.
        EXPECT_EQ(op([] { return g_spi_function.start_sensor_broken_check(); }), PV_ERROR_BAD_PARAMS);
        ASSERT_EQ(op([] { return g_spi_function.update_dac_for_sensor_broken_check(0, 1); }), PV_SUCCESS);
        // The DAC sits from bit 4 upwards under the kept top bits. Set B (0) gives 0xE000, set A
        // (228) gives 0xEE40 and the normal value (100) gives 0xE640. Identical arguments
        // alternate between the sets, so the driver keeps track of whose turn it is.
        EXPECT_EQ(chip_->reg(0x0220), 0xE000 | 0 << 4);
        ASSERT_EQ(op([] { return g_spi_function.update_dac_for_sensor_broken_check(0, 1); }), PV_SUCCESS);
        EXPECT_EQ(chip_->reg(0x0220), 0xE000 | 228 << 4);
        ASSERT_EQ(op([] { return g_spi_function.update_dac_for_sensor_broken_check(1, 0); }), PV_SUCCESS);
        EXPECT_EQ(chip_->reg(0x0220), 0xE000 | 100 << 4);
        ASSERT_EQ(op([] { return g_spi_function.stop_sensor_broken_check(); }), PV_SUCCESS);
        // Stopping wipes the computed sets, and further updates are refused until the check is
        // prepared again.
        EXPECT_EQ(h().dac_set_a[0], 0);
        EXPECT_EQ(op([] { return g_spi_function.update_dac_for_sensor_broken_check(0, 1); }), PV_ERROR_BAD_PARAMS);
    }
    // Another series: the sets and speeds are computed, the detection is not set up.
    g_config.chip_series = 2;
    EXPECT_EQ(op([] { return g_spi_function.chip_config_init(); }), PV_ERROR_GENERIC);
    EXPECT_TRUE(logged("[PV_TA][E][pv_kavro][kavro_init_fdt_params_from_chip_config] it must be kavro_f_series chip"));
    // The stop had zeroed this entry, so 228 proves the sets were computed again before the call
    // failed. It also needs the normal DAC of 100 that the last update put back into 0x0220.
    EXPECT_EQ(h().dac_set_a[0], 228);
}

// A chip reset in FDT down: the reset is reported, the chip set up again and
// the OTP's DAC written back.
TEST_F(KavroMode, ResetMidCycleIsRecovered) {
    bring_up(KAVRO_ID_K);
    ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
    chip_->inject_reset();
    // Emptied after the reset, so the search below sees only what the recovery writes.
    chip_->clear_transactions();
    EXPECT_EQ(chip_->reg(0x0012), 0);
    // Decoding the interrupt performs the recovery itself: 0x0012 is 0 before this call and holds
    // its setting after it, before anything is cleared. The mask allows other type bits beside the
    // reset.
    EXPECT_EQ(irq_type() & PV_IRQ_RESET_MASK, PV_IRQ_RESET_MASK);
    EXPECT_EQ(chip_->reg(0x0012), 0x0403);
    // The deglitch bypass (the OTP's trims are written after it).
    bool bypass = false;
    // The write is looked up in the bus history because a later one to the same register hides it:
    // seven bytes, 0xF0 first, then the address 0x0130, with bit 7 of byte 5 set.
    for (const auto& t : chip_->transactions())
        bypass = bypass || (t.size() == 7 && t[0] == 0xF0 && t[1] == 0x01 && t[2] == 0x30 && (t[5] & 0x80) != 0);
    EXPECT_TRUE(bypass);
    EXPECT_EQ(chip_->reg(0x0140) & 0x0001, 0x0001);
    // The DAC is a 9-bit field from bit 4: 0xE640 shifted by 4 is 0xE64, and masked with 0x1FF it
    // is 100.
    EXPECT_EQ((chip_->reg(0x0220) >> 4) & 0x1FF, 100) << "the OTP's DAC";
    ASSERT_EQ(clear(PV_IRQ_RESET_MASK), PV_SUCCESS);
    // The earlier wait for a finger is not resumed; the caller has to ask for the mode again.
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_IDLE);
    EXPECT_FALSE(chip_->irq_line());
    ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
    chip_->touch_coverage(kFinger);
    EXPECT_EQ(irq_type(), PV_IRQ_FINGER_DOWN_MASK);
}

// The reading rises above the finger-down thresholds (drift): the reverse
// interrupt re-bases them on the new level and returns to FDT down.
TEST_F(KavroMode, ReverseInterruptRebasesFdtDown) {
    for (uint32_t base_status : {0u, 1u}) {
        SCOPED_TRACE(base_status);
        // The tables are shared and the first pass changes their thresholds, so they are reset
        // before the chip is set up for the second.
        secure([] { kavro_config_tables_reset(); });
        bring_up(KAVRO_ID_G);
        // Thresholds taken on a low reading, then the reading rises.
        chip_->set_drift(-150);
        ASSERT_EQ(set_mode(PV_MODE_IMAGE), PV_SUCCESS);
        ASSERT_EQ(op([&] { return g_spi_function.set_data_base_status(base_status); }), PV_SUCCESS);
        chip_->set_drift(150);
        // Taken before the clear, as the expected new level.
        const uint16_t w = chip_->fdt_words()[0];
        ASSERT_TRUE(chip_->irq_line());
        ASSERT_EQ(irq_type(), PV_IRQ_FDT_REVERSE_MASK);
        ASSERT_EQ(clear(PV_IRQ_FDT_REVERSE_MASK), PV_SUCCESS);
        for (uint32_t b : {0u, 1u, 2u, 5u}) {
            // The new base is half the reading with no delta added: 310 gives 155. The four blocks
            // here are the ones whose delta is 58.
            EXPECT_EQ(kavro_config_high_byte(b, 0x0084), static_cast<uint8_t>(w >> 1)) << b;
        }
        if (base_status == 0) {
            EXPECT_EQ(h().switch_pending, 1u);
            EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_DOWN);
            ASSERT_EQ(switch_mode(), PV_SUCCESS);
        } else {
            // While a base is taken the chip goes straight back to FDT down.
            EXPECT_EQ(h().switch_pending, 0u);
        }
        EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_FDT_DOWN);
        EXPECT_EQ(chip_->state(), ChipState::FdtDown);
        // Checks the block held by the chip: updating the tables alone would leave the old
        // thresholds active.
        EXPECT_EQ(loaded(0x0084) >> 8, static_cast<uint8_t>(w >> 1));
    }
}

TEST_F(KavroMode, KeyAndNavigationEnds) {
    bring_up(KAVRO_ID_H);
    ASSERT_EQ(op([] { return g_spi_function.detect_finger_up(); }), PV_SUCCESS);
    EXPECT_EQ(h().mode, PV_MODE_KEY);
    EXPECT_EQ(chip_->state(), ChipState::FdtUp);
    // The mode is checked before the state: the wrong mode gives the generic error, while
    // navigation mode still waiting for a touch gives PV_ERROR_BAD_PARAMS.
    EXPECT_EQ(op([] { return g_spi_function.nav_complete(); }), PV_ERROR_GENERIC) << "not in navigation mode";
    ASSERT_EQ(set_mode(PV_MODE_NAV), PV_SUCCESS);
    EXPECT_EQ(op([] { return g_spi_function.nav_complete(); }), PV_ERROR_BAD_PARAMS) << "not navigating";
    chip_->touch_coverage(kFinger);
    ASSERT_EQ(irq_type(), PV_IRQ_FINGER_DOWN_MASK);
    ASSERT_EQ(clear(PV_IRQ_FINGER_DOWN_MASK), PV_SUCCESS);
    // The same finger-down that leads to a capture in image mode leads to navigation here.
    EXPECT_EQ(h().next_chip_state, KAVRO_STATE_NAV);
    ASSERT_EQ(switch_mode(), PV_SUCCESS);
    EXPECT_EQ(chip_->state(), ChipState::Nav);
    // Moves the chip to FDT up by itself, with no switch_mode() in between.
    ASSERT_EQ(op([] { return g_spi_function.nav_complete(); }), PV_SUCCESS);
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_FDT_UP);
    EXPECT_EQ(chip_->state(), ChipState::FdtUp);
}

// The manual measurement and the thresholds kept from it.
TEST_F(KavroMode, FdtBaseAndKeyBase) {
    bring_up(KAVRO_ID_J);
    uint16_t* values = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(op([&] { return g_spi_function.get_fdt_base(&values, &count); }), PV_SUCCESS);
    ASSERT_EQ(count, 12u);
    // The values come back already halved, in the scale of the thresholds, and the measurement
    // leaves the driver idle.
    EXPECT_EQ(values[0], chip_->fdt_words()[0] >> 1);
    EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_IDLE);
    uint16_t delta = 0;
    ASSERT_EQ(op([&] { return g_spi_function.get_fdt_threshold(&delta); }), PV_SUCCESS);
    EXPECT_EQ(delta, 58) << "block 1 is the last written";
    uint16_t keys[12];
    // Only the low byte of a key base is stored: 0x110B for area 11 ends up as 11, and the 0x11 is
    // dropped.
    for (uint16_t i = 0; i < 12; ++i) keys[i] = static_cast<uint16_t>(0x1100 + i);
    ASSERT_EQ(op([&] { return g_spi_function.update_fdt_keybase(keys, 12); }), PV_SUCCESS);
    for (uint32_t b : {0u, 1u, 2u, 3u, 5u, 6u}) {
        EXPECT_EQ(kavro_config_high_byte(b, static_cast<uint16_t>(0x0084 + 2 * 11)), 11) << b;
    }
    EXPECT_EQ(kavro_config_high_byte(KAVRO_BLOCK_IMAGE, 0x0084), 0);
    EXPECT_EQ(op([] { return g_spi_function.update_fdt_keybase(nullptr, 12); }), PV_ERROR_BAD_PARAMS);
    // A short set is refused and changes nothing.
    keys[11] = 0x2200;
    // Had the changed entry been stored, its low byte would have turned the 11 into 0.
    EXPECT_EQ(op([&] { return g_spi_function.update_fdt_keybase(keys, 11); }), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(kavro_config_high_byte(KAVRO_BLOCK_FDT_DOWN, static_cast<uint16_t>(0x0084 + 2 * 11)), 11);
}

}  // namespace
