// The test and dump commands through their entries, with the engineering
// switch: the chip-only tests, the driver sub-commands, the configuration
// command's limits and the dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter_setup.h"
#include "chip_script.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "pv_algo_fake.h"
#include "pv_algo_records.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_entry/pv_ta_entry.h"
#include "pv_frr_far/pv_frr_far.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_sensor.h"
#include "pv_state/pv_state.h"
#include "pv_test_cmd/pv_test_cmd.h"
#include "pv_user/pv_user.h"

namespace {

using chip_script::calls;
using chip_script::script;

// Drives the test, dump and main command entries over one payload buffer and checks result words,
// reply fields, global state and the calls the scripted chip recorded. Many of the tests take two
// steps: a command starts an operation, then irq() queues an interrupt type and sends the
// interrupt command that runs it. The payload, the globals and the current operation carry over
// between steps inside a test, so the order of cases and blocks matters. SetUp restores the
// starting state for each test.
constexpr uint32_t kGroup = 7;
constexpr uint32_t kPriorityTwoTest = 39;  // sensor validity

class PvTestCmd : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        pv_config_init();
        // A fatal failure here makes the framework skip the test body, so no test runs on a sensor
        // that was not set up.
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS);
        chip_script::install();
        pv_state_reset();
        pv_irq_reset();
        // The globals borrow the fixture's vectors; TearDown sets them back to null before the
        // vectors are destroyed.
        g_image_data = image_.data();
        g_nav_data = nav_.data();
        g_screen_on_flag = 1;
        g_esd_exception_count = 0;
        g_test_esd_exception_count = 0;
        pv_ta_set_engineering(true);
        payload_.assign(PV_TA_SHARED_BUFFER_SIZE - PV_TA_PAYLOAD_OFFSET, 0);
    }
    void TearDown() override {
        pv_ta_set_engineering(false);
        g_image_data = nullptr;
        g_nav_data = nullptr;
        pv_algo_fake::reset();
    }
    // The entry's return value is dropped: the outcome is read from the result word in the payload
    // header. dump() and main_cmd() return the entry's value instead.
    uint32_t test(uint32_t id) {
        pv_ta_invoke_test_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
        return word(PV_CMD_HEADER_RESULT);
    }
    uint32_t dump(uint32_t id) {
        return pv_ta_invoke_dump_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
    }
    // Zeroes the 36 bytes from 56 to 91, so a name shorter than that stays terminated and keeps
    // nothing of an earlier one. Arguments at 92 and beyond are untouched and can be set before
    // the call.
    uint32_t driver(const char* text) {
        std::memset(payload_.data() + 56, 0, 36);
        std::memcpy(payload_.data() + 56, text, std::strlen(text));
        return test(PV_CMD_TEST_DRIVER_CMD);
    }
    uint32_t main_cmd(uint32_t id) {
        return pv_ta_invoke_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
    }
    // The type is queued before the command runs, because the interrupt handling reads it from the
    // scripted chip. Step 1 is written each time, since the payload may hold another command's
    // data at that offset.
    uint32_t irq(uint32_t type) {
        script().types.push_back(type);
        pv_put_u32(payload_.data() + PV_IRQ_STEP, 1);
        return main_cmd(PV_CMD_IRQ);
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload_.data() + at); }
    static bool logged(const std::string& text) { return fp_ta_standin::logged(text); }
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> image_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
    std::vector<uint8_t> nav_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
};

