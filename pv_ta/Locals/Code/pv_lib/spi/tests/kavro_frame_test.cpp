// Frames of every kavro variant through the real driver, the SPI controller
// model and the chip model rendering synthetic fingerprints: the pixels the
// driver splits out are the generator's frames, in the authentication
// cycle, for navigation and navigation base, and under link faults.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fp_core/finger_down.h"
#include "fpgen/master.h"
#include "fpgen/png.h"
#include "kavro_f_series/kavro_bus.h"
#include "nav/pv_nav.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "sensor_rig.h"

namespace {

using sim::kavro::ChipState;
using Pixels = std::vector<uint16_t>;

constexpr uint32_t kRawImageArea = 22180;
constexpr uint32_t kRawNavArea = 110904;

class KavroFrames : public SensorRig {
protected:
    void bring_up(uint16_t id) { configured(id, 7); }
    fpgen::Impression impression(uint64_t seed) {
        const fpgen::MasterPrint master = fpgen::make_master(seed);
        fpgen::ImpressionParams p;
        p.seed = seed;
        return fpgen::render_impression(master, static_cast<int>(g_sensor.rows), static_cast<int>(g_sensor.cols), p);
    }
    // A finger-down interrupt served up to the next chip state.
    void serve_touch(const fpgen::Impression& imp) {
        chip_->touch(imp);
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_DOWN_MASK);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_FINGER_DOWN_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
    }
    // get_image then post_get_image: the status and the pixels.
    uint32_t read_image(Pixels* pixels) {
        raw_.assign(kRawImageArea, 0);
        pixels->assign(g_sensor.rows * g_sensor.cols, 0);
        uint32_t length = 0, count = 0;
        uint32_t r = op([&] { return g_spi_function.get_image(raw_.data(), &length); });
        if (r != PV_SUCCESS) return r;
        r = op([&] { return g_spi_function.post_get_image(pixels->data(), &count); });
        EXPECT_EQ(count, g_sensor.rows * g_sensor.cols);
        return r;
    }
    // The finger lifts after the capture: FDT up, the finger-up, FDT down.
    void serve_lift() {
        ASSERT_EQ(op([] { return g_spi_function.data_sample_suspend(); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
        ASSERT_EQ(chip_->state(), ChipState::FdtUp);
        chip_->lift();
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_UP_MASK);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_FINGER_UP_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
    }
    // In FDT up after a failed cycle: the lift, then a touch whose frame reads clean.
    void next_touch_works(const fpgen::Impression& imp) {
        chip_->lift();
        ASSERT_EQ(irq_type(), PV_IRQ_FINGER_UP_MASK);
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_FINGER_UP_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
        serve_touch(imp);
        Pixels pixels;
        ASSERT_EQ(read_image(&pixels), PV_SUCCESS);
        EXPECT_TRUE(pixels == chip_->served().back().pixels);
    }
    void write_png(const std::string& name, const Pixels& pixels) {
        std::vector<uint8_t> grey(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) grey[i] = static_cast<uint8_t>(pixels[i] >> 4);
        const auto png = fpgen::encode_png_gray8(static_cast<int>(g_sensor.cols), static_cast<int>(g_sensor.rows), grey);
        std::ofstream(dir / (name + ".png"), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                     static_cast<std::streamsize>(png.size()));
    }
    // The largest read among the chip's transactions (command byte included).
    size_t longest_read() {
        size_t n = 0;
        for (const auto& t : chip_->transactions())
            if (!t.empty() && t[0] == 0xF1) n = std::max(n, t.size());
        return n;
    }
    kavro_chip_handle_t& h() { return g_kavro_chip_handle; }
    std::vector<uint8_t> raw_;
};

// The main cycle of every variant, with link scrambling off and on: the
// driver's pixels are the frame the generator rendered for that capture.
TEST_F(KavroFrames, AuthenticationCycleOfEveryVariant) {
    for (const auto& v : sim::kavro::kVariants) {
        SCOPED_TRACE(v.name);
        bring_up(v.id);
        const fpgen::Impression imp = impression(v.id);
        for (uint32_t scramble : {0u, 1u}) {
            ASSERT_EQ(op([&] { return g_spi_function.enable_hw_encrypt(scramble); }), PV_SUCCESS);
            ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS) << logs();
            ASSERT_EQ(chip_->state(), ChipState::FdtDown);
            serve_touch(imp);
            ASSERT_EQ(chip_->state(), ChipState::Image);
            ASSERT_EQ(irq_type(), PV_IRQ_IMAGE_MASK);
            EXPECT_EQ(chip_->scrambling(), scramble != 0);
            Pixels pixels;
            ASSERT_EQ(read_image(&pixels), PV_SUCCESS) << logs();
            ASSERT_FALSE(chip_->served().empty());
            EXPECT_TRUE(pixels == chip_->served().back().pixels) << "scrambling " << scramble;
            if (scramble == 1) write_png(std::string("kavro-") + v.name, pixels);
            serve_lift();
            ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IDLE); }), PV_SUCCESS);
        }
        EXPECT_EQ(chip_->capture_log().size(), 2u);
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string("kavro-") + v.name + ".png")));
    }
}

