// Base frames and calibration objects through the real driver, the chip
// model's frames and the phone's storage: the base cycle, the three stored
// objects (opened from their sandbox files and checked with Python's zlib
// and struct), their reload, and the interrupts that invalidate a base. The
// algorithm adapter is its test stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "fp_core/finger_down.h"
#include "fpgen/master.h"
#include "kavro_f_series/kavro_chip.h"
#include "nav/pv_nav.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_base/pv_base.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "sensor_rig.h"

namespace {

using sim::kavro::ChipState;
using Pixels = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

constexpr int kSpaceKeyNumber = 7;  // "tee_05"
constexpr uint32_t kRawNavArea = 110904;
constexpr uint32_t kRawImageArea = 22180;

// What Python reads from a CRC-framed object.
struct Checked {
    size_t length = 0;
    bool crc_ok = false;
    std::vector<uint16_t> words;
};

class KavroBase : public SensorRig {
protected:
    // A new chip and a fresh application (tables, state, algorithm,
    // navigation); the phone's storage stays.
    void bring_up(uint16_t id, const uint8_t sensor_id = 0x5A) {
        secure([] {
            kavro_config_tables_reset();
            pv_config_init();
        });
        configured(id, 7);
        secure([&] {
            static pv_base_data_t record;
            std::memset(&record, 0, sizeof record);
            g_base_data = &record;
            g_config.nav_mode = 0;
            g_config.home_key_default = 0;
            pv_nav_destroy();
            ASSERT_EQ(pv_nav_init(1, g_config.chip_type, g_sensor.nav_rows, g_sensor.nav_cols, g_sensor.nav_frames),
                      PV_SUCCESS);
            pv_algo_fake::reset();
            pv_algo_config_t config{};
            config.chip_info = g_sensor.algo_sensor_code;
            config.chip_series = 1;
            config.max_fingers = 32;
            config.max_fingers_per_user = 5;
            std::memset(config.sensor_id, sensor_id, sizeof config.sensor_id);
            uint8_t bytes[PV_ALGO_CONFIG_SIZE];
            pv_algo_config_pack(&config, bytes);
            ASSERT_EQ(pv_algo_init(bytes), PV_SUCCESS);
            pv_state_reset();
            pv_base_reset();
        });
    }
    // One interrupt of the current operation, served as the interrupt
    // processing does: type, frame, clear, the operation's handler, switch.
    uint32_t serve(uint32_t* type_seen = nullptr) {
        const uint32_t type = irq_type();
        if (type_seen != nullptr) *type_seen = type;
        uint32_t result = 0xDEAD;
        secure([&] {
            const uint32_t operation = pv_state_get_current_operation();
            uint32_t length = 0, count = 0;
            if ((type & PV_IRQ_NAV_MASK) != 0) {
                raw_.assign(kRawNavArea, 0);
                frame_.assign(KAVRO_NAV_FRAME_STRIDE, 0);
                ASSERT_EQ(g_spi_function.get_nav_base(raw_.data(), &length), PV_SUCCESS);
                ASSERT_EQ(g_spi_function.post_get_nav_base(frame_.data(), &count), PV_SUCCESS);
            } else if ((type & PV_IRQ_IMAGE_MASK) != 0) {
                raw_.assign(kRawImageArea, 0);
                frame_.assign(PV_BASE_FRAME_MAX_PIXELS, 0);
                ASSERT_EQ(g_spi_function.get_image(raw_.data(), &length), PV_SUCCESS);
                ASSERT_EQ(g_spi_function.post_get_image(frame_.data(), &count), PV_SUCCESS);
            }
            frame_.resize(count);
            ASSERT_EQ(g_spi_function.clear_irq(type), PV_SUCCESS);
            if ((type & PV_IRQ_FINGER_DOWN_MASK) != 0) pv_base_on_down_irq();
            if ((type & PV_IRQ_IMAGE_MASK) != 0 && !pv_state_is_authenticate(operation))
                g_spi_function.data_sample_suspend();
            if (operation == PV_OPERATION_NAV_BASE && (type & PV_IRQ_NAV_MASK) != 0)
                result = pv_base_update_nav_base(frame_.data(), count, &payload_);
            else if (operation == PV_OPERATION_FINGER_BASE && (type & PV_IRQ_IMAGE_MASK) != 0)
                result = pv_base_update_finger_base(frame_.data(), count, &payload_);
            else if (operation == PV_OPERATION_CHECK_FINGER_LONG_PRESS && (type & PV_IRQ_IMAGE_MASK) != 0)
                result = pv_base_do_finger_long_press_check(frame_.data(), count, &payload_);
            else if ((type & PV_IRQ_IMAGE_MASK) != 0)
                result = pv_base_on_image_irq(frame_.data(), count, &payload_);
            else
                result = PV_SUCCESS;
            g_spi_function.switch_mode();
        });
        return result;
    }
    uint32_t current() {
        uint32_t op = 0;
        secure([&] { op = pv_state_get_current_operation(); });
        return op;
    }
    // INIT_FINISHED's base load and cycle: the navigation base, then the finger base.
    void full_cycle() {
        ASSERT_EQ(op([&] { return pv_base_init_finished(&payload_); }), PV_SUCCESS) << logs();
        serve_cycle();
    }
    void serve_cycle() {
        ASSERT_EQ(current(), PV_OPERATION_NAV_BASE);
        ASSERT_EQ(chip_->state(), ChipState::NavBase);
        ASSERT_EQ(serve(), PV_SUCCESS) << logs();
        nav_base_ = frame_;
        ASSERT_EQ(current(), PV_OPERATION_FINGER_BASE);
        ASSERT_EQ(chip_->state(), ChipState::Image);
        ASSERT_EQ(serve(), PV_SUCCESS) << logs();
        image_base_ = frame_;
        ASSERT_EQ(current(), PV_OPERATION_NONE);
    }
    std::filesystem::path space_dir() const { return dir / "data" / "fs" / "data" / "kvb" / "tee_05"; }
    // The object opened from its sandbox file, then checked by Python.
    Checked python_check(const std::string& name) {
        std::istringstream in(teesim::testsupport::run(std::string("/usr/bin/python3 ") + SEAL_CHECK + " " + space_dir().string() + " " +
                                  std::to_string(kSpaceKeyNumber) + " " + name + " " +
                                  (dir / "data" / "device-secret").string() + " | /usr/bin/python3 " + CRC_CHECK));
        Checked c;
        std::string verdict;
        in >> c.length >> verdict;
        c.crc_ok = verdict == "crc-ok";
        for (unsigned w; in >> w;) c.words.push_back(static_cast<uint16_t>(w));
        return c;
    }
    uint32_t load(const char* name, Bytes* out = nullptr) {
        uint32_t err = 1;
        secure([&] {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            err = pv_so_load_persistent_object(name, &data, &length);
            if (out != nullptr && data != nullptr) out->assign(data, data + length);
            pv_free(data);
        });
        return err;
    }
    std::array<uint8_t, 12> thresholds(uint32_t block) {
        std::array<uint8_t, 12> t{};
        for (uint32_t i = 0; i < 12; ++i) t[i] = kavro_config_high_byte(block, static_cast<uint16_t>(0x0084 + 2 * i));
        return t;
    }
    static std::array<uint8_t, 12> low_bytes(const uint16_t* v) {
        std::array<uint8_t, 12> t{};
        for (uint32_t i = 0; i < 12; ++i) t[i] = static_cast<uint8_t>(v[i]);
        return t;
    }
    // The measured FDT value m = (w & 0xFFF) >> 1 of each area now.
    std::vector<uint16_t> measured() {
        std::vector<uint16_t> m;
        for (uint16_t w : chip_->fdt_words()) m.push_back(static_cast<uint16_t>((w & 0x0FFF) >> 1));
        return m;
    }
    // The finger-detect engine reads area i at m = value exactly.
    static double coverage_for(uint16_t value) { return (400.0 - (2.0 * value + 1.5)) / 200.0; }
    pv_state_payload_t payload_{};
    std::vector<uint8_t> raw_;
    Pixels frame_, nav_base_, image_base_;
};

// INIT_FINISHED on a new phone of every variant: the cycle stores the three
// objects; Python finds the CRC prefixes, the FDT set of the measurement
// without a finger and the navigation base frame the driver read.
TEST_F(KavroBase, BaseCycleOfEveryVariantStoresTheThreeObjects) {
    for (const auto& v : sim::kavro::kVariants) {
        SCOPED_TRACE(v.name);
        bring_up(v.id);
        for (const char* name : {"pv_calibration.so", "pv_fdt_base.so", "pv_nav_base.so"})
            secure([&] { pv_so_delete_persistent_object(name); });
        const std::vector<uint16_t> expected_fdt = measured();
        full_cycle();

        const Checked fdt = python_check("pv_fdt_base.so");
        EXPECT_EQ(fdt.length, 28u);
        EXPECT_TRUE(fdt.crc_ok);
        EXPECT_EQ(fdt.words, expected_fdt);
        const Checked nav = python_check("pv_nav_base.so");
        EXPECT_EQ(nav.length, 2u * g_sensor.nav_rows * g_sensor.nav_cols + 4) << logs();
        EXPECT_TRUE(nav.crc_ok);
        EXPECT_TRUE(nav.words == nav_base_);
        Bytes calibration;
        ASSERT_EQ(load("pv_calibration.so", &calibration), PV_SUCCESS);
        EXPECT_EQ(calibration.size(), 4u * g_sensor.pixel_count + PV_CALIBRATION_RECORD_OVERHEAD);

        // The image base is the frame the chip rendered; the newest set is applied.
        EXPECT_TRUE(image_base_ == chip_->served().back().pixels);
        EXPECT_TRUE(Pixels(g_base_data->frame, g_base_data->frame + g_base_data->pixel_count) == image_base_);
        EXPECT_EQ(thresholds(KAVRO_BLOCK_FDT_DOWN), low_bytes(expected_fdt.data()));
        EXPECT_EQ(g_fdt_base_frame_count, 3u);
        if (v.id == KAVRO_ID_K) {
            EXPECT_EQ(g_config.chip_type, 10u);
            EXPECT_EQ(nav.length, 2u * 80 * 25 + 4);
        }
    }
}

// A restart reloads the three objects before the next cycle; damaged ones
// are refused, and a calibration of another sensor discards all three.
TEST_F(KavroBase, RestartReloadsTheObjects) {
    bring_up(KAVRO_ID_K);
    // A light cover on every area, so that the stored set differs from the tables' defaults.
    std::array<double, sim::kavro::kFdtAreas> cover{};
    cover.fill(coverage_for(190));
    chip_->touch_coverage(cover);
    full_cycle();
    const std::array<uint8_t, 12> stored = low_bytes(measured().data());
    ASSERT_EQ(stored[0], 190);
    const Pixels stored_nav = nav_base_;
    Pixels stored_image = image_base_;  // each cycle stores its calibration
    const uint32_t nav_pixels = g_sensor.nav_rows * g_sensor.nav_cols;

    enum class Damage { None, NavLength, FdtLength, FdtCrc, OtherSensor };
    struct Case {
        Damage damage;
        const char* line;  // logged by the reload
    };
    for (const Case& c : {Case{Damage::None, nullptr},
                          Case{Damage::NavLength, "[PV_TA][E][pv_base][base_load_nav_base] exit. err=PV_ERROR_CORRUPT_CONTENT, errno=1019"},
                          Case{Damage::FdtLength, "[PV_TA][E][pv_base][base_load_fdt_base] invalid fdt base length=26"},
                          Case{Damage::FdtCrc, "[PV_TA][E][pv_base][check_crc32] crc32 check failed"},
                          Case{Damage::OtherSensor, "[PV_TA][E][pv_base][base_load_calibration] exit. err=INVALID_ERROR, errno=1082"}}) {
        SCOPED_TRACE(static_cast<int>(c.damage));
        secure([&] {
            // Every case starts from the objects of the cycle above.
            Bytes fdt(24);
            for (uint32_t i = 0; i < 12; ++i) fdt[2 * i] = stored[i];
            ASSERT_EQ(save_so_content_with_crc("pv_fdt_base.so", fdt.data(), 24), PV_SUCCESS);
            Bytes nav(2 * nav_pixels);
            for (uint32_t i = 0; i < nav_pixels; ++i) {
                nav[2 * i] = static_cast<uint8_t>(stored_nav[i]);
                nav[2 * i + 1] = static_cast<uint8_t>(stored_nav[i] >> 8);
            }
            if (c.damage == Damage::NavLength) nav.resize(nav.size() - 2);
            ASSERT_EQ(save_so_content_with_crc("pv_nav_base.so", nav.data(), static_cast<uint32_t>(nav.size())),
                      PV_SUCCESS);
            if (c.damage == Damage::FdtLength) {
                ASSERT_EQ(save_so_content_with_crc("pv_fdt_base.so", fdt.data(), 22), PV_SUCCESS);
            }
            if (c.damage == Damage::FdtCrc) {
                uint8_t* object = nullptr;
                uint32_t length = 0;
                ASSERT_EQ(pv_so_load_persistent_object("pv_fdt_base.so", &object, &length), PV_SUCCESS);
                object[0] ^= 0x01;
                ASSERT_EQ(pv_so_save_persistent_object("pv_fdt_base.so", object, length), PV_SUCCESS);
                pv_free(object);
            }
        });
        // The restart: a new chip handle and tables, an empty algorithm and state.
        bring_up(KAVRO_ID_K, c.damage == Damage::OtherSensor ? 0x33 : 0x5A);
        chip_->touch_coverage(cover);
        secure([] {
            const std::vector<uint16_t> zeros(KAVRO_NAV_FRAME_STRIDE, 0);
            pv_nav_set_base(zeros.data(), g_sensor.nav_rows * g_sensor.nav_cols);
        });
        const std::array<uint8_t, 12> before = thresholds(KAVRO_BLOCK_FDT_DOWN);
        ASSERT_NE(before, stored);
        ASSERT_EQ(op([&] { return pv_base_init_finished(&payload_); }), PV_SUCCESS) << logs();
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line)) << logs();
        }

        const bool fdt_applied = c.damage == Damage::None || c.damage == Damage::NavLength;
        EXPECT_EQ(thresholds(KAVRO_BLOCK_FDT_DOWN), fdt_applied ? stored : before);
        Pixels nav_held;
        secure([&] {
            uint16_t* base = nullptr;
            uint32_t count = 0;
            if (pv_nav_get_base(&base, &count) == PV_SUCCESS) nav_held.assign(base, base + count);
        });
        const bool nav_loaded = c.damage != Damage::NavLength && c.damage != Damage::OtherSensor;
        EXPECT_EQ(nav_held == stored_nav, nav_loaded);
        if (c.damage == Damage::NavLength) {
            EXPECT_EQ(load("pv_nav_base.so"), PV_ERROR_OPEN_SECURE_OBJECT_FAILED);
        }
        const bool calibrated = c.damage != Damage::OtherSensor;
        EXPECT_EQ(Pixels(g_base_data->frame, g_base_data->frame + g_base_data->pixel_count) == stored_image, calibrated);
        if (!calibrated) {
            for (const char* name : {"pv_calibration.so", "pv_fdt_base.so", "pv_nav_base.so"})
                EXPECT_EQ(load(name), PV_ERROR_OPEN_SECURE_OBJECT_FAILED) << name;
        }
        // The reload ends in a fresh cycle with an FDT refresh.
        EXPECT_EQ(current(), PV_OPERATION_NAV_BASE);
        EXPECT_EQ(g_fdt_base_frame_count, 1u);
        serve_cycle();
        stored_image = image_base_;
    }
}

