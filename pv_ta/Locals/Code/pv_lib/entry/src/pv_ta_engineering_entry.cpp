// The test and dump command entries: factory tests, FRR/FAR play-back,
// template and image dumps. Without the engineering switch no id is served.
#include "pv_entry/pv_ta_entry.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"
#include "pv_test_cmd/pv_test_cmd.h"

namespace {

// Both entries follow one path: check that the payload holds the command head, let a run function
// handle the id, and log an id that stays unclaimed through the shared helper. They differ in
// where the status goes: a test command writes it into the payload head, a dump command only logs
// and returns it. The switch is one global flag, read again on each command.
constexpr const char* kTest = "[PV_TA][E][pv_ta_test]";
constexpr const char* kDump = "[PV_TA][E][pv_ta_dump]";
bool g_engineering = false;

uint32_t unknown(const char* prefix, const char* entry, uint32_t command) {
    pv_log_line("%s[%s] invalid parameters cmd_id=%s, cmd_id_code=%u", prefix, entry, pv_strcmd(command), command);
    return PV_ERROR_UNKNOWN_CMD;
}

}  // namespace

void pv_ta_set_engineering(bool on) { g_engineering = on; }
bool pv_ta_engineering() { return g_engineering; }

uint32_t pv_ta_invoke_test_cmd_entry_point(uint32_t command, const pv_payload& payload) {
    constexpr const char* entry = "pv_ta_invoke_test_cmd_entry_point";
    if (!pv_payload_has(payload, 0, PV_CMD_HEADER_SIZE))
        return PV_ERROR_BAD_PARAMS;
    bool known = false;
    // With the switch off the run function is not called and `known` stays false, so the branch
    // below logs the id just like one the run function did not claim.
    uint32_t err = g_engineering ? pv_ta_run_test_cmd(command, payload.data, payload.length, &known) : PV_ERROR_UNKNOWN_CMD;
    if (!known)
        err = unknown(kTest, entry, command);
    // Filled after the unknown-id check, so the head carries the final status; the length check
    // above guarantees the room.
    pv_cmd_header_fill(payload.data, err);
    // A sensor test the chip cannot run is reported in the head only.
    if (err == PV_ERROR_SENSOR_TEST_FAILED)
        return PV_SUCCESS;
    return err == PV_SUCCESS ? err : pv_log_exit(kTest, entry, err);
}

uint32_t pv_ta_invoke_dump_cmd_entry_point(uint32_t command, const pv_payload& payload) {
    constexpr const char* entry = "pv_ta_invoke_dump_cmd_entry_point";
    if (!pv_payload_has(payload, 0, PV_CMD_HEADER_SIZE))
        return PV_ERROR_BAD_PARAMS;
    bool known = false;
    uint32_t err = g_engineering ? pv_ta_run_dump_cmd(command, payload.data, payload.length, &known) : PV_ERROR_UNKNOWN_CMD;
    if (!known)
        err = unknown(kDump, entry, command);
    return err == PV_SUCCESS ? err : pv_log_exit(kDump, entry, err);
}
