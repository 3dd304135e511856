// The test and dump command tables: factory and engineering tools start test
// operations, download firmware, exercise the SPI link and drive the FRR/FAR
// harness (test commands), or copy templates, images and navigation data out
// (dump commands). The entries frame them; these tables run them.
#pragma once

#include <cstdint>

// Test command ids (category 3).
enum pv_test_cmd_id : uint32_t {
    PV_CMD_TEST_BAD_POINT = 1024,
    PV_CMD_TEST_PIXEL_OPEN = 1025,
    PV_CMD_TEST_PIXEL_OPEN_STEP1 = 1026,
    PV_CMD_TEST_PIXEL_OPEN_FINISH = 1027,
    PV_CMD_TEST_PERFORMANCE = 1028,
    PV_CMD_TEST_SPI_PERFORMANCE = 1029,
    PV_CMD_TEST_SPI_TRANSFER = 1030,
    PV_CMD_TEST_PRE_SPI = 1031,
    PV_CMD_TEST_SPI = 1032,
    PV_CMD_TEST_SPI_RW = 1033,
    PV_CMD_TEST_PRE_GET_VERSION = 1034,
    PV_CMD_TEST_GET_VERSION = 1035,
    PV_CMD_TEST_FRR_FAR_INIT = 1036,
    PV_CMD_TEST_FRR_FAR_RECORD_BASE_FRAME = 1037,
    PV_CMD_TEST_FRR_FAR_RECORD_ENROLL = 1038,
    PV_CMD_TEST_FRR_FAR_RECORD_AUTHENTICATE = 1039,
    PV_CMD_TEST_FRR_FAR_RECORD_AUTHENTICATE_FINISH = 1040,
    PV_CMD_TEST_FRR_FAR_PLAY_BASE_FRAME = 1041,
    PV_CMD_TEST_FRR_FAR_PLAY_ENROLL = 1042,
    PV_CMD_TEST_FRR_FAR_PLAY_AUTHENTICATE = 1043,
    PV_CMD_TEST_FRR_FAR_ENROLL_FINISH = 1044,
    PV_CMD_TEST_FRR_FAR_CANCEL = 1045,
    PV_CMD_TEST_RESET_PIN = 1046,
    PV_CMD_TEST_DOWNLOAD_FW = 1047,
    PV_CMD_TEST_DOWNLOAD_CFG = 1048,
    PV_CMD_TEST_DOWNLOAD_FWCFG = 1049,
    PV_CMD_TEST_SENSOR_VALIDITY = 1051,
    PV_CMD_TEST_SET_CONFIG = 1052,
    PV_CMD_TEST_DRIVER_CMD = 1053,
    PV_CMD_TEST_UNTRUSTED_ENROLL = 1054,
    PV_CMD_TEST_UNTRUSTED_AUTHENTICATE = 1055,
    PV_CMD_TEST_DELETE_UNTRUSTED_ENROLLED_FINGER = 1056,
    PV_CMD_TEST_CHECK_FINGER_EVENT = 1057,
    PV_CMD_TEST_BIO_CALIBRATION = 1058,
    PV_CMD_TEST_HBD_CALIBRATION = 1059,
    PV_CMD_TEST_RAWDATA = 1061,
    PV_CMD_TEST_READ_CFG = 1062,
    PV_CMD_TEST_READ_FW = 1063,
    PV_CMD_TEST_PRIOR_CANCEL = 1077,
    PV_CMD_TEST_NOISE = 1078,
};

// Dump command ids (category 4).
inline constexpr uint32_t PV_CMD_DUMP_TEMPLATE = 1075;
inline constexpr uint32_t PV_CMD_DUMP_DATA = 1076;

// Areas of the firmware and configuration commands: firmware from 56 with
// its length at 43080, configuration from 43084 with its length at 43340.
inline constexpr uint32_t PV_TEST_FW_DATA = 56;
inline constexpr uint32_t PV_TEST_FW_LENGTH = 43080;
inline constexpr uint32_t PV_TEST_CFG_DATA = 43084;
inline constexpr uint32_t PV_TEST_CFG_LENGTH = 43340;
// TEST_SPI_RW moves at most this many register bytes (from 68).
inline constexpr uint32_t PV_TEST_SPI_RW_MAX = 24;
// DUMP_TEMPLATE's fields.
inline constexpr uint32_t PV_DUMP_TEMPLATE_SIZE = 409600;
inline constexpr uint32_t PV_DUMP_TEMPLATE_GROUP = 409604;
inline constexpr uint32_t PV_DUMP_TEMPLATE_FINGER = 409608;

// 0 keeps the sensor tests of the kavro family off (they answer 1062).
extern uint8_t g_sensor_engineer_available;

// Runs a test command on a payload of `length` bytes (head included).
// *known is false for an id outside the table, which runs nothing. A
// command whose fields reach past the payload gives 1003 and runs nothing.
uint32_t pv_ta_run_test_cmd(uint32_t command, uint8_t* payload, uint32_t length, bool* known);
// The same for dump commands.
uint32_t pv_ta_run_dump_cmd(uint32_t command, uint8_t* payload, uint32_t length, bool* known);
