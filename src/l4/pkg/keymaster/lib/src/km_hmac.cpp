// HMAC keys and operations: generation check, the begin check that fixes the
// MAC length, the MAC steps, the begin adapter and a one-shot MAC.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "matrix_s/mac_context.h"

namespace {

// Checks, starts, runs and finishes MAC operations with HMAC keys. keymaster_hmac_operation_begin
// drives the start: it reads the key's parameters from the blob, fills an operation record, lets
// keymaster_hmac_begin_tag_handle settle digest and MAC length, has keymaster_hmac_begin key the
// MAC context, and replies with the record's handle. The update and finish steps work on that same
// record, so they depend on the context set up there. Key generation and raw key import share one
// set of MAC rules, while keymaster_hmac_crypt uses no record and keeps a context of its own.
constexpr uint32_t kKeyMax = 64;

// An absent tag and a tag holding the fallback value look the same through this helper, so callers
// that must tell them apart also check the count.
uint32_t last(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t fallback = 0) {
  const keymaster_key_param_t *p = keymaster_param_find_last(set, tag);
  return p ? p->integer : fallback;
}

// MAC kind of a digest 1-6 (MD5 .. SHA-512), its size in bits.
bool mac_kind(uint32_t digest, uint32_t *kind, uint32_t *bits) {
  // Indexed by the digest value itself; slot 0 is a filler that the range check below keeps out of
  // reach. Digest 4, for example, gives kind 3 and 256 bits.
  static const uint32_t kBits[] = {0, 128, 160, 224, 256, 384, 512};
  if (digest < KM_DIGEST_MD5 || digest > KM_DIGEST_SHA_2_512) return false;
  *kind = digest - 1;
  *bits = kBits[digest];
  return true;
}

// Replaces the whole message header: apart from the result and the 64-bit handle every byte
// becomes zero, so no request word survives into the reply.
void fresh_reply(void *message, int result, uint64_t handle) {
  uint8_t header[KM_TCI_HEADER_SIZE] = {};
  km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(result));
  km_hdr_put_u64(header, KM_MSG_WORD(4), handle);
  memcpy(message, header, sizeof(header));
}

}  // namespace

extern "C" int keymaster_hmac_check_mac_rules(const keymaster_key_param_set_t *request) {
  if (keymaster_param_count(request, KM_TAG_MIN_MAC_LENGTH) != 1) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_MISSING_MIN_MAC_LENGTH;
  }
  const uint32_t min = last(request, KM_TAG_MIN_MAC_LENGTH);
  // The minimum is in bits. With a 160-bit digest, 64, 72 and so on up to 160 pass; 100 fails here
  // because it is no multiple of 8, and 168 fails the comparison with the digest below.
  if (min % 8 != 0 || min < 64) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
  }
  if (keymaster_param_count(request, KM_TAG_DIGEST) != 1) {
    KM_LOG("keymaster KM_ERROR_UNSUPPORTED_DIGEST\n");
    return KM_ERROR_UNSUPPORTED_DIGEST;
  }
  uint32_t kind = 0, bits = 0;
  if (!mac_kind(last(request, KM_TAG_DIGEST), &kind, &bits)) {
    KM_LOG("keymaster KM_ERROR_UNSUPPORTED_DIGEST\n");
    return KM_ERROR_UNSUPPORTED_DIGEST;
  }
  // A minimum longer than the digest could never be met.
  if (min > bits) return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
  return 0;
}

extern "C" int keymaster_hmac_generate_tag_operation(const keymaster_key_param_set_t *request,
                                                     const keymaster_key_param_set_t *,
                                                     const keymaster_key_param_set_t *) {
  const uint32_t size = last(request, KM_TAG_KEY_SIZE);
  // Sizes are in bits here: 64 to 512 in steps of 8 match the 8 to 64 bytes that
  // keymaster_hmac_generate_key accepts.
  if (keymaster_param_count(request, KM_TAG_KEY_SIZE) != 1 || size < 64 || size > 512 || size % 8 != 0) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  return keymaster_hmac_check_mac_rules(request);
}

