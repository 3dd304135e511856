// What the slot and enrolment-request modules share: the log prefix, the
// payload's little-endian fields and the active group's finger list.
#pragma once

#include <cstdint>

inline constexpr char PV_TA_LOG_PREFIX[] = "[PV_TA][E][pv_ta]";

uint32_t pv_ta_exit(const char* function, uint32_t err);

uint32_t pv_ta_rd32(const uint8_t* payload, uint32_t at);
uint64_t pv_ta_rd64(const uint8_t* payload, uint32_t at);
void pv_ta_wr32(uint8_t* payload, uint32_t at, uint32_t value);
void pv_ta_wr64(uint8_t* payload, uint32_t at, uint64_t value);

// The active group's fingers in list order, in a block of the application's
// heap (freed with pv_free); *count entries of each.
struct pv_ta_finger_list {
    uint32_t* group_ids;
    uint32_t* finger_ids;
    uint32_t count;
};
uint32_t pv_ta_list_fingers(pv_ta_finger_list* list);
void pv_ta_free_finger_list(pv_ta_finger_list* list);