TEST_F(PvTestCmd, SpiReadWriteHoldsTheLengthToTheFieldsAndAlwaysEndsTheTest) {
    struct Case { uint8_t write; uint32_t length; uint32_t result; const char* slot; };
    // 24 is the longest length accepted and 25 the first refused. 0xFFFFFFFF covers a length that
    // would wrap if an offset were added to it: plus 4 it becomes 3 in 32 bits. Length 0 is a
    // success that still logs the parameter error and reaches no register.
    for (const Case c : {Case{0, 0, PV_SUCCESS, ""}, Case{0, 4, PV_SUCCESS, "read_register"},
                         Case{1, 24, PV_SUCCESS, "write_register"}, Case{0, 25, PV_ERROR_BAD_PARAMS, ""},
                         Case{1, 0xFFFFFFFF, PV_ERROR_BAD_PARAMS, ""}}) {
        SCOPED_TRACE(c.length);
        // Starts the call counts again; without this the read of the second case would be counted
        // in the third.
        chip_script::install();
        fp_ta_standin::clearLog();
        pv_state_reset();
        // Puts a test operation in progress, so that the check at the end of the loop can show
        // that refused requests end it too.
        ASSERT_EQ(pv_state_execute_operation(kPriorityTwoTest, reinterpret_cast<pv_state_payload_t*>(payload_.data())), 0u);
        payload_[56] = c.write;
        pv_put_u32(payload_.data() + 60, 0x1234);
        pv_put_u32(payload_.data() + 64, c.length);
        EXPECT_EQ(test(PV_CMD_TEST_SPI_RW), c.result);
        EXPECT_EQ(calls("read_register") + calls("write_register"), *c.slot ? 1u : 0u);
        if (*c.slot) {
            EXPECT_EQ(calls(c.slot), 1u);
            EXPECT_EQ(chip_script::last_register(), 0x1234u);
            EXPECT_EQ(chip_script::last_register_length(), c.length);
        } else {
            EXPECT_TRUE(logged("[PV_TA][E][pv_ta_test][pv_ta_test_spi_rw] failed, cause by params error."));
        }
        EXPECT_NE(pv_state_get_current_operation(), kPriorityTwoTest) << "the priority-2 test ended";
    }
    // What was read comes back at 68.
    payload_.assign(payload_.size(), 0);
    // A read of 3 bytes fills 68 to 70. Byte 71 must keep the zero of the cleared payload, which
    // shows that nothing is copied past the requested length.
    pv_put_u32(payload_.data() + 64, 3);
    payload_[56] = 0;
    EXPECT_EQ(test(PV_CMD_TEST_SPI_RW), PV_SUCCESS);
    EXPECT_EQ(payload_[68], 0xA0);
    EXPECT_EQ(payload_[70], 0xA2);
    EXPECT_EQ(payload_[71], 0);
}

TEST_F(PvTestCmd, DriverSubCommands) {
    struct Case { const char* text; uint8_t shift; uint32_t result; uint32_t mask; };
    // The cases run in order and share the mask. Shift 7 gives 1 << 7 = 0x80, while shift 0 gives
    // an empty mask and not bit 0. Shift 32 is out of range for a 32-bit mask and leaves the
    // 0x80000000 of the case before. The unknown name reports success and leaves the 2 set by
    // ignore_all.
    for (const Case c : {Case{"ignore", 7, 0, 0x80}, Case{"ignore", 0, 0, 0}, Case{"ignore", 31, 0, 0x80000000},
                         Case{"ignore", 32, PV_ERROR_BAD_PARAMS, 0x80000000}, Case{"ignore_all", 1, 0, 2},
                         Case{"nothing_known", 5, 0, 2}}) {
        payload_[231] = c.shift;
        EXPECT_EQ(driver(c.text), c.result) << c.text << " " << int(c.shift);
        EXPECT_EQ(g_ignore_irq_mask, c.mask) << c.text << " " << int(c.shift);
    }
    // A masked image interrupt is not cleared.
    g_ignore_irq_mask = 0x80;
    ASSERT_EQ(pv_state_execute_operation(PV_OPERATION_NONE, reinterpret_cast<pv_state_payload_t*>(payload_.data())), 0u);
    chip_script::install();
    EXPECT_EQ(irq(PV_IRQ_IMAGE_MASK), PV_SUCCESS);
    EXPECT_EQ(calls("clear_irq"), 0u);

    // get_mode and set_mode.
    chip_script::install();
    EXPECT_EQ(driver("get_mode"), PV_SUCCESS);
    EXPECT_EQ(word(92), 0u);
    pv_state_reset();
    // The mode argument sits at 92, the first byte that driver() does not clear. Mode 1 starts
    // operation 16.
    pv_put_u32(payload_.data() + 92, 1);
    EXPECT_EQ(driver("set_mode"), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), 16u);

    // A crash request changes nothing.
    const uint32_t before = pv_state_get_current_operation();
    EXPECT_EQ(driver("ta_crash"), PV_ERROR_GENERIC);
    EXPECT_EQ(pv_state_get_current_operation(), before);

    // The shared-memory hook's sizes.
    EXPECT_EQ(driver("secure_share_memory_performance"), PV_SUCCESS);
    // The count of sizes is at 100 and the sizes follow from 104, so the eighth and last one is at
    // 104 + 4 * 7 = 132.
    EXPECT_EQ(word(100), 8u);
    EXPECT_EQ(word(104 + 4 * 7), 102400u);
}

