// The test and dump entries as their tests drive them, with the engineering
// switch on: the scripted chip, the adapter's test stand-in and the
// services' stand-ins, and the payload's fields.
#pragma once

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

// Lets tests send commands through the application's entry points over one shared payload. SetUp
// resets configuration, sensor, state and interrupts and points the global image and navigation
// buffers at vectors the fixture owns. The helpers then fill request fields and call an entry, and
// word() reads back what the command left. The payload is not cleared between calls, so a field
// written for one command can still be there for the next.
inline constexpr uint32_t kGroup = 7;
inline constexpr uint32_t kPriorityTwoTest = 39;  // sensor validity

class PvTestCmd : public ::testing::Test {
protected:
    void SetUp() override {
        fp_ta_standin::resetAll();
        pv_algo_fake::reset();
        pv_config_init();
        ASSERT_EQ(pv_sensor_init(), PV_SUCCESS);
        chip_script::install();
        pv_state_reset();
        pv_irq_reset();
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
        // The globals point into vectors that are destroyed with the fixture, so they must not
        // outlive it.
        g_image_data = nullptr;
        g_nav_data = nullptr;
        pv_algo_fake::reset();
    }
    // Returns the result word in the payload header and drops the entry's return value, whereas
    // dump() and main_cmd() return the entry's own value.
    uint32_t test(uint32_t id) {
        pv_ta_invoke_test_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
        return word(PV_CMD_HEADER_RESULT);
    }
    uint32_t dump(uint32_t id) {
        return pv_ta_invoke_dump_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
    }
    // Zeroes 56 to 91 first, so a short name keeps no tail of the last one; arguments from 92 on
    // survive.
    uint32_t driver(const char* text) {
        std::memset(payload_.data() + 56, 0, 36);
        std::memcpy(payload_.data() + 56, text, std::strlen(text));
        return test(PV_CMD_TEST_DRIVER_CMD);
    }
    uint32_t main_cmd(uint32_t id) {
        return pv_ta_invoke_cmd_entry_point(id, pv_payload{payload_.data(), static_cast<uint32_t>(payload_.size())});
    }
    uint32_t irq(uint32_t type) {
        chip_script::script().types.push_back(type);
        pv_put_u32(payload_.data() + PV_IRQ_STEP, 1);
        return main_cmd(PV_CMD_IRQ);
    }
    uint32_t word(uint32_t at) const { return pv_get_u32(payload_.data() + at); }
    static bool logged(const std::string& text) { return fp_ta_standin::logged(text); }
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> image_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
    std::vector<uint8_t> nav_ = std::vector<uint8_t>(PV_TA_WORK_BUFFER_SIZE, 0);
};
