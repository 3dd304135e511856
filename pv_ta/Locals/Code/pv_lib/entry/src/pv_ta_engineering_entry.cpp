// The test and dump command entries. Their commands (factory tests, FRR/FAR
// play-back, template and image dumps) come with the test operations; until
// then every id is unknown. Without the engineering switch no id is served.
#include "pv_entry/pv_ta_entry.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"

namespace {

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
    // Without the switch no id is served; with it, the command table decides
    // (empty until the test operations exist).
    const uint32_t err = unknown(kTest, entry, command);
    pv_cmd_header_fill(payload.data, err);
    return pv_log_exit(kTest, entry, err);
}

uint32_t pv_ta_invoke_dump_cmd_entry_point(uint32_t command, const pv_payload& payload) {
    constexpr const char* entry = "pv_ta_invoke_dump_cmd_entry_point";
    if (!pv_payload_has(payload, 0, PV_CMD_HEADER_SIZE))
        return PV_ERROR_BAD_PARAMS;
    return pv_log_exit(kDump, entry, unknown(kDump, entry, command));
}
