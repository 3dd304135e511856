// F-series navigation back end: the navigation base, the frame geometry per
// chip type, the detector's configuration words, and the mapping of the
// detector's results to navigation codes.
#include "nav/kavro_f_series/pv_kavro_f_series_nav.h"

#include "fp_core/cpl.h"
#include "fp_core/fp_ta_services.h"
#include "nav/kavro_f_series/kavro_f_series_navigation.h"

// Runs navigation frames one by one through the motion detector and turns its verdict into a
// navigation code. These globals are the shared state: init picks the sensor type and geometry,
// set_mode and set_config fill the detector's configuration words, and set_base keeps an own copy
// of the base frame. The working order is init, set_config, set_base, then move_detect, because
// set_config copies the geometry and set_base checks its size against it. Detection and reset are
// refused while there is no base or its length differs from the geometry.
uint16_t* g_kavro_f_series_nav_base = nullptr;
uint32_t g_kavro_f_series_nav_base_len = 0;
uint32_t g_kavro_f_series_nav_rows = 0;
uint32_t g_kavro_f_series_nav_cols = 0;
uint32_t g_kavro_f_series_nav_gap = 0;
uint32_t g_sensor_type = 0;
uint32_t g_kavro_f_series_nav_mode = PV_NAV_MODE_XY;
// Every word but the mode starts at 0. Rows, gap and sensor type chosen by init reach the detector
// only when set_config copies them here.
uint32_t g_nav_config[NAV_CFG_WORDS] = {PV_NAV_MODE_XY};

