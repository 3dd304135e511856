// The main command dispatcher (category 1): sensor bring-up, enrolment and
// authentication requests, finger storage, screen and power events, ESD
// checks, navigation, heart-beat start, FIDO authentication and settings.
// Every command reports its result in the payload head.
#pragma once

#include <cstdint>

#include "pv_command/pv_command.h"

enum pv_cmd_id : uint32_t {
    PV_CMD_DETECT_SENSOR = 1000,
    PV_CMD_INIT = 1001,
    PV_CMD_EXIT = 1002,
    PV_CMD_DOWNLOAD_FW = 1003,
    PV_CMD_DOWNLOAD_CFG = 1004,
    PV_CMD_INIT_FINISHED = 1005,
    PV_CMD_PRE_ENROLL = 1006,
    PV_CMD_ENROLL = 1007,
    PV_CMD_POST_ENROLL = 1008,
    PV_CMD_CANCEL = 1009,
    PV_CMD_AUTHENTICATE = 1010,
    PV_CMD_GET_AUTH_ID = 1011,
    PV_CMD_SAVE = 1012,
    PV_CMD_REMOVE = 1013,
    PV_CMD_SET_ACTIVE_GROUP = 1014,
    PV_CMD_ENUMERATE = 1015,
    PV_CMD_IRQ = 1016,
    PV_CMD_SCREEN_ON = 1017,
    PV_CMD_SCREEN_OFF = 1018,
    PV_CMD_ESD_CHECK = 1019,
    PV_CMD_SET_SAFE_CLASS = 1020,
    PV_CMD_CAMERA_CAPTURE = 1021,
    PV_CMD_ENABLE_FINGERPRINT_MODULE = 1022,
    PV_CMD_ENABLE_FF_FEATURE = 1023,
    PV_CMD_TEST_CANCEL = 1060,
    PV_CMD_NAVIGATE = 1064,
    PV_CMD_DETECT_NAV_EVENT = 1065,
    PV_CMD_NAVIGATE_COMPLETE = 1066,
    PV_CMD_SET_SESSION_ID = 1068,
    PV_CMD_GET_SESSION_ID = 1069,
    PV_CMD_CHECK_FINGER_LONG_PRESS = 1070,
    PV_CMD_START_HBD = 1072,
    PV_CMD_AUTHENTICATE_FIDO = 1073,
    PV_CMD_HMAC_KEY = 1074,
    PV_CMD_UPDATE_STITCH = 1079,
};

// Runs one main command on its payload (byte 0 is the payload head). A
// payload shorter than the 56-byte head gives 1003 with nothing written; a
// command whose own fields reach past the payload gives 1003 and runs
// nothing. Otherwise the head gets the mode, operation, result and queue.
uint32_t pv_ta_invoke_cmd_entry_point(uint32_t command, const pv_payload& payload);

// TEST_CANCEL, shared by the main and the test tables: the current
// operation to u32 at 56, then the test operation is cancelled.
uint32_t pv_ta_test_cancel(uint8_t* payload);

// The algorithm configuration's fields that come from the configuration
// record: bytes 88-131 of a 132-byte algorithm configuration.
inline constexpr uint32_t PV_TA_ALGO_CONFIG_FIELDS = 88;
void pv_ta_algo_config_fields(uint8_t* config);

// The authenticator version the application hands to the version hook.
inline constexpr uint32_t PV_TA_AUTHENTICATOR_VERSION = 2017052212;

// State of the screen, power and ESD commands.
extern uint32_t g_esd_exception_count;
// ESD checks that must still report an event (a test command sets it).
extern uint32_t g_test_esd_exception_count;
// The sensor's OTP information as INIT_FINISHED last read it.
extern uint8_t g_sensor_otp_info[32];
