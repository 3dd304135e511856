// The main commands' handlers, by family. Each takes the payload (byte 0 is
// the payload head), whose length the dispatcher has checked against the
// command's fields, and returns the command's result.
#pragma once

#include <cstdint>

inline constexpr const char* PV_TA_LOG = "[PV_TA][E][pv_ta]";

// Sensor bring-up (pv_ta_sensor_cmds.cpp).
uint32_t pv_ta_detect_sensor(uint8_t* payload);
uint32_t pv_ta_init(uint8_t* payload);
uint32_t pv_ta_download_fw(uint8_t* payload);
uint32_t pv_ta_download_cfg(uint8_t* payload);
uint32_t pv_ta_init_finished(uint8_t* payload);

// Screen, power, ESD and operation changes (pv_ta_screen_cmds.cpp).
uint32_t pv_ta_cancel(uint8_t* payload);
uint32_t pv_ta_test_cancel(uint8_t* payload);
uint32_t pv_ta_screen_on(uint8_t* payload);
uint32_t pv_ta_screen_off(uint8_t* payload);
uint32_t pv_ta_esd_check(uint8_t* payload);
uint32_t pv_ta_camera_capture(uint8_t* payload);
uint32_t pv_ta_enable_fingerprint_module(uint8_t* payload);
uint32_t pv_ta_start_hbd(uint8_t* payload);
uint32_t pv_ta_navigate(uint8_t* payload);
uint32_t pv_ta_navigate_complete(uint8_t* payload);

// Navigation events (pv_ta_nav_cmds.cpp).
uint32_t pv_ta_detect_nav_event(uint8_t* payload);
