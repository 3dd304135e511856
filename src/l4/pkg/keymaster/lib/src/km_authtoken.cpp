// Per-boot token key, commands 30 and 31, and the token check.
#include "kmcore/km_authtoken.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_digest.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_platform.h"

namespace {

struct per_boot_key {
  uint32_t length;  // 0 until made
  unsigned char key[KM_HMAC_KEY_SIZE];
};
// Static storage starts as zeros, so length reads 0 until ensure_token_key fills the key. The
// token signing, the token check and the key export all share this one copy.
per_boot_key g_token_key;

// Makes the key on first use and keeps it from then on. A new key would invalidate each token
// already signed.
int ensure_token_key() {
  if (g_token_key.length != 0) return 0;
  // The random bytes are drawn aside, so a failure leaves the shared key unmade and the next call
  // tries again.
  unsigned char fresh[KM_HMAC_KEY_SIZE];
  if (kmstr_generate_random(fresh, sizeof(fresh)) != 0) {
    OPENSSL_cleanse(fresh, sizeof(fresh));
    return -1;
  }
  memcpy(g_token_key.key, fresh, sizeof(fresh));
  g_token_key.length = KM_HMAC_KEY_SIZE;
  OPENSSL_cleanse(fresh, sizeof(fresh));
  return 0;
}

// Changes only the result word and leaves the rest of the message as it was, unlike a freshly
// built reply.
void put_result(uint8_t *header, int code) { km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(code)); }

}  // namespace

// The buffer must hold KM_HMAC_KEY_SIZE bytes. length is output only and is not read as a
// capacity.
extern "C" int kmstr_get_hmac_key(unsigned char *buffer, uint32_t *length) {
  if (buffer == nullptr || length == nullptr) return -1;
  if (ensure_token_key() != 0) {
    KM_LOG("keymaster generate hamc key failed\n");
    return -1;
  }
  memcpy(buffer, g_token_key.key, KM_HMAC_KEY_SIZE);
  *length = KM_HMAC_KEY_SIZE;
  return 0;
}

