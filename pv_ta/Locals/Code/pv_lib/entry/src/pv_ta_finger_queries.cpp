// The adapter's finger list as the queries and user commands report it.
#include "pv_entry/pv_ta_finger_queries.h"

#include <algorithm>

#include "pv_algo.h"
#include "pv_entry/pv_ta_entry.h"

uint32_t pv_ta_last_identify_id(uint32_t* finger_id) {
    *finger_id = 0;
    return pv_algo_get_last_identify_id(finger_id, PV_IDENTIFY_MAX_AGE);
}

uint32_t pv_ta_list_fingers(uint32_t* group_ids, uint32_t* finger_ids, uint32_t* count) {
    // The adapter lists at most its template slots.
    uint32_t groups[PV_ALGO_TEMPLATE_SLOTS] = {};
    uint32_t fingers[PV_ALGO_TEMPLATE_SLOTS] = {};
    uint32_t n = 0;
    const uint32_t err = pv_algo_enumerate(groups, fingers, &n);
    *count = 0;
    if (err != PV_SUCCESS)
        return err;
    n = std::min<uint32_t>(n, PV_TA_LIST_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (group_ids != nullptr)
            group_ids[i] = groups[i];
        finger_ids[i] = fingers[i];
    }
    *count = n;
    return PV_SUCCESS;
}