namespace {

// Stored in place of mode 0, both in the mode global and in the detector's mode word.
constexpr uint32_t kNoNavigation = 0x7FFFFFFF;
// Must stay at least kNavDebugBytes (38 words, 152 bytes) for the detector to write its record;
// 160 bytes give 40 words.
constexpr uint32_t kDebugScratchBytes = 160;
constexpr uint32_t kForceFrames = 40;
constexpr uint32_t kForcePctIndex = 2;

// The format must be a string literal, since it is joined to the prefix. The do/while makes both
// calls one statement, so the macro also works under an unbraced if.
#define NAV_LOG(fmt, ...)                                                                      \
    do {                                                                                       \
        pv_corlith_log("[PV_TA][E][pv_kavro_f_series_nav][%s] " fmt, __func__, ##__VA_ARGS__); \
        pv_corlith_log("\n");                                                                  \
    } while (0)

// Hands the error back so that a caller can log and return in one statement.
uint32_t logExit(const char* function, uint32_t err) {
    pv_corlith_log("[PV_TA][E][pv_kavro_f_series_nav][%s] exit. err=%s, errno=%d", function, pv_strerror(err),
                   static_cast<int>(err));
    pv_corlith_log("\n");
    return err;
}

struct ChipNav {
    uint32_t chip_type;
    uint32_t sensor_type;
    bool rows_from_a;  // the variant whose frames are whole images: rows a, columns b
};

// Only chip type 8 takes its rows from a. For a = 10 and b = 20 it gets 10 rows of 20 columns,
// while the other types get 20 rows of 10.
constexpr ChipNav kChips[] = {
    {7, 4, false}, {8, 0, true}, {9, 1, false}, {10, 8, false}, {11, 2, false}, {12, 5, false}, {13, 9, false}, {14, 10, false},
};

// Computed anew on each call, so a later init that changes the sample count makes a stored base
// fail the length checks.
uint32_t frameSamples() { return g_kavro_f_series_nav_rows * g_kavro_f_series_nav_cols; }

// The two numberings differ: left is 1 in the detector but 5 as a navigation code. Static and
// click share one code. NAV_RESULT_NONE falls into the error branch and leaves code unwritten, so
// the caller must filter it out first.
uint32_t mapResult(uint32_t result, uint32_t* code) {
    switch (result) {
        case NAV_RESULT_LEFT: *code = PV_NAV_LEFT; return PV_SUCCESS;
        case NAV_RESULT_RIGHT: *code = PV_NAV_RIGHT; return PV_SUCCESS;
        case NAV_RESULT_UP: *code = PV_NAV_UP; return PV_SUCCESS;
        case NAV_RESULT_DOWN: *code = PV_NAV_DOWN; return PV_SUCCESS;
        case NAV_RESULT_CLICK:
        case NAV_RESULT_STATIC: *code = PV_NAV_CLICK; return PV_SUCCESS;
        case NAV_RESULT_HEAVY: *code = PV_NAV_HEAVY; return PV_SUCCESS;
        default: return PV_ERROR_GENERIC;
    }
}

}  // namespace

uint32_t pv_nav_api_init(pv_nav_apis_t* apis) {
    if (apis == nullptr) {
        NAV_LOG("bad parameter");
        return PV_ERROR_BAD_PARAMS;
    }
    *apis = pv_nav_apis_t{pv_kavro_f_series_nav_init,     pv_kavro_f_series_nav_set_mode,
                          pv_kavro_f_series_nav_set_config, pv_kavro_f_series_nav_set_base,
                          pv_kavro_f_series_nav_get_base, pv_kavro_f_series_nav_get_base_state,
                          pv_kavro_f_series_nav_move_detect, pv_kavro_f_series_nav_destroy,
                          pv_kavro_f_series_nav_reset};
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_init(uint32_t chip_type, uint32_t a, uint32_t b, uint32_t c) {
    for (const ChipNav& chip : kChips) {
        if (chip.chip_type != chip_type) continue;
        g_sensor_type = chip.sensor_type;
        g_kavro_f_series_nav_rows = chip.rows_from_a ? a : b;
        g_kavro_f_series_nav_cols = chip.rows_from_a ? b : a;
        g_kavro_f_series_nav_gap = c;
        return PV_SUCCESS;
    }
    NAV_LOG("unknown chip_type=%s, chip_type_code=%d", pv_strchiptype(chip_type), static_cast<int>(chip_type));
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_set_mode(uint32_t mode) {
    if (mode > PV_NAV_MODE_XYZ) {
        NAV_LOG("invalid navigation mode=%s, mode_code=%d", pv_strnavmode(mode), static_cast<int>(mode));
        // Puts the last accepted mode back into the detector's word, so a refused mode changes
        // nothing.
        g_nav_config[NAV_CFG_MODE] = g_kavro_f_series_nav_mode;
        return PV_ERROR_BAD_PARAMS;
    }
    g_kavro_f_series_nav_mode = mode == PV_NAV_MODE_NONE ? kNoNavigation : mode;
    g_nav_config[NAV_CFG_MODE] = g_kavro_f_series_nav_mode;
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_set_config(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t, uint32_t, uint32_t,
                                          uint32_t, uint32_t w7) {
    // Entries follow the NavConfigWord order: w0 lands in word 2, w1 and w2 become the X and Y
    // vote thresholds, w7 the tracked maximum. The static margin is fixed at 0, and w3 to w6 are
    // ignored. Rows, gap and sensor type are copied as they are now, so run this again after
    // another init.
    const uint32_t config[NAV_CFG_WORDS] = {g_kavro_f_series_nav_mode, g_sensor_type, w0, g_kavro_f_series_nav_rows,
                                            g_kavro_f_series_nav_gap,  w1,            w2, 0,
                                            w7,                        kForceFrames,  kForcePctIndex};
    for (uint32_t i = 0; i < NAV_CFG_WORDS; ++i) g_nav_config[i] = config[i];
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_set_base(const uint16_t* frame, uint32_t count) {
    // The detector reads rows x columns base samples: a base of another size
    // would be read past its end or leave part of the frame without a base.
    if (frame == nullptr || count == 0 || count != frameSamples()) {
        NAV_LOG("bad parameters, buf_len=%u", count);
        return logExit(__func__, PV_ERROR_BAD_PARAMS);
    }
    auto* copy = static_cast<uint16_t*>(
        cpl_malloc(count * static_cast<uint32_t>(sizeof(uint16_t)), 0, "pv_kavro_f_series_nav", __func__, __LINE__));
    // The old base goes even when the allocation failed, so after an out-of-memory error no base
    // is set and detection is refused.
    cpl_free(g_kavro_f_series_nav_base);
    g_kavro_f_series_nav_base = nullptr;
    if (copy == nullptr) {
        NAV_LOG("out of memory");
        return logExit(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    cpl_memcpy(copy, frame, count * static_cast<uint32_t>(sizeof(uint16_t)));
    g_kavro_f_series_nav_base = copy;
    g_kavro_f_series_nav_base_len = count;
    return PV_SUCCESS;
}

// Hands out the stored buffer itself, not a copy: the pointer dies with the next accepted set_base
// or with destroy. Without a base it yields null and still succeeds.
uint32_t pv_kavro_f_series_nav_get_base(uint16_t** frame, uint32_t* count) {
    if (frame == nullptr || count == nullptr) return logExit(__func__, PV_ERROR_BAD_PARAMS);
    *frame = g_kavro_f_series_nav_base;
    *count = g_kavro_f_series_nav_base_len;
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_get_base_state(uint8_t* state) {
    if (state == nullptr) return logExit(__func__, PV_ERROR_BAD_PARAMS);
    *state = g_kavro_f_series_nav_base != nullptr ? 1 : 0;
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_move_detect(const uint16_t* frames, uint32_t count, uint32_t finger_up,
                                           uint32_t* code) {
    if (frames == nullptr || code == nullptr || g_kavro_f_series_nav_base == nullptr ||
        g_kavro_f_series_nav_base_len != frameSamples()) {
        NAV_LOG("bad parameter");
        return logExit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // An empty series succeeds without writing code.
    if (count == 0) return PV_SUCCESS;
    const uint32_t samples = frameSamples();
    for (uint32_t i = 0; i < count; ++i) {
        // Only the last frame carries the caller's finger-up flag: with count 3, frames 0 and 1
        // get 0 and frame 2 gets finger_up.
        NavFrameDesc frame{frames + static_cast<size_t>(i) * samples, g_kavro_f_series_nav_base, samples,
                           i + 1 == count ? finger_up : 0};
        int32_t scratch[kDebugScratchBytes / 4] = {};
        NavDebugDesc debug{0, 0, scratch, kDebugScratchBytes};
        uint32_t result = NAV_RESULT_NONE;
        // The detector's own codes 1 to 4 are all reported as bad parameters, and the rest of the
        // series is dropped.
        if (MoveDetectAllDirectPro(&frame, &result, g_nav_config, &debug) != 0)
            return logExit(__func__, PV_ERROR_BAD_PARAMS);
        if (result == NAV_RESULT_NONE) {
            *code = PV_NAV_NONE;
            continue;
        }
        // The first decided gesture ends the call; later frames of the series never reach the
        // detector.
        if (mapResult(result, code) != PV_SUCCESS) return logExit(__func__, PV_ERROR_GENERIC);
        return PV_SUCCESS;
    }
    *code = PV_NAV_NONE;
    return PV_SUCCESS;
}

// Frees only the base. Geometry, mode and configuration stay, so a new set_base is enough to
// detect again.
uint32_t pv_kavro_f_series_nav_destroy() {
    cpl_free(g_kavro_f_series_nav_base);
    g_kavro_f_series_nav_base = nullptr;
    return PV_SUCCESS;
}

uint32_t pv_kavro_f_series_nav_reset() {
    // A finger-up frame makes the detector drop the gesture in progress.
    if (g_kavro_f_series_nav_base == nullptr || g_kavro_f_series_nav_base_len != frameSamples()) return 1;
    // Frame and base are the same buffer, so base minus frame is zero at each sample. The result
    // is discarded, and the return value is the detector's own code, not a PV_ERROR one.
    NavFrameDesc frame{g_kavro_f_series_nav_base, g_kavro_f_series_nav_base, frameSamples(), 1};
    int32_t scratch[kDebugScratchBytes / 4] = {};
    NavDebugDesc debug{0, 0, scratch, kDebugScratchBytes};
    uint32_t result = NAV_RESULT_NONE;
    return MoveDetectAllDirectPro(&frame, &result, g_nav_config, &debug);
}
