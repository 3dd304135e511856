// The operation and mode state machine: exactly one operation runs at a
// time, each puts the sensor into its mode; requests replace the current
// operation, wait in a queue slot of their priority, or preempt.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_OPERATION_COUNT = 45;   // operations 0-44
inline constexpr uint32_t PV_OPERATION_INVALID = 45; // no operation
inline constexpr uint32_t PV_OPERATION_QUEUE_SLOTS = 10;
inline constexpr uint32_t PV_MODE_NONE = 1000;       // no mode change

enum : uint32_t {
    PV_OPERATION_ENROLL = 0,
    PV_OPERATION_AUTHENTICATE_IMAGE = 1,
    PV_OPERATION_AUTHENTICATE_FF = 2,
    PV_OPERATION_AUTHENTICATE_SLEEP = 3,
    PV_OPERATION_AUTHENTICATE_FIDO = 4,
    PV_OPERATION_FINGER_BASE = 5,
    PV_OPERATION_NAV = 6,
    PV_OPERATION_NAV_BASE = 7,
    PV_OPERATION_CHECK_FINGER_LONG_PRESS = 8,
    PV_OPERATION_HOME_KEY = 9,
    PV_OPERATION_TEST_KEY_MODE = 16,
    PV_OPERATION_TEST_PIXEL_OPEN_STEP1 = 24,
    PV_OPERATION_TEST_PIXEL_OPEN_STEP2 = 25,
    PV_OPERATION_TEST_PERFORMANCE = 27,
    PV_OPERATION_TEST_FRR_FAR_BASE = 30,
    PV_OPERATION_TEST_FRR_FAR_ENROLL = 31,
    PV_OPERATION_TEST_FRR_FAR_AUTHENTICATE = 32,
    PV_OPERATION_TEST_UNTRUSTED_ENROLL = 33,
    PV_OPERATION_TEST_UNTRUSTED_AUTHENTICATE = 34,
    PV_OPERATION_TEST_HBD_CALIBRATION = 37,
    PV_OPERATION_TEST_RAW_DATA = 38,
    PV_OPERATION_SCREEN_OFF_SLEEP = 42,
    PV_OPERATION_NONE = 44,
};

// The request payload: byte 0 is set to 1 when a mode change failed, so that
// the normal world resets the sensor.
struct pv_state_payload_t {
    uint8_t reset_flag;
};

// Slot p holds the operation waiting at priority p, or PV_OPERATION_INVALID.
extern uint32_t g_operation_array[PV_OPERATION_QUEUE_SLOTS];
extern uint32_t g_authenticate_last_result;
extern uint32_t g_is_normal_cfg;

uint32_t pv_state_get_mode(uint32_t op);
uint32_t pv_state_get_priority_of_operation(uint32_t op);
uint32_t pv_state_get_current_operation();
uint32_t pv_state_get_current_mode();
bool pv_state_is_authenticate(uint32_t op);
bool pv_state_is_base_operation(uint32_t op);
bool pv_state_is_test_operation(uint32_t op);
uint32_t pv_state_get_default_operation();
uint32_t pv_state_get_next_operation();
uint32_t pv_state_execute_operation(uint32_t op, pv_state_payload_t* payload);
uint32_t pv_state_operation_done(pv_state_payload_t* payload);
uint32_t pv_state_require_down_and_up_in_pairs_begin();
uint32_t pv_state_require_down_and_up_in_pairs_end(pv_state_payload_t* payload);
uint32_t pv_state_cancel_operation(pv_state_payload_t* payload);
uint32_t pv_state_cancel_prior_test_operation(pv_state_payload_t* payload);
uint32_t pv_state_cancel_test_operation(pv_state_payload_t* payload);
void pv_state_dump();
// Back to the start: no operation, an empty queue, no pairing.
void pv_state_reset();