extern "C" int keymaster_hmac_generate_key(uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr || length < 8 || length > kKeyMax) {
    KM_LOG("keymaster aes generate key input params err\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  int rc = keymaster_generate_random(buffer, length);
  if (rc != 0) {
    KM_LOG("keymaster aes generate key failed, %d\n", rc);
    // The code of the random source goes only to the log; the caller sees -1.
    return -1;
  }
  return 0;
}

// Here k holds the parameters stored with the key and b those of the begin call. The record is
// written only after every check has passed, so a refused call leaves it unchanged.
extern "C" int keymaster_hmac_begin_tag_handle(keymaster_handler *r, const keymaster_key_param_set_t *k,
                                               const keymaster_key_param_set_t *b) {
  const uint32_t mac = last(b, KM_TAG_MAC_LENGTH);
  if (keymaster_param_count(b, KM_TAG_MAC_LENGTH) != 1 || mac == 0 || mac % 8 != 0) {
    KM_LOG("keymaster hmac KM_ERROR_UNSUPPORTED_MAC_LENGTH error=%d\n", static_cast<int>(mac));
    return KM_ERROR_UNSUPPORTED_MAC_LENGTH;
  }
  // The key's own minimum binds each operation. With a minimum of 128 and a 256-bit digest, 128 to
  // 256 in steps of 8 are accepted; 120 stops here and 264 at the digest check further down.
  if (keymaster_param_count(k, KM_TAG_MIN_MAC_LENGTH) != 1 || mac < last(k, KM_TAG_MIN_MAC_LENGTH)) {
    KM_LOG("keymaster hmac KM_ERROR_INVALID_MAC_LENGTH error\n");
    return KM_ERROR_INVALID_MAC_LENGTH;
  }
  if (keymaster_param_count(k, KM_TAG_DIGEST) != 1) return KM_ERROR_UNSUPPORTED_DIGEST;
  uint32_t kind = 0, bits = 0;
  if (!mac_kind(last(k, KM_TAG_DIGEST), &kind, &bits)) {
    KM_LOG("keymaster hamc unsurport diggest\n");
    return KM_ERROR_UNSUPPORTED_DIGEST;
  }
  if (mac > bits) {
    KM_LOG("keymaster unsurpot hmac error, byte digest len=%d\n", static_cast<int>(bits / 8));
    return KM_ERROR_UNSUPPORTED_MAC_LENGTH;
  }
  r->cipher_kind = kind;
  r->digest = last(k, KM_TAG_DIGEST);
  // Tags count bits and the record counts bytes, so 256 is kept as 32. keymaster_hmac_finish cuts
  // or compares by this value.
  r->mac_length = mac / 8;
  return 0;
}

extern "C" int keymaster_hmac_begin(keymaster_handler *r) {
  uint8_t key[kKeyMax];
  uint32_t key_length = sizeof(key);
  // key_length goes in as the room in the buffer and comes back as the key's size. The parameter
  // lists are not wanted, hence the three nulls.
  int rc = keymaster_hmac_read_keyinfo(r->blob, r->blob_length, key, &key_length, nullptr, nullptr, nullptr);
  if (rc != 0) {
    // Also a stored key longer than the key buffer ends here.
    KM_LOG("keymaster hmac read info failed,%d\n", rc);
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  rc = matrixs_mc_setkey(r->mac, r->cipher_kind, key, key_length);
  if (rc == 0) rc = matrixs_mc_starts(r->mac, nullptr, 0);
  // The stack copy is wiped whether or not the set-up worked; later steps need only the context.
  OPENSSL_cleanse(key, sizeof(key));
  if (rc != 0) KM_LOG("keymaster hmac setkey failed,%d\n", rc);
  return rc;
}

extern "C" int keymaster_hmac_update(keymaster_handler *r, const uint8_t *data, uint32_t length) {
  // An empty chunk counts as success and leaves the context untouched.
  if (length == 0) return 0;
  int rc = matrixs_mc_update(r->mac, data, length);
  if (rc != 0) KM_LOG("keymaster hmac update failed,%d\n", rc);
  return rc;
}

extern "C" int keymaster_hmac_finish(keymaster_handler *r, const uint8_t *input, uint32_t input_length,
                                     uint8_t *output, uint32_t *output_length) {
  uint8_t mac[64];
  // Goes in as the buffer size, enough for the longest digest of 512 bits, and comes back as the
  // number of MAC bytes produced.
  uint32_t n = sizeof(mac);
  int rc = matrixs_mc_finish(r->mac, mac, &n);
  if (rc != 0) {
    KM_LOG("keymaster hmac finish failed,%d\n", rc);
    *output_length = 0;
    return rc;
  }
  // Only the leading bytes count: mac_length 16 with a 32-byte MAC gives 16. Taking the smaller
  // value keeps the copy and the comparison inside what was produced.
  const uint32_t len = r->mac_length < n ? r->mac_length : n;
  if (r->purpose == KM_PURPOSE_VERIFY) {
    // The MAC to check is the finish input; nothing is handed out.
    *output_length = 0;
    // The length test comes first, so the constant-time comparison runs only when the input really
    // has len bytes. A MAC of any other length is refused, even if its leading bytes are right.
    rc = (input_length == len && CRYPTO_memcmp(input, mac, len) == 0) ? 0 : KM_ERROR_VERIFICATION_FAILED;
  } else {
    // The caller must supply the room, up to 64 bytes, because output_length is only set here and
    // not read as a capacity.
    memcpy(output, mac, len);
    *output_length = len;
  }
  OPENSSL_cleanse(mac, sizeof(mac));
  return rc;
}

// Computes a MAC in a single call for a key the caller already holds. No cut to a shorter length
// is made here, and each failure comes back as -1. output_length goes straight to the finish step,
// so it must hold the room in output on entry.
extern "C" int keymaster_hmac_crypt(const uint8_t *key, uint32_t key_length, const uint8_t *data, uint32_t length,
                                    uint8_t *output, uint32_t *output_length, uint32_t digest, const uint8_t *iv,
                                    uint32_t iv_length) {
  if (key == nullptr || (data == nullptr && length != 0) || output == nullptr || output_length == nullptr) {
    KM_LOG("keymaster hmac input param err\n");
    return -1;
  }
  uint32_t kind = 0, bits = 0;
  if (!mac_kind(digest, &kind, &bits)) {
    KM_LOG("keymaster hmac digest err %d\n", static_cast<int>(digest));
    return -1;
  }
  matrixs_mc_context ctx{};
  int rc = matrixs_mc_setkey(&ctx, kind, key, key_length);
  if (rc != 0) {
    KM_LOG("keymaster hmac setkey err=%d\n", rc);
    return -1;
  }
  rc = matrixs_mc_starts(&ctx, iv, iv_length);
  // Skipping the update for empty data is what allows data to be null when length is 0.
  if (rc == 0 && length) rc = matrixs_mc_update(&ctx, data, length);
  if (rc != 0) {
    KM_LOG("keymaster hmac setivec err=%d\n", rc);
    OPENSSL_cleanse(&ctx, sizeof(ctx));
    return -1;
  }
  rc = matrixs_mc_finish(&ctx, output, output_length);
  // The context holds state derived from the key, so it is wiped before the finish result is
  // looked at.
  OPENSSL_cleanse(&ctx, sizeof(ctx));
  if (rc != 0) {
    KM_LOG("keymaster hmac finish err=%d\n", rc);
    return -1;
  }
  return 0;
}

extern "C" void keymaster_hmac_operation_begin(uint32_t purpose, void *message, const uint8_t *blob, uint32_t length,
                                               const keymaster_key_param_set_t *begin) {
  if (purpose != KM_PURPOSE_SIGN && purpose != KM_PURPOSE_VERIFY) {
    KM_LOG("keymaster hmac begin purpose err, %d\n", static_cast<int>(purpose));
    return fresh_reply(message, KM_ERROR_UNSUPPORTED_PURPOSE, 0);
  }
  keymaster_key_param_set_t k{};
  // This read fetches only the parameters; the key bytes are read later by keymaster_hmac_begin,
  // from the record's own copy of the blob.
  int rc = keymaster_hmac_read_keyinfo(blob, length, nullptr, nullptr, &k, nullptr, nullptr);
  if (rc != 0) {
    KM_LOG("keymaster read hamc key info failed %d\n", rc);
    return fresh_reply(message, rc, 0);
  }
  keymaster_handler *r = nullptr;
  rc = keymaster_handler_create(&r);
  if (rc == 0) {
    r->algorithm = KM_ALGORITHM_HMAC;
    r->purpose = purpose;
    r->direction = purpose;
    r->padding = keymaster_param_find_last(begin, KM_TAG_PADDING) ? last(begin, KM_TAG_PADDING) : 0;
    r->blob = static_cast<uint8_t *>(malloc(length));
    if (r->blob == nullptr) {
      rc = KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else {
      memcpy(r->blob, blob, length);
      r->blob_length = length;
      rc = keymaster_hmac_begin_tag_handle(r, &k, begin);
      if (rc != 0) KM_LOG("keymaster read hamc key info failed %d\n", rc);
    }
  }
  // Only the begin check needs these parameters, so they are freed here on success and failure
  // alike.
  keymaster_free_param_set(&k);
  if (rc == 0) {
    // The cipher kind must already be in the record at this point, because keymaster_hmac_begin
    // keys the context with it.
    r->mac = static_cast<matrixs_mc_context *>(calloc(1, sizeof(matrixs_mc_context)));
    rc = r->mac ? keymaster_hmac_begin(r) : KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  if (rc != 0) {
    if (r != nullptr) {
      // Not linked yet: list the record so that the common release frees it.
      keymaster_handler_list_add(r);
      kmstr_handle_pdelete(r);
    }
    return fresh_reply(message, rc, 0);
  }
  // A good record is listed only once it is fully set up, just before its handle is given out.
  keymaster_handler_list_add(r);
  fresh_reply(message, 0, r->handle);
}