// The newest FDT set must differ from the one before by less than the
// chip's threshold in every area; otherwise 1057 names the area and nothing
// is stored or applied.
TEST_F(KavroBase, FdtSetsMustAgreeWithinTheThreshold) {
    // The threshold: the delta D of the manual measurement's block (58 from
    // the OTP's transmit code).
    constexpr uint16_t kThreshold = 58;
    for (uint16_t difference : {static_cast<uint16_t>(kThreshold - 1), kThreshold}) {
        SCOPED_TRACE(difference);
        bring_up(KAVRO_ID_K);
        secure([] { pv_so_delete_persistent_object("pv_fdt_base.so"); });
        ASSERT_EQ(op([&] { return pv_base_init_finished(&payload_); }), PV_SUCCESS) << logs();
        ASSERT_EQ(serve(), PV_SUCCESS) << logs();
        ASSERT_EQ(current(), PV_OPERATION_FINGER_BASE);
        const std::vector<uint16_t> agreed = measured();
        std::array<double, sim::kavro::kFdtAreas> coverage{};
        coverage[5] = coverage_for(static_cast<uint16_t>(agreed[5] - difference));
        chip_->touch_coverage(coverage);
        ASSERT_EQ(measured()[5], agreed[5] - difference);
        const std::array<uint8_t, 12> before = thresholds(KAVRO_BLOCK_FDT_DOWN);
        const uint32_t result = serve();
        EXPECT_EQ(current(), PV_OPERATION_NONE);
        if (difference < kThreshold) {
            EXPECT_EQ(result, PV_SUCCESS);
            EXPECT_EQ(load("pv_fdt_base.so"), PV_SUCCESS);
            EXPECT_EQ(python_check("pv_fdt_base.so").words, measured());
            EXPECT_EQ(thresholds(KAVRO_BLOCK_FDT_DOWN), low_bytes(measured().data()));
        } else {
            EXPECT_EQ(result, PV_ERROR_INVALID_BASE);
            EXPECT_TRUE(logged("[PV_TA][E][pv_base][base_check_fdt_base_validation] FDT base check failed on block=5"));
            EXPECT_EQ(load("pv_fdt_base.so"), PV_ERROR_OPEN_SECURE_OBJECT_FAILED);
            EXPECT_EQ(thresholds(KAVRO_BLOCK_FDT_DOWN), before);
        }
    }
}

