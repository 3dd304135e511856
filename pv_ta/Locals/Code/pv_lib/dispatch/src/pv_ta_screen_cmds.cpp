// Screen, power, ESD and operation changes.
#include "hbd/pv_heart_beat.h"
#include "nav/pv_nav.h"
#include "pv_algo.h"
#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"
#include "pv_spi/pv_spi_function.h"
#include "pv_state/pv_state.h"
#include "pv_ta_handlers.h"
#include "pv_user/pv_user.h"

// Events seen in a row by pv_ta_esd_check; one clean check sets it back to 0.
uint32_t g_esd_exception_count = 0;
// Events still to be simulated: each check that gets an answer from the chip uses up one.
uint32_t g_test_esd_exception_count = 0;

namespace {

constexpr uint32_t kCurrentOperationOut = 56;
// Bytes 56 and 57 are both set to the same re-initialisation answer by the ESD check.
constexpr uint32_t kReinitFirst = 56;
constexpr uint32_t kReinitSecond = 57;
constexpr uint32_t kEsdEventsBeforeReinit = 3;
constexpr uint32_t kSeriesAlwaysReinit = 2;
constexpr uint32_t kModeSleep = 2;
constexpr uint32_t kModeFf = 3;
constexpr uint32_t kModeDebug = 6;
constexpr uint32_t kOperationCameraKey = 11;
constexpr uint32_t kOperationHeartBeatKey = 12;
constexpr uint32_t kOperationPowerKey = 10;

// The state module works on the same buffer, so what it writes to the head goes straight into the
// caller's payload.
pv_state_payload_t* state_payload(uint8_t* payload) { return reinterpret_cast<pv_state_payload_t*>(payload); }

uint32_t run(uint8_t* payload, uint32_t operation) { return pv_state_execute_operation(operation, state_payload(payload)); }

// Passes success through silently and logs a failure under the name of the command that met it.
uint32_t result_of(const char* function, uint32_t err) {
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TA_LOG, function, err);
}

}  // namespace

// The operation is written out before the cancel, since afterwards the state may already name
// another one.
uint32_t pv_ta_cancel(uint8_t* payload) {
    pv_put_u32(payload + kCurrentOperationOut, pv_state_get_current_operation());
    return result_of("pv_ta_cancel", pv_state_cancel_operation(state_payload(payload)));
}

uint32_t pv_ta_test_cancel(uint8_t* payload) {
    pv_put_u32(payload + kCurrentOperationOut, pv_state_get_current_operation());
    return result_of("pv_ta_test_cancel", pv_state_cancel_test_operation(state_payload(payload)));
}

// Picks the operation to run from the state's current, next and default operations, and leaves a
// screen-off sleep before starting it.
uint32_t pv_ta_screen_on(uint8_t* payload) {
    g_screen_on_flag = 1;
    const uint32_t current = pv_state_get_current_operation();
    const uint32_t next = pv_state_get_next_operation();
    uint32_t operation = pv_state_get_default_operation();
    // A running authentication counts only while g_authenticate_last_result is 0, but a queued one
    // counts whatever that value is. Authentication is tested first and so wins over navigation
    // and the camera key, which are simply run again; anything else falls back to the default
    // operation.
    if ((pv_state_is_authenticate(current) && g_authenticate_last_result == 0) || pv_state_is_authenticate(next))
        operation = PV_OPERATION_AUTHENTICATE_IMAGE;
    else if (current == PV_OPERATION_NAV || current == kOperationCameraKey)
        operation = current;
    uint32_t err = PV_SUCCESS;
    // The sleep has to be cancelled before the new operation is requested. If the cancel fails,
    // the new operation is not requested and the cancel's error is the result.
    if (current == PV_OPERATION_SCREEN_OFF_SLEEP)
        err = pv_state_cancel_operation(state_payload(payload));
    if (err == PV_SUCCESS)
        err = run(payload, operation);
    return result_of("pv_ta_screen_on", err);
}

// Clears the last authentication result along with the screen flag, so a later screen-on treats a
// running authentication as unfinished.
uint32_t pv_ta_screen_off(uint8_t* payload) {
    g_screen_on_flag = 0;
    g_authenticate_last_result = 0;
    const uint32_t current = pv_state_get_current_operation();
    const uint32_t next = pv_state_get_next_operation();
    const bool authenticating = pv_state_is_authenticate(current) || pv_state_is_authenticate(next);
    uint32_t operation = PV_OPERATION_SCREEN_OFF_SLEEP;
    uint32_t err = PV_SUCCESS;
    // Tested before the authentication case: with no enrolled finger there is nothing to match, so
    // even a running authentication is not carried on. The open down/up pair is closed first, and
    // a failure there stops the command before any operation is requested.
    if (pv_algo_has_enrolled_fingerprints() == 0) {
        err = pv_state_require_down_and_up_in_pairs_end(state_payload(payload));
        operation = g_config.ff_enabled != 0 && g_config.power_key_no_finger != 0 ? kOperationPowerKey
                                                                                   : PV_OPERATION_NONE;
    } else if (authenticating) {
        // With the FF feature on, authentication goes on in its FF form; without it, in its sleep
        // form.
        operation = g_config.ff_enabled != 0 ? PV_OPERATION_AUTHENTICATE_FF : PV_OPERATION_AUTHENTICATE_SLEEP;
    }
    if (err == PV_SUCCESS)
        err = run(payload, operation);
    return result_of("pv_ta_screen_off", err);
}

