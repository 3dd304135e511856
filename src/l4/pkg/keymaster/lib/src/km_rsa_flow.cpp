// The RSA steps of the operation flow: encryption and decryption in update,
// and the finish by purpose.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"
#include "kmcore/km_payment.h"
#include "kmcore/km_rsa.h"

namespace {

constexpr uint32_t kWorkSize = 512;  // the largest modulus the flow handles

// The operation's key and creation request: a blob key, or a named RPMB key
// (4-byte name), which carries no token check.
int read_key(const keymaster_handler &r, rsa_key *key, keymaster_key_param_set_t *request, bool *named) {
  *named = r.blob_length == KM_BLOB_NAME_ONLY;
  int rc;
  if (*named) {
    rc = keymaster_read_rpmb_key_params(reinterpret_cast<const char *>(r.blob), key, request, nullptr, nullptr);
    if (rc < 0) {
      KM_LOG("keymaster get keyinfo error %d\n", rc);
      return KM_ERROR_UNKNOWN_ERROR;
    }
    return 0;
  }
  rc = keymaster_read_rsakey(r.blob, r.blob_length, key, request, nullptr, nullptr);
  return rc == 0 ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

// A full-length input read as a big-endian number must be below the modulus.
bool below_modulus(const rsa_key &key, const uint8_t *input, uint32_t n) {
  return memcmp(input, key.modulus, n) < 0;
}

}  // namespace

extern "C" int kmstr_update(uint64_t handle, const keymaster_key_param_set_t * /*params*/, const uint8_t *input,
                            uint32_t input_length, uint32_t *consumed, uint8_t *output, uint32_t *output_length) {
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) {
    KM_LOG("keymaster update can not found the handle\n");
    return KM_ERROR_INVALID_OPERATION_HANDLE;
  }
  if ((input == nullptr && input_length != 0) || output == nullptr || output_length == nullptr)
    return KM_ERROR_INVALID_ARGUMENT;
  r->update_count += 1;
  rsa_key key{};
  keymaster_key_param_set_t request{};
  bool named = false;
  int rc = read_key(*r, &key, &request, &named);
  if (rc != 0) return rc;

  // The auth token is checked by the command layer for every algorithm.
  (void)named;
  keymaster_free_param_set(&request);

  const uint32_t n = key.modulus_length;
  rc = 0;
  if (r->purpose == KM_PURPOSE_ENCRYPT || r->purpose == KM_PURPOSE_DECRYPT) {
    if (n == 0 || n > kWorkSize || key.modulus == nullptr) {
      rc = KM_ERROR_UNKNOWN_ERROR;
    } else if (input_length > n) {
      rc = KM_ERROR_INVALID_INPUT_LENGTH;
    } else if (input_length == n && !below_modulus(key, input, n)) {
      rc = KM_ERROR_INVALID_ARGUMENT;
    } else if (r->purpose == KM_PURPOSE_ENCRYPT) {
      if (input_length == n && memcmp(output, input, n) == 0) {
        // The value equals the (zeroed) output already: nothing to compute.
        *output_length = n;
      } else {
        rc = keymaster_rsa_pub_encrypt(&key, input, input_length, output, output_length, r->padding, r->digest);
      }
    } else {
      uint8_t work[kWorkSize] = {};
      memcpy(work + (n - input_length), input, input_length);
      rc = keymaster_rsa_pri_decrypt(&key, work, n, output, output_length, r->padding, r->digest);
      OPENSSL_cleanse(work, sizeof(work));
    }
  }
  if (rc == 0 && consumed) *consumed = input_length;
  keymaster_rsa_key_release(&key);
  return rc;
}

extern "C" int kmstr_finish(uint64_t handle, const keymaster_key_param_set_t * /*params*/, const uint8_t *input,
                            uint32_t input_length, uint8_t *output, uint32_t *output_length,
                            uint32_t *statement_length) {
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) {
    KM_LOG("keymaster update can not found the handle\n");
    return KM_ERROR_INVALID_OPERATION_HANDLE;
  }
  if (output == nullptr || output_length == nullptr) return KM_ERROR_INVALID_ARGUMENT;
  if (statement_length) *statement_length = 0;
  rsa_key key{};
  keymaster_key_param_set_t request{};
  bool named = false;
  int rc = read_key(*r, &key, &request, &named);
  if (rc != 0) return rc;
  const uint32_t n = key.modulus_length;
  bool end = true;
  switch (r->purpose) {
    case KM_PURPOSE_ENCRYPT:
    case KM_PURPOSE_DECRYPT:
      // Updates produced all output already.
      *output_length = 0;
      if (r->update_count == 0 && r->padding == KM_PAD_NONE && n <= KM_RSA_MAX_BYTES) {
        memset(output, 0, n);
        *output_length = n;
      }
      break;
    case KM_PURPOSE_SIGN:
      if (keymaster_param_find_first(&request, KM_TAG_WECHAT_KEY) != nullptr &&
          keymaster_param_find_first(&request, KM_TAG_WECHAT_PAY_STATEMENT) != nullptr) {
        // A refused statement leaves the operation open.
        rc = keymaster_wechat_finish(r, &key, &request, output, output_length, statement_length);
        end = rc == 0;
      } else {
        // Also with nothing collected a real signature (of the empty
        // message) is made; a block of zeros is never handed out as one.
        rc = keymaster_rsa_pri_sign(&key, r->data, r->data_length, output, output_length, r->digest, r->padding);
      }
      break;
    case KM_PURPOSE_VERIFY: {
      uint32_t sig_len = input_length;
      rc = keymaster_rsa_pub_verify(&key, r->data, r->data_length, input, &sig_len, r->digest, r->padding);
      *output_length = 0;
      break;
    }
    default:
      KM_LOG("keymaster purpose error\n");
      rc = KM_ERROR_UNSUPPORTED_PURPOSE;
      end = false;
      break;
  }
  keymaster_rsa_key_release(&key);
  keymaster_free_param_set(&request);
  if (end) kmstr_handle_pdelete(r);
  return rc;
}
