// The main command table and its entry: each command with the payload bytes
// its fields need and its handler.
#include "pv_dispatch/pv_ta_dispatch.h"

#include "pv_algo.h"
#include "pv_base/pv_base.h"
#include "pv_fido/pv_fido.h"
#include "pv_irq/pv_irq.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"
#include "pv_state/pv_state.h"
#include "pv_ta_handlers.h"
#include "pv_user/pv_user.h"

namespace {

using handler_fn = uint32_t (*)(uint8_t* payload);

struct main_command {
    uint32_t id;
    // Counted from the start of the payload, head included: 60 means one u32 at byte 56.
    uint32_t fields_end;  // the payload bytes the command's fields need
    handler_fn run;
};

constexpr uint32_t kHead = PV_CMD_HEADER_SIZE;

uint32_t nothing(uint8_t*) { return PV_SUCCESS; }

uint32_t get_auth_id(uint8_t* payload) {
    pv_put_u64(payload + PV_TA_FIELD_AUTH_ID, g_authenticator_id);
    return PV_SUCCESS;
}

// The finger list is synced whether or not the save succeeded, and the save's own error is kept
// and returned. The remove and set-group wrappers follow the same pattern.
uint32_t save(uint8_t* payload) {
    const uint32_t err = pv_ta_save(payload);
    pv_ta_sync_finger_list();
    return err;
}

uint32_t remove(uint8_t* payload) {
    const uint32_t err = pv_ta_remove(payload);
    pv_ta_sync_finger_list();
    return err;
}

uint32_t set_active_group(uint8_t* payload) {
    const uint32_t err = pv_ta_set_active_group(payload);
    pv_ta_sync_finger_list();
    return err;
}

uint32_t post_enroll(uint8_t*) { return pv_ta_post_enroll(); }

uint32_t set_safe_class(uint8_t* payload) {
    const uint32_t err = pv_algo_set_safe_class(pv_get_u32(payload + 56));
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TA_LOG, "pv_ta_set_safe_class", err);
}

// The byte is stored as sent, without being reduced to 0 or 1.
uint32_t enable_ff_feature(uint8_t* payload) {
    g_config.ff_enabled = payload[56];
    return PV_SUCCESS;
}

// The payment session hook keeps nothing in this build.
uint32_t set_session_id(uint8_t*) { return PV_SUCCESS; }

// Answers with eight zero bytes at 56 to 63, which is why its row asks for 64 bytes.
uint32_t get_session_id(uint8_t* payload) {
    pv_put_u64(payload + 56, 0);
    return PV_SUCCESS;
}

// The HMAC-key hook takes nothing in this build.
uint32_t set_hmac_key(uint8_t*) { return PV_SUCCESS; }

uint32_t update_stitch(uint8_t* payload) {
    const uint32_t err = pv_algo_update_stitch(pv_get_u32(payload + 56), pv_get_u32(payload + 60));
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TA_LOG, "pv_ta_update_stitch", err);
}

uint32_t check_finger_long_press(uint8_t* payload) {
    return pv_base_check_finger_long_press(reinterpret_cast<pv_state_payload_t*>(payload));
}

// Each step runs only if the one before succeeded, so the first error is the one reported. The
// request is stored before user_id is read, and the user switch happens only while
// g_set_active_group_flag is 0; otherwise the operation starts directly under the group already
// set.
uint32_t authenticate_fido(uint8_t* payload) {
    constexpr const char* name = "pv_ta_authenticate_fido";
    uint32_t err = pv_fido_store_request(payload);
    if (err == PV_SUCCESS && g_set_active_group_flag == 0)
        err = pv_ta_switch_fingerprint_user(g_authenticator_fido.user_id);
    if (err == PV_SUCCESS)
        err = pv_state_execute_operation(PV_OPERATION_AUTHENTICATE_FIDO, reinterpret_cast<pv_state_payload_t*>(payload));
    return err == PV_SUCCESS ? err : pv_log_exit(PV_TA_LOG, name, err);
}