// A finger-down whose frame shows no finger (a drift fired the interrupt)
// gives 1051 and a new base cycle; a frame with a finger goes on.
TEST_F(KavroBase, FingerDownWithoutAFingerStartsANewCycle) {
    for (bool finger : {true, false}) {
        SCOPED_TRACE(finger);
        bring_up(KAVRO_ID_K);
        full_cycle();
        ASSERT_EQ(op([&] { return pv_state_execute_operation(PV_OPERATION_ENROLL, &payload_); }), PV_SUCCESS);
        ASSERT_EQ(chip_->state(), ChipState::FdtDown);
        if (finger) {
            chip_->touch(fpgen::render_impression(fpgen::make_master(3), static_cast<int>(g_sensor.rows),
                                                  static_cast<int>(g_sensor.cols), fpgen::ImpressionParams{}));
        } else {
            std::array<double, sim::kavro::kFdtAreas> coverage{};
            coverage.fill(0.8);
            chip_->touch_coverage(coverage);
            // After the interrupt fired, a drift moves every pixel of the
            // frame that follows (the engine raises one event per state entry).
            chip_->set_drift(g_fdt_data_para.image_threshold);
        }
        uint32_t type = 0;
        ASSERT_EQ(serve(&type), PV_SUCCESS);
        ASSERT_EQ(type, PV_IRQ_FINGER_DOWN_MASK);
        EXPECT_EQ(g_need_check_temperature_change, 1u);
        const uint32_t result = serve(&type);
        ASSERT_EQ(type, PV_IRQ_IMAGE_MASK);
        EXPECT_EQ(g_need_check_temperature_change, 0u);
        if (finger) {
            EXPECT_EQ(result, PV_SUCCESS);
            EXPECT_EQ(current(), PV_OPERATION_ENROLL);
        } else {
            EXPECT_EQ(result, PV_ERROR_INVALID_FINGER_PRESS);
            EXPECT_TRUE(logged("[PV_TA][E][pv_base][pv_base_on_image_irq] exit. err=PV_ERROR_INVALID_FINGER_PRESS, errno=1051"));
            EXPECT_EQ(current(), PV_OPERATION_NAV_BASE);
            EXPECT_EQ(g_operation_array[1], PV_OPERATION_ENROLL) << "enrolment waits for the cycle";
            EXPECT_EQ(g_fdt_base_frame_count, 1u);
            EXPECT_EQ(g_is_base_data_ok, 0u);
        }
    }
}

