// The phone's sensor runs its chip on the phone's scaled clock: the finger-
// detect engine looks once per detection period and a capture completes
// after its capture time, both in phone time. The host clock is scripted
// here, so what is checked are periods and chip states, never durations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_chip_model.h"
#include "phone_sensor.h"

namespace {

using namespace std::chrono_literals;
using sim::kavro::ChipState;
using sim::kavro::KavroChipModel;

constexpr uint64_t kMs = 1000000;

class PhoneSensorClock : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("phone-sensor-clock-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        sensor_.reset();
        std::filesystem::remove_all(dir_);
    }
    // A phone whose clock runs `speed` times the scripted host clock.
    teesim::PhoneSensor& phone(double speed) {
        sensor_ = std::make_unique<teesim::PhoneSensor>(dir_, "h", [](const std::string&) {},
                                                        teesim::PhoneClock(speed, [this] { return host_.load(); }));
        return *sensor_;
    }
    // The host clock moves on by `ms` milliseconds; the chip then reads it.
    void host_ms(double ms) {
        host_ += static_cast<uint64_t>(ms * kMs);
        sensor_->tick();
    }
    // One chip-select assertion carrying `bytes`, as the controller sends it.
    void send(KavroChipModel& chip, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> rx(bytes.size());
        chip.exchange(bytes.data(), rx.data(), bytes.size());
        chip.release();
    }
    // FDT down with thresholds at half the no-finger reading (200) and
    // delta 10: a full touch (reading 200, m = 100) fires.
    void fdt_down(KavroChipModel& chip) {
        for (unsigned i = 0; i < sim::kavro::kFdtAreas; ++i) chip.set_reg(static_cast<uint16_t>(0x0084 + 2 * i), 200 << 8);
        chip.set_reg(0x0082, 10 << 8);
        send(chip, {0xC1});
        ASSERT_EQ(chip.state(), ChipState::FdtDown);
    }
    std::filesystem::path dir_;
    std::atomic<uint64_t> host_{1000 * kMs};
    std::unique_ptr<teesim::PhoneSensor> sensor_;
};

TEST(PhoneClockSpeed, TheSecureTimersSpeedFromTheEnvironment) {
    struct Case { const char* speed; const char* scale; double expected; };
    for (const Case& c : {Case{nullptr, nullptr, 1.0}, Case{nullptr, "0.25", 4.0}, Case{"3", "0.25", 3.0},
                          Case{"0", "0.5", 2.0}, Case{"x", nullptr, 1.0}}) {
        if (c.speed) ::setenv("TEE_SIM_SEC_TIME_SPEED", c.speed, 1); else ::unsetenv("TEE_SIM_SEC_TIME_SPEED");
        if (c.scale) ::setenv("L4H_TIME_SCALE", c.scale, 1); else ::unsetenv("L4H_TIME_SCALE");
        EXPECT_DOUBLE_EQ(teesim::PhoneClock::speed_from_environment(), c.expected)
            << (c.speed ? c.speed : "-") << " " << (c.scale ? c.scale : "-");
    }
    ::unsetenv("TEE_SIM_SEC_TIME_SPEED");
    ::unsetenv("L4H_TIME_SCALE");
    uint64_t host = 7 * kMs;
    const teesim::PhoneClock clock(4.0, [&host] { return host; });
    EXPECT_EQ(clock.now(), 0ns) << "counts from the power-on";
    host += 3 * kMs;
    EXPECT_EQ(clock.now(), 12ms);
}

// A finger already on the die when FDT down is entered is seen at the end of
// the first detection period of phone time: at speed 4, 3 ms of the host.
TEST_F(PhoneSensorClock, TheEngineLooksOncePerDetectionPeriodOfPhoneTime) {
    static_assert(teesim::PhoneSensor::kDetectionPeriod == 10ms);
    auto& s = phone(4.0);
    auto& chip = s.chip();
    s.touch(3, 4);
    fdt_down(chip);
    EXPECT_FALSE(chip.irq_line()) << "entering FDT does not look";
    host_ms(2);  // 8 ms of phone time
    EXPECT_EQ(chip.detection_periods(), 0u);
    EXPECT_FALSE(chip.irq_line());
    host_ms(1);  // 12 ms
    EXPECT_EQ(chip.detection_periods(), 1u);
    EXPECT_TRUE(chip.irq_line());
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 1) << "finger down";
    // A late read of the clock: the periods are counted, the engine looks once.
    host_ms(10);  // 52 ms
    EXPECT_EQ(chip.detection_periods(), 5u);
}

// The same host time at speed 1 is under one period: the speed is the phone's.
TEST_F(PhoneSensorClock, AtTheHostsSpeedTheSameHostTimeIsUnderOnePeriod) {
    auto& s = phone(1.0);
    s.touch(3, 4);
    fdt_down(s.chip());
    host_ms(3);
    EXPECT_EQ(s.chip().detection_periods(), 0u);
    EXPECT_FALSE(s.chip().irq_line());
    host_ms(7);
    EXPECT_EQ(s.chip().detection_periods(), 1u);
    EXPECT_TRUE(s.chip().irq_line());
}