// Navigation base and navigation frames equal the generator's; f reads five
// frames in one transfer, k pads its read to whole DMA packets; a lift is
// seen against the stored base.
TEST_F(KavroFrames, NavigationOfEveryVariant) {
    for (const auto& v : sim::kavro::kVariants) {
        SCOPED_TRACE(v.name);
        bring_up(v.id);
        g_config.word_15 = 0;
        ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_NAV_BASE); }), PV_SUCCESS) << logs();
        EXPECT_EQ(h().cur_chip_state, KAVRO_STATE_NAV_BASE);
        ASSERT_EQ(irq_type(), PV_IRQ_NAV_MASK);
        raw_.assign(kRawNavArea, 0);
        Pixels base(KAVRO_NAV_FRAME_STRIDE, 0);
        uint32_t length = 0, count = 0;
        ASSERT_EQ(op([&] { return g_spi_function.get_nav_base(raw_.data(), &length); }), PV_SUCCESS) << logs();
        ASSERT_EQ(op([&] { return g_spi_function.post_get_nav_base(base.data(), &count); }), PV_SUCCESS) << logs();
        base.resize(count);
        ASSERT_EQ(count, g_sensor.nav_rows * g_sensor.nav_cols);
        EXPECT_TRUE(base == chip_->served().back().pixels);
        ASSERT_EQ(op([] {
                      return pv_nav_init(1, g_config.chip_type, g_sensor.nav_rows, g_sensor.nav_cols, g_sensor.nav_frames);
                  }),
                  PV_SUCCESS);
        ASSERT_EQ(op([&] { return pv_nav_set_base(base.data(), count); }), PV_SUCCESS);

        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_NAV_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_NAV); }), PV_SUCCESS) << logs();
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
        const size_t served_before = chip_->served().size();
        chip_->clear_transactions();
        serve_touch(impression(v.id + 1));
        ASSERT_EQ(h().cur_chip_state, KAVRO_STATE_NAV);
        ASSERT_EQ(irq_type(), PV_IRQ_NAV_MASK);
        ASSERT_EQ(op([&] { return g_spi_function.get_nav_image(raw_.data(), &length); }), PV_SUCCESS) << logs();
        const uint32_t n = g_sensor.nav_cols * h().nav_lines * 3 / 2;
        const uint32_t batch = v.id == KAVRO_ID_F || v.id == KAVRO_ID_H ? 5 : 1;
        EXPECT_EQ(length, (n + 4) * batch);
        if (v.id == KAVRO_ID_F) {
            EXPECT_EQ(n + 4, 14260u);
            EXPECT_EQ(longest_read(), 1u + 5 * 14260) << "one transfer";
        }
        if (v.id == KAVRO_ID_K) {
            EXPECT_EQ(longest_read(), 1u + 3071);
        }
        std::vector<uint16_t> frames(KAVRO_NAV_FRAME_STRIDE * 5, 0);
        uint32_t per_frame = 0;
        uint8_t frame_count = 0, finger_up = 9;
        ASSERT_EQ(op([&] { return g_spi_function.post_get_nav_image(frames.data(), &per_frame, &frame_count, &finger_up); }),
                  PV_SUCCESS);
        ASSERT_EQ(frame_count, batch);
        EXPECT_EQ(finger_up, 0);
        const auto served = chip_->served();
        for (uint32_t k = 0; k < batch; ++k) {
            const Pixels got(frames.begin() + k * KAVRO_NAV_FRAME_STRIDE,
                             frames.begin() + k * KAVRO_NAV_FRAME_STRIDE + per_frame);
            EXPECT_TRUE(got == served[served_before + k].pixels) << k;
        }

        // The finger leaves: the frames captured before still show it, the
        // next ones show no finger against the base.
        chip_->lift();
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_NAV_MASK); }), PV_SUCCESS);
        for (uint8_t expected_up : {0, 1}) {
            ASSERT_EQ(op([&] { return g_spi_function.get_nav_image(raw_.data(), &length); }), PV_SUCCESS) << logs();
            ASSERT_EQ(op([&] {
                          return g_spi_function.post_get_nav_image(frames.data(), &per_frame, &frame_count, &finger_up);
                      }),
                      PV_SUCCESS);
            EXPECT_EQ(finger_up, expected_up);
            EXPECT_EQ(frame_count, expected_up == 1 ? 1 : batch);
        }
        ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IDLE); }), PV_SUCCESS);
    }
}