// Asks the chip for an ESD event and turns the answer into the head's reset flag and two
// re-initialisation bytes. A skipped check returns success and a failed one its error, both with
// these bytes left as the client sent them.
uint32_t pv_ta_esd_check(uint8_t* payload) {
    constexpr const char* name = "pv_ta_esd_check";
    const uint32_t mode = pv_state_get_current_mode();
    if (g_screen_on_flag == 0 || mode == kModeSleep || mode == kModeFf || mode == kModeDebug) {
        pv_log_line("%s[%s] can't esd check screen_on=%u, mode=%s, mode_code=%d", PV_TA_LOG, name, g_screen_on_flag,
                    pv_strmode(mode), static_cast<int>(mode));
        return PV_SUCCESS;
    }
    uint8_t flag = 0;
    const uint32_t err = g_spi_function.esd_check(&flag);
    if (err != PV_SUCCESS)
        return pv_log_exit(PV_TA_LOG, name, err);
    bool event = flag != 0;
    // A simulated event is added after the chip has answered, so a failed chip call does not use
    // one up. It counts the same as a real event.
    if (g_test_esd_exception_count != 0) {
        event = true;
        --g_test_esd_exception_count;
    }
    if (!event) {
        g_esd_exception_count = 0;
        payload[PV_CMD_HEADER_RESET_FLAG] = 0;
        payload[kReinitFirst] = 0;
        payload[kReinitSecond] = 0;
        return PV_SUCCESS;
    }
    ++g_esd_exception_count;
    payload[PV_CMD_HEADER_RESET_FLAG] = 1;
    // The count already includes this event: counts 1, 2 and 3 give 0 and the fourth gives 1.
    // Series 2 gets 1 from the first event on.
    const uint8_t reinit =
        g_esd_exception_count > kEsdEventsBeforeReinit || g_config.chip_series == kSeriesAlwaysReinit ? 1 : 0;
    payload[kReinitFirst] = reinit;
    payload[kReinitSecond] = reinit;
    return PV_SUCCESS;
}

uint32_t pv_ta_camera_capture(uint8_t* payload) {
    return result_of("pv_ta_camera_capture", run(payload, kOperationCameraKey));
}

// A flag of 0 runs the NONE operation; any other value cancels the test operation instead.
uint32_t pv_ta_enable_fingerprint_module(uint8_t* payload) {
    constexpr uint32_t kEnableFlag = 56;
    const uint32_t err = payload[kEnableFlag] == 0 ? run(payload, PV_OPERATION_NONE)
                                                   : pv_state_cancel_test_operation(state_payload(payload));
    return result_of("pv_ta_enable_fingerprint_module", err);
}

uint32_t pv_ta_start_hbd(uint8_t* payload) {
    constexpr const char* name = "pv_ta_start_hbd";
    if (g_config.hbd_supported == 0) {
        pv_log_line("%s[%s] chip do not support hbd mode!", PV_TA_LOG, name);
        return pv_log_exit(PV_TA_LOG, name, PV_ERROR_BAD_PARAMS);
    }
    // The heart-beat module is set up before its operation is requested, so a failed setup leaves
    // the state's operation as it was.
    uint32_t err = pv_heart_beat_init();
    if (err == PV_SUCCESS)
        err = run(payload, kOperationHeartBeatKey);
    return result_of(name, err);
}

uint32_t pv_ta_navigate(uint8_t* payload) {
    constexpr const char* name = "pv_ta_navigate";
    constexpr uint32_t kNavMode = 56;
    // The mode comes from the payload word at byte 56 and must be accepted before navigation
    // starts; a refused mode returns without requesting the operation.
    uint32_t err = pv_nav_set_mode(pv_get_u32(payload + kNavMode));
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] navigation set mode fail, err = %d", PV_TA_LOG, name, static_cast<int>(err));
        return pv_log_exit(PV_TA_LOG, name, err);
    }
    err = run(payload, PV_OPERATION_NAV);
    if (err != PV_SUCCESS)
        pv_log_line("%s[%s] set OPERATION_NAV fail, err = %d", PV_TA_LOG, name, static_cast<int>(err));
    return result_of(name, err);
}

uint32_t pv_ta_navigate_complete(uint8_t*) {
    // Completing is meant for a running navigation only. In other operations the command succeeds
    // without touching the chip.
    if (pv_state_get_current_operation() != PV_OPERATION_NAV)
        return PV_SUCCESS;
    return result_of("pv_ta_navigate_complete", g_spi_function.nav_complete());
}
