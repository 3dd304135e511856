// The user commands (category 2).
#include <cstring>

#include "pv_dispatch/pv_ta_dispatch.h"
#include "pv_entry/pv_ta_entry.h"
#include "pv_entry/pv_ta_finger_queries.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_names.h"

namespace {

// Answers user commands by writing straight into the payload, without a status head. The entry
// point first checks that the payload covers every byte the command touches, and only then runs
// it, so the handlers use their fixed offsets without further checks. A new command therefore
// needs its size in fields_of as well as a case in the switch.
constexpr const char* kTa = "[PV_TA][E][pv_ta]";
constexpr const char* kEntryName = "pv_ta_invoke_user_cmd_entry_point";

enum : uint32_t {
    USER_NOTHING = 100,
    USER_LAST_IDENTIFY_ID = 101,
    USER_AUTHENTICATOR_VERSION = 102,
    USER_ENUMERATE = 103,
    USER_SHARE_MEMORY_CHECK = 104,
};

constexpr uint32_t kPatternLength = 1024;
// The check also looks at the bytes right after the pattern, which must not
// carry it.
constexpr uint32_t kPatternScanEnd = 1030;
constexpr uint8_t kPatternIn = 0xAA;
constexpr uint8_t kPatternOut = 0x55;
// The count is at 0, group ids at 4-43 and finger ids at 44-83, which is room for ten of each. A
// PV_TA_LIST_MAX above ten would let the group ids run into the finger ids.
constexpr uint32_t kEnumerateGroups = 4;
constexpr uint32_t kEnumerateFingers = 44;
constexpr uint32_t kEnumerateSize = 84;

// A mismatch is only logged: the result is success either way, and the caller judges the return
// direction by the 0x55 fill.
uint32_t share_memory_check(const pv_payload& payload) {
    constexpr const char* name = "pv_ta_user_test_share_memory_check";
    uint8_t* p = payload.data;
    uint32_t i = 0;
    // Stops at the first wrong byte, so `i` is its index, or 1024 when the whole pattern arrived.
    while (i < kPatternLength && p[i] == kPatternIn)
        ++i;
    if (i < kPatternLength)
        pv_log_line("%s[%s] hal to ta share memory failed. buf[%d] = 0x%02X", kTa, name, static_cast<int>(i), p[i]);
    const uint32_t end = payload.length < kPatternScanEnd ? payload.length : kPatternScanEnd;
    // Only bytes from 1024 on are tested, wherever `j` starts. A 1030-byte payload has bytes
    // 1024-1029 checked, each hit giving its own log line; a 1024-byte payload has none.
    for (uint32_t j = i; j < end; ++j)
        if (j >= kPatternLength && p[j] == kPatternIn)
            pv_log_line("%s[%s] hal to ta share memory exceed data length", kTa, name);
    std::memset(p, kPatternOut, kPatternLength);
    return PV_SUCCESS;
}

// The bytes each command writes or reads; a payload without them runs nothing.
uint32_t fields_of(uint32_t command) {
    switch (command) {
    case USER_NOTHING: return 0;
    case USER_LAST_IDENTIFY_ID:
    case USER_AUTHENTICATOR_VERSION: return 4;
    case USER_ENUMERATE: return kEnumerateSize;
    case USER_SHARE_MEMORY_CHECK: return kPatternLength;
    // An unknown id asks for no bytes, which leaves its refusal to the switch in the entry point.
    default: return 0;
    }
}

}  // namespace

uint32_t pv_ta_invoke_user_cmd_entry_point(uint32_t command, const pv_payload& payload) {
    uint32_t err = PV_SUCCESS;
    if (!pv_payload_has(payload, 0, fields_of(command))) {
        pv_log_line("%s[%s] invalid parameters. cmd_id=%s, cmd_id_code=%u", kTa, kEntryName, pv_strcmd(command), command);
        return pv_log_exit(kTa, kEntryName, PV_ERROR_BAD_PARAMS);
    }
    switch (command) {
    case USER_NOTHING:
        break;
    case USER_LAST_IDENTIFY_ID: {
        uint32_t id = 0;
        err = pv_ta_last_identify_id(&id);
        // Written even when the lookup fails, so the payload then holds id 0 instead of the
        // request's old bytes.
        pv_put_u32(payload.data, id);
        break;
    }
    case USER_AUTHENTICATOR_VERSION:
        pv_put_u32(payload.data, PV_TA_AUTHENTICATOR_VERSION);
        break;
    case USER_ENUMERATE: {
        uint32_t groups[PV_TA_LIST_MAX] = {};
        uint32_t fingers[PV_TA_LIST_MAX] = {};
        uint32_t count = 0;
        err = pv_ta_list_fingers(groups, fingers, &count);
        // A failed listing gives count 0. With two fingers the groups go to 4 and 8 and the
        // fingers to 44 and 48; slots past the count keep their old content, so readers must go by
        // the count.
        pv_put_u32(payload.data, count);
        for (uint32_t i = 0; i < count; ++i) {
            pv_put_u32(payload.data + kEnumerateGroups + 4 * i, groups[i]);
            pv_put_u32(payload.data + kEnumerateFingers + 4 * i, fingers[i]);
        }
        break;
    }
    case USER_SHARE_MEMORY_CHECK:
        err = share_memory_check(payload);
        break;
    default:
        pv_log_line("%s[%s] invalid parameters. cmd_id=%s, cmd_id_code=%u", kTa, kEntryName, pv_strcmd(command), command);
        err = PV_ERROR_BAD_PARAMS;
        break;
    }
    if (err != PV_SUCCESS)
        pv_log_exit(kTa, kEntryName, err);
    return err;
}
