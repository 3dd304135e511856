// Commands 20, 22 and 23: characteristics, public-key export and deletion of
// an existing key blob.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_authorize.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rpmb_store.h"
#include "kmcore/km_rsa.h"
#include "kmcore/km_secfile.h"
#include "matrix_s/der_writer.h"

namespace {

// Answers three requests about an existing key, given as a blob: list its characteristics, export
// its public half, or delete it. Each handler copies the header, then opens the blob with
// open_request_blob and simply returns if that fails, since the error reply is already written.
// Characteristics and export go on to read the parameter lists and call check_binding before they
// hand anything out. The reply reuses the request's buffer, so whatever is needed from the request
// must be read before the header is written back.
constexpr uint32_t kDerBuffer = 3072;

// An opened request blob; wiped and freed on scope exit.
struct opened_blob {
  uint8_t *data = nullptr;
  // Must stay the size of the buffer behind data, because it decides how much is wiped.
  uint32_t length = 0;
  ~opened_blob() {
    if (data) {
      OPENSSL_cleanse(data, length);
      free(data);
    }
  }
};

// Owns the lists a blob reader fills and frees them on every return path. Lists that were not
// asked for stay empty, as in keymaster_export_key, which reads only the request list.
struct lists_guard {
  keymaster_key_param_set_t request{}, enforced{}, dates{};
  ~lists_guard() {
    keymaster_free_param_set(&request);
    keymaster_free_param_set(&enforced);
    keymaster_free_param_set(&dates);
  }
};

// Opens the blob at +104 of `length` bytes: 0, or the error reply was written.
bool open_request_blob(void *message, uint32_t length, opened_blob *blob) {
  // The length is the caller's claim, so it is checked against the message buffer before the open
  // call reads that far.
  if (!km_msg_range_ok(KM_TCI_HEADER_SIZE, length)) {
    keymaster_return_error(message, KM_ERROR_INVALID_INPUT_LENGTH);
    return false;
  }
  // A key whose RPMB binding is gone answers KM_ERROR_INVALID_KEY_BLOB;
  // any other failure to open it KM_ERROR_UNKNOWN_ERROR.
  if (const int rc = keymaster_blob_open(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, length,
                                         &blob->data, &blob->length);
      rc != 0) {
    keymaster_return_error(message, rc == KM_ERROR_INVALID_KEY_BLOB ? rc : KM_ERROR_UNKNOWN_ERROR);
    return false;
  }
  return true;
}

// The client id and application data that follow the blob must be those the
// key was made with.
int check_binding(void *message, const keymaster_key_param_set_t *request, uint32_t blob_length, uint32_t id_length,
                  uint32_t data_length) {
  const uint8_t *base = static_cast<const uint8_t *>(message);
  // Both lengths come from the request, and a 32-bit sum could wrap: 104 + 0xFFFFFFFF would become
  // 103. In 64 bits the sums stay true.
  const uint64_t id_at = static_cast<uint64_t>(KM_TCI_HEADER_SIZE) + blob_length;
  const uint64_t data_at = id_at + id_length;
  // The comparisons with the buffer size stand first so that the casts to 32 bits lose nothing.
  if (id_at > KM_TCI_BUFFER_SIZE || !km_msg_range_ok(static_cast<uint32_t>(id_at), id_length) ||
      data_at > KM_TCI_BUFFER_SIZE || !km_msg_range_ok(static_cast<uint32_t>(data_at), data_length))
    return KM_ERROR_INVALID_INPUT_LENGTH;
  // A length of zero is passed on as "not given", not as an empty value.
  return keymaster_check_app_binding(request, base + id_at, id_length, id_length != 0, base + data_at, data_length,
                                     data_length != 0);
}

}  // namespace

