// Navigation front: argument checks, the back-end table and the exit lines
// of failing back-end calls.
#include "nav/pv_nav.h"

#include "fp_core/fp_ta_services.h"
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"

// Checks calls and forwards them to the back end through this operation table. pv_nav_init fills
// the table and must come first; until then the other calls are refused, because each tests its
// own entry before using it. Mostly, a back-end status passes through exitLine, which logs
// failures and returns the value unchanged, so callers see the back end's own error codes.
pv_nav_apis_t g_nav_apis = {};

namespace {

// The series is only range-checked: 0, 1 and 2 all get the same back-end table.
constexpr uint32_t kMaxChipSeries = 2;

void logLine(const char* function, const char* text) {
    pv_corlith_log("[PV_TA][E][pv_nav][%s] %s", function, text);
    pv_corlith_log("\n");
}

// Success passes through silently, so wrapping every return costs no log line.
uint32_t exitLine(const char* function, uint32_t err) {
    if (err != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_nav][%s] exit. err=%s, errno=%d", function, pv_strerror(err),
                       static_cast<int>(err));
        pv_corlith_log("\n");
    }
    return err;
}

// Before pv_nav_init the table is empty: a call then is refused.
bool ready(const void* op, const char* function) {
    if (op != nullptr) return true;
    logLine(function, "bad parameter");
    return false;
}

}  // namespace

uint32_t pv_nav_init(uint32_t chip_series, uint32_t chip_type, uint32_t a, uint32_t b, uint32_t c) {
    if (chip_series > kMaxChipSeries) {
        logLine(__func__, "invalid chip series");
        return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    }
    uint32_t err = pv_nav_api_init(&g_nav_apis);
    if (err != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_nav][%s] init nav apis fail, err=%s, errno=%d", __func__, pv_strerror(err),
                       static_cast<int>(err));
        pv_corlith_log("\n");
        return exitLine(__func__, err);
    }
    // The table is already filled here, so a failing back-end init still leaves the other
    // operations callable.
    err = g_nav_apis.init(chip_type, a, b, c);
    if (err != PV_SUCCESS) {
        pv_corlith_log("[PV_TA][E][pv_nav][%s] nav_init fail, err=%s, errno=%d", __func__, pv_strerror(err),
                       static_cast<int>(err));
        pv_corlith_log("\n");
    }
    return exitLine(__func__, err);
}

uint32_t pv_nav_set_mode(uint32_t mode) {
    // The cast to a plain pointer lets one helper test entries of different signatures.
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.set_mode), __func__)) return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.set_mode(mode));
}

uint32_t pv_nav_set_config(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6,
                           uint32_t w7) {
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.set_config), __func__))
        return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.set_config(w0, w1, w2, w3, w4, w5, w6, w7));
}

uint32_t pv_nav_set_base(const uint16_t* frame, uint32_t count) {
    if (frame == nullptr || count == 0) {
        logLine(__func__, "bad parameter");
        return PV_SUCCESS;
    }
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.set_base), __func__)) return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.set_base(frame, count));
}

uint32_t pv_nav_get_base(uint16_t** frame, uint32_t* count) {
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.get_base), __func__)) return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.get_base(frame, count));
}

uint32_t pv_nav_get_base_state(uint8_t* state) {
    if (state == nullptr) {
        logLine(__func__, "bad parameter");
        return PV_SUCCESS;
    }
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.get_base_state), __func__))
        return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.get_base_state(state));
}

// The back end takes count before finger_up, the reverse of this order. Both are uint32_t, so the
// compiler would not notice a swap. The second argument is ignored and no buffer length is
// checked: frames must hold count x rows x columns samples, for example 384 for 3 frames of 8 x
// 16.
uint32_t pv_nav_detect(const uint16_t* frames, uint32_t, uint32_t finger_up, uint32_t count, uint32_t* code) {
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.move_detect), __func__))
        return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.move_detect(frames, count, finger_up, code));
}

// Returns the reset status as it is, with no exit line: it may be a detector code rather than a
// PV_ERROR value.
uint32_t pv_nav_stop() {
    if (g_nav_apis.reset == nullptr) return PV_ERROR_BAD_PARAMS;
    return g_nav_apis.reset();
}

// The table stays filled afterwards, so a new base can be set without another pv_nav_init.
uint32_t pv_nav_destroy() {
    if (!ready(reinterpret_cast<const void*>(g_nav_apis.destroy), __func__)) return exitLine(__func__, PV_ERROR_BAD_PARAMS);
    return exitLine(__func__, g_nav_apis.destroy());
}
