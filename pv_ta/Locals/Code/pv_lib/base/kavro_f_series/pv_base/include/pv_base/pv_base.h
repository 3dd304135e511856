// Base frames and calibration objects: when a frame captured without a
// finger may serve as a base, the last FDT value sets, the three stored
// references ("pv_calibration.so", "pv_fdt_base.so", "pv_nav_base.so"), their
// reload at start, and the reaction to interrupts that invalidate a base.
//
// A base cycle is the navigation-base operation (7) followed by the
// finger-base operation (5) of the operation state machine; the interrupt
// processing hands each operation its frame.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"
#include "pv_state/pv_state.h"

inline constexpr uint32_t PV_BASE_FDT_SETS = 3;
inline constexpr uint32_t PV_BASE_FDT_VALUES = 12;
// "pv_fdt_base.so": the CRC prefix and 12 little-endian u16 values.
inline constexpr uint32_t PV_BASE_CRC_PREFIX = 4;
inline constexpr uint32_t PV_BASE_FDT_OBJECT_SIZE = PV_BASE_CRC_PREFIX + 2 * PV_BASE_FDT_VALUES;

// Finger-detection state: an event code of pv_fdt_get_event_type (0-3), or
// 4 while not classified.
inline constexpr uint32_t PV_BASE_FDT_UNCLASSIFIED = 4;

extern uint16_t g_fdt_base_data[PV_BASE_FDT_SETS][PV_BASE_FDT_VALUES];
extern uint8_t g_fdt_base_frame_count;
extern uint8_t g_is_base_data_ok;
extern uint8_t g_base_data_check_count;
extern uint8_t g_need_update_fdt_base;
extern uint8_t g_need_check_temperature_change;
extern uint32_t g_pre_fdt_state;
extern uint32_t g_cur_fdt_state;
extern uint32_t g_nav_fdt_state;
extern uint32_t g_image_fdt_state;

// Saves "CRC-32 of content, most significant byte first" then the content.
uint32_t save_so_content_with_crc(const char* name, const uint8_t* content, uint32_t length);
// Loads an object saved so and checks its CRC (PV_ERROR_CORRUPT_CONTENT on a
// mismatch). The caller receives the whole object, prefix included, and
// frees it with pv_free; on failure nothing is handed out.
uint32_t load_so_content_with_crc(const char* name, uint8_t** buffer, uint32_t* length);

// Stores the algorithm's calibration record as "pv_calibration.so".
uint32_t pv_base_save_calibration();
// Start-up: reloads the three objects, then starts a base cycle with an FDT refresh.
uint32_t pv_base_init_finished(pv_state_payload_t* payload);
// The finger-base operation's image (operation 5).
uint32_t pv_base_update_finger_base(uint16_t* pixels, uint32_t count, pv_state_payload_t* payload);
// The navigation-base operation's frame (operation 7).
uint32_t pv_base_update_nav_base(const uint16_t* pixels, uint32_t count, pv_state_payload_t* payload);
// Runs the long-press check operation (8).
uint32_t pv_base_check_finger_long_press(pv_state_payload_t* payload);
// The long-press check's image: no finger in it starts a new base cycle.
uint32_t pv_base_do_finger_long_press_check(const uint16_t* pixels, uint32_t count, pv_state_payload_t* payload);

uint32_t pv_base_on_down_irq();
uint32_t pv_base_on_up_irq(pv_state_payload_t* payload);
uint32_t pv_base_on_pre_enroll(pv_state_payload_t* payload);
// After a finger-down: a frame without a finger (a temperature drift fired
// the interrupt) starts a new base cycle and gives PV_ERROR_INVALID_FINGER_PRESS.
uint32_t pv_base_on_image_irq(const uint16_t* pixels, uint32_t count, pv_state_payload_t* payload);
uint32_t pv_base_on_nav_irq(const uint16_t* pixels, uint32_t count, pv_state_payload_t* payload);
uint32_t pv_base_on_fdt_reverse_irq(pv_state_payload_t* payload);
uint32_t pv_base_on_temperature_change_irq();
bool pv_base_is_finger_base_vaild();
bool pv_base_is_nav_base_vaild();

// Back to the start (as after a restart of the application): no sets, no
// confirmed base, every state unclassified. Touches neither the chip nor
// the stored objects.
void pv_base_reset();
