// What the queries and user commands ask of the algorithm adapter: the
// last identified finger and the active group's fingers.
#pragma once

#include <cstdint>

#include "pv_user/pv_user.h"

// The finger identified last, when at most 5 s old; its error (and id 0)
// otherwise.
uint32_t pv_ta_last_identify_id(uint32_t* finger_id);
// Up to PV_TA_LIST_MAX fingers of the active group (group ids may be null).
uint32_t pv_ta_list_fingers(uint32_t* group_ids, uint32_t* finger_ids, uint32_t* count);
