// The dump command table: the template of a finger, and the data an
// operation worked on (image record, base frame, navigation record and base,
// heart-beat data). Dump payloads have no head.
#include <algorithm>
#include <cstring>

#include "hbd/pv_heart_beat.h"
#include "nav/pv_nav.h"
#include "pv_algo.h"
#include "pv_algo_records.h"
#include "pv_algo_test.h"
#include "pv_broken/pv_broken.h"
#include "pv_command/pv_command.h"
#include "pv_dispatch/pv_nav_record.h"
#include "pv_platform/pv_log.h"
#include "pv_test_cmd/pv_test_cmd.h"
#include "pv_test_cmd_internal.h"
#include "pv_user/pv_user.h"

namespace {

constexpr uint32_t kData = 4;
// A reply that carries the image record needs kData + 273744 = 273748 bytes, because the operation
// word stays in front of it.
constexpr uint32_t kImageRecord = PV_DUMP_AREA_SIZE;  // 273744 bytes
constexpr uint32_t kBaseFrame = 22188;
// The base frame area runs from 22188 up to this count, 29568 bytes or 14784 samples.
constexpr uint32_t kBasePixelCount = 51756;
constexpr uint32_t kNavBase = 110908;
// The room between kNavBase and this word is 380160 bytes, so at most 190080 samples fit.
constexpr uint32_t kNavBaseCount = 491068;

uint32_t dump_fail(const char* function, uint32_t err) {
    return err == PV_SUCCESS ? err : pv_log_exit(PV_DUMP_LOG, function, err);
}

// Writes each sample low byte first, whatever the alignment of out: 0x1234 becomes 0x34, 0x12. The
// caller checks that 2 * count bytes fit.
void put_samples(uint8_t* out, const uint16_t* samples, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<uint8_t>(samples[i]);
        out[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
}

// Asks for the record's size first, then has the record written straight into the payload from
// byte 0. The smallest accepted payload is 409612 bytes, which covers the size, group and finger
// fields behind the record area.
uint32_t dump_template(uint8_t* payload, uint32_t length) {
    constexpr const char* name = "pv_ta_dump_template";
    if (length < PV_DUMP_TEMPLATE_FINGER + 4)
        return dump_fail(name, PV_ERROR_BAD_PARAMS);
    const uint32_t group = pv_get_u32(payload + PV_DUMP_TEMPLATE_GROUP);
    const uint32_t finger = pv_get_u32(payload + PV_DUMP_TEMPLATE_FINGER);
    uint32_t size = 0;
    uint32_t err = pv_algo_get_fingerTempInfo_size(finger, &size);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] get finger(%u) size", PV_DUMP_LOG, name, finger);
        return dump_fail(name, err);
    }
    // The record goes below its size field.
    if (size > PV_DUMP_TEMPLATE_SIZE)
        return dump_fail(name, PV_ERROR_BAD_PARAMS);
    err = pv_algo_get_finger_pdu(group, finger, payload, size);
    // A failed copy reports size 0, so the caller does not take the bytes below for a template.
    pv_put_u32(payload + PV_DUMP_TEMPLATE_SIZE, err == PV_SUCCESS ? size : 0);
    return dump_fail(name, err);
}

uint32_t dump_data(uint8_t* payload, uint32_t length) {
    constexpr const char* name = "pv_ta_dump_data";
    const uint32_t op = pv_get_u32(payload);
    uint8_t* out = payload + kData;
    switch (op) {
    case 0: case 1: case 2: case 4: case 33: case 34: {
        if (g_image_data == nullptr || length < kData + kImageRecord)
            return dump_fail(name, PV_ERROR_BAD_PARAMS);
        // The algorithm gets the shared record itself, so what it adds there goes out with the
        // copy below. The copy is made even when this call fails, and the error is still returned.
        const uint32_t err = pv_algo_dump_algo_debug_info(op, g_image_data);
        std::memcpy(out, g_image_data, kImageRecord);
        return dump_fail(name, err);
    }
    case 5: {
        if (g_base_data == nullptr || length < kData + kImageRecord)
            return dump_fail(name, PV_ERROR_BAD_PARAMS);
        const uint32_t count = std::min<uint32_t>(g_base_data->pixel_count, PV_BASE_FRAME_MAX_PIXELS);
        // The samples go directly into the reply and g_base_data is only read. The length check
        // above covers this area too, as the count word ends at 51760.
        put_samples(payload + kBaseFrame, g_base_data->frame, count);
        pv_put_u32(payload + kBasePixelCount, count);
        return dump_fail(name, pv_algo_dump_algo_debug_info(op, out));
    }
    case 6:
        if (g_nav_data == nullptr || length < kData + PV_NAV_RECORD_SIZE)
            return dump_fail(name, PV_ERROR_BAD_PARAMS);
        std::memcpy(out, g_nav_data, PV_NAV_RECORD_SIZE);
        return PV_SUCCESS;
    case 7: {
        uint16_t* base = nullptr;
        uint32_t count = 0;
        uint32_t err = pv_nav_get_base(&base, &count);
        if (err == PV_SUCCESS) {
            // The sum is taken in 64 bits: a count of 0x80000000 would double to 0 in 32 bits and
            // pass.
            if (length < kNavBaseCount + 4 || kNavBase + 2 * uint64_t{count} > kNavBaseCount)
                return dump_fail(name, PV_ERROR_BAD_PARAMS);
            put_samples(payload + kNavBase, base, count);
            pv_put_u32(payload + kNavBaseCount, count);
        }
        return dump_fail(name, err);
    }
    case 12: case 36: case 37:
        if (g_hbd_data == nullptr)
            return dump_fail(name, PV_ERROR_BAD_PARAMS);
        std::memcpy(out, g_hbd_data, PV_HBD_RECORD_BYTES);
        return PV_SUCCESS;
    // An operation without a case of its own gets the image record as it stands, with no debug
    // information requested.
    default:
        if (g_image_data == nullptr || length < kData + kImageRecord)
            return dump_fail(name, PV_ERROR_BAD_PARAMS);
        std::memcpy(out, g_image_data, kImageRecord);
        return PV_SUCCESS;
    }
}

}  // namespace

uint32_t pv_ta_run_dump_cmd(uint32_t command, uint8_t* payload, uint32_t length, bool* known) {
    *known = command == PV_CMD_DUMP_TEMPLATE || command == PV_CMD_DUMP_DATA;
    if (!*known)
        return PV_ERROR_UNKNOWN_CMD;
    // Four bytes are enough for dump_data to read its operation word; the larger limits depend on
    // the command and the operation, so they are checked further down.
    if (length < kData)
        return PV_ERROR_BAD_PARAMS;
    return command == PV_CMD_DUMP_TEMPLATE ? dump_template(payload, length) : dump_data(payload, length);
}
