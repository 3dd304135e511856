// What the interrupt sequence and its handlers share.
#pragma once

#include <cstdint>

#include "pv_state/pv_state.h"

inline constexpr const char* PV_IRQ_LOG = "[PV_TA][E][pv_irq]";

// The image record: the chip's raw frame at 0, the frame's pixels (16-bit)
// from 22184, their count at 51752.
inline constexpr uint32_t PV_IRQ_IMAGE_PIXELS = 22184;
inline constexpr uint32_t PV_IRQ_IMAGE_CLEAR = 273744;

inline pv_state_payload_t* state_payload(uint8_t* payload) {
    return reinterpret_cast<pv_state_payload_t*>(payload);
}

// The current image: pixels and count of the image record.
uint16_t* irq_pixels();
uint32_t irq_pixel_count();
// The navigation frames (slot 0 of the navigation record) and their count.
uint16_t* irq_nav_frames();
uint32_t irq_nav_frame_count();
// Pixel count of the navigation base frame read by the last interrupt.
extern uint32_t g_nav_base_pixel_count;

// Logs "<function> exit" and returns err (0 passes silently).
uint32_t irq_fail(const char* function, uint32_t err);

// The handler of an operation for the type; *switch_mode_flag as for
// irq_authenticate.
uint32_t irq_handle_operation(uint32_t operation, uint32_t type, uint8_t* payload, uint32_t* switch_mode_flag);
// The reset handling with the payload whose reset flag it may set.
uint32_t irq_common_reset(uint8_t* payload);