TEST_F(PvTestCmd, EsdExceptionArmsAtMostTenEvents) {
    // Asks for 25 events, of which 10 are armed.
    pv_put_u32(payload_.data() + 224, 25);
    EXPECT_EQ(driver("esd_exception"), PV_SUCCESS);
    EXPECT_EQ(g_test_esd_exception_count, 10u);
    std::vector<uint8_t> reinit;
    // Ten armed events outlast these four checks, so each one reports an event in byte 0. Byte 57
    // asks for a new initialisation at the fourth event in a row and stays 0 for the first three.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(main_cmd(PV_CMD_ESD_CHECK), PV_SUCCESS);
        EXPECT_EQ(payload_[0], 1) << i;
        reinit.push_back(payload_[57]);
    }
    EXPECT_EQ(reinit, (std::vector<uint8_t>{0, 0, 0, 1}));
    // Disarmed, a clean check ends the run of events.
    pv_put_u32(payload_.data() + 224, 0);
    EXPECT_EQ(driver("esd_exception"), PV_SUCCESS);
    ASSERT_EQ(main_cmd(PV_CMD_ESD_CHECK), PV_SUCCESS);
    EXPECT_EQ(payload_[0], 0);
    EXPECT_EQ(g_esd_exception_count, 0u);
}

TEST_F(PvTestCmd, SetConfigKeepsTheChipAndItsLimits) {
    std::vector<uint8_t> record(PV_CONFIG_SIZE);
    pv_config_pack(&g_config, record.data());
    // Saved before the command, because the record sent below names another chip and the
    // comparison needs the detected values.
    const uint32_t type = g_config.chip_type, series = g_config.chip_series;
    pv_put_u32(record.data() + 0, 3);        // another chip type
    pv_put_u32(record.data() + 4, 0);        // another series
    pv_put_u32(record.data() + 12, 99);      // fingers per user
    pv_put_u32(record.data() + 52, 500);     // navigation frames
    record[124] = 1;                         // the broken check
    std::memcpy(payload_.data() + 56, record.data(), PV_CONFIG_SIZE);
    // No finger is enrolled: the record is only held to the chip's limits.
    EXPECT_EQ(test(PV_CMD_TEST_SET_CONFIG), PV_SUCCESS);
    EXPECT_EQ(g_config.chip_type, type);
    EXPECT_EQ(g_config.chip_series, series);
    EXPECT_EQ(g_config.max_fingers_per_user, 10u);
    EXPECT_LE(g_config.nav_config[7], 20u);
    EXPECT_EQ(g_config.broken_check_enabled, 1);
    // The record as applied comes back at 56.
    EXPECT_EQ(word(56), type);
    // The reply carries the limited value 10 and not the 99 that was sent, so a caller can see
    // what was applied.
    EXPECT_EQ(word(56 + 12), 10u);
}

