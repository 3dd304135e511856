// Names of the application's codes for its log lines. The lookups the
// algorithm side also uses (errors, operations, navigation modes, chip types)
// are declared with the services in fp_core/fp_ta_services.h.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

// Command ids 1000-1079 ("PV_CMD_..."); "INVALID_CMD_ID" otherwise.
const char* pv_strcmd(uint32_t cmd_id);
// Sensor modes 0-11 and 1000 ("MODE_IMAGE", ...); "INVALID_MODE" otherwise.
const char* pv_strmode(uint32_t mode);
// Navigation event codes 0-10 ("PV_NAV_NONE", ...); "INVALID_NAV_CODE" otherwise.
const char* pv_strnav(uint32_t nav);
// Key codes 0-5 ("PV_KEY_NONE", ...); "INVALID_KEY_CODE" otherwise.
const char* pv_strkey(uint32_t key);
// The bracketed names of every set bit of an interrupt type, from bit 1
// upward, in one static buffer; "INVALID_IRQ_TYPE" for more than 5 bits set.
const char* pv_strirq(uint32_t type);