// Each row's size must cover the highest payload byte its handler touches, since handlers get a
// bare pointer and no length. For example, DETECT_SENSOR needs 56 + 172 = 228 bytes. Commands
// without fields of their own ask for just the head. Ids must stay unique, because the lookup
// stops at the first match.
constexpr main_command kCommands[] = {
    {PV_CMD_DETECT_SENSOR, kHead + 172, pv_ta_detect_sensor},
    {PV_CMD_INIT, 128, pv_ta_init},
    {PV_CMD_EXIT, kHead, nothing},
    {PV_CMD_DOWNLOAD_FW, kHead, pv_ta_download_fw},
    {PV_CMD_DOWNLOAD_CFG, kHead, pv_ta_download_cfg},
    {PV_CMD_INIT_FINISHED, 60, pv_ta_init_finished},
    {PV_CMD_PRE_ENROLL, PV_TA_PRE_ENROLL_PAYLOAD, pv_ta_pre_enroll},
    {PV_CMD_ENROLL, PV_TA_ENROLL_PAYLOAD, pv_ta_enroll},
    {PV_CMD_POST_ENROLL, kHead, post_enroll},
    {PV_CMD_CANCEL, 60, pv_ta_cancel},
    {PV_CMD_AUTHENTICATE, PV_TA_AUTHENTICATE_PAYLOAD, pv_ta_authenticate},
    {PV_CMD_GET_AUTH_ID, PV_TA_GET_AUTH_ID_PAYLOAD, get_auth_id},
    {PV_CMD_SAVE, PV_TA_SAVE_PAYLOAD, save},
    {PV_CMD_REMOVE, PV_TA_REMOVE_PAYLOAD, remove},
    {PV_CMD_SET_ACTIVE_GROUP, PV_TA_SET_ACTIVE_GROUP_PAYLOAD, set_active_group},
    {PV_CMD_ENUMERATE, PV_TA_ENUMERATE_PAYLOAD, pv_ta_enumerate},
    {PV_CMD_IRQ, PV_IRQ_PAYLOAD_SIZE, pv_irq},
    {PV_CMD_SCREEN_ON, kHead, pv_ta_screen_on},
    {PV_CMD_SCREEN_OFF, kHead, pv_ta_screen_off},
    {PV_CMD_ESD_CHECK, 58, pv_ta_esd_check},
    {PV_CMD_SET_SAFE_CLASS, 60, set_safe_class},
    {PV_CMD_CAMERA_CAPTURE, kHead, pv_ta_camera_capture},
    {PV_CMD_ENABLE_FINGERPRINT_MODULE, 57, pv_ta_enable_fingerprint_module},
    {PV_CMD_ENABLE_FF_FEATURE, 57, enable_ff_feature},
    {PV_CMD_TEST_CANCEL, 60, pv_ta_test_cancel},
    {PV_CMD_NAVIGATE, 60, pv_ta_navigate},
    {PV_CMD_DETECT_NAV_EVENT, 61, pv_ta_detect_nav_event},
    {PV_CMD_NAVIGATE_COMPLETE, kHead, pv_ta_navigate_complete},
    {PV_CMD_SET_SESSION_ID, 64, set_session_id},
    {PV_CMD_GET_SESSION_ID, 64, get_session_id},
    {PV_CMD_CHECK_FINGER_LONG_PRESS, kHead, check_finger_long_press},
    {PV_CMD_START_HBD, kHead, pv_ta_start_hbd},
    {PV_CMD_AUTHENTICATE_FIDO, PV_FIDO_AUTHENTICATE_PAYLOAD, authenticate_fido},
    {PV_CMD_HMAC_KEY, 312, set_hmac_key},
    {PV_CMD_UPDATE_STITCH, 64, update_stitch},
};

// A linear scan that returns a pointer into the constant table, so the result stays valid for the
// whole run; null means the id has no row.
const main_command* find(uint32_t id) {
    for (const main_command& c : kCommands)
        if (c.id == id)
            return &c;
    return nullptr;
}

}  // namespace

uint32_t pv_ta_invoke_cmd_entry_point(uint32_t command, const pv_payload& payload) {
    constexpr const char* entry = "pv_ta_invoke_cmd_entry_point";
    // This comes before the lookup because the head is filled on every later path, even for an
    // unknown command. Failing here is the one case where the caller gets the error through the
    // return value alone.
    if (!pv_payload_has(payload, 0, PV_CMD_HEADER_SIZE))
        return PV_ERROR_BAD_PARAMS;
    uint32_t err = PV_SUCCESS;
    const main_command* c = find(command);
    if (c == nullptr) {
        // An unknown id is logged by name and number but still falls through to the head fill, so
        // the caller finds the error in the payload too.
        pv_log_line("%s[%s] invalid parameters cmd_id=%s, cmd_id_code=%u", PV_TA_LOG, entry, pv_strcmd(command),
                    command);
        err = PV_ERROR_UNKNOWN_CMD;
    } else if (!pv_payload_has(payload, 0, c->fields_end)) {
        // Its fields would lie past the request: nothing runs.
        pv_log_line("%s[%s] invalid parameters cmd_id=%s, cmd_id_code=%u", PV_TA_LOG, entry, pv_strcmd(command),
                    command);
        err = PV_ERROR_BAD_PARAMS;
    } else {
        // The size check above is the only bound the handler has: it may use bytes up to
        // fields_end, and going further needs a larger value in its row.
        err = c->run(payload.data);
    }
    // Filled after the handler has run, so the mode, operation and queue show the state the
    // command left behind. Anything a handler writes to bytes 4 to 15 or to the queue is
    // overwritten here; its output belongs from byte 56 on.
    pv_cmd_header_fill(payload.data, err);
    // Logging does not alter the outcome: the value returned is the same err that was written to
    // the head.
    if (err != PV_SUCCESS)
        pv_log_exit(PV_TA_LOG, entry, err);
    return err;
}
