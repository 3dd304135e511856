// Time deltas over the application's clock, and the integer square root.
#include "fp_core/fp_ta_services.h"
#include "pv_platform/pv_config.h"

// Measures the time between successive calls by keeping the previous clock reading here, and
// separately computes integer square roots.
uint64_t g_start_time = 0;

uint32_t pv_get_time_delta() {
    uint64_t now = 0;
    pv_get_timestamp(&now);
    const uint64_t delta = now - g_start_time;
    g_start_time = now;
    return static_cast<uint32_t>(delta);
}

uint32_t pv_sqrt(uint64_t x) {
    if (x <= 1) return static_cast<uint32_t>(x);
    uint32_t root = 0;
    // Keeps each bit whose square still fits: for 10, 8 and 4 are too large, 2 stays, then 3
    // stays.
    for (int bit = 31; bit >= 0; --bit) {
        const uint32_t candidate = root | (1u << bit);
        if (static_cast<uint64_t>(candidate) * candidate <= x) root = candidate;
    }
    return root;
}
