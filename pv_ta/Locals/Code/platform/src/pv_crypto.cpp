// Auth-token MACs under the keymaster's per-boot key, and AES-ECB.
#include <cstring>

#include "crypto_primitives/ps_aes.h"
#include "pv_platform/pv_log.h"
#include "crypto_primitives/ps_digest.h"
#include "km_client.h"
#include "pv_platform/pv_platform.h"

namespace {

constexpr uint32_t kHmacKeySize = 32;
constexpr uint32_t kMacSize = 32;

// Returns err, so a failing branch can log its exit line and return in one statement.
uint32_t exitWith(const char* function, uint32_t err) { return pv_log_exit("[PV_TA][E][pv_tee_internal_api]", function, err); }

// Each block is processed on its own, without chaining or padding. The caller passes its own
// __func__, so the log names the public function. A length of 0 passes the checks and succeeds
// without writing anything.
uint32_t aesEcb(const char* function, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length,
                const uint8_t* key, uint32_t key_length) {
    if (in == nullptr || out == nullptr || key == nullptr) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] invalid parameters", function);
        return exitWith(function, PV_ERROR_GENERIC);
    }
    // A length of 40 leaves 8 bytes over and is refused here, before any output is written.
    if (length % AES_BLOCKLEN != 0) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] length %u is not whole blocks", function, length);
        return exitWith(function, PV_ERROR_BAD_PARAMS);
    }
    psAesKey_t ctx;
    if (psAesInitKey(key, key_length, &ctx) != 0) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] invalid key length %u", function, key_length);
        return exitWith(function, PV_ERROR_GENERIC);
    }
    // Each result goes through this block, so in and out may be the same buffer.
    uint8_t block[AES_BLOCKLEN];
    for (uint32_t off = 0; off < length; off += AES_BLOCKLEN) {
        if (encrypt) {
            psAesEncryptBlock(in + off, block, &ctx);
        } else {
            psAesDecryptBlock(in + off, block, &ctx);
        }
        std::memcpy(out + off, block, AES_BLOCKLEN);
    }
    psAesClearKey(&ctx);
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_generate_hmac(uint8_t* token) {
    if (token == nullptr) return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    unsigned char key[kHmacKeySize] = {};
    // Starts at 0 so that the length check below also fails if the call reports success without
    // setting a length.
    uint32_t key_length = 0;
    const int ret = get_hmac_key(key, &key_length);
    if (ret != 0 || key_length != kHmacKeySize) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] fp get hmac key has failed with code=%d", __func__, ret);
        std::memset(key, 0, sizeof key);
        return exitWith(__func__, PV_ERROR_GENERIC);
    }
    unsigned char mac[kMacSize];
    // The MAC covers the 37 bytes before its own place, timestamp included, so those must be final
    // by now. It is built in a local buffer, which leaves the token untouched on failure.
    const int32_t n = psHmacSha2(key, kHmacKeySize, token, PV_AUTH_TOKEN_MAC_OFFSET, mac, kMacSize);
    // The key is wiped before the result is checked, so both outcomes leave no copy in this
    // buffer.
    std::memset(key, 0, sizeof key);
    if (n != static_cast<int32_t>(kMacSize)) {
        pv_log_line("[PV_TA][E][pv_tee_internal_api][%s] failed to create HMAC, error=%d", __func__, n);
        return exitWith(__func__, PV_ERROR_GENERIC);
    }
    std::memcpy(token + PV_AUTH_TOKEN_MAC_OFFSET, mac, kMacSize);
    return PV_SUCCESS;
}

// Converts the timestamp in place, so it may run only once per token: a second call would take the
// big-endian milliseconds for little-endian microseconds.
uint32_t pv_generate_hmac_authenticate(uint8_t* token) {
    if (token == nullptr) return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    uint8_t* at = token + PV_AUTH_TOKEN_TIME_OFFSET;
    uint64_t us = 0;
    // Starts at the highest byte, at[7]. For example 60 E3 16 and five zero bytes give 1500000 us,
    // hence 1500 ms, written back as six zero bytes, 05 DC.
    for (int i = 7; i >= 0; --i) us = us << 8 | at[i];
    uint64_t ms = us / 1000;
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(ms);
        ms >>= 8;
    }
    return pv_generate_hmac(token);
}

// Leaves the timestamp bytes as the caller wrote them, unlike the authenticate variant.
uint32_t pv_generate_hmac_enroll(uint8_t* token) { return pv_generate_hmac(token); }

uint32_t pv_aes_encrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, uint32_t key_length) {
    return aesEcb(__func__, true, in, out, length, key, key_length);
}

uint32_t pv_aes_decrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, uint32_t key_length) {
    return aesEcb(__func__, false, in, out, length, key, key_length);
}
