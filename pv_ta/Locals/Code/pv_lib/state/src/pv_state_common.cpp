// The operation and mode state machine.
#include "pv_state/pv_state.h"

#include "fp_core/fp_ta_services.h"
#include "nav/pv_nav.h"
#include "pv_algo.h"
#include "pixel_test/pv_pixel_test.h"
#include "pv_frr_far/pv_frr_far.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"
#include "pv_spi/pv_irq.h"
#include "pv_spi/pv_spi_function.h"

// Decides which operation owns the sensor and switches the chip's mode to match. A request enters
// through pv_state_execute_operation, which compares priorities and either makes it current
// through setCurrent or parks it in the slot of its priority. pv_state_operation_done ends the
// current operation and takes the highest occupied slot, or the default operation if all are
// empty. The cancel calls first undo what the running operation started and then go the same way.
// Between a finger-down and its finger-up, the pairing flag makes requests wait.
uint32_t g_operation_array[PV_OPERATION_QUEUE_SLOTS] = {45, 45, 45, 45, 45, 45, 45, 45, 45, 45};
uint32_t g_authenticate_last_result = 0;
// Zero means the chip holds a test configuration; restoreNormalConfiguration acts on that and sets
// it back to 1. pv_state_reset leaves it alone.
uint32_t g_is_normal_cfg = 1;

