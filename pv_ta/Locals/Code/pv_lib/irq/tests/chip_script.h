// A scripted chip operation table for the interrupt path's tests: queued
// interrupt types, frames of a fixed value, one slot that fails on demand,
// and the number of calls of each slot.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace chip_script {

struct Script {
    std::deque<uint32_t> types;   // get_irq_type answers in order, then 0
    uint32_t pixels = 14784;      // pixels post_get_image writes
    uint16_t value = 2000;        // their value
    uint32_t speed = 7;           // what get_speed reports
    std::string failing;          // slot name that returns `failure`
    uint32_t failure = 1023;
    uint8_t nav_frames = 3;       // frames post_get_nav_image reports
    uint8_t nav_finger_up = 0;
    uint8_t esd_flag = 0;         // what esd_check reports
};

Script& script();
// Calls of a slot since install().
uint32_t calls(const std::string& slot);
// Argument of the last clear_irq and set_mode calls.
uint32_t last_cleared();
uint32_t last_mode();
// Address and length of the last register read or write.
uint32_t last_register();
uint32_t last_register_length();
// Fills g_spi_function with the scripted slots and clears the counts.
void install();

}  // namespace chip_script
