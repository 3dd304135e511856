// Command 13: makes a key of any of the four algorithms and replies with its
// sealed blob and characteristics.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_handlers.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_message.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa.h"

namespace {

// Capacity handed to the blob writers; blob_length starts at this value and is then passed on as
// the size of the finished blob.
constexpr uint32_t kBlobBuffer = 4096;
constexpr uint32_t kMinRsaBits = 512;

// Checks size and exponent, generates the pair and seals it into blob. The checks come first
// because the exponent is narrowed to 32 bits for the generator. The result of the blob writer is
// passed on unchanged, and the caller turns a plain -1 into a keymaster error.
int make_rsa(const keymaster_key_param_set_t &request, const km_key_sets &sets, uint32_t key_size,
             uint64_t exponent, bool have_exponent, uint8_t *blob, uint32_t *blob_length) {
  // Sizes must be whole bytes: 2048 passes this part of the test, 2050 leaves a remainder of 2 and
  // is refused.
  if (key_size < kMinRsaBits || key_size > KM_RSA_MAX_BYTES * 8 || key_size % 8 != 0) {
    KM_LOG("keymaster rsa key size %u is not supported\n", key_size);
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  // Only odd exponents make an RSA key; the low 32 bits are the exponent.
  if (!have_exponent || exponent < 3 || exponent > 0xFFFFFFFFull || (exponent & 1) == 0) {
    KM_LOG("keymaster rsa public exponent is not usable\n");
    return KM_ERROR_INVALID_ARGUMENT;
  }
  rsa_key key{};
  keymaster_rsa_malloc(&key, KM_RSA_MAX_BYTES);
  // The allocator's outcome is judged by the three buffers. If one is missing, the others are
  // released here.
  if (key.modulus == nullptr || key.public_exponent == nullptr || key.private_exponent == nullptr) {
    keymaster_rsa_free(&key);
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  int rc = keymaster_rsa_key_generate(&key, key_size, static_cast<uint32_t>(exponent));
  if (rc < 0) {
    KM_LOG("keymaster generate key failed %d\n", rc);
    keymaster_rsa_free(&key);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  rc = keymaster_write_rsakey(blob, blob_length, keymaster_rsa_location(&request), &key, &request, &sets.enforced,
                              &sets.dates);
  keymaster_rsa_free(&key);
  return rc;
}

// Makes an AES or HMAC key: parameter check, random bytes, sealed blob. Errors from the parameter
// check reach the client as they are, and later ones become KM_ERROR_UNKNOWN_ERROR.
int make_symmetric(uint32_t algorithm, const keymaster_key_param_set_t &request, const km_key_sets &sets,
                   uint32_t key_size, uint8_t *blob, uint32_t *blob_length) {
  int rc = algorithm == KM_ALGORITHM_AES ? keymaster_aes_generate_tag_operation(&request, &sets.enforced, &sets.dates)
                                         : keymaster_hmac_generate_tag_operation(&request, &sets.enforced, &sets.dates);
  if (rc != 0) {
    if (algorithm == KM_ALGORITHM_AES)
      KM_LOG("keymaster generate aes key, key params error %d\n", rc);
    else
      KM_LOG("keymaster generate hmac key, key params error %d\n", rc);
    return rc;
  }
  // Room for 512 bits; a key_size of 256 fills the first 32 bytes.
  uint8_t key[64];
  const uint32_t n = key_size / 8;
  rc = algorithm == KM_ALGORITHM_AES ? keymaster_aes_generate_key(key, n) : keymaster_hmac_generate_key(key, n);
  if (rc == 0) {
    rc = algorithm == KM_ALGORITHM_AES
             ? keymaster_aes_write_keyinfo(blob, blob_length, key, n, &request, &sets.enforced, &sets.dates)
             : keymaster_hmac_write_keyinfo(blob, blob_length, key, n, &request, &sets.enforced, &sets.dates);
  }
  // Runs before rc is examined, so the plain key is wiped from the stack after a failure too.
  OPENSSL_cleanse(key, sizeof(key));
  if (rc != 0) {
    KM_LOG("keymaster generate key failed %d\n", rc);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

// Makes an EC key. Each step runs only if the one before it succeeded, and the record is freed in
// one place for all outcomes.
int make_ec(const keymaster_key_param_set_t &request, const km_key_sets &sets, uint32_t key_size, uint8_t *blob,
            uint32_t *blob_length) {
  int rc = keymaster_ecc_generate_tag_operation(&request, &sets.enforced, &sets.dates);
  if (rc != 0) {
    KM_LOG("keymaste ecc generate key, key params error %d\n", rc);
    return rc;
  }
  // The parameter check has already refused sizes outside the table, so this is not 0. From here
  // on the size is in bytes: 384 bits become 48.
  const uint32_t size = keymaster_ecc_size_of_bits(key_size);
  keymaster_ecc_key key{};
  rc = keymaster_ecc_keymalloc(size, &key);
  if (rc == 0) rc = keymaster_ecc_genkey(size, &key);
  if (rc == 0) rc = keymaster_ecc_write_key_info(blob, blob_length, &key, &request, &sets.enforced, &sets.dates);
  keymaster_ecc_keyfree(&key);
  if (rc != 0) {
    KM_LOG("keymaster generate key failed %d\n", rc);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

}  // namespace

// Reads the request, splits its parameters into the key's sets, lets one of the makers fill the
// blob and sends the reply. Once the sets exist there is no early return, so the cleanup at the
// end covers every outcome.
extern "C" void keymaster_generate_key(void *message) {
  keymaster_engines_init();
  uint8_t header[KM_TCI_HEADER_SIZE];
  memcpy(header, message, sizeof(header));
  const uint32_t count = km_hdr_get_u32(header, KM_MSG_WORD(0));

  keymaster_key_param_set_t request{};
  int rc = keymaster_param_set_read_request(message, count, 0, &request, nullptr);
  if (rc != 0) return keymaster_return_error(message, rc);

  km_key_sets sets{};
  // The origin marks the key as generated here and goes into the sets, not into the client's
  // request.
  rc = keymaster_split_key_sets(&request, KM_ORIGIN_GENERATED, &sets);
  if (rc != 0) {
    keymaster_free_param_set(&request);
    return keymaster_return_error(message, rc);
  }
  const keymaster_key_param_t *alg = keymaster_param_find_last(&request, KM_TAG_ALGORITHM);
  const keymaster_key_param_t *size = keymaster_param_find_last(&request, KM_TAG_KEY_SIZE);
  const keymaster_key_param_t *exponent = keymaster_param_find_last(&request, KM_TAG_RSA_PUBLIC_EXPONENT);
  // An absent tag becomes 0. A missing algorithm then ends in the default case, and a missing size
  // fails the makers' own checks.
  const uint32_t algorithm = alg ? alg->integer : 0;
  const uint32_t key_size = size ? size->integer : 0;

  std::vector<uint8_t> blob(kBlobBuffer);
  uint32_t blob_length = kBlobBuffer;
  switch (algorithm) {
    case KM_ALGORITHM_RSA:
      // Whether the exponent was present is passed separately, so that its absence is tested on
      // its own and not inferred from 0.
      rc = make_rsa(request, sets, key_size, exponent ? exponent->long_integer : 0, exponent != nullptr, blob.data(),
                    &blob_length);
      if (rc == -1) {
        KM_LOG("keymaster generate key failed %d\n", rc);
        rc = KM_ERROR_UNKNOWN_ERROR;
      }
      break;
    case KM_ALGORITHM_AES:
    case KM_ALGORITHM_HMAC:
      rc = make_symmetric(algorithm, request, sets, key_size, blob.data(), &blob_length);
      break;
    case KM_ALGORITHM_EC:
      rc = make_ec(request, sets, key_size, blob.data(), &blob_length);
      break;
    default:
      KM_LOG("keymaster unsupported algo\n");
      rc = KM_ERROR_UNSUPPORTED_ALGORITHM;
      break;
  }
  // The reply comes after the blob is complete, and its result replaces rc, so a failed reply is
  // reported like a failed generation.
  if (rc == 0) {
    rc = keymaster_reply_key(message, header, blob.data(), blob_length, &sets, KM_MSG_WORD(4), KM_MSG_WORD(2),
                             KM_MSG_WORD(3));
    // A key that never reaches its caller must not keep an RPMB index.
    if (rc != 0) keymaster_blob_free_index(blob.data(), blob_length);
  }
  // Wipes the whole buffer, not just blob_length bytes, as a maker that failed may have left data
  // anywhere in it.
  OPENSSL_cleanse(blob.data(), blob.size());
  keymaster_release_key_sets(&sets);
  keymaster_free_param_set(&request);
  // Sent last, so the error header replaces anything a failed reply had already put there.
  if (rc != 0) keymaster_return_error(message, rc);
}
