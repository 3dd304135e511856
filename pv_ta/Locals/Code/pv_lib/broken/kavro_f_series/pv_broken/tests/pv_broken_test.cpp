// The broken-sensor check through the real driver and the chip model: the
// check frames it captures with the broken-check DAC sets, where they land
// in the image record, and the verdict by the configured limits. The level
// comes from the adapter's test stand-in (scripted), so the verdict rules
// are shown apart from the measure.
#include <gtest/gtest.h>

#include <cstring>

#include "fpgen/master.h"
#include "kavro_f_series/kavro_chip.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_broken/pv_broken.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "pv_state/pv_state.h"
#include "sensor_rig.h"

namespace {

using sim::kavro::ChipState;
using Pixels = std::vector<uint16_t>;

constexpr uint16_t kEnrollLimit = 5;
constexpr uint16_t kAuthenticateLimit = 7;

uint32_t getU32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

class KavroBroken : public SensorRig {
protected:
    void bring_up() {
        configured(KAVRO_ID_K, 7);
        record_.assign(PV_IMAGE_RECORD_SIZE, 0);
        payload_.assign(179020, 0);
        secure([&] {
            g_image_data = record_.data();
            g_config.under_saturated_limit = kEnrollLimit;
            g_config.limit_128 = kAuthenticateLimit;
            pv_algo_fake::reset();
            ASSERT_EQ(g_spi_function.start_sensor_broken_check(), PV_SUCCESS);
            ASSERT_EQ(pv_broken_check_init(&g_spi_function), PV_SUCCESS);
        });
    }
    void TearDown() override {
        secure([] {
            pv_broken_check_destroy();
            g_image_data = nullptr;
        });
        SensorRig::TearDown();
    }
    // A touch captured in image mode, read and cleared as the interrupt
    // processing does before it runs the check.
    void capture_touch() {
        ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS);
        chip_->touch(fpgen::render_impression(fpgen::make_master(9), static_cast<int>(g_sensor.rows),
                                              static_cast<int>(g_sensor.cols), fpgen::ImpressionParams{}));
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_DOWN_MASK);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_FINGER_DOWN_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
        ASSERT_EQ(irq_type(), PV_IRQ_IMAGE_MASK);
        std::vector<uint8_t> raw(22180, 0);
        image_.assign(g_sensor.pixel_count, 0);
        uint32_t length = 0, count = 0;
        ASSERT_EQ(op([&] { return g_spi_function.get_image(raw.data(), &length); }), PV_SUCCESS);
        ASSERT_EQ(op([&] { return g_spi_function.post_get_image(image_.data(), &count); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.data_sample_suspend(); }), PV_SUCCESS);
    }
    uint32_t check(uint32_t operation) {
        return op([&] {
            return pv_broken_check_on_image_irq(image_.data(), static_cast<uint32_t>(image_.size()), payload_.data(),
                                                operation);
        });
    }
    Pixels check_frame(uint32_t offset) const {
        const auto* p = reinterpret_cast<const uint16_t*>(record_.data() + offset);
        return Pixels(p, p + g_sensor.pixel_count);
    }
    kavro_chip_handle_t& h() { return g_kavro_chip_handle; }
    std::vector<uint8_t> record_, payload_;
    Pixels image_;
};

