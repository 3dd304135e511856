// What the test and dump tables share.
#pragma once

#include <cstdint>

#include "pv_state/pv_state.h"

inline constexpr const char* PV_TEST_LOG = "[PV_TA][E][pv_ta_test]";
inline constexpr const char* PV_DUMP_LOG = "[PV_TA][E][pv_ta_dump]";

inline pv_state_payload_t* test_state_payload(uint8_t* payload) {
    return reinterpret_cast<pv_state_payload_t*>(payload);
}

// Logs the exit line under the handler's name when err is not 0.
uint32_t test_result(const char* function, uint32_t err);

// TEST_DRIVER_CMD (text at 56) and TEST_SET_CONFIG.
uint32_t pv_ta_test_driver_cmd(uint8_t* payload);
uint32_t pv_ta_test_set_config(uint8_t* payload);
