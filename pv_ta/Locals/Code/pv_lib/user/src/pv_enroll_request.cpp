// Enrolment requests (challenge and hardware auth token), the start of an
// authentication, and the application's 64-bit random values.
#include <cstring>

#include <openssl/crypto.h>

#include "fp_core/fp_ta_services.h"
#include "pv_algo.h"
#include "pv_base/pv_base.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_platform.h"
#include "pv_state/pv_state.h"
#include "pv_user/pv_user.h"
#include "pv_user_internal.h"

namespace {

// Token fields (69 bytes).
constexpr uint32_t kTokenVersion = 0;
constexpr uint32_t kTokenChallenge = 1;
constexpr uint32_t kTokenUserId = 9;
constexpr uint32_t kTokenAuthenticatorType = 25;
constexpr uint32_t kTokenMacSize = PV_HAT_SIZE - PV_AUTH_TOKEN_MAC_OFFSET;
constexpr uint32_t kScreenStateUnknown = 0xFFFFFFFFu;
// Draws of a 64-bit value before a generator that keeps giving 0 counts as failed.
constexpr int kRandomAttempts = 3;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

pv_state_payload_t* state_payload(uint8_t* payload) { return reinterpret_cast<pv_state_payload_t*>(payload); }

// The token checks, in order; the token's secure user id is taken only by
// the caller once all passed.
uint32_t check_token(const uint8_t* token, uint8_t expected_version) {
    if (token[kTokenVersion] != expected_version) {
        pv_log_line("%s[%s] invalid hat version code detected", PV_TA_LOG_PREFIX, "pv_ta_enroll");
        return PV_ERROR_INVALID_HAT_VERSION;
    }
    const uint64_t challenge = pv_ta_rd64(token, kTokenChallenge);
    // Only the challenge handed out by PRE_ENROLL, while it is open.
    if (challenge == 0 || challenge != g_challenge) {
        pv_log_line("%s[%s] invalid challenge detected", PV_TA_LOG_PREFIX, "pv_ta_enroll");
        return PV_ERROR_INVALID_CHALLENGE;
    }
    // A further finger needs the user's password, not another finger.
    if (be32(token + kTokenAuthenticatorType) != PV_HAT_AUTHENTICATOR_PASSWORD) {
        pv_log_line("%s[%s] token authenticate failed", PV_TA_LOG_PREFIX, "pv_ta_enroll");
        return PV_ERROR_UNTRUSTED_ENROLL;
    }
    uint8_t copy[PV_HAT_SIZE];
    std::memcpy(copy, token, PV_HAT_SIZE);
    std::memset(copy + PV_AUTH_TOKEN_MAC_OFFSET, 0, kTokenMacSize);
    uint32_t err = pv_generate_hmac_enroll(copy);
    if (err == PV_SUCCESS &&
        CRYPTO_memcmp(copy + PV_AUTH_TOKEN_MAC_OFFSET, token + PV_AUTH_TOKEN_MAC_OFFSET, kTokenMacSize) != 0) {
        err = PV_ERROR_UNTRUSTED_ENROLL;
    }
    OPENSSL_cleanse(copy, sizeof copy);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] token authenticate failed", PV_TA_LOG_PREFIX, "pv_ta_enroll");
        return PV_ERROR_UNTRUSTED_ENROLL;
    }
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_ta_generate_64bit_rand(uint64_t* value) {
    if (value == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    for (int attempt = 0; attempt < kRandomAttempts; ++attempt) {
        uint8_t high[4] = {};
        uint8_t low[4] = {};
        if (pv_generate_random(high, sizeof high) != PV_SUCCESS || pv_generate_random(low, sizeof low) != PV_SUCCESS) {
            pv_log_line("%s[%s] failed to general the random num", PV_TA_LOG_PREFIX, __func__);
            return pv_ta_exit(__func__, PV_ERROR_TA_GENERATE_RANDOM);
        }
        const uint64_t v = static_cast<uint64_t>(pv_ta_rd32(high, 0)) << 32 | pv_ta_rd32(low, 0);
        if (v != 0) {
            *value = v;
            return PV_SUCCESS;
        }
    }
    pv_log_line("%s[%s] failed to general the random num", PV_TA_LOG_PREFIX, __func__);
    return pv_ta_exit(__func__, PV_ERROR_TA_GENERATE_RANDOM);
}

uint32_t pv_ta_pre_enroll(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    // A new request ends the open challenge, whatever comes of it.
    g_challenge = 0;
    uint64_t challenge = 0;
    const uint32_t err = pv_ta_generate_64bit_rand(&challenge);
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    g_challenge = challenge;
    pv_ta_wr64(payload, PV_TA_FIELD_CHALLENGE, challenge);
    // A failed base refresh is logged there; the challenge stands.
    pv_base_on_pre_enroll(reinterpret_cast<pv_state_payload_t*>(payload));
    return PV_SUCCESS;
}

uint32_t pv_ta_enroll(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    const uint32_t group_id = pv_ta_rd32(payload, PV_TA_FIELD_GROUP_ID);
    const uint8_t* token = payload + PV_TA_FIELD_TOKEN;
    uint32_t err = PV_SUCCESS;
    if (g_config.enroll_token_check != 0) {
        err = check_token(token, payload[PV_TA_FIELD_TOKEN_VERSION]);
        if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
        g_user_id = pv_ta_rd64(token, kTokenUserId);
    } else {
        // With the check off (an engineering setting) only the open challenge
        // names the user; no token is checked.
        const uint64_t challenge = pv_ta_rd64(token, kTokenChallenge);
        if (challenge != 0 && challenge == g_challenge) {
            g_user_id = pv_ta_rd64(token, kTokenUserId);
        } else {
            pv_log_line("%s[%s] invalid or null auth token", PV_TA_LOG_PREFIX, __func__);
        }
    }
    if (g_set_active_group_flag == 0) pv_ta_switch_fingerprint_user(group_id);
    err = pv_algo_fingers_limit_check();
    if (err == PV_SUCCESS) err = pv_algo_pre_enroll(group_id);
    if (err == PV_SUCCESS) err = pv_state_execute_operation(PV_OPERATION_ENROLL, state_payload(payload));
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    return PV_SUCCESS;
}

uint32_t pv_ta_post_enroll() {
    g_challenge = 0;
    return PV_SUCCESS;
}

uint32_t pv_ta_authenticate(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    g_operation_id = pv_ta_rd64(payload, PV_TA_FIELD_OPERATION_ID);
    if (g_set_active_group_flag == 0) pv_ta_switch_fingerprint_user(pv_ta_rd32(payload, PV_TA_FIELD_GROUP_ID));
    const uint32_t screen = pv_ta_rd32(payload, PV_TA_FIELD_SCREEN_STATE);
    if (screen != kScreenStateUnknown) g_screen_on_flag = screen;
    const uint32_t operation = g_screen_on_flag != 0  ? PV_OPERATION_AUTHENTICATE_IMAGE
                               : g_config.ff_enabled ? PV_OPERATION_AUTHENTICATE_FF
                                                     : PV_OPERATION_AUTHENTICATE_SLEEP;
    const uint32_t err = pv_state_execute_operation(operation, state_payload(payload));
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    return PV_SUCCESS;
}

uint32_t pv_ta_get_auth_id(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    pv_ta_wr64(payload, PV_TA_FIELD_AUTH_ID, g_authenticator_id);
    return PV_SUCCESS;
}

uint32_t pv_ta_get_hmac_key() {
    // The key hook gives no key in this build; tokens are signed with the
    // keymaster's per-boot key (pv_generate_hmac) instead.
    return PV_SUCCESS;
}
