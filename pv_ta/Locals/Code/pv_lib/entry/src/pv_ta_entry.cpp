// The command entry: category routing and the four fixed queries.
#include "pv_entry/pv_ta_entry.h"

#include <cstring>

#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_entry/pv_ta_finger_queries.h"
#include "pv_platform/pv_log.h"

namespace {

// Routes each call by the header's category: the four command categories get the payload framed
// out of the shared buffer, and any other value is treated as a query. Queries answer from byte 0
// of the buffer, over the command id, or in the header itself. The entry points' return values are
// dropped here, so the caller sees an error only for a null pointer.
constexpr const char* kEntry = "[PV_TA][E][pv_ta_entry]";
constexpr uint32_t kWechatVersionOffset = 4;
constexpr uint32_t kWechatModelOffset = 69;

void query_last_identify_id(pv_ta_command_header* header, uint8_t* buffer) {
    uint32_t id = 0;
    const uint32_t err = pv_ta_last_identify_id(&id);
    if (err != PV_SUCCESS) {
        pv_log_exit("[PV_TA][E][pv_ta]", "pv_ta_get_last_identify_id", err);
        return;
    }
    pv_put_u32(buffer, id);
    // Set only on success: after a failed lookup both the header and the buffer stay as the caller
    // sent them.
    header->length = 4;
}

void query_id_list(pv_ta_command_header* header, uint8_t* buffer) {
    uint32_t fingers[PV_TA_LIST_MAX] = {};
    uint32_t count = 0;
    if (pv_ta_list_fingers(nullptr, fingers, &count) != PV_SUCCESS)
        return;
    // Each finger takes 8 bytes, the constant 4 and then its id. Two fingers fill bytes 0-15 and
    // give length 16; an empty list gives length 0, while a failed listing leaves the length
    // alone.
    for (uint32_t i = 0; i < count; ++i) {
        pv_put_u32(buffer + 8 * i, 4);
        pv_put_u32(buffer + 8 * i + 4, fingers[i]);
    }
    header->length = 8 * count;
}

// The payment statement's identify record. The texts are written whether or
// not a finger was identified; bytes the caller did not ask for are kept.
void query_wechat_identify_id(uint8_t* buffer) {
    uint32_t id = 0;
    const uint32_t err = pv_ta_last_identify_id(&id);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] pv_ta_get_last_identify_id failed", kEntry, "pv_ta_get_wechat_identify_id");
        pv_log_exit(kEntry, "pv_ta_get_wechat_identify_id", err);
    }
    pv_put_u32(buffer, id);
    // Both sizes include the terminating zero: the version text takes 30 bytes (4-33) and the
    // model name 7 (69-75), so bytes 34-68 are not touched.
    std::memcpy(buffer + kWechatVersionOffset, PV_ALGO_VERSION_TEXT, sizeof PV_ALGO_VERSION_TEXT);
    std::memcpy(buffer + kWechatModelOffset, PV_SENSOR_MODEL_NAME, sizeof PV_SENSOR_MODEL_NAME);
}

// Every query writes within the first 4 KiB of the shared buffer, which is
// always there whatever the header's length says.
void run_query(pv_ta_command_header* header, uint8_t* buffer) {
    // A pair that matches nothing leaves header and buffer as they were. The version query returns
    // its answer by overwriting `category`, so a caller must set that word again before reusing
    // the header.
    if (header->query_class == PV_QUERY_CLASS_1) {
        if (header->query_id == PV_QUERY_LAST_IDENTIFY_ID)
            query_last_identify_id(header, buffer);
        else if (header->query_id == PV_QUERY_AUTHENTICATOR_VERSION)
            header->category = PV_TA_AUTHENTICATOR_VERSION;
    } else if (header->query_class == PV_QUERY_CLASS_2) {
        if (header->query_id == PV_QUERY_ID_LIST)
            query_id_list(header, buffer);
        else if (header->query_id == PV_QUERY_WECHAT_IDENTIFY_ID)
            query_wechat_identify_id(buffer);
    }
}

}  // namespace

uint32_t zq_fp_invokeCommand(pv_ta_command_header* header, uint8_t* buffer, uint32_t length) {
    if (header == nullptr || buffer == nullptr) {
        pv_log_line("%s[%s] invalid parameters", kEntry, "zq_fp_invokeCommand");
        return pv_log_exit(kEntry, "zq_fp_invokeCommand", PV_ERROR_BAD_PARAMS);
    }
    // Read before the length is looked at, and for queries too, so the buffer must hold at least 4
    // bytes whatever `length` says.
    const uint32_t command = pv_get_u32(buffer);
    pv_payload payload{};
    // When the length gives no payload, the command categories run nothing and the call still
    // returns success; queries ignore this result.
    const bool framed = pv_ta_payload_of(buffer, length, &payload);
    switch (header->category) {
    case PV_CMD_CATEGORY_MAIN:
        if (framed)
            pv_ta_invoke_cmd_entry_point(command, payload);
        break;
    case PV_CMD_CATEGORY_USER:
        if (framed)
            pv_ta_invoke_user_cmd_entry_point(command, payload);
        break;
    case PV_CMD_CATEGORY_TEST:
        if (framed)
            pv_ta_invoke_test_cmd_entry_point(command, payload);
        break;
    case PV_CMD_CATEGORY_DUMP:
        if (framed)
            pv_ta_invoke_dump_cmd_entry_point(command, payload);
        break;
    default:
        run_query(header, buffer);
        break;
    }
    return PV_SUCCESS;
}