extern "C" void keymaster_get_key_characteristics(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  const uint32_t blob_length = km_hdr_get_u32(header, KM_MSG_WORD(0));
  if (blob_length == 0) {
    KM_LOG("keymaster key name len is 0, error\n");
    return keymaster_return_error(message, KM_ERROR_UNKNOWN_ERROR);
  }
  opened_blob blob;
  if (!open_request_blob(message, blob_length, &blob)) return;
  lists_guard lists;
  int rc = keymaster_read_key_lists(blob.data, blob.length, &lists.request, &lists.enforced, &lists.dates);
  // The id and data follow the blob as it lies in the message, so the length from the header is
  // used here, not that of the opened blob.
  if (rc == 0)
    rc = check_binding(message, &lists.request, blob_length, km_hdr_get_u32(header, KM_MSG_WORD(1)),
                       km_hdr_get_u32(header, KM_MSG_WORD(2)));
  const uint32_t enf = keymaster_param_set_wire_size(&lists.enforced);
  const uint32_t dates = keymaster_param_set_wire_size(&lists.dates);
  // The fit is settled while an error can still be the whole answer; the lists are written after
  // the success header.
  if (rc == 0 && !km_msg_range_ok(KM_TCI_HEADER_SIZE, enf + dates)) rc = KM_ERROR_INVALID_INPUT_LENGTH;
  if (rc != 0) return keymaster_return_error(message, rc);
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  km_hdr_put_u32(header, KM_MSG_WORD(3), lists.enforced.length);
  km_hdr_put_u32(header, KM_MSG_WORD(4), lists.dates.length);
  memcpy(message, header, sizeof(header));
  uint32_t written = 0;
  keymaster_write_set_at(message, KM_TCI_HEADER_SIZE, &lists.enforced, &written);
  // The second list starts where the first one ended. The offset is worked out before the call
  // stores a new value in written.
  keymaster_write_set_at(message, KM_TCI_HEADER_SIZE + written, &lists.dates, &written);
}

extern "C" void keymaster_export_key(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  // The header words differ from those of keymaster_get_key_characteristics: blob length in word
  // 4, id length in word 3, data length in word 2, where that command uses words 0, 1 and 2.
  const uint32_t blob_length = km_hdr_get_u32(header, KM_MSG_WORD(4));
  opened_blob blob;
  if (!open_request_blob(message, blob_length, &blob)) return;
  uint32_t algorithm = 0;
  if (keymaster_blob_algorithm(blob.data, blob.length, &algorithm) != 0)
    return keymaster_return_error(message, KM_ERROR_UNKNOWN_ERROR);
  lists_guard lists;
  // Only the request list is read, because check_binding and the payment key test below need
  // nothing else.
  int rc = keymaster_read_key_lists(blob.data, blob.length, &lists.request, nullptr, nullptr);
  if (rc == 0)
    rc = check_binding(message, &lists.request, blob_length, km_hdr_get_u32(header, KM_MSG_WORD(3)),
                       km_hdr_get_u32(header, KM_MSG_WORD(2)));
  if (rc != 0) return keymaster_return_error(message, rc);

  std::vector<uint8_t> der(kDerBuffer);
  uint32_t der_length = kDerBuffer;
  if (algorithm == KM_ALGORITHM_EC) {
    keymaster_ecc_key key{};
    rc = keymaster_ecc_get_keyinfo(blob.data, blob.length, &key, nullptr, nullptr, nullptr);
    if (rc == 0) rc = keymaster_ecc_export_public(&key, der.data(), &der_length);
    keymaster_ecc_key_release(&key);
  } else if (algorithm == KM_ALGORITHM_RSA) {
    if (keymaster_param_find_first(&lists.request, KM_TAG_WECHAT_KEY) != nullptr) {
      // Payment keys are exported as signed statements, which this build
      // does not make.
      KM_LOG("keymaster payment key export is not available\n");
      return keymaster_return_error(message, KM_ERROR_UNIMPLEMENTED);
    }
    rsa_key key{};
    // A blob of exactly this length is no key record but the name of an RSA key held in the RPMB
    // store, so the key is fetched from there.
    if (blob.length == KM_BLOB_NAME_ONLY)
      rc = keymaster_read_rpmb_key_params(reinterpret_cast<const char *>(blob.data), &key, nullptr, nullptr, nullptr);
    else
      rc = keymaster_read_rsakey(blob.data, blob.length, &key, nullptr, nullptr, nullptr);
    psRsaKey_t *object = nullptr;
    if (rc == 0) rc = malloc_public_key(nullptr, &key, key.modulus_length * 8, &object);
    if (rc == 0) {
      // The writer fills the buffer backwards from its end.
      unsigned char *p = der.data() + der.size();
      int32_t n = x509_write_publickey(nullptr, &p, der.data(), object, OID_RSA_KEY_ALG);
      if (n <= 0) {
        rc = KM_ERROR_UNKNOWN_ERROR;
      } else {
        // The output ends at the end of the buffer: 294 bytes in 3072 start at offset 2778. It is
        // moved to the front, where the reply copy expects it; memmove is needed because the
        // ranges overlap once n exceeds half the buffer.
        memmove(der.data(), p, static_cast<size_t>(n));
        der_length = static_cast<uint32_t>(n);
      }
    }
    keymaster_rsa_object_free(object);
    // The record started out zeroed and the release skips null pointers, so this also covers a
    // read that filled nothing.
    keymaster_rsa_key_release(&key);
    // Negative codes from the readers and the key library are all reported as the one general
    // error.
    if (rc < 0) rc = KM_ERROR_UNKNOWN_ERROR;
  } else {
    rc = KM_ERROR_UNSUPPORTED_KEY_FORMAT;
  }
  if (rc != 0) return keymaster_return_error(message, rc);
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  km_hdr_put_u32(header, KM_MSG_WORD(1), der_length);
  memcpy(message, header, sizeof(header));
  memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, der.data(), der_length);
}

