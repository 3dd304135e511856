// DETECT_NAV_EVENT: reads navigation frames until the finger leaves or the
// configured frame limit, then runs the navigation detector frame by frame.
#include <algorithm>
#include <cstring>

#include "nav/pv_nav.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_ta_handlers.h"
#include "pv_user/pv_user.h"

namespace {

constexpr const char* kName = "pv_ta_detect_nav_event";
// Byte offsets into the payload, just after its 56-byte head: a 32-bit code at 56 to 59, then one
// byte at 60.
constexpr uint32_t kCodeOut = 56;
constexpr uint32_t kFingerUpOut = 60;
constexpr uint32_t kChipSeriesKavro = 1;

uint16_t* samples(uint8_t* slot) { return reinterpret_cast<uint16_t*>(slot); }

}  // namespace

// Works in two passes over g_nav_data: the first fills its slots from the chip, the second hands
// them to pv_nav_detect in order until one gives a nonzero code. An error in either pass returns
// before the payload fields are written.
uint32_t pv_ta_detect_nav_event(uint8_t* payload) {
    uint8_t* record = g_nav_data;
    if (record == nullptr)
        return pv_log_exit(PV_TA_LOG, kName, PV_ERROR_OUT_OF_MEMORY);
    // Clears what the previous event left, so the finger-up and valid flags of slots not reached
    // this time read as 0.
    std::memset(record, 0, PV_NAV_RECORD_SIZE);
    // The record holds 20 frames; a read may add several, so one is started
    // only while all it can add still fits.
    const uint32_t limit = std::min(g_config.nav_config[7], PV_NAV_FRAME_SLOTS);
    // A sensor with nav_frames 0 still reserves one slot per read.
    const uint32_t per_read = std::max<uint32_t>(g_sensor.nav_frames, 1);
    uint32_t n = 0;
    uint8_t finger_up = 0;
    while (n < limit && n + per_read <= PV_NAV_FRAME_SLOTS) {
        uint32_t length = 0;
        uint32_t err = g_spi_function.get_nav_image(record + PV_NAV_RAW_OFFSET, &length);
        uint32_t pixels = 0;
        uint8_t added = 0;
        if (err == PV_SUCCESS)
            err = g_spi_function.post_get_nav_image(samples(pv_nav_slot(record, n)), &pixels, &added, &finger_up);
        if (err != PV_SUCCESS)
            return pv_log_exit(PV_TA_LOG, kName, err);
        // The limit stops new reads but does not trim the last one: with a limit of 5 and 3 frames
        // a read, n goes 0, 3, 6.
        n = std::min(n + added, PV_NAV_FRAME_SLOTS);
        if (finger_up != 0) {
            if (n < PV_NAV_FRAME_SLOTS)
                pv_nav_slot_finger_up(record, n) = 1;
            break;
        }
        // A read that adds nothing would leave n unchanged and the loop without an end.
        if (added == 0)
            break;
    }
    // Slot n is the one after the last frame; slot 20 does not exist.
    if (n > 0 && n < limit)
        pv_nav_slot_finger_up(record, n) = 1;
    else if (n == limit && n < PV_NAV_FRAME_SLOTS)
        pv_nav_slot_finger_up(record, n) = finger_up;
    pv_put_u32(record + PV_NAV_FRAME_COUNT_OFFSET, n);
    const uint32_t word = pv_get_u32(record + PV_NAV_WORD_OFFSET);

    uint32_t code = 0;
    uint32_t err = PV_SUCCESS;
    uint32_t i = 0;
    for (; i < n; ++i) {
        pv_nav_slot_valid(record, i) = 1;
        err = pv_nav_detect(samples(pv_nav_slot(record, i)), word, pv_nav_slot_finger_up(record, i), 1, &code);
        if (err != PV_SUCCESS || code != 0)
            break;
    }
    // No frame gave a code, so the last one is judged again with the finger-up argument forced to
    // 1. With n at 0 there is no last frame and the code stays 0.
    if (err == PV_SUCCESS && code == 0 && n > 0)
        err = pv_nav_detect(samples(pv_nav_slot(record, n - 1)), word, 1, 1, &code);
    if (err != PV_SUCCESS)
        return pv_log_exit(PV_TA_LOG, kName, err);
    pv_put_u32(payload + kCodeOut, code);
    payload[kFingerUpOut] = finger_up;
    // Finger still down: navigation is completed here. Finger up: the same happens only for the
    // kavro series with word_15 at 0; otherwise pair_nav decides whether the down/up pair is
    // closed, and without it nothing more runs.
    if (finger_up == 0) {
        err = g_spi_function.nav_complete();
    } else if (g_config.word_15 == 0 && g_config.chip_series == kChipSeriesKavro) {
        err = g_spi_function.nav_complete();
    } else if (g_config.pair_nav != 0) {
        err = pv_state_require_down_and_up_in_pairs_end(reinterpret_cast<pv_state_payload_t*>(payload));
    }
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TA_LOG, kName, err);
}
