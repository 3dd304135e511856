// TEST_DRIVER_CMD: a sub-command text at 56, matched by prefix in table
// order; and TEST_SET_CONFIG, which replaces the configuration record within
// the limits the detected chip allows.
#include <cstring>
#include <iterator>

#include "pv_algo.h"
#include "pv_broken/pv_broken.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_platform.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_test_cmd_internal.h"

namespace {

constexpr uint32_t kText = 56;
constexpr uint32_t kTextEnd = 92;  // the text ends before the first argument
constexpr uint32_t kModeWord = 92;
constexpr uint32_t kNoMode = 1000;
constexpr uint32_t kEsdCount = 224;
constexpr uint32_t kEsdMax = 10;
constexpr uint32_t kAddress = 228;
constexpr uint32_t kValue = 230;
constexpr uint32_t kShift = 231;
constexpr uint32_t kChipSeriesQarnelM = 2;
constexpr uint32_t kSharedSizes[] = {0, 1, 8, 32, 1024, 10240, 51200, 102400};

// Test operations of the sensor modes 0-10.
constexpr uint32_t kModeOperations[] = {13, 16, 21, 15, 17, 44, 14, 19, 20, 23, 22};

uint32_t get_mode(uint8_t* payload) {
    uint32_t mode = kNoMode;
    const uint32_t err = g_spi_function.get_mode(&mode);
    pv_put_u32(payload + kModeWord, mode);
    return err;
}

uint32_t set_mode(uint8_t* payload) {
    const uint32_t mode = pv_get_u32(payload + kModeWord);
    const uint32_t op = mode < std::size(kModeOperations) ? kModeOperations[mode] : 44;
    return pv_state_execute_operation(op, test_state_payload(payload));
}

uint32_t timer(uint8_t*) {
    uint64_t before = 0, after = 0;
    pv_get_timestamp(&before);
    pv_sleep(10);
    pv_get_timestamp(&after);
    return PV_SUCCESS;
}

uint32_t erase_fw(uint8_t*) { return g_spi_function.erase_fw(); }
uint32_t write_product_info(uint8_t* payload) { return g_spi_function.write_product_info(payload[96]); }
uint32_t nothing(uint8_t*) { return PV_SUCCESS; }

// The shared-memory performance hook measures nothing in this build.
uint64_t shared_memory_performance(const uint8_t*, uint32_t) { return 0; }

uint32_t shared_memory(uint8_t* payload) {
    uint8_t* block = static_cast<uint8_t*>(pv_malloc(102400));
    if (block == nullptr)
        return PV_ERROR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < std::size(kSharedSizes); ++i) {
        pv_put_u32(payload + 104 + 4 * i, kSharedSizes[i]);
        pv_put_u64(payload + 144 + 8 * i, shared_memory_performance(block, kSharedSizes[i]));
    }
    pv_put_u32(payload + 100, std::size(kSharedSizes));
    pv_free(block);
    return PV_SUCCESS;
}

uint32_t esd_exception(uint8_t* payload) {
    const uint32_t n = pv_get_u32(payload + kEsdCount);
    g_test_esd_exception_count = n < kEsdMax ? n : kEsdMax;
    return PV_SUCCESS;
}

// A crash request is logged and refused: the application keeps running and
// nothing changes.
uint32_t ta_crash(uint8_t*) {
    pv_log_line("%s[%s] ta_crash requested, refused", PV_TEST_LOG, "pv_ta_test_driver_cmd");
    return PV_ERROR_GENERIC;
}

uint16_t address(const uint8_t* payload) { return static_cast<uint16_t>(payload[kAddress] | payload[kAddress + 1] << 8); }

uint32_t write_byte(uint8_t* payload) {
    return g_config.chip_series == kChipSeriesQarnelM ? g_spi_function.write_byte(address(payload), payload[kValue])
                                                      : PV_SUCCESS;
}

uint32_t read_byte(uint8_t* payload) {
    return g_config.chip_series == kChipSeriesQarnelM ? g_spi_function.read_byte(address(payload), payload + kValue)
                                                      : PV_SUCCESS;
}

// Interrupt bits 0-31 can be masked; a larger shift is refused.
uint32_t ignore(uint8_t* payload) {
    const uint8_t shift = payload[kShift];
    if (shift > 31)
        return PV_ERROR_BAD_PARAMS;
    g_ignore_irq_mask = shift == 0 ? 0 : 1u << shift;
    return PV_SUCCESS;
}

struct sub_command {
    const char* text;
    uint32_t (*run)(uint8_t* payload);
};

constexpr sub_command kSubCommands[] = {
    {"get_mode", get_mode},
    {"set_mode", set_mode},
    {"timer", timer},
    {"erase_fw", erase_fw},
    {"write_product_info", write_product_info},
    {"clear_storage", nothing},
    {"secure_share_memory_performance", shared_memory},
    {"esd_exception", esd_exception},
    {"ta_crash", ta_crash},
    {"write", write_byte},
    {"read", read_byte},
    {"ignore", ignore},
};

// The text at 56 starts with the sub-command's name; the text is read only
// within its field.
bool starts_with(const uint8_t* text, const char* name) {
    const size_t n = std::strlen(name);
    return n <= kTextEnd - kText && std::memcmp(text, name, n) == 0;
}

}  // namespace

uint32_t pv_ta_test_driver_cmd(uint8_t* payload) {
    for (const sub_command& c : kSubCommands)
        if (starts_with(payload + kText, c.text))
            return test_result("pv_ta_test_driver_cmd", c.run(payload));
    return PV_SUCCESS;
}

uint32_t pv_ta_test_set_config(uint8_t* payload) {
    constexpr const char* name = "pv_ta_test_set_config";
    const pv_config_t before = g_config;
    pv_config_unpack(payload + kText, &g_config);
    // The chip stays the detected one, and the record is held to what it
    // supports, as at detection.
    g_config.chip_type = before.chip_type;
    g_config.chip_series = before.chip_series;
    uint32_t err = pv_sensor_info_init();
    if (err == PV_SUCCESS) {
        uint8_t algo[PV_ALGO_CONFIG_SIZE] = {};
        pv_ta_algo_config_fields(algo);
        // The adapter refuses a finger limit below the enrolled fingers.
        err = pv_algo_update_config(algo + PV_TA_ALGO_CONFIG_FIELDS);
    }
    if (err != PV_SUCCESS) {
        g_config = before;
        pv_sensor_info_init();
    }
    pv_config_pack(&g_config, payload + kText);
    if (err != PV_SUCCESS)
        return test_result(name, err);
    const uint32_t action = pv_get_u32(payload + 228);
    if (action == 802 || action == 809) {
        err = pv_state_cancel_test_operation(test_state_payload(payload));
    } else if (action == 822) {
        if (g_config.broken_check_enabled != 0) {
            err = pv_broken_check_init(&g_spi_function);
            if (err == PV_SUCCESS)
                err = g_spi_function.start_sensor_broken_check();
        } else {
            err = pv_broken_check_destroy();
            if (err == PV_SUCCESS)
                err = g_spi_function.stop_sensor_broken_check();
        }
        // A broken-check failure is logged; the new record stays.
        test_result(name, err);
        err = PV_SUCCESS;
    }
    return test_result(name, err);
}
