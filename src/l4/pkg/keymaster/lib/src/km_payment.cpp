// Export and finish of payment-scheme keys: the statement, its signer, the
// signature and the reply layouts.
#include "kmcore/km_payment.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kmcore/km_blob.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa.h"
#include "kmcore/km_statement.h"

namespace {

// Builds the signed statement that goes out with an exported payment key, and the signed statement
// that ends a payment operation. An export first obtains a signing key, then has the statement
// made, signs it with SHA-256 and PSS, and lays header, length, statement and signature into the
// reply. A finish signs with the operation's own key, digest and padding, over a statement built
// from the challenge kept in the operation record. The guard releases the export's signing key on
// each way out, also when it was never filled.
struct key_guard {
  rsa_key key{};
  ~key_guard() { keymaster_rsa_key_release(&key); }
};

// The signing key of an export: the attestation key (0x70002af9), or the
// common key whose sealed blob the request list carries (0x70002afa with
// 0x90002b00). 0, or -1000 after the line that says why.
int export_signer(const keymaster_key_param_set_t *request, const keymaster_key_param_set_t *enforced, rsa_key *key) {
  // The attestation tag is looked at first, so a request that carries both signing tags is signed
  // by the device key.
  if (keymaster_param_find_first(request, KM_TAG_WECHAT_ATTK_SIGN) != nullptr) {
    // The device vouches only for keys it generated itself.
    const keymaster_key_param_t *origin = enforced ? keymaster_param_find_first(enforced, KM_TAG_ORIGIN) : nullptr;
    if (origin != nullptr && origin->integer == KM_ORIGIN_IMPORTED) {
      KM_LOG("wechat tag error\n");
      return KM_ERROR_UNKNOWN_ERROR;
    }
    return keymaster_get_attk_prikey(key) == 0 ? 0 : KM_ERROR_UNKNOWN_ERROR;
  }
  if (keymaster_param_find_first(request, KM_TAG_WECHAT_COMMON_SIGN) == nullptr ||
      keymaster_param_find_first(request, KM_TAG_WECHAT_COMMON_KEY_BLOB) == nullptr) {
    KM_LOG("wechat tag error\n");
    return KM_ERROR_UNKNOWN_ERROR;
  }
  const keymaster_key_param_t *sealed = nullptr;
  for (uint32_t i = 0; i < request->length; ++i) {
    const uint32_t tag = request->params[i].tag;
    if (tag == KM_TAG_ASSOCIATED_DATA || tag == KM_TAG_NONCE || tag == KM_TAG_WECHAT_COMMON_KEY ||
        tag == KM_TAG_WECHAT_COMMON_KEY_BLOB)
      sealed = &request->params[i];
  }
  uint8_t *plain = nullptr;
  uint32_t plain_length = 0;
  // Opened and checked like any blob a request brings.
  if (sealed == nullptr || keymaster_blob_open(sealed->blob.data, sealed->blob.data_length, &plain, &plain_length) != 0)
    return KM_ERROR_UNKNOWN_ERROR;
  const int rc = keymaster_read_rsakey(plain, plain_length, key, nullptr, nullptr, nullptr);
  // The plain text holds the private key, so it is wiped before free, whether or not the parse
  // succeeded.
  OPENSSL_cleanse(plain, plain_length);
  free(plain);
  return rc == 0 ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

} // namespace

extern "C" {

// Answers through message and returns nothing. The first two checks answer with
// keymaster_return_error; later failures are folded into KM_ERROR_UNKNOWN_ERROR in the header
// copied back.
void keymaster_wechat_export(void *message, uint8_t *header, const keymaster_key_param_set_t *request,
                             const keymaster_key_param_set_t *enforced, const uint8_t *der, uint32_t der_length) {
  if (km_hdr_get_u32(header, KM_MSG_WORD(0)) != KM_KEY_FORMAT_X509) {
    KM_LOG("export format error\n");
    return keymaster_return_error(message, KM_ERROR_INCOMPATIBLE_KEY_FORMAT);
  }
  uint32_t uid = 0;
  // The uid is fetched for its check alone: a request that yields none is refused, and the value
  // is not used further down.
  if (keymaster_wechat_uid(request, &uid) != 0) return keymaster_return_error(message, KM_ERROR_UNKNOWN_ERROR);
  std::vector<char> statement(KM_EXPORT_STATEMENT_SIZE, 0);
  uint32_t statement_length = 0;
  key_guard signer;
  int rc = export_signer(request, enforced, &signer.key);
  // The statement (and with it the counter) only once a signer is at hand.
  if (rc == 0)
    rc = keymaster_wechat_export_statement(der, der_length, request, statement.data(), KM_EXPORT_STATEMENT_SIZE,
                                           &statement_length);
  uint8_t signature[KM_RSA_MAX_BYTES];
  // Holds the room in the buffer on entry to the signer and the bytes written afterwards; the
  // reply layout below relies on the latter.
  uint32_t signature_length = sizeof(signature);
  if (rc == 0 && keymaster_wechat_pri_sign(&signer.key, reinterpret_cast<const uint8_t *>(statement.data()),
                                           statement_length, signature, &signature_length, KM_DIGEST_SHA_2_256,
                                           KM_PAD_RSA_PSS) != 0) {
    KM_LOG("sign error\n");
    rc = KM_ERROR_UNKNOWN_ERROR;
  }
  if (rc != 0) {
    km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(KM_ERROR_UNKNOWN_ERROR));
    memcpy(message, header, KM_TCI_HEADER_SIZE);
    return;
  }
  uint8_t *base = static_cast<uint8_t *>(message);
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  // Word 1 counts what follows the header: the 4-byte length, the statement and the signature. A
  // 600-byte statement with a 256-byte signature gives 860, and the signature starts 604 bytes
  // after the header.
  km_hdr_put_u32(header, KM_MSG_WORD(1), statement_length + signature_length + 4);
  memcpy(message, header, KM_TCI_HEADER_SIZE);
  km_put_u32le(base + KM_TCI_HEADER_SIZE, statement_length);
  memcpy(base + KM_TCI_HEADER_SIZE + 4, statement.data(), statement_length);
  memcpy(base + KM_TCI_HEADER_SIZE + 4 + statement_length, signature, signature_length);
}

// Leaves the statement, then the signature, in output. On entry *output_length is the room there;
// on success it becomes the total, and *statement_length marks where the signature starts. On
// failure neither length is changed.
int keymaster_wechat_finish(const keymaster_handler *r, const rsa_key *key, const keymaster_key_param_set_t *request,
                            uint8_t *output, uint32_t *output_length, uint32_t *statement_length) {
  // The challenge is this operation's own last chunk, at most 256 bytes.
  if (r->challenge_length == 0 || r->challenge_length > KM_CHALLENGE_MAX) {
    KM_LOG("keymaster payment challenge missing or too long\n");
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  std::vector<char> statement(KM_PAY_STATEMENT_SIZE, 0);
  uint32_t length = 0;
  int rc = keymaster_wechat_pay_statement(r->challenge, r->challenge_length, request, statement.data(),
                                          KM_PAY_STATEMENT_SIZE, &length);
  if (rc != 0) return rc == KM_ERROR_INVALID_INPUT_LENGTH ? rc : KM_ERROR_UNKNOWN_ERROR;
  // The signature is as long as the modulus, so a 300-byte statement and a 2048-bit key need 300 +
  // 256 = 556 bytes.
  if (*output_length < length + key->modulus_length) return KM_ERROR_UNKNOWN_ERROR;
  uint32_t signature_length = *output_length - length;
  // The signature goes straight to its final place, behind the gap left for the statement, which
  // is copied in once signing has succeeded.
  rc = keymaster_wechat_pri_sign(key, reinterpret_cast<const uint8_t *>(statement.data()), length, output + length,
                                 &signature_length, r->digest, r->padding);
  if (rc != 0) return KM_ERROR_UNKNOWN_ERROR;
  memcpy(output, statement.data(), length);
  *output_length = length + signature_length;
  *statement_length = length;
  return 0;
}

} // extern "C"
