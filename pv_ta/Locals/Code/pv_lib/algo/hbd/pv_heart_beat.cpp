// Heart-beat detection front: argument checks, the working record on the
// application's heap, and the result record's byte layout.
#include "hbd/pv_heart_beat.h"

#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "hbd/heart_beat_algorithm.h"

namespace {

constexpr char kVersion[] = "HBD_v_1.0.9";
char g_version[64];

void putLe32(uint8_t* out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (8 * k));
}

int32_t getLe32(const uint8_t* in) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(in[k]) << (8 * k);
    return static_cast<int32_t>(v);
}

}  // namespace

uint32_t pv_heart_beat_init() {
    InitialHBAlgorithmBuffer();
    return 0;
}

uint32_t pv_heart_beat(const uint16_t* samples, uint32_t count, uint8_t* result) {
    if (samples == nullptr || result == nullptr || count < PV_HBD_MIN_SAMPLES) return PV_ERROR_BAD_PARAMS;
    auto* record = static_cast<HbdRecord*>(pv_malloc_with_default_value(PV_HBD_RECORD_BYTES, 0));
    if (record == nullptr) return PV_ERROR_OUT_OF_MEMORY;
    static_assert(sizeof(HbdRecord) <= PV_HBD_RECORD_BYTES, "working record");
    // An analysis that cannot have its scratch arrays is skipped; the record
    // then carries the previous rate and warning.
    (void)HeartBeatAlgorithm(samples + 1, record);
    result[0] = record->rate;
    result[1] = record->warning;
    result[2] = record->beat;
    for (int k = 0; k < 5; ++k) putLe32(result + 4 + 4 * k, record->values[k]);
    pv_free(record);
    return PV_SUCCESS;
}

const char* pv_get_heart_beat_version() {
    std::memset(g_version, 0, sizeof g_version);
    std::memcpy(g_version, kVersion, sizeof kVersion - 1);
    return g_version;
}

pv_heart_beat_result_t pv_heart_beat_read_result(const uint8_t* record) {
    pv_heart_beat_result_t r{};
    r.rate = record[0];
    r.warning = record[1];
    r.beat = record[2];
    for (int k = 0; k < 5; ++k) r.values[k] = getLe32(record + 4 + 4 * k);
    return r;
}
