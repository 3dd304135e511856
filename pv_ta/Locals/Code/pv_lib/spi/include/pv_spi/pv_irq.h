// Interrupt types of the sensor: one bit per kind, as get_irq_type reports
// them and clear_irq takes them.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_IRQ_FINGER_DOWN_MASK = 0x2;
inline constexpr uint32_t PV_IRQ_FINGER_UP_MASK = 0x4;
inline constexpr uint32_t PV_IRQ_IMAGE_MASK = 0x80;
inline constexpr uint32_t PV_IRQ_RESET_MASK = 0x100;
inline constexpr uint32_t PV_IRQ_TMR_IRQ_MNT_MASK = 0x200;
inline constexpr uint32_t PV_IRQ_ONE_FRAME_DONE_MASK = 0x400;
inline constexpr uint32_t PV_IRQ_ESD_IRQ_MASK = 0x800;
inline constexpr uint32_t PV_IRQ_ADC_FIFO_FULL_MASK = 0x1000;
inline constexpr uint32_t PV_IRQ_ADC_FIFO_HALF_MASK = 0x2000;
inline constexpr uint32_t PV_IRQ_FDT_REVERSE_MASK = 0x4000;
inline constexpr uint32_t PV_IRQ_NAV_MASK = 0x8000;

// Sensor modes the application asks for.
enum : uint32_t {
    PV_MODE_IMAGE = 0,
    PV_MODE_KEY = 1,
    PV_MODE_SLEEP = 2,
    PV_MODE_FF = 3,
    PV_MODE_NAV = 4,
    PV_MODE_NAV_BASE = 5,
    PV_MODE_DEBUG = 6,
    PV_MODE_FINGER_BASE = 7,
    PV_MODE_IDLE = 8,
    PV_MODE_HBD = 9,
    PV_MODE_HBD_DEBUG = 10,
};
