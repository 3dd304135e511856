// The fingerprint command record: the 16-byte command header that travels in
// the IPC message, the shared buffer it describes, and the 56-byte payload
// head (`pv_cmd_header_t`) of main and test commands. Every offset a command
// reads or writes is checked against the command's length here, once.
#pragma once

#include <cstdint>

#include "fp_core/fp_ta_services.h"

inline constexpr uint32_t PV_TA_COMMAND_HEADER_SIZE = 16;
// The shared dataspace; a command's length (prefix included) never exceeds it.
inline constexpr uint32_t PV_TA_SHARED_BUFFER_SIZE = 0x80000;
// Command id at byte 0, 12 ignored bytes, then the payload.
inline constexpr uint32_t PV_TA_PAYLOAD_OFFSET = 16;
// The payload head of main and test commands; their fields start after it.
inline constexpr uint32_t PV_CMD_HEADER_SIZE = 56;
inline constexpr uint32_t PV_CMD_FIELDS_OFFSET = PV_CMD_HEADER_SIZE;

enum pv_cmd_category : uint32_t {
    PV_CMD_CATEGORY_MAIN = 1,
    PV_CMD_CATEGORY_USER = 2,
    PV_CMD_CATEGORY_TEST = 3,
    PV_CMD_CATEGORY_DUMP = 4,
};

// The header as four words; on the wire each is little-endian.
struct pv_ta_command_header {
    uint32_t query_class;
    uint32_t query_id;
    uint32_t category;
    uint32_t length;
};
void pv_ta_header_decode(const uint8_t* bytes, pv_ta_command_header* header);
void pv_ta_header_encode(const pv_ta_command_header* header, uint8_t* bytes);

// A command's payload: its bytes from buffer byte 16 and how many of them
// the command carries.
struct pv_payload {
    uint8_t* data;
    uint32_t length;
};

// The payload of a command of `length` bytes (prefix included): false when
// the length is below the 16-byte prefix or beyond the shared buffer, so
// that `length - 16` never wraps.
bool pv_ta_payload_of(uint8_t* buffer, uint32_t length, pv_payload* payload);
// True when bytes [offset, offset + size) lie inside the payload.
bool pv_payload_has(const pv_payload& payload, uint32_t offset, uint32_t size);

// Little-endian fields of the payload. Callers check the span first with
// pv_payload_has (or pv_cmd_fields_reach).
uint32_t pv_get_u32(const uint8_t* p);
uint64_t pv_get_u64(const uint8_t* p);
void pv_put_u32(uint8_t* p, uint32_t v);
void pv_put_u64(uint8_t* p, uint64_t v);

// The payload head: byte 0 reset_flag, 4 mode, 8 operation, 12 result,
// 16-55 the operation queue.
inline constexpr uint32_t PV_CMD_HEADER_RESET_FLAG = 0;
inline constexpr uint32_t PV_CMD_HEADER_MODE = 4;
inline constexpr uint32_t PV_CMD_HEADER_OPERATION = 8;
inline constexpr uint32_t PV_CMD_HEADER_RESULT = 12;
inline constexpr uint32_t PV_CMD_HEADER_QUEUE = 16;
// Writes the current mode, operation, the result and the queue into the
// payload head (which the caller has checked is there).
void pv_cmd_header_fill(uint8_t* payload, uint32_t result);
