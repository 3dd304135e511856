// The fingerprint application's one command entry: the 16-byte header
// selects a command category (main, user, test, dump) or one of four fixed
// queries; the command lies in the shared buffer.
#pragma once

#include <cstdint>

#include "pv_command/pv_command.h"

// Runs one command. `buffer` is the shared buffer (command id at byte 0,
// payload from byte 16), `length` the header's word 3. Returns 1003 for a
// null header or buffer, else 0: a command's own status travels in the
// payload head (main, test) or not at all (user, dump).
uint32_t zq_fp_invokeCommand(pv_ta_command_header* header, uint8_t* buffer, uint32_t length);

// The user commands (category 2): results go into the payload.
uint32_t pv_ta_invoke_user_cmd_entry_point(uint32_t command, const pv_payload& payload);

// Test (category 3) and dump (category 4) commands: framed (length check,
// payload head, unknown-id line) with no commands of their own yet. Both are
// served only with the engineering switch on; otherwise each command gives
// 1068 (test: in the payload head).
uint32_t pv_ta_invoke_test_cmd_entry_point(uint32_t command, const pv_payload& payload);
uint32_t pv_ta_invoke_dump_cmd_entry_point(uint32_t command, const pv_payload& payload);

// The engineering switch (off by default): test and dump commands export
// biometric data and can change the configuration, so a phone serves them
// only when its launch configuration asks for it.
void pv_ta_set_engineering(bool on);
bool pv_ta_engineering();

// Queries (category not 1-4).
inline constexpr uint32_t PV_QUERY_CLASS_1 = 1;
inline constexpr uint32_t PV_QUERY_CLASS_2 = 2;
inline constexpr uint32_t PV_QUERY_LAST_IDENTIFY_ID = 132;
inline constexpr uint32_t PV_QUERY_AUTHENTICATOR_VERSION = 133;
inline constexpr uint32_t PV_QUERY_ID_LIST = 130;
inline constexpr uint32_t PV_QUERY_WECHAT_IDENTIFY_ID = 150;

// The texts of query (2, 150).
inline constexpr char PV_ALGO_VERSION_TEXT[] = "Kavro-F-Series_V1.0.09.170215";
inline constexpr char PV_SENSOR_MODEL_NAME[] = "KAVROH";
// Age limit of the last identification that the queries report.
inline constexpr uint32_t PV_IDENTIFY_MAX_AGE = 5000000;