// A base is confirmed when two classified base frames in a row show no
// change; then a finger-up (with a calibrated algorithm) starts no cycle.
TEST_F(KavroBase, FingerUpStartsACycleUntilTheBaseIsConfirmed) {
    bring_up(KAVRO_ID_K);
    full_cycle();
    // The first cycle had no base to classify against.
    EXPECT_EQ(g_base_data_check_count, 0u);
    for (uint32_t cycle = 2; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(g_is_base_data_ok, 0u);
        ASSERT_EQ(op([&] { return pv_base_on_up_irq(&payload_); }), PV_SUCCESS);
        ASSERT_EQ(current(), PV_OPERATION_NAV_BASE);
        EXPECT_EQ(g_need_update_fdt_base, 0u) << "no FDT refresh after a finger-up";
        serve_cycle();
        EXPECT_EQ(g_image_fdt_state, FDT_EVENT_NO_CHANGE);
        EXPECT_EQ(g_base_data_check_count, 1u);
    }
    EXPECT_EQ(g_is_base_data_ok, 1u);
    EXPECT_EQ(g_kavro_chip_handle.data_base_status, 1u);
    EXPECT_TRUE(pv_base_is_finger_base_vaild());
    ASSERT_EQ(op([&] { return pv_base_on_up_irq(&payload_); }), PV_SUCCESS);
    EXPECT_EQ(current(), PV_OPERATION_NONE);
    ASSERT_EQ(op([&] { return pv_base_on_pre_enroll(&payload_); }), PV_SUCCESS);
    EXPECT_EQ(current(), PV_OPERATION_NONE);
    // Without a calibrated algorithm the confirmed base is not enough.
    secure([] { pv_algo_reset_calibration_state(); });
    ASSERT_EQ(op([&] { return pv_base_on_up_irq(&payload_); }), PV_SUCCESS);
    EXPECT_EQ(current(), PV_OPERATION_NAV_BASE);
}