// The verdict by operation and level: a level within the limit after the
// first check frame ends the check; otherwise a second frame with the other
// DAC set, and a level above the limit sets the operation's flag.
TEST_F(KavroBroken, VerdictByOperationAndLevel) {
    struct Case {
        uint32_t operation;
        uint32_t level;
        uint32_t frames;
        uint8_t enroll_flag, authenticate_flag;
    };
    for (const Case& c : {Case{PV_OPERATION_ENROLL, kEnrollLimit, 1, 0, 0},
                          Case{PV_OPERATION_ENROLL, kEnrollLimit + 1, 2, 1, 0},
                          Case{PV_OPERATION_ENROLL, kAuthenticateLimit, 2, 1, 0},
                          Case{PV_OPERATION_AUTHENTICATE_IMAGE, kAuthenticateLimit, 1, 0, 0},
                          Case{PV_OPERATION_AUTHENTICATE_IMAGE, kAuthenticateLimit + 1, 2, 0, 1},
                          Case{PV_OPERATION_AUTHENTICATE_FF, kAuthenticateLimit + 1, 2, 0, 1},
                          Case{PV_OPERATION_AUTHENTICATE_FIDO, kAuthenticateLimit + 1, 2, 0, 1},
                          Case{PV_OPERATION_AUTHENTICATE_SLEEP, 0, 2, 0, 0},
                          Case{PV_OPERATION_AUTHENTICATE_SLEEP, 1000, 2, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "operation " << c.operation << " level " << c.level);
        bring_up();
        capture_touch();
        pv_algo_fake::script().broken_level = c.level;
        const size_t before = chip_->served().size();
        ASSERT_EQ(check(c.operation), PV_SUCCESS) << logs();
        EXPECT_EQ(pv_algo_fake::calls("pv_algo_check_sensor_broken"), c.frames);
        const auto captures = chip_->capture_log();
        ASSERT_EQ(chip_->served().size(), before + c.frames);
        ASSERT_EQ(captures.size(), 1 + c.frames);
        // The image at the normal DAC, then set B, then set A.
        EXPECT_EQ(captures[0].dac[0], h().normal_dac[0]);
        EXPECT_EQ(captures[1].dac, (std::array<uint16_t, 4>{h().dac_set_b[0], h().dac_set_b[1], h().dac_set_b[2],
                                                              h().dac_set_b[3]}));
        EXPECT_TRUE(check_frame(PV_BROKEN_PIXELS_1) == chip_->served()[before].pixels);
        if (c.frames == 2) {
            EXPECT_EQ(captures[2].dac[0], h().dac_set_a[0]);
            EXPECT_TRUE(check_frame(PV_BROKEN_PIXELS_2) == chip_->served()[before + 1].pixels);
        }
        EXPECT_EQ(getU32(record_.data() + PV_BROKEN_FRAME_NUMBER), c.frames);
        EXPECT_EQ(getU32(record_.data() + PV_IMAGE_RECORD_PIXEL_COUNT), g_sensor.pixel_count);
        EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_ENROLL], c.enroll_flag);
        EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_AUTHENTICATE], c.authenticate_flag);
        // The normal DAC is back for the next capture.
        EXPECT_EQ((chip_->reg(0x0220) >> 4) & 0x1FF, h().normal_dac[0]);
    }
}

// Without a check frame there is no verdict: a poll that sees no image
// interrupt in its 10 attempts gives 1058, and the DAC is restored.
TEST_F(KavroBroken, PollWithoutAnImageInterrupt) {
    bring_up();
    image_.assign(g_sensor.pixel_count, 0x800);
    pv_algo_fake::script().broken_level = 1000;
    // FDT down: the check's trigger starts no capture.
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS);
    ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    auto status_reads = [&] {
        size_t n = 0;
        for (const auto& t : chip_->transactions())
            if (t.size() == 3 && t[0] == 0xF0 && t[1] == 0x01 && t[2] == 0x26) ++n;
        return n;
    };
    chip_->clear_transactions();
    irq_type();
    const size_t per_poll = status_reads();
    ASSERT_GT(per_poll, 0u);
    chip_->clear_transactions();
    EXPECT_EQ(check(PV_OPERATION_ENROLL), PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME);
    EXPECT_EQ(status_reads(), PV_BROKEN_POLL_ATTEMPTS * per_poll);
    EXPECT_EQ(pv_algo_fake::calls("pv_algo_check_sensor_broken"), 0u);
    EXPECT_EQ(payload_[PV_PAYLOAD_BROKEN_IN_ENROLL], 0);
    EXPECT_EQ((chip_->reg(0x0220) >> 4) & 0x1FF, h().normal_dac[0]);
    EXPECT_TRUE(logged("[PV_TA][E][pv_broken][pv_broken_check_on_image_irq] exit. err=PV_ERROR_SENSOR_BROKEN_CHECK_NEXT_FRAME, errno=1058"));
}

// The work area is set up once and released; without it the check refuses.
TEST_F(KavroBroken, WorkAreaLifecycle) {
    bring_up();
    capture_touch();
    secure([] { pv_broken_check_destroy(); });
    EXPECT_EQ(check(PV_OPERATION_ENROLL), PV_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(logged("[PV_TA][E][pv_broken][pv_broken_check_on_image_irq]pv broken module not succesfully initialized."));
    EXPECT_EQ(chip_->capture_log().size(), 1u) << "nothing captured";
    EXPECT_EQ(op([] { return pv_broken_check_init(nullptr); }), PV_ERROR_BAD_PARAMS);
    ASSERT_EQ(op([] { return pv_broken_check_init(&g_spi_function); }), PV_SUCCESS);
    EXPECT_EQ(check(PV_OPERATION_ENROLL), PV_SUCCESS);
    EXPECT_EQ(op([] { return pv_broken_check_on_up_irq(); }), PV_SUCCESS);
}

}  // namespace
