// The records' CRC-32 context over the core's one CRC table.
#include "fp_core/crc32.h"
#include "pv_algo_records.h"

// Computes a CRC-32 over a caller-owned context: init, any number of updates, then one final,
// which complements the context, so init must run again before it is reused.
void pv_algo_crc32_init(uint32_t* context) {
    if (context != nullptr) {
        *context = 0xFFFFFFFFu;
    }
}

void pv_algo_crc32_update(uint32_t* context, const uint8_t* bytes, int32_t count) {
    if (context == nullptr || bytes == nullptr || count <= 0) {
        return;
    }
    *context = fpCrc32Update(*context, bytes, static_cast<uint32_t>(count));
}

void pv_algo_crc32_final(uint32_t* context, uint8_t* out) {
    if (context == nullptr) {
        return;
    }
    *context = ~*context;
    if (out != nullptr) {
        // Most significant byte first, unlike the records' little-endian words.
        out[0] = static_cast<uint8_t>(*context >> 24);
        out[1] = static_cast<uint8_t>(*context >> 16);
        out[2] = static_cast<uint8_t>(*context >> 8);
        out[3] = static_cast<uint8_t>(*context);
    }
}