// FDT entered for a manual measurement (0x0056 bit 1) measures only on the
// trigger: a finger resting on the die through detection periods raises no
// finger-down whose bit would outlive the measurement.
TEST_F(PhoneSensorClock, AManualMeasurementWithTheFingerOnRaisesNothing) {
    auto& s = phone(4.0);
    auto& chip = s.chip();
    s.touch(3, 4);
    chip.set_reg(0x0056, 0x0002);
    fdt_down(chip);
    host_ms(10);  // 40 ms of phone time: four periods
    EXPECT_GE(chip.detection_periods(), 4u);
    send(chip, {0xA1});
    host_ms(5);
    EXPECT_FALSE(chip.irq_line());
    EXPECT_LT(chip.reg(0x00A2), 400u) << "the trigger measured the finger";
    send(chip, {0xC0});
    // The finger-down block (bit 1 clear) detects again at the next period.
    chip.set_reg(0x0056, 0x0000);
    send(chip, {0xC1});
    host_ms(3);
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 1) << "finger down";
}

// A capture samples the scene at its trigger; its frame and frame-ready come
// once its capture time of phone time has passed.
TEST_F(PhoneSensorClock, ACaptureCompletesAfterItsCaptureTime) {
    static_assert(teesim::PhoneSensor::kCaptureTime == 3ms);
    auto& s = phone(4.0);
    auto& chip = s.chip();
    s.touch(3, 4);
    send(chip, {0xC2});
    ASSERT_EQ(chip.state(), ChipState::Image);
    send(chip, {0xF0, 0x00, 0x54, 0x00, 0x01, 0x01, 0x10});
    EXPECT_TRUE(chip.capture_pending());
    EXPECT_EQ(chip.capture_log().size(), 1u) << "sampled at the trigger";
    EXPECT_EQ(chip.fifo_bytes(), 0u);
    EXPECT_FALSE(chip.irq_line());
    host_ms(0.5);  // 2 ms of phone time
    EXPECT_TRUE(chip.capture_pending());
    EXPECT_FALSE(chip.irq_line());
    host_ms(0.25);  // 3 ms
    EXPECT_FALSE(chip.capture_pending());
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 3) << "frame ready";
    EXPECT_GT(chip.fifo_bytes(), 0u);

    // A reset loses a capture in progress.
    send(chip, {0xF0, 0x01, 0x24, 0x00, 0x01, 0xFF, 0xFF});
    send(chip, {0xC2});
    send(chip, {0xF0, 0x00, 0x54, 0x00, 0x01, 0x01, 0x10});
    ASSERT_TRUE(chip.capture_pending());
    chip.inject_reset();
    host_ms(1);
    EXPECT_FALSE(chip.capture_pending());
    EXPECT_EQ(chip.fifo_bytes(), 0u);
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), chip.reset_bit());
}

// The chip reads the phone's clock at the trigger: a capture asked long
// after the chip's last clock read still takes its whole capture time (the
// clock thread sleeps to the next detection period while nothing is due).
TEST_F(PhoneSensorClock, ACapturesTimeCountsFromItsTrigger) {
    auto& s = phone(4.0);
    auto& chip = s.chip();
    s.touch(3, 4);
    send(chip, {0xC2});
    host_ += 40 * kMs;  // 160 ms of phone time, the chip not told
    send(chip, {0xF0, 0x00, 0x54, 0x00, 0x01, 0x01, 0x10});
    ASSERT_TRUE(chip.capture_pending());
    EXPECT_EQ(chip.next_event(), 163ms) << "the capture's completion comes before the period's end at 170 ms";
    host_ms(0.5);  // 2 ms after the trigger
    EXPECT_TRUE(chip.capture_pending()) << "the capture time counts from the trigger";
    EXPECT_FALSE(chip.irq_line());
    host_ms(0.25);  // 3 ms
    EXPECT_FALSE(chip.capture_pending());
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 3) << "frame ready";
}

// A mode change stops the capture in progress and takes its frame-ready
// away: a host that switched from image to navigation base before reading
// must not see the image's bit while the base frame is still being taken,
// or it reads a FIFO that is replaced under it (a CRC failure).
TEST_F(PhoneSensorClock, AModeChangeStopsTheCaptureAndItsFrameReady) {
    auto& s = phone(4.0);
    auto& chip = s.chip();
    const std::vector<uint8_t> go = {0xF0, 0x00, 0x54, 0x00, 0x01, 0x01, 0x10};
    send(chip, {0xC2});
    send(chip, go);
    host_ms(1);  // 4 ms: the image is in the FIFO
    ASSERT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 3);
    const size_t image_bytes = chip.fifo_bytes();
    send(chip, {0xC0});
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 0u) << "no frame-ready left for the next mode";
    chip.set_reg(0x0056, 2u << 4);
    send(chip, {0xCA});
    ASSERT_EQ(chip.state(), ChipState::NavBase);
    send(chip, go);
    EXPECT_FALSE(chip.irq_line()) << "nothing ready while the base frame is taken";
    host_ms(1);
    EXPECT_EQ(chip.reg(KavroChipModel::kStatus), 1u << 3);
    EXPECT_NE(chip.fifo_bytes(), image_bytes) << "the FIFO holds the base frame alone";

    // Idle before the capture time: the capture is gone, nothing comes later.
    send(chip, {0xF0, 0x01, 0x24, 0x00, 0x01, 0xFF, 0xFF});
    send(chip, {0xC2});
    send(chip, go);
    ASSERT_TRUE(chip.capture_pending());
    send(chip, {0xC0});
    EXPECT_FALSE(chip.capture_pending());
    host_ms(2);
    EXPECT_FALSE(chip.irq_line());
}

}  // namespace