// Signs the token inside the message with the per-boot key, which lets checkToken accept it later.
// Nothing is encrypted, and on success the result word is not written.
extern "C" int keymaster_gatekeeper_authtoken_encrypt(tciMessage_t *message) {
  uint8_t *header = message->header;
  if (ensure_token_key() != 0) {
    KM_LOG("keymaster generate hamc key failed\n");
    put_result(header, KM_ERROR_UNKNOWN_ERROR);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  // The MAC is computed over a private copy, so it covers one fixed set of bytes.
  unsigned char work[AUTH_TOKEN_MACED_SIZE];
  memcpy(work, header + KM_TOKEN_MSG_OFFSET, sizeof(work));
  unsigned char mac[32];
  psHmacSha2(g_token_key.key, KM_HMAC_KEY_SIZE, work, sizeof(work), mac, sizeof(mac));
  memcpy(header + KM_TOKEN_MSG_OFFSET + AUTH_TOKEN_OFF_HMAC, mac, sizeof(mac));
  return 0;
}

extern "C" int keymaster_gatekeeper_password_encrypt(tciMessage_t *message) {
  uint8_t *msg = message->header;
  // The length is read once, so the value that is checked is also the one used for the copy.
  uint32_t password_length = km_hdr_get_u32(msg, KM_PWD_LENGTH_OFFSET);
  if (!km_msg_range_ok(KM_TCI_HEADER_SIZE, password_length)) {
    KM_LOG("keymaster password length %u is out of range\n", password_length);
    put_result(msg, KM_ERROR_INVALID_INPUT_LENGTH);
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  // The work buffer holds the password header followed by the password, so the signature binds the
  // header fields as well.
  size_t work_length = KM_PWD_HEADER_SIZE + static_cast<size_t>(password_length);
  auto *work = static_cast<unsigned char *>(calloc(1, work_length));
  if (work == nullptr) {
    put_result(msg, KM_ERROR_MEMORY_ALLOCATION_FAILED);
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  memcpy(work, msg + KM_PWD_HEADER_OFFSET, KM_PWD_HEADER_SIZE);
  memcpy(work + KM_PWD_HEADER_SIZE, msg + KM_TCI_HEADER_SIZE, password_length);

  int rc = 0;
  unsigned char key[32];
  // This uses a derived key and not the token key, which changes with each boot and would make
  // older signatures fail.
  if (kmstr_get_derived_key(KM_HUK_PURPOSE_PASSWORD_SIGN, key) != 0) {
    KM_LOG("keymaster get password key failed\n");
    rc = KM_ERROR_UNKNOWN_ERROR;
  } else {
    unsigned char mac[32];
    psHmacSha2(key, sizeof(key), work, static_cast<uint32_t>(work_length), mac, sizeof(mac));
    memcpy(msg + KM_PWD_SIGNATURE_OFFSET, mac, sizeof(mac));
  }
  // Both outcomes pass here, so the key and the password copy are wiped before the memory is
  // released.
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(work, work_length);
  free(work);
  if (rc != 0) put_result(msg, rc);
  return rc;
}

namespace {

// Reads the lowest byte first: 01 02 followed by six zeros gives 0x0201, or 513.
uint64_t le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The token must belong to this operation and to the key: version 0, the
// operation handle as challenge, a user or authenticator id the key names,
// and an authenticator type the key accepts.
bool token_fits_key(const unsigned char *token, const keymaster_key_param_set_t *key_list, uint64_t handle) {
  if (token[AUTH_TOKEN_OFF_VERSION] != 0) {
    KM_LOG("auth token version %u is not supported\n", token[AUTH_TOKEN_OFF_VERSION]);
    return false;
  }
  if (le64(token + AUTH_TOKEN_OFF_CHALLENGE) != handle) {
    KM_LOG("auth token challenge is not the operation\n");
    return false;
  }
  const uint64_t user = le64(token + AUTH_TOKEN_OFF_USER_ID);
  const uint64_t authenticator = le64(token + AUTH_TOKEN_OFF_AUTHENTICATOR_ID);
  bool sid = false;
  // One match is enough, and either id of the token may provide it. A key that names no user
  // matches no token.
  for (uint32_t i = 0; i < key_list->length; ++i) {
    const keymaster_key_param_t &p = key_list->params[i];
    if (p.tag == KM_TAG_USER_SECURE_ID && (p.long_integer == user || p.long_integer == authenticator)) sid = true;
  }
  if (!sid) {
    KM_LOG("auth token user is not the key's\n");
    return false;
  }
  // The type has its highest byte first, unlike the ids: 00 00 00 02 gives 2.
  const uint32_t type = (static_cast<uint32_t>(token[AUTH_TOKEN_OFF_AUTHENTICATOR_TYPE]) << 24) |
                        (static_cast<uint32_t>(token[AUTH_TOKEN_OFF_AUTHENTICATOR_TYPE + 1]) << 16) |
                        (static_cast<uint32_t>(token[AUTH_TOKEN_OFF_AUTHENTICATOR_TYPE + 2]) << 8) |
                        token[AUTH_TOKEN_OFF_AUTHENTICATOR_TYPE + 3];
  const keymaster_key_param_t *accepted = keymaster_param_find_last(key_list, KM_TAG_USER_AUTH_TYPE);
  // The key's value is a bit mask: 3 accepts type 2, while 1 does not. Type 0 shares no bit and is
  // refused.
  if (accepted == nullptr || (accepted->integer & type) == 0) {
    KM_LOG("auth token authenticator type %u is not accepted\n", type);
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 for an accepted token and -1 otherwise. The length is checked first, then the MAC, and
// the fields only after that, so no decision rests on unauthenticated bytes.
extern "C" int checkToken(const keymaster_key_param_set_t *params, const keymaster_key_param_set_t *key_list,
                          uint64_t handle) {
  const keymaster_key_param_t *entry = nullptr;
  if (params != nullptr && params->length != 0) entry = keymaster_param_find_last(params, KM_TAG_AUTH_TOKEN);
  if (entry == nullptr) {
    KM_LOG("token tag not exist,err\n");
    return -1;
  }
  // Only a token of exactly the token size is looked at; nothing beyond it
  // is ever copied.
  if (entry->blob.data == nullptr || entry->blob.data_length != AUTH_TOKEN_SIZE) {
    KM_LOG("auth token length %u is not %u\n", entry->blob.data_length, AUTH_TOKEN_SIZE);
    return -1;
  }
  // The MAC and the field checks work on this one copy, so both see the same bytes.
  unsigned char token[AUTH_TOKEN_SIZE] = {};
  memcpy(token, entry->blob.data, AUTH_TOKEN_SIZE);
  // If no key exists yet, one is made here, and a token signed under an earlier key fails the
  // comparison below.
  if (ensure_token_key() != 0) {
    KM_LOG("keymaster generate hamc key failed\n");
    return -1;
  }
  unsigned char mac[32];
  psHmacSha2(g_token_key.key, KM_HMAC_KEY_SIZE, token, AUTH_TOKEN_MACED_SIZE, mac, sizeof(mac));
  if (CRYPTO_memcmp(mac, token + AUTH_TOKEN_OFF_HMAC, sizeof(mac)) != 0) {
    KM_LOG("auth token error, sha256_hmac != sha256_hmac_ver\n\n");
    return -1;
  }
  // Without a key list only the MAC is checked (the token's own integrity).
  if (key_list != nullptr && !token_fits_key(token, key_list, handle)) return -1;
  return 0;
}