// A damaged image: 1026, FDT up next, and the following touch works.
TEST_F(KavroFrames, CrcErrorInAnImage) {
    bring_up(KAVRO_ID_K);
    const fpgen::Impression imp = impression(3);
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS);
    chip_->corrupt_next_frame(100);
    serve_touch(imp);
    Pixels pixels;
    EXPECT_EQ(read_image(&pixels), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    EXPECT_EQ(h().switch_pending, 1u);
    EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_UP);
    ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
    ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
    ASSERT_EQ(chip_->state(), ChipState::FdtUp);
    next_touch_works(imp);
}

// f's third navigation frame damaged: the whole read fails with nothing received.
TEST_F(KavroFrames, CrcErrorInTheThirdNavigationFrameOfF) {
    bring_up(KAVRO_ID_F);
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_NAV); }), PV_SUCCESS);
    chip_->corrupt_next_frame(50, 2);
    serve_touch(impression(5));
    raw_.assign(kRawNavArea, 0);
    uint32_t length = 77;
    EXPECT_EQ(op([&] { return g_spi_function.get_nav_image(raw_.data(), &length); }), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(h().nav_received, 0u);
    EXPECT_TRUE(logged("[PV_TA][E][pv_kavro][pv_kavro_get_nav_image] crc32 frame failed, err = 1026"));
    EXPECT_EQ(h().next_chip_state, KAVRO_STATE_FDT_UP);
}

// A sensor that stops answering: frame reads fail their CRC, the navigation
// poll gives up after 1000 reads, nothing hangs.
TEST_F(KavroFrames, ASensorThatStopsAnswering) {
    bring_up(KAVRO_ID_K);
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS);
    serve_touch(impression(9));
    chip_->stop_answering(0xFF);
    Pixels pixels;
    EXPECT_EQ(read_image(&pixels), PV_ERROR_SPI_RAW_DATA_CRC_FAILED);
    chip_->answer_again();
    ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
    chip_->lift();
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_NAV); }), PV_SUCCESS);
    serve_touch(impression(9));
    ASSERT_EQ(h().cur_chip_state, KAVRO_STATE_NAV);
    chip_->stop_answering(0x00);
    spi_->clear_trace();
    raw_.assign(kRawNavArea, 0);
    uint32_t length = 1;
    EXPECT_EQ(op([&] { return g_spi_function.get_nav_image(raw_.data(), &length); }), PV_ERROR_SPI_GENERAL_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(spi_->trace().size(), 2u * 1000) << "1000 polls of one latch and one read each";
    chip_->answer_again();
}

// A dropped SPI interrupt while an image is read: an error, and the next
// cycle works.
TEST_F(KavroFrames, DroppedSpiInterruptDuringAFrameRead) {
    bring_up(KAVRO_ID_J);
    const fpgen::Impression imp = impression(4);
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_IMAGE); }), PV_SUCCESS);
    serve_touch(imp);
    spi_->drop_next_irq();
    Pixels pixels;
    EXPECT_NE(read_image(&pixels), PV_SUCCESS);
    ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
    ASSERT_EQ(op([] { return g_spi_function.switch_mode(); }), PV_SUCCESS);
    next_touch_works(imp);
}

// The finger-down detection on captured frames against a captured base.
TEST_F(KavroFrames, FingerDownDetectionOnCapturedFrames) {
    bring_up(KAVRO_ID_K);
    // The base: a frame without a finger.
    ASSERT_EQ(op([] { return g_spi_function.set_mode(PV_MODE_FINGER_BASE); }), PV_SUCCESS);
    ASSERT_EQ(irq_type(), PV_IRQ_IMAGE_MASK);
    Pixels base;
    ASSERT_EQ(read_image(&base), PV_SUCCESS);
    static pv_base_data_t record;
    std::memcpy(record.frame, base.data(), base.size() * 2);
    record.pixel_count = static_cast<uint32_t>(base.size());
    g_base_data = &record;
    // Another frame without a finger, then one with.
    auto next = [&] {
        ASSERT_EQ(op([] { return g_spi_function.clear_irq(PV_IRQ_IMAGE_MASK); }), PV_SUCCESS);
        ASSERT_EQ(op([] { return g_spi_function.data_sample_resume(); }), PV_SUCCESS);
        ASSERT_EQ(irq_type(), PV_IRQ_IMAGE_MASK);
    };
    next();
    Pixels empty;
    ASSERT_EQ(read_image(&empty), PV_SUCCESS);
    chip_->touch(impression(11));
    next();
    Pixels touched;
    ASSERT_EQ(read_image(&touched), PV_SUCCESS);
    uint32_t event = 99;
    ASSERT_EQ(op([&] { return pv_fdt_get_event_type(FDT_DATA_IMAGE, touched.data(), &event); }), PV_SUCCESS);
    EXPECT_EQ(event, FDT_EVENT_TOUCH);
    ASSERT_EQ(op([&] { return pv_fdt_get_event_type(FDT_DATA_IMAGE, empty.data(), &event); }), PV_SUCCESS);
    EXPECT_EQ(event, FDT_EVENT_NO_CHANGE);
    g_base_data = nullptr;
}

}  // namespace
