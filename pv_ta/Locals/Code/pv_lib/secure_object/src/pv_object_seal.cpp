// Sealing of stored objects. The file cipher below reuses one key stream for
// every file and has no integrity; the seal gives each object its own nonce
// and an authentication tag bound to the object's name.
#include "pv_object_seal.h"
#include "pv_platform/pv_log.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto_primitives/ps_digest.h"
#include "fp_core/fp_ta_services.h"
#include "zqtsfs/tsfs.h"

namespace {

// Turns a plain record into a sealed blob and back. Both directions derive the key afresh from the
// hardware key of the space named in sst_client_name, run one cipher pass over the record and wipe
// the key afterwards. Sealing draws a new nonce for each call and lays nonce, ciphertext and tag
// end to end; opening takes them apart by the same offsets. An object therefore opens only under
// the same space, the same purpose text and the same name it was sealed with.
constexpr char kPurpose[] = "fingerprint object seal v1";
constexpr uint32_t kKeySize = 32;

void logLine(const char* text, const char* function) {
    pv_log_line(text, function);
}

// HMAC-SHA256 of the purpose under the hardware key of the space the file
// system was initialised with.
uint32_t sealKey(uint8_t key[kKeySize]) {
    uint8_t huk[TSFS_HUK_LEN];
    const char* space = sst_client_name[0] != '\0' ? sst_client_name : nullptr;
    if (space == nullptr || l2_get_huk_by_name(space, huk, sizeof huk) != 0) {
        logLine("[PV_TA][E][pv_secure_object] [%s] no hardware key for the object seal", "seal_key");
        OPENSSL_cleanse(huk, sizeof huk);
        return PV_ERROR_GENERIC;
    }
    // The purpose goes in without its terminating zero. Changing its text or this length changes
    // the key, and objects already stored would no longer open.
    const int32_t n = psHmacSha2(huk, sizeof huk, reinterpret_cast<const unsigned char*>(kPurpose),
                                 sizeof kPurpose - 1, key, kKeySize);
    OPENSSL_cleanse(huk, sizeof huk);
    return n == static_cast<int32_t>(kKeySize) ? PV_SUCCESS : PV_ERROR_GENERIC;
}

// One GCM pass; for decryption `tag` is checked, for encryption written.
bool gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, const char* name, const uint8_t* in, uint32_t length,
         uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    // The order matters: cipher first, then nonce length, then key and nonce. An update with a
    // null output feeds the name in as associated data, which must come before the content.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, PV_SEAL_NONCE_SIZE, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(name),
                               static_cast<int>(std::strlen(name))) == 1 &&
              (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1);
    // The final call compares the tag, so it must be set before that. Until then the bytes in out
    // are decrypted but unverified.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, PV_SEAL_TAG_SIZE, tag) == 1;
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + length, &n) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, PV_SEAL_TAG_SIZE, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

uint32_t pv_seal_object(const char* name, const uint8_t* in, uint32_t length, uint8_t* out) {
    uint8_t key[kKeySize];
    uint32_t err = sealKey(key);
    if (err != PV_SUCCESS) return err;
    err = pv_generate_random(out, PV_SEAL_NONCE_SIZE);
    // An 18-byte record gives nonce at 0 to 11, ciphertext at 12 to 29 and tag at 30 to 45, 46
    // bytes in all.
    if (err == PV_SUCCESS &&
        !gcm(true, key, out, name, in, length, out + PV_SEAL_NONCE_SIZE, out + PV_SEAL_NONCE_SIZE + length)) {
        logLine("[PV_TA][E][pv_secure_object] [%s] sealing failed", "seal_object");
        err = PV_ERROR_GENERIC;
    }
    OPENSSL_cleanse(key, sizeof key);
    return err;
}

uint32_t pv_open_object_seal(const char* name, const uint8_t* sealed, uint32_t sealed_length, uint8_t* out) {
    // Keeps the subtraction below from wrapping. Exactly 28 bytes passes and means empty content.
    if (sealed_length < PV_SEAL_OVERHEAD) return PV_ERROR_CORRUPT_OBJECT;
    uint8_t key[kKeySize];
    const uint32_t err = sealKey(key);
    if (err != PV_SUCCESS) return err;
    const uint32_t length = sealed_length - PV_SEAL_OVERHEAD;
    uint8_t tag[PV_SEAL_TAG_SIZE];
    // Copied because gcm takes a writable tag pointer, while sealed is const.
    std::memcpy(tag, sealed + PV_SEAL_NONCE_SIZE + length, sizeof tag);
    const bool ok = gcm(false, key, sealed, name, sealed + PV_SEAL_NONCE_SIZE, length, out, tag);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        // The update has already written plaintext by the time the tag fails, so it is wiped.
        OPENSSL_cleanse(out, length);
        return PV_ERROR_CORRUPT_OBJECT;
    }
    return PV_SUCCESS;
}