// The long-press check: a frame without a finger ends it with a new cycle,
// one with a finger just ends it.
TEST_F(KavroBase, LongPressCheck) {
    for (bool finger : {true, false}) {
        SCOPED_TRACE(finger);
        bring_up(KAVRO_ID_K);
        full_cycle();
        // The check's frame is captured as its mode is entered.
        if (finger)
            chip_->touch(fpgen::render_impression(fpgen::make_master(5), static_cast<int>(g_sensor.rows),
                                                  static_cast<int>(g_sensor.cols), fpgen::ImpressionParams{}));
        else
            chip_->set_drift(g_fdt_data_para.image_threshold);
        ASSERT_EQ(op([&] { return pv_base_check_finger_long_press(&payload_); }), PV_SUCCESS);
        ASSERT_EQ(current(), PV_OPERATION_CHECK_FINGER_LONG_PRESS);
        ASSERT_EQ(chip_->state(), ChipState::Image);
        ASSERT_EQ(serve(), PV_SUCCESS) << logs();
        EXPECT_EQ(current(), finger ? PV_OPERATION_NONE : PV_OPERATION_NAV_BASE);
        if (!finger) serve_cycle();
    }
}

TEST_F(KavroBase, ObjectFramingEdgeCases) {
    bring_up(KAVRO_ID_K);
    secure([&] {
        const uint8_t three[3] = {1, 2, 3};
        EXPECT_EQ(save_so_content_with_crc("pv_fdt_base.so", nullptr, 3), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(save_so_content_with_crc("pv_fdt_base.so", three, 0), PV_ERROR_BAD_PARAMS);
        ASSERT_EQ(pv_so_save_persistent_object("pv_fdt_base.so", three, 3), PV_SUCCESS);
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(load_so_content_with_crc("pv_fdt_base.so", &buffer, &length), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(load_so_content_with_crc("pv_fdt_base.so", nullptr, &length), PV_ERROR_BAD_PARAMS);
        // Content "123456789": the prefix is CB F4 39 26.
        const char* text = "123456789";
        ASSERT_EQ(save_so_content_with_crc("pv_otp_info.so", reinterpret_cast<const uint8_t*>(text), 9), PV_SUCCESS);
        ASSERT_EQ(load_so_content_with_crc("pv_otp_info.so", &buffer, &length), PV_SUCCESS);
        ASSERT_EQ(length, 13u);
        EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xCB, 0xF4, 0x39, 0x26}));
        pv_free(buffer);
    });
    EXPECT_TRUE(logged("[PV_TA][E][pv_base][check_crc32] invalid parameters. buf=set, buf_len=3"));
    EXPECT_TRUE(logged("[PV_TA][E][pv_base][save_so_content_with_crc] invalid parameters"));
}

}  // namespace
