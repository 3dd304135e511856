// The command record's packing and bounds.
#include "pv_command/pv_command.h"

#include "pv_state/pv_state.h"

// Bytes combine lowest first, so 78 56 34 12 reads as 0x12345678. Each byte is widened to uint32_t
// before its shift; as a plain int, a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t pv_get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t pv_get_u64(const uint8_t* p) { return uint64_t{pv_get_u32(p)} | uint64_t{pv_get_u32(p + 4)} << 32; }

void pv_put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void pv_put_u64(uint8_t* p, uint64_t v) {
    pv_put_u32(p, static_cast<uint32_t>(v));
    pv_put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

void pv_ta_header_decode(const uint8_t* bytes, pv_ta_command_header* header) {
    header->query_class = pv_get_u32(bytes);
    header->query_id = pv_get_u32(bytes + 4);
    header->category = pv_get_u32(bytes + 8);
    header->length = pv_get_u32(bytes + 12);
}

void pv_ta_header_encode(const pv_ta_command_header* header, uint8_t* bytes) {
    pv_put_u32(bytes, header->query_class);
    pv_put_u32(bytes + 4, header->query_id);
    pv_put_u32(bytes + 8, header->category);
    pv_put_u32(bytes + 12, header->length);
}

bool pv_ta_payload_of(uint8_t* buffer, uint32_t length, pv_payload* payload) {
    // A length of exactly 16 is accepted and gives an empty payload. On false the caller's payload
    // struct is left unwritten.
    if (buffer == nullptr || length < PV_TA_PAYLOAD_OFFSET || length > PV_TA_SHARED_BUFFER_SIZE)
        return false;
    payload->data = buffer + PV_TA_PAYLOAD_OFFSET;
    payload->length = length - PV_TA_PAYLOAD_OFFSET;
    return true;
}

bool pv_payload_has(const pv_payload& payload, uint32_t offset, uint32_t size) {
    // The size is compared with what remains after the offset, because offset + size could wrap:
    // with length 56, offset 8 and size 0xFFFFFFFC would sum to 4 and seem to fit.
    return payload.data != nullptr && offset <= payload.length && size <= payload.length - offset;
}

void pv_cmd_header_fill(uint8_t* payload, uint32_t result) {
    pv_put_u32(payload + PV_CMD_HEADER_MODE, pv_state_get_current_mode());
    pv_put_u32(payload + PV_CMD_HEADER_OPERATION, pv_state_get_current_operation());
    pv_put_u32(payload + PV_CMD_HEADER_RESULT, result);
    // The queue has bytes 16 to 55, room for ten words; more slots would run into the command's
    // own fields at 56.
    for (uint32_t i = 0; i < PV_OPERATION_QUEUE_SLOTS; ++i)
        pv_put_u32(payload + PV_CMD_HEADER_QUEUE + 4 * i, g_operation_array[i]);
}
