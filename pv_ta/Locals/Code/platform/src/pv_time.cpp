// Time of the application: the secure timer's microseconds, widened to
// 64 bits. Every use is a duration or a token time, so the normal world's
// clock (which it can set back, and which costs a world switch per read)
// is not used.
#include "pv_platform/pv_platform.h"
#include "sec_timer/secure_clock.h"

uint32_t pv_get_timestamp(uint64_t* t) {
    if (t == nullptr || secure_clock_us(t) != 0) return PV_ERROR_GENERIC;
    return PV_SUCCESS;
}

void pv_sleep(uint32_t ms) {
    uint64_t start = 0;
    if (pv_get_timestamp(&start) != PV_SUCCESS) return;  // no clock: nothing to wait on
    const uint64_t wait = (static_cast<uint64_t>(ms) + 1) * 1000;
    uint64_t now = start;
    while (now - start < wait) {
        if (pv_get_timestamp(&now) != PV_SUCCESS) return;
    }
}