namespace {

// fn is passed as text, so a helper can log under a name other than its own, as setCurrent does
// with state_set_mode.
#define STATE_LOG(fmt, fn, ...) pv_log_line("[PV_TA][E][pv_state_common][%s]" fmt, fn, ##__VA_ARGS__)

struct OperationInfo {
    uint32_t priority;
    uint32_t mode;
};

// Indexed by operation number, four rows to a line, so the order must follow the enum. A higher
// number is a higher priority, and it is also the slot in g_operation_array. A row left out would
// shift those after it and leave a zeroed entry at the end without a compile error.
constexpr OperationInfo kOperations[PV_OPERATION_COUNT] = {
    {1, PV_MODE_IMAGE},       {1, PV_MODE_IMAGE},       {1, PV_MODE_FF},          {1, PV_MODE_SLEEP},
    {0, PV_MODE_IMAGE},       {3, PV_MODE_FINGER_BASE}, {0, PV_MODE_NAV},         {3, PV_MODE_NAV_BASE},
    {3, PV_MODE_FINGER_BASE}, {0, PV_MODE_KEY},         {0, PV_MODE_FF},          {0, PV_MODE_KEY},
    {0, PV_MODE_HBD},         {0, PV_MODE_IMAGE},       {0, PV_MODE_DEBUG},       {0, PV_MODE_FF},
    {0, PV_MODE_KEY},         {0, PV_MODE_NAV},         {0, PV_MODE_NAV_BASE},    {0, PV_MODE_FINGER_BASE},
    {0, PV_MODE_IDLE},        {0, PV_MODE_SLEEP},       {0, PV_MODE_HBD_DEBUG},   {0, PV_MODE_HBD},
    {0, PV_MODE_DEBUG},       {0, PV_MODE_DEBUG},       {0, PV_MODE_IMAGE},       {0, PV_MODE_IMAGE},
    {0, PV_MODE_FINGER_BASE}, {0, PV_MODE_DEBUG},       {0, PV_MODE_FINGER_BASE}, {0, PV_MODE_IMAGE},
    {0, PV_MODE_IMAGE},       {0, PV_MODE_IMAGE},       {0, PV_MODE_IMAGE},       {0, PV_MODE_KEY},
    {0, PV_MODE_HBD_DEBUG},   {0, PV_MODE_HBD_DEBUG},   {0, PV_MODE_IMAGE},       {2, PV_MODE_IDLE},
    {0, PV_MODE_NONE},        {2, PV_MODE_IDLE},        {1, PV_MODE_SLEEP},       {0, PV_MODE_FINGER_BASE},
    {0, PV_MODE_SLEEP},
};
// While nothing has run yet: the lowest priority and no mode, so the first
// request always becomes current and sets its mode.
constexpr OperationInfo kNoOperation{0, PV_MODE_NONE};
// In microseconds. The comparison is strict, so at exactly 10 s the base operation still holds.
constexpr uint64_t kBaseHoldUs = 10000000;

uint32_t g_current_operation = PV_OPERATION_INVALID;
uint32_t g_down_and_up_pairs_flag = 0;
// Taken when a base operation changes the mode. Going from operation 5 to 8, which share a mode,
// keeps the earlier start.
uint64_t g_update_base_start_time = 0;

// Numbers outside the table, including PV_OPERATION_INVALID, map to kNoOperation, so callers may
// pass the current operation before anything has run.
const OperationInfo& info(uint32_t op) { return op < PV_OPERATION_COUNT ? kOperations[op] : kNoOperation; }

// Each priority has one slot, so a later request replaces an earlier one of the same priority.
void queue(uint32_t op) {
    const uint32_t p = info(op).priority;
    if (p < PV_OPERATION_QUEUE_SLOTS) g_operation_array[p] = op;
}

// Returns success even when the mode change fails: the operation becomes current anyway, and the
// failure is reported by the log and by reset_flag. The payload may be null, in which case the log
// is the sole sign.
uint32_t setCurrent(uint32_t op, pv_state_payload_t* payload) {
    const uint32_t mode = info(op).mode;
    // The current mode is looked up from g_current_operation, so this comparison has to come
    // before the assignment further down. An unchanged mode causes no chip traffic.
    if (mode != PV_MODE_NONE && mode != pv_state_get_current_mode()) {
        const uint32_t err = g_spi_function.set_mode != nullptr ? g_spi_function.set_mode(mode) : PV_ERROR_BAD_PARAMS;
        if (err != PV_SUCCESS) {
            STATE_LOG(" set mode failed, mode=%s", "state_set_mode", pv_strmode(mode));
            if (payload != nullptr) payload->reset_flag = 1;
        }
        if (pv_state_is_base_operation(op)) {
            pv_get_timestamp(&g_update_base_start_time);
            if (g_spi_function.data_sample_resume != nullptr) g_spi_function.data_sample_resume();
        } else if (mode == PV_MODE_DEBUG && g_spi_function.data_sample_resume != nullptr) {
            g_spi_function.data_sample_resume();
        }
    }
    g_current_operation = op;
    // Runs for each start of an authentication, even if the same one was already current, so no
    // result carries over.
    if (pv_state_is_authenticate(op)) g_authenticate_last_result = 0;
    return PV_SUCCESS;
}

void downloadNormalConfiguration() {
    if (g_spi_function.download_cfg != nullptr) g_spi_function.download_cfg(0);
}

// Does nothing while the normal configuration is in place. Series 2 downloads configuration 0,
// series 1 goes through the DAC call instead, and other chips enter key mode before the download.
void restoreNormalConfiguration() {
    if (g_is_normal_cfg != 0) return;
    if (g_config.chip_series == 2) {
        downloadNormalConfiguration();
    } else if (g_config.chip_series == 1) {
        if (g_spi_function.update_dac_for_sensor_pixel_open_test != nullptr)
            g_spi_function.update_dac_for_sensor_pixel_open_test(1, 0);
    } else {
        // Re-enters the state machine from within a cancel. The operations that lead here have
        // priority 0, as key mode does, so it becomes current at once without queueing; the cancel
        // then moves on through pv_state_operation_done.
        pv_state_execute_operation(PV_OPERATION_TEST_KEY_MODE, nullptr);
        downloadNormalConfiguration();
    }
    g_is_normal_cfg = 1;
}

// What the current operation must undo before it ends.
void cancelCurrent() {
    switch (g_current_operation) {
        case PV_OPERATION_ENROLL: pv_algo_cancel_enroll(); break;
        case PV_OPERATION_AUTHENTICATE_IMAGE:
        case PV_OPERATION_AUTHENTICATE_FF:
        case PV_OPERATION_AUTHENTICATE_FIDO: pv_algo_cancel_authenticate(); break;
        case PV_OPERATION_FINGER_BASE:
        case PV_OPERATION_NAV:
        case PV_OPERATION_NAV_BASE:
            // The configured navigation mode is put back before navigation stops.
            pv_nav_set_mode(g_config.nav_mode);
            pv_nav_stop();
            break;
        case PV_OPERATION_TEST_PIXEL_OPEN_STEP1:
        case PV_OPERATION_TEST_PIXEL_OPEN_STEP2:
            pv_pixel_test_cancel();
            restoreNormalConfiguration();
            break;
        case PV_OPERATION_TEST_PERFORMANCE: pv_algo_cancel_test_performance(); break;
        case PV_OPERATION_TEST_UNTRUSTED_ENROLL: pv_algo_cancel_test_enroll(); break;
        case PV_OPERATION_TEST_UNTRUSTED_AUTHENTICATE: pv_algo_cancel_test_authenticate(); break;
        case PV_OPERATION_TEST_HBD_CALIBRATION: restoreNormalConfiguration(); break;
        case PV_OPERATION_TEST_FRR_FAR_BASE:
        case PV_OPERATION_TEST_FRR_FAR_ENROLL:
        case PV_OPERATION_TEST_FRR_FAR_AUTHENTICATE: pv_frr_far_cancel(); break;
        case PV_OPERATION_TEST_RAW_DATA:
            pv_state_execute_operation(PV_OPERATION_TEST_KEY_MODE, nullptr);
            downloadNormalConfiguration();
            break;
        default: break;
    }
}

// While a finger-down waits for its finger-up only the queue slot is emptied.
uint32_t cancelAtPriority(uint32_t priority, pv_state_payload_t* payload) {
    // The undo step must run before pv_state_operation_done, which replaces g_current_operation.
    // With nothing running, the current priority counts as 0, so a cancel at 0 starts the next or
    // default operation.
    if (g_down_and_up_pairs_flag == 0 && info(g_current_operation).priority == priority) {
        cancelCurrent();
        return pv_state_operation_done(payload);
    }
    g_operation_array[priority] = PV_OPERATION_INVALID;
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_state_get_mode(uint32_t op) { return info(op).mode; }
uint32_t pv_state_get_priority_of_operation(uint32_t op) { return info(op).priority; }
uint32_t pv_state_get_current_operation() { return g_current_operation; }
// Derived from the operation, not read back from the chip.
uint32_t pv_state_get_current_mode() { return info(g_current_operation).mode; }
bool pv_state_is_authenticate(uint32_t op) { return op >= 1 && op <= 4; }
bool pv_state_is_base_operation(uint32_t op) { return op == 5 || op == 7 || op == 8; }
bool pv_state_is_test_operation(uint32_t op) { return (op >= 13 && op <= 41) || op == 43; }

uint32_t pv_state_get_default_operation() {
    if (g_config.nav_mode != 0) return PV_OPERATION_NAV;
    if (g_config.home_key_default != 0) return PV_OPERATION_HOME_KEY;
    return PV_OPERATION_NONE;
}

// Looks without taking: the slot stays filled, unlike in pv_state_operation_done.
uint32_t pv_state_get_next_operation() {
    for (uint32_t p = PV_OPERATION_QUEUE_SLOTS; p-- > 0;)
        if (g_operation_array[p] != PV_OPERATION_INVALID) return g_operation_array[p];
    STATE_LOG(" g_operation_array is empty,execute default operation!", __func__);
    return pv_state_get_default_operation();
}

uint32_t pv_state_execute_operation(uint32_t op, pv_state_payload_t* payload) {
    if (g_down_and_up_pairs_flag != 0) {
        // A base operation ends the pairing first and then competes below with whatever became
        // current.
        if (pv_state_is_base_operation(op)) {
            pv_state_require_down_and_up_in_pairs_end(payload);
        } else {
            queue(op);
            // The test is already in its slot when the pairing ends, so it can be picked right
            // away. A higher occupied slot still goes first.
            if (pv_state_is_test_operation(op)) pv_state_require_down_and_up_in_pairs_end(payload);
            return PV_SUCCESS;
        }
    }
    if (g_current_operation == PV_OPERATION_INVALID) return setCurrent(op, payload);
    // Read before the switch to navigation below. A priority 0 test arriving during image
    // authentication is therefore still compared with 1 and waits, while a priority 2 test goes
    // ahead and leaves navigation in slot 0.
    const uint32_t c = info(g_current_operation).priority;
    const uint32_t n = info(op).priority;
    if (pv_state_is_test_operation(op) && g_current_operation == PV_OPERATION_AUTHENTICATE_IMAGE)
        setCurrent(PV_OPERATION_NAV, payload);
    // The displaced operation is parked and resumes later. At equal priority it is replaced and
    // not parked.
    if (n > c) {
        queue(g_current_operation);
        return setCurrent(op, payload);
    }
    if (n == c) return setCurrent(op, payload);
    // Base operations have priority 3, so lower requests would wait behind them. A test takes over
    // at once, and others do so after the hold time; in both cases the base operation is dropped,
    // not queued.
    if (pv_state_is_base_operation(g_current_operation)) {
        uint64_t now = 0;
        pv_get_timestamp(&now);
        if (pv_state_is_test_operation(op) || now - g_update_base_start_time > kBaseHoldUs) return setCurrent(op, payload);
    }
    queue(op);
    return PV_SUCCESS;
}

uint32_t pv_state_operation_done(pv_state_payload_t* payload) {
    g_down_and_up_pairs_flag = 0;
    uint32_t next = PV_OPERATION_INVALID;
    for (uint32_t p = PV_OPERATION_QUEUE_SLOTS; p-- > 0;) {
        if (g_operation_array[p] != PV_OPERATION_INVALID) {
            next = g_operation_array[p];
            // Emptied before it starts, so the same request does not run twice.
            g_operation_array[p] = PV_OPERATION_INVALID;
            break;
        }
    }
    if (next == PV_OPERATION_INVALID) {
        STATE_LOG(" g_operation_array is empty,execute default operation!", "state_pick_next_operation");
        next = pv_state_get_default_operation();
    }
    return setCurrent(next, payload);
}

uint32_t pv_state_require_down_and_up_in_pairs_begin() {
    g_down_and_up_pairs_flag = 1;
    // Parks the running operation so that the end of the pairing can bring it back. It replaces
    // whatever was waiting at that priority.
    queue(g_current_operation);
    return PV_SUCCESS;
}

uint32_t pv_state_require_down_and_up_in_pairs_end(pv_state_payload_t* payload) {
    // Without a pairing in progress, nothing is taken from the queue.
    if (g_down_and_up_pairs_flag != 0) return pv_state_operation_done(payload);
    return PV_SUCCESS;
}

uint32_t pv_state_cancel_operation(pv_state_payload_t* payload) {
    // Priority 1 covers operations 0 to 3 and 42. Operation 4 has priority 0, so this call does
    // not end it.
    cancelAtPriority(1, payload);
    return PV_SUCCESS;
}

uint32_t pv_state_cancel_prior_test_operation(pv_state_payload_t* payload) { return cancelAtPriority(2, payload); }

// Priority 0 holds more than tests: navigation, the home key and operation 4 are ended by this
// call too.
uint32_t pv_state_cancel_test_operation(pv_state_payload_t* payload) { return cancelAtPriority(0, payload); }

void pv_state_dump() {}

// Calls neither the chip nor any undo step. With no current operation, the next request sets its
// mode afresh.
void pv_state_reset() {
    g_current_operation = PV_OPERATION_INVALID;
    for (uint32_t& slot : g_operation_array) slot = PV_OPERATION_INVALID;
    g_down_and_up_pairs_flag = 0;
    g_update_base_start_time = 0;
}
