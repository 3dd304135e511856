// The navigation data record in the shared work buffer (g_nav_data): the
// chip's raw navigation area, then 20 frame slots of 19008 bytes, then the
// record's frame count and navigation word, then each slot's valid byte and
// its finger-up byte. The flags stay out of the slots: a whole-image frame of
// f (9504 samples) fills its slot to the last byte.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_NAV_RECORD_SIZE = 491120;
inline constexpr uint32_t PV_NAV_RAW_OFFSET = 0;
inline constexpr uint32_t PV_NAV_FRAMES_OFFSET = 110904;
inline constexpr uint32_t PV_NAV_FRAME_SLOT_SIZE = 19008;
inline constexpr uint32_t PV_NAV_FRAME_SLOTS = 20;
inline constexpr uint32_t PV_NAV_FRAME_COUNT_OFFSET = PV_NAV_FRAMES_OFFSET + PV_NAV_FRAME_SLOTS * PV_NAV_FRAME_SLOT_SIZE;
inline constexpr uint32_t PV_NAV_WORD_OFFSET = PV_NAV_FRAME_COUNT_OFFSET + 4;
inline constexpr uint32_t PV_NAV_SLOT_VALID_OFFSET = PV_NAV_WORD_OFFSET + 4;
inline constexpr uint32_t PV_NAV_SLOT_FINGER_UP_OFFSET = PV_NAV_SLOT_VALID_OFFSET + PV_NAV_FRAME_SLOTS;
static_assert(PV_NAV_FRAME_COUNT_OFFSET == 491064);
static_assert(PV_NAV_SLOT_FINGER_UP_OFFSET + PV_NAV_FRAME_SLOTS <= PV_NAV_RECORD_SIZE);

inline uint8_t* pv_nav_slot(uint8_t* record, uint32_t i) {
    return record + PV_NAV_FRAMES_OFFSET + i * PV_NAV_FRAME_SLOT_SIZE;
}
// Slot i's valid and finger-up bytes (i below PV_NAV_FRAME_SLOTS).
inline uint8_t& pv_nav_slot_valid(uint8_t* record, uint32_t i) { return record[PV_NAV_SLOT_VALID_OFFSET + i]; }
inline uint8_t& pv_nav_slot_finger_up(uint8_t* record, uint32_t i) { return record[PV_NAV_SLOT_FINGER_UP_OFFSET + i]; }
