// The payment scheme's statements: base64 for JSON strings, the export and
// payment statement texts, and their signing routine.
#include "kmcore/km_statement.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"
#include "kmcore/km_rsa.h"
#include "kmcore/km_rsa_padding.h"
#include "kmcore/km_secfile.h"

namespace {

// Builds the JSON texts that describe an exported key or a payment, and signs messages with an RSA
// key. Both statement builders check their arguments, take the uid from the request, gather the
// device id and, where needed, a counter, then print into the caller's buffer and let finish_text
// judge the length. Text from outside is escaped before it is printed, because the format strings
// add the quotes and nothing later escapes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kLineWidth = 64;
constexpr uint32_t kPssSalt = 20;
constexpr const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr const char kPemEnd[] = "-----END PUBLIC KEY-----";

// Walks the base64 characters of the input, with their escapes and breaks,
// handing each output character to `put`.
template <typename Put> uint32_t base64_walk(const unsigned char *data, uint32_t length, uint32_t width, Put put) {
  uint32_t written = 0, count = 0;
  auto emit = [&](char c) {
    // JSON allows a slash to be written as "\/". The added backslash counts towards the written
    // size but not towards the line width.
    if (c == '/') {
      put('\\');
      ++written;
    }
    put(c);
    ++written;
    if (width > 0 && ++count == width) {
      put('\\');
      put('n');
      written += 2;
      count = 0;
    }
  };
  for (uint32_t i = 0; i < length; i += 3) {
    // The last group may hold one or two bytes, with '=' filling the rest: the single byte 0x4D
    // becomes "TQ==".
    const uint32_t n = length - i < 3 ? length - i : 3;
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (n > 1 ? data[i + 1] << 8 : 0) | (n > 2 ? data[i + 2] : 0);
    emit(kAlphabet[(v >> 18) & 63]);
    emit(kAlphabet[(v >> 12) & 63]);
    emit(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    emit(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return written;
}

// A text as a JSON string body: at most `max` bytes, up to the first zero.
std::vector<char> json_text(const uint8_t *text, uint32_t max) {
  const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(text), max));
  std::vector<char> out(static_cast<size_t>(n) * 6 + 1, 0); // "\u00XX" at worst
  uint32_t len = 0;
  // The escaper writes no closing zero, so it is set below at the returned length. For the bytes
  // a, quote and 0x01 the length is 1 + 2 + 6 = 9, within the 19 reserved.
  keymaster_json_parse(reinterpret_cast<const char *>(text), n, out.data(), &len);
  out[len] = 0;
  return out;
}

// Writes the id as lower-case hex with a closing zero. An id of only zero bytes is refused, so no
// statement can carry it.
int device_id_hex(char (&hex)[2 * KM_UNIQUE_ID_SIZE + 1]) {
  unsigned char id[KM_UNIQUE_ID_SIZE] = {};
  if (keymaster_get_unique_id(id, sizeof(id)) != 0) return KM_ERROR_UNKNOWN_ERROR;
  bool zero = true;
  for (unsigned char b : id) zero = zero && b == 0;
  if (zero) {
    // A device whose id was never provisioned cannot vouch for anything.
    KM_LOG("keymaster device unique id is not provisioned\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  kvb_hexify(hex, id, sizeof(id));
  hex[2 * KM_UNIQUE_ID_SIZE] = 0;
  return 0;
}

// The next counter value, stored advanced before it is used.
int next_counter(uint64_t *counter) {
  if (keymaster_get_rpmb_counter(counter) != 0) {
    KM_LOG("keymaster get rpmb counter failed\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

// snprintf returns the length it wanted, without the closing zero. A result equal to the capacity
// has therefore already lost a character: a buffer of 10 holds at most 9. On failure *length is
// left alone, though the buffer may hold a cut text.
int finish_text(int n, uint32_t capacity, uint32_t *length) {
  if (n < 0 || static_cast<uint32_t>(n) >= capacity) {
    KM_LOG("keymaster statement too long\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  *length = static_cast<uint32_t>(n);
  return 0;
}

} // namespace

extern "C" {

// Runs the same walk as the encoder with an empty sink, so the two sizes agree when data and width
// are the same.
uint32_t sivrel_base64_encoded_size(const unsigned char *data, uint32_t length, uint32_t width) {
  return base64_walk(data, length, width, [](char) {});
}

// Writes no closing zero; the buffer must hold the size given by sivrel_base64_encoded_size for
// the same width.
uint32_t sivrel_base64_encode(const unsigned char *data, uint32_t length, char *output, uint32_t width) {
  return base64_walk(data, length, width, [&output](char c) { *output++ = c; });
}

int keymaster_wechat_pri_sign(const rsa_key *key, const uint8_t *message, uint32_t length, uint8_t *signature,
                              uint32_t *signature_length, uint32_t digest, uint32_t padding) {
  if (key == nullptr || message == nullptr) {
    KM_LOG("check parameters failed! error:%d\n", -1);
    return -1;
  }
  const uint32_t md = keymaster_md_size_of(digest);
  uint8_t hash[64];
  const uint8_t *data = message;
  uint32_t data_length = length;
  // With a digest the message is hashed here and only the hash is signed. Without one the message
  // itself goes to the RSA routine, so its length is capped at KM_RSA_MAX_BYTES.
  if (digest != KM_DIGEST_NONE) {
    if (md == 0) return KM_ERROR_UNSUPPORTED_DIGEST;
    psDigestContext_t ctx;
    keymaster_md_starts(md, &ctx);
    keymaster_md_update(md, &ctx, message, length);
    keymaster_md_finish(md, &ctx, hash);
    data = hash;
    data_length = md;
  } else if (length > KM_RSA_MAX_BYTES) {
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  // The last argument is the salt length for PSS, fixed at 20 whatever the digest; other paddings
  // pass the digest size.
  return keymaster_rsa_pri_sign_salt(key, data, data_length, signature, signature_length, digest, padding,
                                     padding == KM_PAD_RSA_PSS ? kPssSalt : md);
}

int kmstr_get_fp_info(uint8_t result[KM_FP_IDENTIFY_SIZE]) {
  // Clearing first means that a query which succeeds without filling the buffer reads as zeros,
  // which the payment statement takes as no finger.
  memset(result, 0, KM_FP_IDENTIFY_SIZE);
  return wechat_fp_get_identify_result(result);
}

int keymaster_wechat_uid(const keymaster_key_param_set_t *request, uint32_t *uid) {
  // Exactly one uid is accepted; a repeated tag fails just like a missing one.
  if (request == nullptr || keymaster_param_count(request, KM_TAG_WECHAT_UID) != 1) {
    KM_LOG("sivrel uid not exist error\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  *uid = keymaster_param_find_first(request, KM_TAG_WECHAT_UID)->integer;
  return 0;
}

int keymaster_wechat_export_statement(const uint8_t *der, uint32_t der_length, const keymaster_key_param_set_t *request,
                                      char *statement, uint32_t capacity, uint32_t *length) {
  if (der == nullptr || der_length == 0 || statement == nullptr || length == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  uint32_t uid = 0;
  int rc = keymaster_wechat_uid(request, &uid);
  if (rc != 0) return rc;
  // The PEM text: begin line, base64 lines, end line, the breaks escaped.
  const uint32_t b64 = sivrel_base64_encoded_size(der, der_length, kLineWidth);
  // Each sizeof counts a closing zero, so there is spare room: the buffer is b64 + 57 bytes and
  // the text at most b64 + 54. The zeros left over end the string for %s.
  std::vector<char> pem(sizeof(kPemBegin) + 2 + b64 + 2 + sizeof(kPemEnd) + 1, 0);
  char *p = pem.data();
  memcpy(p, kPemBegin, sizeof(kPemBegin) - 1);
  p += sizeof(kPemBegin) - 1;
  *p++ = '\\';
  *p++ = 'n';
  p += sivrel_base64_encode(der, der_length, p, kLineWidth);
  // A text that fills its last line already ends in a break. A 294-byte key gives 392 characters,
  // six lines and 8 more, so the break is added here.
  if (b64 < 2 || p[-2] != '\\' || p[-1] != 'n') { // a break before the end line, once
    *p++ = '\\';
    *p++ = 'n';
  }
  memcpy(p, kPemEnd, sizeof(kPemEnd) - 1);
  char cpu_id[2 * KM_UNIQUE_ID_SIZE + 1];
  rc = device_id_hex(cpu_id);
  if (rc != 0) return rc;
  int n;
  // Only the presence of the tag matters; its value is not read.
  if (keymaster_param_find_first(request, KM_TAG_WECHAT_EXPORT_COUNTER) != nullptr) {
    uint64_t counter = 0;
    rc = next_counter(&counter);
    if (rc != 0) return rc;
    n = snprintf(statement, capacity, "{\"pub_key\":\"%s\",\"cpu_id\":\"%s\",\"counter\":%lld,\"uid\":\"%u\"}",
                 pem.data(), cpu_id, static_cast<long long>(counter), uid);
  } else {
    n = snprintf(statement, capacity, "{\"pub_key\":\"%s\",\"cpu_id\":\"%s\",\"uid\":\"%u\"}", pem.data(), cpu_id, uid);
  }
  return finish_text(n, capacity, length);
}

int keymaster_wechat_pay_statement(const uint8_t *raw, uint32_t raw_length, const keymaster_key_param_set_t *request,
                                   char *statement, uint32_t capacity, uint32_t *length) {
  if (statement == nullptr || length == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  if (raw == nullptr || raw_length == 0 || raw_length > KM_CHALLENGE_MAX) return KM_ERROR_INVALID_INPUT_LENGTH;
  uint32_t uid = 0;
  int rc = keymaster_wechat_uid(request, &uid);
  if (rc != 0) return rc;
  uint8_t fp[KM_FP_IDENTIFY_SIZE + 1] = {};
  if (kmstr_get_fp_info(fp) != 0) {
    KM_LOG("keymaster get fingerprint identify result failed\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  // The first four bytes identify the finger, and all zeros means that none matched.
  if (fp[0] == 0 && fp[1] == 0 && fp[2] == 0 && fp[3] == 0) {
    KM_LOG("keymaster no finger identified\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  char fid[9];
  hexToString(fid, fp, 4);
  fid[8] = 0;
  uint8_t challenge[KM_CHALLENGE_MAX + 1] = {};
  memcpy(challenge, raw, raw_length);
  const std::vector<char> raw_text = json_text(challenge, raw_length);
  const std::vector<char> fp_n = json_text(fp + KM_FP_TEXT_OFF_NAME, KM_FP_TEXT_SIZE);
  const std::vector<char> fp_v = json_text(fp + KM_FP_TEXT_OFF_VERSION, KM_FP_TEXT_SIZE);
  char cpu_id[2 * KM_UNIQUE_ID_SIZE + 1];
  rc = device_id_hex(cpu_id);
  if (rc != 0) return rc;
  uint64_t counter = 0;
  // The counter is requested last, so a missing uid, finger or device id fails before a value is
  // asked for.
  rc = next_counter(&counter);
  if (rc != 0) return rc;
  const int n = snprintf(statement, capacity,
                         "{\"raw\":\"%s\",\"fid\":\"%s\",\"counter\":%lld,\"tee_n\":\"Zq_TEE\",\"tee_v\":\"01\","
                         "\"fp_n\":\"%s\",\"fp_v\":\"%s\",\"cpu_id\":\"%s\",\"uid\":\"%u\"}",
                         raw_text.data(), fid, static_cast<long long>(counter), fp_n.data(), fp_v.data(), cpu_id, uid);
  // Unlike a plain memset on a buffer that is not read again, this call is not optimised away.
  OPENSSL_cleanse(fp, sizeof(fp));
  return finish_text(n, capacity, length);
}

} // extern "C"
