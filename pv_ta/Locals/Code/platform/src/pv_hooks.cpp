// The version text and the hooks that would inform other trusted
// applications; in this build they do nothing.
#include <cstring>

#include "pv_platform/pv_platform.h"

namespace {
constexpr char kTeeVersion[] = "1.0";
}

uint32_t pv_get_tee_version(uint8_t* buffer, uint32_t length) {
    const uint32_t n = length < 3 ? length : 3;
    if (buffer != nullptr) std::memcpy(buffer, kTeeVersion, n);
    return PV_SUCCESS;
}

uint32_t pv_sync_auth_result(uint32_t) { return PV_SUCCESS; }
uint32_t pv_sync_auth_result_notify() { return PV_SUCCESS; }
