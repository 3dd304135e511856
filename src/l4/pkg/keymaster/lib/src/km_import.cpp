// Command 21: turns a PKCS#8 RSA or EC key or a raw AES or HMAC key into a
// sealed blob with its characteristics.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_x509.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa.h"

namespace {

// Reads an import request, checks the key against the parameters sent with it, writes a key blob
// and replies with its sealed form. keymaster_import_key splits the parameters into characteristic
// sets and picks import_rsa, import_ec or import_raw by format and algorithm. Each helper first
// adds what the request left out, such as the key size, because the same sets go into the blob and
// into the reply. Every path after the split meets in one clean-up, which wipes the key buffers
// and frees the sets before an error is reported.
constexpr uint32_t kBlobBuffer = 4096;

// The request's key size must be absent or `bits`; when absent it is added.
int settle_key_size(const keymaster_key_param_set_t &request, km_key_sets *sets, uint32_t bits) {
  const keymaster_key_param_t *size = keymaster_param_find_last(&request, KM_TAG_KEY_SIZE);
  // The size is added to the enforced set, not to the request, so the request list written into
  // the blob stays as the caller sent it.
  if (size == nullptr) return keymaster_key_sets_add(sets, KM_TAG_KEY_SIZE, bits);
  return size->integer == bits ? 0 : KM_ERROR_IMPORT_PARAMETER_MISMATCH;
}

// A big number as `width` big-endian bytes (left-padded); false if it does not fit.
bool to_bytes(const pstm_int *n, uint8_t *out, uint32_t width) {
  int32_t len = pstm_unsigned_bin_size(n);
  if (len < 0 || static_cast<uint32_t>(len) > width) return false;
  memset(out, 0, width);
  // Aligns the number to the right: with a width of 8, the three bytes 01 00 01 land at offsets 5
  // to 7 and the first five stay zero.
  if (len > 0) pstm_to_unsigned_bin(nullptr, n, out + (width - static_cast<uint32_t>(len)));
  return true;
}

int import_rsa(const psRsaKey_t &k, const keymaster_key_param_set_t &request, km_key_sets *sets, uint8_t *blob,
               uint32_t *blob_length) {
  const int32_t n = pstm_unsigned_bin_size(&k.N);
  const int32_t e = pstm_unsigned_bin_size(&k.e);
  // n and e are lengths in bytes, not values. The exponent is limited to 8 bytes because it is
  // compared and stored as a 64-bit parameter.
  if (n <= 0 || static_cast<uint32_t>(n) > KM_RSA_MAX_BYTES || e <= 0 || e > 8) return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  uint8_t ebytes[8];
  to_bytes(&k.e, ebytes, 8);
  uint64_t exponent = 0;
  for (uint8_t b : ebytes) exponent = (exponent << 8) | b;
  // A usable RSA exponent has no common factor with (p-1)(q-1), which is even, so an even one can
  // have no private counterpart.
  if ((exponent & 1) == 0) {
    KM_LOG("keymaster rsa import key with an even exponent\n");
    return KM_ERROR_INVALID_ARGUMENT;
  }
  // The size follows from whole bytes of the modulus: 256 bytes give 2048, even if the top bit of
  // the first byte is clear.
  const uint32_t bits = 8u * static_cast<uint32_t>(n);
  const keymaster_key_param_t *size = keymaster_param_find_last(&request, KM_TAG_KEY_SIZE);
  if (size != nullptr && size->integer != bits) {
    KM_LOG("keymaster rsa import key size not match\n");
    return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
  }
  const keymaster_key_param_t *given_e = keymaster_param_find_last(&request, KM_TAG_RSA_PUBLIC_EXPONENT);
  // An exponent in the request is accepted only together with a key size, and it must equal the
  // one in the key.
  if (given_e != nullptr && (size == nullptr || given_e->long_integer != exponent))
    return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
  int rc = 0;
  // Only missing values are added. The split has already copied the request's own entries into the
  // enforced set, so adding them again would list a tag twice.
  if (size == nullptr) rc = keymaster_key_sets_add(sets, KM_TAG_KEY_SIZE, bits);
  if (rc == 0 && given_e == nullptr) rc = keymaster_key_sets_add(sets, KM_TAG_RSA_PUBLIC_EXPONENT, exponent);
  if (rc != 0) return rc;

  rsa_key key{};
  keymaster_rsa_malloc(&key, static_cast<uint32_t>(n));
  // The outcome of the allocation is read from the three pointers; one null among them is enough
  // to give everything back.
  if (key.modulus == nullptr || key.public_exponent == nullptr || key.private_exponent == nullptr) {
    keymaster_rsa_free(&key);
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  to_bytes(&k.N, key.modulus, static_cast<uint32_t>(n));
  key.modulus_length = static_cast<uint32_t>(n);
  to_bytes(&k.e, key.public_exponent, static_cast<uint32_t>(e));
  key.public_exponent_length = static_cast<uint32_t>(e);
  // N and e fit by construction, since their widths are their own measured sizes. Nothing has
  // bounded d yet, so its result counts: a private exponent longer than the modulus is refused.
  if (!to_bytes(&k.d, key.private_exponent, static_cast<uint32_t>(n))) rc = KM_ERROR_INVALID_ARGUMENT;
  key.private_exponent_length = static_cast<uint32_t>(n);
  // The location is fixed to the file kind here, whatever the request says about blob usage.
  if (rc == 0 && keymaster_write_rsakey(blob, blob_length, KM_BLOB_LOCATION_FILE, &key, &request, &sets->enforced,
                                        &sets->dates) != 0) {
    KM_LOG("keymaster generate key failed %d\n", -1);
    rc = KM_ERROR_UNKNOWN_ERROR;
  }
  keymaster_rsa_free(&key);
  return rc;
}

int import_ec(const psEccKey_t &k, const keymaster_key_param_set_t &request, km_key_sets *sets, uint8_t *blob,
              uint32_t *blob_length) {
  if (k.curve == nullptr) return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  const uint32_t size = k.curve->size;
  // The curve size is in bytes. A 66-byte field belongs to the 521-bit curve, where size * 8 would
  // wrongly give 528; 32 bytes give 256.
  const uint32_t bits = size == 66 ? 521 : size * 8;
  int rc = settle_key_size(request, sets, bits);
  if (rc != 0) return rc;
  std::vector<uint8_t> x(size), y(size), d(size);
  // All three numbers are padded to the full field size, so a value with leading zero bytes keeps
  // its fixed width.
  if (!to_bytes(&k.pubkey.x, x.data(), size) || !to_bytes(&k.pubkey.y, y.data(), size) ||
      !to_bytes(&k.k, d.data(), size))
    return KM_ERROR_INVALID_ARGUMENT;
  // The record only borrows the memory of the three vectors, so it must not go to
  // keymaster_ecc_keyfree, which would free it.
  keymaster_ecc_key key{k.curve->curveId, {x.data(), size}, {y.data(), size}, {d.data(), size}};
  rc = keymaster_ecc_write_key_info(blob, blob_length, &key, &request, &sets->enforced, &sets->dates);
  // A vector gives its memory back without clearing it, so the private scalar is wiped by hand
  // before the result is tested.
  OPENSSL_cleanse(d.data(), d.size());
  if (rc != 0) {
    KM_LOG("keymaster generate key failed %d\n", rc);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

int import_raw(uint32_t algorithm, const uint8_t *data, uint32_t length, const keymaster_key_param_set_t &request,
               km_key_sets *sets, uint8_t *blob, uint32_t *blob_length) {
  if (algorithm == KM_ALGORITHM_AES && length != 16 && length != 24 && length != 32) {
    KM_LOG("keymaster import src is 128,192,256\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  // The length is in bytes and matches the 64 to 512 bits allowed for generated keys.
  if (algorithm == KM_ALGORITHM_HMAC && (length < 8 || length > 64)) return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  // An imported key obeys the MAC rules a generated one does, or its tags
  // and MACs could be cut below any safe length.
  int rc = algorithm == KM_ALGORITHM_AES ? keymaster_aes_check_mac_rules(&request)
                                         : keymaster_hmac_check_mac_rules(&request);
  if (rc != 0) return rc;
  rc = settle_key_size(request, sets, length * 8);
  if (rc != 0) return rc;
  rc = algorithm == KM_ALGORITHM_AES
           ? keymaster_aes_write_keyinfo(blob, blob_length, data, length, &request, &sets->enforced, &sets->dates)
           : keymaster_hmac_write_keyinfo(blob, blob_length, data, length, &request, &sets->enforced, &sets->dates);
  if (rc != 0) {
    KM_LOG("keymaster generate key failed %d\n", rc);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

}  // namespace

extern "C" void keymaster_import_key(void *message) {
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  uint8_t *base = static_cast<uint8_t *>(message);
  const uint32_t count = km_hdr_get_u32(header, KM_MSG_WORD(0));
  const uint32_t format = km_hdr_get_u32(header, KM_MSG_WORD(1));
  const uint32_t length = km_hdr_get_u32(header, KM_MSG_WORD(2));
  if (length == 0) {
    KM_LOG("keymaster inparams error, no input data\n");
    return keymaster_return_error(message, KM_ERROR_UNKNOWN_ERROR);
  }
  keymaster_key_param_set_t request{};
  uint32_t data_at = 0;
  int rc = keymaster_param_set_read_request(message, count, length, &request, &data_at);
  // The length comes from the request, so it is bounded before the copy below is sized from it.
  if (rc == 0 && length > kBlobBuffer) rc = KM_ERROR_INVALID_INPUT_LENGTH;
  if (rc != 0) {
    keymaster_free_param_set(&request);
    return keymaster_return_error(message, rc);
  }
  // The helpers work on this copy, so later writes to the message cannot change the key being
  // parsed.
  std::vector<uint8_t> data(base + data_at, base + data_at + length);
  km_key_sets sets{};
  // A failed split leaves the sets released and zeroed, so the common clean-up below can run over
  // them again.
  rc = keymaster_split_import_sets(&request, &sets);
  const keymaster_key_param_t *alg = keymaster_param_find_last(&request, KM_TAG_ALGORITHM);
  const uint32_t algorithm = alg ? alg->integer : 0;

  std::vector<uint8_t> blob(kBlobBuffer);
  uint32_t blob_length = kBlobBuffer;
  if (rc == 0) {
    if (format == KM_KEY_FORMAT_PKCS8 && (algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC)) {
      psPubKey_t *key = nullptr;
      if (pkcs8ParsePrivBin(nullptr, data.data(), length, nullptr, &key) != 0 || key == nullptr) {
        KM_LOG("keymaster import key failed\n");
        rc = KM_ERROR_UNKNOWN_ERROR;
      } else if (algorithm == KM_ALGORITHM_RSA && key->type == PS_RSA) {
        rc = import_rsa(key->key.rsa, request, &sets, blob.data(), &blob_length);
      } else if (algorithm == KM_ALGORITHM_EC && key->type == PS_ECC) {
        rc = import_ec(key->key.ecc, request, &sets, blob.data(), &blob_length);
      } else {
        // The data parsed well but holds another kind of key than the algorithm tag names.
        rc = KM_ERROR_IMPORT_PARAMETER_MISMATCH;
      }
      if (key) psFreePubKey(key);
    } else if (format == KM_KEY_FORMAT_RAW && (algorithm == KM_ALGORITHM_AES || algorithm == KM_ALGORITHM_HMAC)) {
      rc = import_raw(algorithm, data.data(), length, request, &sets, blob.data(), &blob_length);
    } else {
      // RSA and EC keys are taken only as PKCS#8, AES and HMAC keys only raw; any other pairing
      // ends here.
      rc = KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    }
  }
  if (rc == 0)
    rc = keymaster_reply_key(message, header, blob.data(), blob_length, &sets, KM_MSG_WORD(3), KM_MSG_WORD(4),
                             KM_MSG_WORD(5));
  // This has to follow keymaster_reply_key, which still reads the blob. The whole buffer is
  // cleared, not just blob_length bytes.
  OPENSSL_cleanse(blob.data(), blob.size());
  OPENSSL_cleanse(data.data(), data.size());
  keymaster_release_key_sets(&sets);
  keymaster_free_param_set(&request);
  if (rc != 0) {
    KM_LOG("keymaster import key error=%d\n", rc);
    // keymaster_reply_key leaves the message alone until its last check has passed, so an error
    // reply can still be written here.
    keymaster_return_error(message, rc);
  }
}