extern "C" void keymaster_delete_key(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  const uint32_t blob_length = km_hdr_get_u32(header, KM_MSG_WORD(0));
  opened_blob blob;
  if (!open_request_blob(message, blob_length, &blob)) return;
  int rc = 0;
  // What deletion means depends on where the key lives: a name-only blob is removed from RPMB by
  // name, a file key by its file, and an RPMB key record by its index.
  if (blob.length == KM_BLOB_NAME_ONLY) {
    rc = keymaster_delete_rpmb_key(reinterpret_cast<const char *>(blob.data));
  } else {
    const uint8_t *h = blob.data;
    const uint32_t location = km_get_u32le(h + KM_BLOB_OFF_LOCATION);
    if (location == KM_BLOB_LOCATION_FILE) {
      char name[KM_BLOB_NAME_SIZE];
      memcpy(name, h + KM_BLOB_OFF_NAME, sizeof(name));
      // Ends the string even when the name field in the blob is filled to its last byte.
      name[KM_BLOB_NAME_SIZE - 1] = 0;
      // Nothing stored under the name means nothing to remove.
      if (keymaster_sec_file_exsist(name) == 1) rc = keymaster_sec_file_del(name);
    } else if (location == KM_BLOB_LOCATION_RPMB) {
      // A key that got no index carries the two marks instead.
      const bool no_index = km_get_u32le(h + KM_BLOB_OFF_KEY_LENGTH) == KM_BLOB_NO_INDEX_MARK1 &&
                            km_get_u32le(h + KM_BLOB_OFF_CURVE) == KM_BLOB_NO_INDEX_MARK2;
      // Both marks must be present for the index to be ignored. Such a key has no index entry to
      // remove, and the request still succeeds.
      if (!no_index) rc = keymaster_rpmb_delete_index(km_get_u32le(h + KM_BLOB_OFF_INDEX));
    } else {
      KM_LOG("file location error\n");
      rc = KM_ERROR_UNKNOWN_ERROR;
    }
  }
  // A negative code goes out as it is; a positive one is replaced by the general error.
  if (rc != 0) return keymaster_return_error(message, rc < 0 ? rc : KM_ERROR_UNKNOWN_ERROR);
  km_hdr_put_u32(header, KM_MSG_RESULT, 0);
  memcpy(message, header, sizeof(header));
}