TEST_F(PvTestCmd, SetConfigRefusesFewerFingersThanEnrolled) {
    ASSERT_EQ(adapter_setup::start(kGroup, 1), PV_SUCCESS);
    // Two enrolled fingers make the limit of 1 requested below too small.
    for (int f = 0; f < 2; ++f) ASSERT_NE(adapter_setup::enroll_finger(kGroup, 1), 0u);
    const pv_config_t before = g_config;
    std::vector<uint8_t> record(PV_CONFIG_SIZE);
    pv_config_pack(&g_config, record.data());
    pv_put_u32(record.data() + 12, 1);
    // A second change, to the image quality threshold, shows that the record is refused as a
    // whole: it must not be applied while the finger limit is turned down.
    pv_put_u32(record.data() + 72, 77);
    std::memcpy(payload_.data() + 56, record.data(), PV_CONFIG_SIZE);
    EXPECT_EQ(test(PV_CMD_TEST_SET_CONFIG), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(std::memcmp(&g_config, &before, sizeof before), 0) << "nothing changed";
    // Even on refusal the reply holds the record in force, so the requested 1 has been
    // overwritten.
    EXPECT_EQ(word(56 + 12), before.max_fingers_per_user);
}

TEST_F(PvTestCmd, ChipOnlyTestOperationsRunAtTheNextInterrupt) {
    // SPI performance: one image, its timings and first word, then the test ends.
    script().value = 0x1357;
    // The command only starts operation 28; the image is taken when the interrupt arrives, which
    // also ends the operation.
    EXPECT_EQ(test(PV_CMD_TEST_SPI_PERFORMANCE), PV_SUCCESS);
    EXPECT_EQ(word(PV_CMD_HEADER_OPERATION), 28u);
    EXPECT_EQ(irq(PV_IRQ_IMAGE_MASK), PV_SUCCESS);
    EXPECT_EQ(word(PV_IRQ_SPI_FIRST_WORD), 0x1357u);
    EXPECT_EQ(calls("get_mode"), 1u);
    EXPECT_NE(pv_state_get_current_operation(), 28u);

    // SPI transfer: the image suspends sampling.
    chip_script::install();
    EXPECT_EQ(test(PV_CMD_TEST_SPI_TRANSFER), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), 29u);
    EXPECT_EQ(irq(PV_IRQ_IMAGE_MASK), PV_SUCCESS);
    EXPECT_EQ(calls("data_sample_suspend"), 2u) << "once for every image outside authentication, once by the test";
    EXPECT_EQ(test(PV_CMD_TEST_CANCEL), PV_SUCCESS);

    // Sensor validity: the chip's verdict.
    for (bool valid : {true, false}) {
        chip_script::install();
        if (!valid) script().failing = "test_sensor_validity";
        // Clears the verdict 1 left at 56 by the passing round, so that it cannot be mistaken for
        // the failing round's answer. This test finishes inside the command and needs no
        // interrupt.
        payload_.assign(payload_.size(), 0);
        EXPECT_EQ(test(PV_CMD_TEST_SENSOR_VALIDITY), valid ? PV_SUCCESS : 1023u);
        EXPECT_EQ(word(56), valid ? 1u : 0u);
        EXPECT_NE(pv_state_get_current_operation(), 39u);
    }

    // Reset pin: a reset interrupt ends the test without the common reset.
    chip_script::install();
    EXPECT_EQ(test(PV_CMD_TEST_RESET_PIN), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), 40u);
    EXPECT_EQ(irq(PV_IRQ_RESET_MASK), PV_SUCCESS);
    EXPECT_NE(pv_state_get_current_operation(), 40u);
}

TEST_F(PvTestCmd, KavroSensorTestsNeedEngineeringSupport) {
    for (uint32_t id : {PV_CMD_TEST_BAD_POINT, PV_CMD_TEST_PIXEL_OPEN_STEP1, PV_CMD_TEST_PIXEL_OPEN_FINISH,
                        PV_CMD_TEST_PERFORMANCE}) {
        // The switch turned on in SetUp is not enough for these commands. They must fail before
        // the chip configuration is downloaded or sampling resumed, hence the count of zero calls.
        EXPECT_EQ(test(id), PV_ERROR_SENSOR_TEST_FAILED) << id;
        EXPECT_EQ(calls("download_cfg") + calls("data_sample_resume"), 0u);
    }
    // Unknown ids and the ones this entry does not serve.
    for (uint32_t id : {1050u, 1064u, 1076u, 1079u})
        EXPECT_EQ(test(id), PV_ERROR_UNKNOWN_CMD) << id;
}

