// The FIDO request of AUTHENTICATE_FIDO, kept until the match builds its token.
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_fido/pv_fido.h"
#include "pv_platform/pv_log.h"

// Keeps one global FIDO request and fills it from a main payload. Both lengths are read and
// checked before anything is copied, and the new request is put together in a local record that
// replaces the global in one assignment. A refused payload therefore leaves the previous request
// in place.
pv_fido_request_t g_authenticator_fido{};

namespace {

constexpr char kPrefix[] = "[PV_TA][E]fido";
constexpr uint32_t kUserIdAt = 56;
constexpr uint32_t kAaidLengthAt = 60;
constexpr uint32_t kAaidAt = 64;
constexpr uint32_t kChallengeLengthAt = 96;
constexpr uint32_t kChallengeAt = 100;

// Built byte by byte, so the payload needs no alignment and the host's byte order does not matter:
// 34 12 00 00 reads as 0x1234.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t pv_fido_store_request(const uint8_t* payload) {
    if (payload == nullptr) {
        pv_log_line("%s[%s] invalid parameter, payload is NULL.", kPrefix, __func__);
        return pv_log_exit(kPrefix, __func__, PV_ERROR_BAD_PARAMS);
    }
    const uint32_t aaid_length = le32(payload + kAaidLengthAt);
    const uint32_t challenge_length = le32(payload + kChallengeLengthAt);
    // The record holds 32 bytes of each: a longer field is refused whole.
    if (aaid_length > PV_FIDO_FIELD_MAX || challenge_length > PV_FIDO_FIELD_MAX) {
        pv_log_line("%s[%s] invalid parameter, aaid_len=%u, final_challenge_len=%u, max=%u.", kPrefix, __func__,
                    aaid_length, challenge_length, PV_FIDO_FIELD_MAX);
        return pv_log_exit(kPrefix, __func__, PV_ERROR_BAD_PARAMS);
    }
    // Starts zeroed so that a short field carries no leftovers: a 9-byte AAID leaves bytes 9-31 at
    // zero.
    pv_fido_request_t request{};
    request.user_id = le32(payload + kUserIdAt);
    request.aaid_length = aaid_length;
    std::memcpy(request.aaid, payload + kAaidAt, aaid_length);
    request.final_challenge_length = challenge_length;
    std::memcpy(request.final_challenge, payload + kChallengeAt, challenge_length);
    g_authenticator_fido = request;
    return PV_SUCCESS;
}