TEST_F(PvTestCmd, DumpsCopyTheWholeRecords) {
    // The pattern wraps at 256, for example 37 * 7 = 259 is stored as 3, so a shifted or partly
    // copied record would not compare equal.
    for (uint32_t i = 0; i < PV_NAV_RECORD_SIZE; ++i) nav_[i] = static_cast<uint8_t>(i * 7);
    // Selector 6 at the start of the payload picks the navigation record, which is copied in
    // behind it from byte 4.
    pv_put_u32(payload_.data(), 6);
    EXPECT_EQ(dump(PV_CMD_DUMP_DATA), PV_SUCCESS);
    EXPECT_EQ(std::memcmp(payload_.data() + 4, nav_.data(), PV_NAV_RECORD_SIZE), 0);

    // A payload too short for the record copies nothing.
    std::vector<uint8_t> small(4 + PV_NAV_RECORD_SIZE - 1, 0);
    pv_put_u32(small.data(), 6);
    EXPECT_EQ(pv_ta_invoke_dump_cmd_entry_point(PV_CMD_DUMP_DATA, pv_payload{small.data(), static_cast<uint32_t>(small.size())}),
              PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(small[4], 0);

    // The template of an enrolled finger, with its size.
    ASSERT_EQ(adapter_setup::start(kGroup, 1), PV_SUCCESS);
    const uint32_t id = adapter_setup::enroll_finger(kGroup, 1);
    ASSERT_NE(id, 0u);
    uint32_t size = 0;
    // The expected bytes come straight from the algorithm adapter, so the dump is compared with an
    // independent read of the same template.
    ASSERT_EQ(pv_algo_get_fingerTempInfo_size(id, &size), PV_SUCCESS);
    std::vector<uint8_t> expected(size);
    ASSERT_EQ(pv_algo_get_finger_pdu(kGroup, id, expected.data(), size), PV_SUCCESS);
    payload_.assign(payload_.size(), 0);
    pv_put_u32(payload_.data() + PV_DUMP_TEMPLATE_GROUP, kGroup);
    pv_put_u32(payload_.data() + PV_DUMP_TEMPLATE_FINGER, id);
    EXPECT_EQ(dump(PV_CMD_DUMP_TEMPLATE), PV_SUCCESS);
    EXPECT_EQ(word(PV_DUMP_TEMPLATE_SIZE), size);
    EXPECT_EQ(std::vector<uint8_t>(payload_.begin(), payload_.begin() + size), expected);
    // An unknown finger: the size line and nothing written.
    pv_put_u32(payload_.data() + PV_DUMP_TEMPLATE_FINGER, id + 1);
    EXPECT_NE(dump(PV_CMD_DUMP_TEMPLATE), PV_SUCCESS);
    EXPECT_TRUE(logged("[PV_TA][E][pv_ta_dump][pv_ta_dump_template] get finger("));
}

TEST_F(PvTestCmd, FrrFarCommandsPlayBackAndCancel) {
    // The harness takes the adapter's sensor word; the stand-in's is set here.
    g_algo_config.chip_info = (g_sensor.cols << 23) | (g_sensor.rows << 14) | 0x15;
    g_algo_config.enrolling_min_templates = 8;
    struct Case { uint32_t safe_class, slots, result, expected_slots; };
    // The order matters: 0 slots selects the default of 50, 20 is taken as given, and the refused
    // class 5 must leave the 20 of the case before it in place.
    for (const Case c : {Case{2, 0, 0, 50}, Case{2, 20, 0, 20}, Case{5, 20, PV_ERROR_BAD_PARAMS, 20}}) {
        pv_put_u32(payload_.data() + 64, c.safe_class);
        pv_put_u32(payload_.data() + 68, c.slots);
        pv_put_u32(payload_.data() + 72, 0);
        EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_INIT), c.result) << c.safe_class;
        EXPECT_EQ(g_frr_far_template_num, c.expected_slots) << c.safe_class;
    }
    // Play-back before any calibration pass: the preprocessing refuses it.
    payload_.assign(payload_.size(), 0);
    // This has to run before the base frame below, because that frame sets the calibration whose
    // absence is tested here.
    pv_put_u32(payload_.data() + PV_FRR_FAR_MODE, PV_FRR_FAR_MODE_PREPROCESS);
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_PLAY_ENROLL), PV_ERROR_PREPROCESS_FAILED) << "not calibrated yet";
    // A flat base frame calibrates; an unknown play-back mode is refused.
    for (uint32_t i = 0; i < g_sensor.pixel_count; ++i) {
        // Each pixel is a 16-bit value with its low byte first: 3000 is 0x0BB8, stored as 0xB8 and
        // then 0x0B from byte 76 on.
        payload_[76 + 2 * i] = 3000 & 0xFF;
        payload_[77 + 2 * i] = 3000 >> 8;
    }
    pv_put_u32(payload_.data() + PV_FRR_FAR_MODE, 0);
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_PLAY_BASE_FRAME), PV_SUCCESS);
    EXPECT_EQ(g_frr_far_calibration_type, 1u);
    pv_put_u32(payload_.data() + PV_FRR_FAR_MODE, 702);
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_PLAY_AUTHENTICATE), PV_ERROR_BAD_PARAMS);

    // Cancelling a live recording operation ends the harness too.
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_RECORD_ENROLL), PV_SUCCESS);
    EXPECT_EQ(pv_state_get_current_operation(), 31u);
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_CANCEL), PV_SUCCESS);
    EXPECT_NE(pv_state_get_current_operation(), 31u);
    // Back to 0 from the 1 set by the base frame, so cancelling drops the calibration along with
    // the operation.
    EXPECT_EQ(g_frr_far_calibration_type, 0u);
    // Twice, outside the operations: harmless.
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_CANCEL), PV_SUCCESS);
    EXPECT_EQ(test(PV_CMD_TEST_FRR_FAR_CANCEL), PV_SUCCESS);
}

}  // namespace
