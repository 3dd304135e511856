// AES keys and operations: generation check, nonces, the begin check, the
// cipher set-up, the streaming and final steps, and the adapters that
// buffer partial blocks and the GCM tag between commands.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_keyset.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "matrix_s/ae_context.h"
#include "matrix_s/cipher_context.h"

namespace {

// The AES block size in bytes, on which the length checks, the padding and the output buffers
// rest.
constexpr uint32_t kBlock = 16;

// The last entry of a tag wins when it is repeated, and an absent tag gives the fallback. A caller
// that must refuse a missing or repeated tag counts the entries itself with keymaster_param_count.
uint32_t last(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t fallback = 0) {
  const keymaster_key_param_t *p = keymaster_param_find_last(set, tag);
  return p ? p->integer : fallback;
}

// Unlike last, this looks at each entry of the tag, because a key may allow several block modes or
// paddings. A null set lists nothing.
bool lists(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t value) {
  for (uint32_t i = 0; set != nullptr && i < set->length; ++i)
    if (set->params[i].tag == tag && set->params[i].integer == value) return true;
  return false;
}

// Lengths are in bytes. 0 means that the mode takes no nonce or is unknown, and
// keymaster_aes_generate_nonce then makes none.
uint32_t nonce_size(uint32_t mode) {
  return mode == KM_MODE_CBC || mode == KM_MODE_CTR ? 16 : mode == KM_MODE_GCM ? 12 : 0;
}

// 0 marks an unsupported mode, which the set-up refuses. GCM alone maps to an AE kind, and the
// later steps test for that kind to choose between the matrixs_ae and matrixs_cp calls.
uint32_t kind_of(uint32_t mode) {
  switch (mode) {
    case KM_MODE_ECB: return MATRIXS_CP_AES_ECB;
    case KM_MODE_CBC: return MATRIXS_CP_AES_CBC;
    case KM_MODE_CTR: return MATRIXS_CP_AES_CTR;
    case KM_MODE_GCM: return MATRIXS_AE_AES_GCM;
    default: return 0;
  }
}

// A reply header that is zero apart from the words given.
void fresh_reply(void *message, int result, uint32_t w1_offset, uint32_t w1, uint32_t w2_offset, uint32_t w2) {
  // The header is built aside and copied whole, so no word of the request is left in the reply.
  uint8_t header[KM_TCI_HEADER_SIZE] = {};
  km_hdr_put_u32(header, KM_MSG_RESULT, static_cast<uint32_t>(result));
  // An offset of 0 means that there is no such word, so a caller with fewer words passes zeros.
  if (w1_offset) km_hdr_put_u32(header, w1_offset, w1);
  if (w2_offset) km_hdr_put_u32(header, w2_offset, w2);
  memcpy(message, header, sizeof(header));
}

}  // namespace

// Loads the key and starts the context. The handler must already hold an allocated cipher, its
// cipher_kind and, for GCM, the tag length, which is why the set-up fills those in first. A
// library failure of either kind comes back as -1, and the context stays with the handler.
extern "C" int keymaster_aes_begin(keymaster_handler *r, const uint8_t *key, uint32_t key_length,
                                   const uint8_t *nonce, uint32_t nonce_length) {
  matrixs_cp_context *c = r->cipher;
  if (r->cipher_kind == MATRIXS_AE_AES_GCM) {
    if (matrixs_ae_setkey(c, MATRIXS_AE_AES_GCM, key, key_length) != 0) {
      KM_LOG("keymaster aes gcm set key failed %d\n", -1);
      return -1;
    }
    // GCM is told the tag length in bytes here, at the start, so r->tag_length must not change
    // during the operation.
    if (matrixs_ae_starts(c, nonce, nonce_length, r->tag_length, 0, 0) != 0) {
      KM_LOG("keymaster aes gcm start err\n");
      return -1;
    }
    return 0;
  }
  int32_t rc = matrixs_cp_setkey(c, r->cipher_kind, key, key_length, nullptr, 0);
  if (rc != 0) {
    KM_LOG("keymaster aes set key failed %d\n", rc);
    return -1;
  }
  rc = matrixs_cp_starts(c, nonce, nonce_length);
  if (rc != 0) {
    KM_LOG("keymaster aes cp start failed %d\n", rc);
    return -1;
  }
  return 0;
}

// Set-up of a new AES operation, run by kmstr_begin.
extern "C" int keymaster_handler_list_aes_init(keymaster_handler *r, const keymaster_key_param_set_t *params,
                                               uint8_t *nonce, uint32_t *nonce_length) {
  // Room for the longest AES key, 256 bits. key_length goes in as the size of the buffer and is
  // used afterwards as the length of the key.
  uint8_t key[32];
  uint32_t key_length = sizeof(key);
  if (keymaster_aes_read_keyinfo(r->blob, r->blob_length, key, &key_length, nullptr, nullptr, nullptr) != 0)
    return KM_ERROR_UNKNOWN_ERROR;
  r->block_mode = last(params, KM_TAG_BLOCK_MODE);
  // The tag gives bits and the handler keeps bytes, so 128 becomes 16. For GCM,
  // keymaster_aes_begin_tag_handle has already refused lengths that are not whole bytes.
  r->tag_length = last(params, KM_TAG_MAC_LENGTH) / 8;
  r->cipher_kind = kind_of(r->block_mode);
  // 1 means that no data has gone through the cipher yet. keymaster_aes_update takes associated
  // data only while the count is still 1.
  r->update_count = 1;
  if (r->cipher_kind == 0) {
    KM_LOG("keymaster aes block mode err=%d\n", static_cast<int>(r->block_mode));
    OPENSSL_cleanse(key, sizeof(key));
    return KM_ERROR_UNSUPPORTED_BLOCK_MODE;
  }
  // From here on the context belongs to the handler. The error returns below leave it in
  // r->cipher, so it is released with the handler and not here.
  r->cipher = static_cast<matrixs_cp_context *>(calloc(1, sizeof(matrixs_cp_context)));
  if (r->cipher == nullptr) {
    OPENSSL_cleanse(key, sizeof(key));
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  const uint8_t *iv = nullptr;
  uint32_t iv_length = 0;
  // The nonce buffer comes first: it holds a generated nonce, or the one copied for decryption.
  // When the caller chose the nonce for encryption, keymaster_aes_generate_nonce leaves the length
  // at 0, and the nonce is taken from the begin list instead.
  if (nonce != nullptr && nonce_length != nullptr && *nonce_length != 0) {
    iv = nonce;
    iv_length = *nonce_length;
  } else if (const keymaster_key_param_t *p = keymaster_param_find_last(params, KM_TAG_NONCE)) {
    iv = p->blob.data;
    iv_length = p->blob.data_length;
  }
  // A nonce that was never supplied has length 0 and is refused here too. GCM needs 12 bytes, CBC
  // and CTR need 16, and ECB skips the test because its nonce is not used.
  if (r->block_mode != KM_MODE_ECB && iv_length != nonce_size(r->block_mode)) {
    OPENSSL_cleanse(key, sizeof(key));
    return KM_ERROR_INVALID_NONCE;
  }
  int rc = keymaster_aes_begin(r, key, key_length, r->block_mode == KM_MODE_ECB ? nullptr : iv,
                     r->block_mode == KM_MODE_ECB ? 0 : iv_length);
  // The context has been keyed by now, so the local copy is wiped whether or not the start
  // succeeded.
  OPENSSL_cleanse(key, sizeof(key));
  return rc == 0 ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

// The streaming step over whole blocks (ECB, CBC, CTR) or any data (GCM).
extern "C" int keymaster_aes_update(keymaster_handler *r, const keymaster_key_param_set_t *params, uint8_t *out,
                                    uint32_t *out_length, const uint8_t *in, uint32_t length) {
  // Any purpose but decrypt runs as encryption. keymaster_aes_operation_begin lets only those two
  // through.
  const int32_t dir = r->purpose == KM_PURPOSE_DECRYPT ? MATRIXS_CP_DIR_DECRYPT : MATRIXS_CP_DIR_ENCRYPT;
  if (r->cipher_kind != MATRIXS_AE_AES_GCM) {
    // Without padding, ECB and CBC can only take whole blocks. buffered_update already cuts its
    // input to a multiple of 16, so this holds the rule for a direct caller.
    if (r->cipher_kind != MATRIXS_CP_AES_CTR && r->padding == KM_PAD_NONE && length % kBlock != 0) {
      KM_LOG("keymaster aes input len err,input len=%d\n", static_cast<int>(length));
      return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    if (length == 0) {
      *out_length = 0;
      return 0;
    }
    // out_length carries the room in the output buffer on entry and the bytes written on return,
    // so it has to be set before the call.
    int32_t rc = matrixs_cp_update(r->cipher, dir, in, length, out, out_length);
    if (rc != 0) {
      KM_LOG("keymaster aes cp update failed %d\n", rc);
      return -1;
    }
    return 0;
  }
  // Associated data comes only from its own tag, and only before the data.
  if (const keymaster_key_param_t *aad = keymaster_param_find_last(params, KM_TAG_ASSOCIATED_DATA)) {
    // GCM authenticates the associated data ahead of the text, so it is refused once text has been
    // processed. Bytes that buffered_update merely holds back as a possible tag do not count,
    // since they arrive here as length 0.
    if (r->update_count != 1) {
      KM_LOG("keymaster aes update has associated data after a call\n");
      return KM_ERROR_INVALID_TAG;
    }
    // An empty entry is accepted without a library call.
    if (aad->blob.data_length != 0 && matrixs_ae_update_add(r->cipher, aad->blob.data, aad->blob.data_length) != 0) {
      KM_LOG("keymaster aes gcm add err\n");
      return -1;
    }
  }
  if (length == 0) {
    *out_length = 0;
    return 0;
  }
  // Counted before the library call, so associated data is closed off even if that call fails.
  r->update_count += 1;
  if (matrixs_ae_update(r->cipher, dir, in, length, out, out_length) != 0) {
    KM_LOG("keymaster aes gcm update err\n");
    return -1;
  }
  return 0;
}

// Ends ECB and CBC in both directions and GCM when encrypting, and also serves each CTR chunk that
// buffered_update hands over. GCM decryption is turned away because its tag must be compared,
// which keymaster_aes_finish_gcm_decrypt does.
extern "C" int keymaster_aes_finish_encrypt(keymaster_handler *r, const uint8_t *in, uint32_t length, uint8_t *out,
                                            uint32_t *out_length) {
  const bool decrypt = r->purpose == KM_PURPOSE_DECRYPT;
  const int32_t dir = decrypt ? MATRIXS_CP_DIR_DECRYPT : MATRIXS_CP_DIR_ENCRYPT;
  if (r->cipher_kind == MATRIXS_AE_AES_GCM) {
    if (decrypt) {
      KM_LOG("keymaster aes finish mode err %d\n", static_cast<int>(r->purpose));
      return -1;
    }
    // All GCM text has gone through the updates by now, so no input is passed and out receives the
    // tag alone. The in and length arguments are not used on this path.
    uint32_t none = 0, tag_length = r->tag_length;
    if (matrixs_ae_encrypt_finish(r->cipher, nullptr, 0, nullptr, &none, out, &tag_length) != 0) {
      KM_LOG("keymaster aes finish encrypt failed=%d\n", -1);
      return -1;
    }
    *out_length = r->tag_length;
    return 0;
  }
  // CTR works on any number of bytes, so neither the block check nor the padding below applies to
  // it.
  if (r->cipher_kind == MATRIXS_CP_AES_CTR) {
    if (length == 0) {
      *out_length = 0;
      return 0;
    }
    int32_t rc = matrixs_cp_finish(r->cipher, dir, in, length, out, out_length);
    if (rc != 0) KM_LOG("keymaster aes CTR failed = %d\n", rc);
    return rc;
  }
  // Ciphertext always comes in whole blocks, and so must plaintext without padding. Only
  // encryption with PKCS7 may bring a partial block.
  if ((decrypt || r->padding == KM_PAD_NONE) && length % kBlock != 0) {
    KM_LOG("keymaster aes finish srclen=%d err\n", static_cast<int>(length));
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  uint8_t data[2 * kBlock];
  uint32_t n = length;
  // At most one block may be left at this point, and the test keeps the copies below inside data.
  if (length > kBlock) return KM_ERROR_INVALID_INPUT_LENGTH;
  // Only a partial block is padded here: 5 bytes get 11 bytes of value 11, and n becomes 16. A
  // full block passes unchanged and an empty input yields nothing, so
  // keymaster_aes_operation_finish must supply the extra padding block when the text ends on a
  // block boundary.
  if (!decrypt && r->padding == KM_PAD_PKCS7 && length % kBlock != 0) {
    if (keymaster_aes_padding(KM_PAD_PKCS7, in, length, data, &n) != 0) {
      KM_LOG("keymaster aes pkcs7 padding err\n");
      return -1;
    }
  } else if (r->padding != KM_PAD_PKCS7 && r->padding != KM_PAD_NONE) {
    KM_LOG("keymaster aes padding mode err,%d\n", static_cast<int>(r->padding));
    return -1;
  } else if (length) {
    memcpy(data, in, length);
  }
  // An empty last step succeeds with no output and does not call the library.
  if (n == 0) {
    *out_length = 0;
    return 0;
  }
  if (matrixs_cp_finish(r->cipher, dir, data, n, out, out_length) != 0) {
    KM_LOG("keymaster aes finish failed\n");
    return -1;
  }
  if (decrypt && r->padding == KM_PAD_PKCS7) {
    // The last byte gives the padding length, which must be 1 to 16 in exactly one block of
    // output. With a value of 4, bytes 12 to 15 must all be 4 and 12 bytes remain. With 16 the
    // whole block is padding and nothing remains.
    const uint32_t pad = out[kBlock - 1];
    uint32_t bad = (pad == 0 || pad > kBlock || *out_length != kBlock) ? 1 : 0;
    for (uint32_t i = 0; i < kBlock && !bad; ++i)
      if (i >= kBlock - pad && out[i] != pad) bad = 1;
    if (bad) {
      KM_LOG("keymaster aes unpadding pkcs7 failed\n");
      *out_length = 0;
      return KM_ERROR_INVALID_ARGUMENT;
    }
    *out_length = kBlock - pad;
  }
  return 0;
}

// Must run after buffered_update has seen the last input, because the tag is whatever that step
// left in r->pending. It computes the tag over the processed text and compares the two.
extern "C" int keymaster_aes_finish_gcm_decrypt(keymaster_handler *r, uint32_t *out_length) {
  if (r->cipher_kind != MATRIXS_AE_AES_GCM || r->purpose != KM_PURPOSE_DECRYPT) {
    KM_LOG("keymaster finish err block\n");
    return -1;
  }
  // Enough for the longest tag that keymaster_aes_begin_tag_handle accepts, 128 bits.
  uint8_t tag[16];
  uint32_t none = 0;
  if (matrixs_ae_decrypt_finish(r->cipher, nullptr, 0, nullptr, &none, tag, r->tag_length) != 0) {
    KM_LOG("keymaster aes finish encrypt failed=%d\n", -1);
    return -1;
  }
  *out_length = 0;
  // If fewer bytes than a tag ever arrived, the length test fails first and no comparison is made.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (r->pending_length != r->tag_length || CRYPTO_memcmp(tag, r->pending, r->tag_length) != 0) {
    KM_LOG("keymaster aes finish sig err\n");
    return KM_ERROR_VERIFICATION_FAILED;
  }
  return 0;
}

namespace {

// The buffering step of an update: processes what may be processed now and
// keeps the rest (and, when decrypting, the tag or last block) pending.
int buffered_update(keymaster_handler *r, const keymaster_key_param_set_t *params, const uint8_t *input,
                    uint32_t length, std::vector<uint8_t> &out) {
  const bool decrypt = r->purpose == KM_PURPOSE_DECRYPT;
  // The bytes held from the last call go in front of the new input, which keeps the stream in
  // order across commands.
  std::vector<uint8_t> all(r->pending, r->pending + r->pending_length);
  if (length) all.insert(all.end(), input, input + length);
  const uint32_t total = static_cast<uint32_t>(all.size());
  uint32_t process = 0;
  if (r->block_mode == KM_MODE_CTR || (r->block_mode == KM_MODE_GCM && !decrypt)) {
    // These cases need nothing held back: CTR has no block boundary to wait for, and GCM
    // encryption has no tag in its input.
    process = total;
  } else if (r->block_mode == KM_MODE_GCM) {
    // Any update may be the last, so the final tag_length bytes might be the tag and are kept.
    // With a 16-byte tag, 40 bytes give 24 to process and 16 to hold, while 10 bytes are all held.
    process = total > r->tag_length ? total - r->tag_length : 0;
  } else if (decrypt && r->padding == KM_PAD_PKCS7) {
    // The last full block may carry the padding, so it waits for finish. 32 bytes give 16 to
    // process and 16 to hold. 37 bytes give 32 and 5, since the bytes after the second block show
    // that it is not the last.
    process = total <= kBlock ? 0 : (total % kBlock == 0 ? total - kBlock : total - total % kBlock);
  } else {
    // Whole blocks go through and the rest waits: of 37 bytes, 32 are processed and 5 held.
    process = total - total % kBlock;
  }
  // The two spare blocks give the library more room than the input length, and produced passes
  // that room in.
  out.assign(process + 2 * kBlock, 0);
  uint32_t produced = static_cast<uint32_t>(out.size());
  int rc;
  if (r->block_mode == KM_MODE_CTR)
    rc = keymaster_aes_finish_encrypt(r, all.data(), process, out.data(), &produced);
  else
    rc = keymaster_aes_update(r, params, out.data(), &produced, all.data(), process);
  // The old bytes are already in all, so the buffer can be wiped before the rest is stored. That
  // rest is at most 16 bytes: a partial block, a last block or a tag.
  OPENSSL_cleanse(r->pending, sizeof(r->pending));
  r->pending_length = total - process;
  if (r->pending_length) memcpy(r->pending, all.data() + process, r->pending_length);
  r->processed_length = process;
  // The joined copy can hold plaintext, so it is wiped before the vector is freed.
  OPENSSL_cleanse(all.data(), all.size());
  out.resize(rc == 0 ? produced : 0);
  return rc;
}

}  // namespace

// Ties the set-up to the AES algorithm id. It has to run before the first AES begin, as
// kmstr_begin reaches the set-up through this registration.
extern "C" void keymaster_aes_register_setup(void) {
  keymaster_register_begin_setup(KM_ALGORITHM_AES, keymaster_handler_list_aes_init);
}

// Checks a key generation request, of which only the first list is read. The key size must appear
// exactly once, so even two equal entries are refused. The GCM tag rule follows.
extern "C" int keymaster_aes_generate_tag_operation(const keymaster_key_param_set_t *request,
                                                    const keymaster_key_param_set_t *,
                                                    const keymaster_key_param_set_t *) {
  const uint32_t size = last(request, KM_TAG_KEY_SIZE);
  if (keymaster_param_count(request, KM_TAG_KEY_SIZE) != 1 || (size != 128 && size != 192 && size != 256)) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  return keymaster_aes_check_mac_rules(request);
}

extern "C" int keymaster_aes_check_mac_rules(const keymaster_key_param_set_t *request) {
  if (last(request, KM_TAG_BLOCK_MODE) != KM_MODE_GCM) return 0;
  // GCM keys must state their shortest tag, because each begin compares the requested length with
  // it. Two entries are refused like none.
  if (keymaster_param_count(request, KM_TAG_MIN_MAC_LENGTH) != 1) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_MISSING_MIN_MAC_LENGTH;
  }
  const uint32_t min = last(request, KM_TAG_MIN_MAC_LENGTH);
  // The length is in bits, so 96, 104, 112, 120 and 128 pass, while 100 fails because it is not
  // whole bytes.
  if (min % 8 != 0 || min < 96 || min > 128) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
  }
  return 0;
}

// The length is in bytes, so the AES sizes are 16, 24 and 32. The test here asks only for a
// multiple of 8; the exact size must have been settled before, as
// keymaster_aes_generate_tag_operation does.
extern "C" int keymaster_aes_generate_key(uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr || length % 8 != 0) {
    KM_LOG("keymaster aes generate key input params err\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  int rc = keymaster_generate_random(buffer, length);
  if (rc != 0) {
    KM_LOG("keymaster aes generate key failed, %d\n", rc);
    return -1;
  }
  return 0;
}

// Decides which nonce an operation uses. The nonce buffer must hold 16 bytes. Success with a
// length of 0 means that nothing was put there, either because the mode needs none or because the
// caller's own nonce stays in the begin list.
extern "C" int keymaster_aes_generate_nonce(const keymaster_key_param_set_t *key_list,
                                            const keymaster_key_param_set_t *begin, uint8_t *nonce,
                                            uint32_t *nonce_length, uint32_t purpose) {
  // The operation's purpose is the command's; a purpose entry in the begin
  // list cannot change which nonce rule applies.
  const uint32_t mode = last(begin, KM_TAG_BLOCK_MODE);
  const keymaster_key_param_t *given = keymaster_param_find_last(begin, KM_TAG_NONCE);
  *nonce_length = 0;
  // This comes before the copy below, so at most 16 bytes are ever written to nonce.
  if (given != nullptr && mode != KM_MODE_ECB && given->blob.data_length != nonce_size(mode)) {
    KM_LOG("keymaster nonce of %u bytes is not the mode's\n", given->blob.data_length);
    return KM_ERROR_INVALID_NONCE;
  }
  // Decryption has to reuse the nonce of the encryption, so it must be given, and the key needs no
  // special permission for it.
  if (purpose == KM_PURPOSE_DECRYPT && (mode == KM_MODE_CBC || mode == KM_MODE_CTR || mode == KM_MODE_GCM)) {
    if (given == nullptr) {
      KM_LOG("keymaster KM_ERROR_MISSING_NONCE\n");
      return KM_ERROR_MISSING_NONCE;
    }
    memcpy(nonce, given->blob.data, given->blob.data_length);
    *nonce_length = given->blob.data_length;
    return 0;
  }
  if (given != nullptr) {
    // Outside that case a caller may choose the nonce only if the key carries KM_TAG_CALLER_NONCE.
    // The length stays 0, and the set-up later reads the nonce from the begin list.
    if (keymaster_param_find_first(key_list, KM_TAG_CALLER_NONCE) == nullptr) {
      KM_LOG("keymaster KM_ERROR_CALLER_NONCE_PROHIBITED\n");
      return KM_ERROR_CALLER_NONCE_PROHIBITED;
    }
    return 0;
  }
  const uint32_t n = nonce_size(mode);
  if (n == 0) {
    KM_LOG("keymaster aes block err\n");
    return 0;
  }
  // Each encryption draws a new random nonce. Repeating one under the same key would break GCM and
  // CTR.
  if (keymaster_generate_random(nonce, n) != 0) return KM_ERROR_UNKNOWN_ERROR;
  *nonce_length = n;
  return 0;
}

// Holds the begin list against the list stored in the key blob. The first failure sets rc and the
// later tests are skipped, but control still runs to the end, where the key's list is freed.
extern "C" int keymaster_aes_begin_tag_handle(const uint8_t *blob, uint32_t length,
                                              const keymaster_key_param_set_t *b) {
  keymaster_key_param_set_t k{};
  if (keymaster_aes_read_keyinfo(blob, length, nullptr, nullptr, &k, nullptr, nullptr) != 0)
    return KM_ERROR_UNKNOWN_ERROR;
  const uint32_t mode = last(b, KM_TAG_BLOCK_MODE);
  const uint32_t padding = last(b, KM_TAG_PADDING);
  int rc = 0;
  if (mode == KM_MODE_GCM) {
    const uint32_t mac = last(b, KM_TAG_MAC_LENGTH);
    // The tag length must appear once and be 8 to 128 bits in whole bytes. The key's own minimum
    // is applied below: with a minimum of 96, a request for 64 fails.
    if (keymaster_param_count(b, KM_TAG_MAC_LENGTH) != 1 || mac % 8 != 0 || mac > 128 || mac == 0) {
      KM_LOG("keymaster AES, tag MAC length error\n");
      rc = KM_ERROR_UNSUPPORTED_MAC_LENGTH;
    } else if (keymaster_param_count(&k, KM_TAG_MIN_MAC_LENGTH) != 1) {
      KM_LOG("keymaster AES, tag error\n");
      rc = KM_ERROR_UNSUPPORTED_BLOCK_MODE;
    } else if (mac < last(&k, KM_TAG_MIN_MAC_LENGTH)) {
      KM_LOG("keymaster AES, min MAC value error\n");
      rc = KM_ERROR_INVALID_MAC_LENGTH;
    }
  }
  // GCM and CTR work on any length, so padding has no place there.
  if (rc == 0 && (mode == KM_MODE_GCM || mode == KM_MODE_CTR) && padding != KM_PAD_NONE) {
    KM_LOG("keymaster AES, padding error\n");
    rc = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  }
  if (rc == 0 && (mode == KM_MODE_ECB || mode == KM_MODE_CBC) && padding != KM_PAD_NONE && padding != KM_PAD_PKCS7) {
    KM_LOG("keymaster AES, padding error\n");
    rc = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  }
  // The mode was read from the last entry, and requiring exactly one entry means that no other
  // mode can stand beside it. It must then be among the modes the key lists.
  if (rc == 0 && keymaster_param_count(b, KM_TAG_BLOCK_MODE) != 1) {
    KM_LOG("keymaster AES, tag error\n");
    rc = KM_ERROR_UNSUPPORTED_BLOCK_MODE;
  } else if (rc == 0 && !lists(&k, KM_TAG_BLOCK_MODE, mode)) {
    KM_LOG("keymaster ecc, tag not AUTH error\n");
    rc = KM_ERROR_UNSUPPORTED_BLOCK_MODE;
  }
  if (rc == 0 && keymaster_param_count(b, KM_TAG_PADDING) != 1) {
    KM_LOG("keymaster AES, tag error\n");
    rc = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  } else if (rc == 0 && !lists(&k, KM_TAG_PADDING, padding)) {
    KM_LOG("keymaster ecc, tag not AUTH, error\n");
    rc = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  }
  // The single exit for the list read above. A return added between the two would leak it.
  keymaster_free_param_set(&k);
  return rc;
}

// Appends PKCS7 padding. The output needs room for length plus up to 16 bytes. A null input is
// accepted with length 0 and gives one full block of padding.
extern "C" int keymaster_aes_padding(uint32_t padding, const uint8_t *input, uint32_t length, uint8_t *output,
                                     uint32_t *output_length) {
  if ((input == nullptr && length != 0) || output == nullptr || output_length == nullptr) {
    KM_LOG("keymaster aes padding input err, the params is NULL\n");
    return -1;
  }
  if (padding != KM_PAD_PKCS7) {
    KM_LOG("keymaster aes padding err, padding=%d\n", static_cast<int>(padding));
    return -1;
  }
  // Always 1 to 16: a length of 5 gives 11, and a length of 16 gives another 16. Text that ends on
  // a block boundary still gains a block, otherwise its last byte could be mistaken for padding.
  const uint32_t c = kBlock - length % kBlock;
  // memmove allows the text to be padded in place, with input and output the same buffer.
  if (length) memmove(output, input, length);
  memset(output + length, static_cast<int>(c), c);
  *output_length = length + c;
  return 0;
}

extern "C" void keymaster_aes_operation_begin(uint32_t purpose, void *message, const uint8_t *blob, uint32_t length,
                                              const keymaster_key_param_set_t *begin) {
  if (purpose != KM_PURPOSE_ENCRYPT && purpose != KM_PURPOSE_DECRYPT) {
    KM_LOG("keymaster aes begin purpose err, %d\n", static_cast<int>(purpose));
    return fresh_reply(message, KM_ERROR_UNSUPPORTED_PURPOSE, 0, 0, 0, 0);
  }
  // This copy of the key's list serves the nonce rule. keymaster_aes_begin_tag_handle reads its
  // own from the blob.
  keymaster_key_param_set_t k{};
  int rc = keymaster_aes_read_keyinfo(blob, length, nullptr, nullptr, &k, nullptr, nullptr);
  if (rc != 0) {
    KM_LOG("keymaster get aes key info failed,%d\n", rc);
    return fresh_reply(message, rc, 0, 0, 0, 0);
  }
  uint8_t nonce[16] = {};
  uint32_t nonce_length = 0;
  rc = keymaster_aes_begin_tag_handle(blob, length, begin);
  if (rc != 0) {
    KM_LOG("keymaster aes tag handle failed,%d\n", rc);
  } else {
    rc = keymaster_aes_generate_nonce(&k, begin, nonce, &nonce_length, purpose);
    if (rc != 0) KM_LOG("keymaster aes generate nonce failed,%d\n", rc);
  }
  keymaster_free_param_set(&k);
  uint64_t handle = 0;
  if (rc == 0) {
    keymaster_blob_t b{blob, length};
    // kmstr_begin runs the AES set-up, which takes the nonce from this buffer or, if its length is
    // 0, from the begin list.
    rc = kmstr_begin(purpose, &b, begin, &handle, nonce, &nonce_length);
  }
  if (rc != 0) return fresh_reply(message, rc, 0, 0, 0, 0);
  fresh_reply(message, 0, KM_MSG_WORD(3), nonce_length, 0, 0);
  // The handle goes in after fresh_reply, which would have overwritten it with zeros.
  km_hdr_put_u64(static_cast<uint8_t *>(message), KM_MSG_WORD(4), handle);
  memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, nonce, nonce_length);
}

extern "C" void keymaster_aes_operation_update(void *message, uint64_t handle,
                                               const keymaster_key_param_set_t *params, const uint8_t *input,
                                               uint32_t length) {
  keymaster_handler *r = keymaster_handler_find(handle);
  if (r == nullptr) {
    KM_LOG("keymaster update can not found the handle\n");
    return fresh_reply(message, KM_ERROR_INVALID_OPERATION_HANDLE, KM_MSG_WORD(4), length, 0, 0);
  }
  // GCM is let through with no input, because the call may carry associated data alone.
  if (length == 0 && r->pending_length == 0 && r->block_mode != KM_MODE_GCM) {
    KM_LOG("keymaster input len is 0,nothing todo\n");
    return fresh_reply(message, 0, KM_MSG_WORD(4), 0, 0, 0);
  }
  std::vector<uint8_t> out;
  int rc = buffered_update(r, params, input, length, out);
  // The output has to fit behind the header, and this must be known before anything is copied into
  // the message.
  if (rc == 0 && !km_msg_range_ok(KM_TCI_HEADER_SIZE, static_cast<uint32_t>(out.size())))
    rc = KM_ERROR_INVALID_INPUT_LENGTH;
  if (rc != 0) {
    KM_LOG("!!!!!aes get key info err!!!!!consumed = %d\n", static_cast<int>(length));
    out.clear();
  }
  // The whole input is reported as consumed, since bytes not yet processed are held in r->pending
  // and must not be sent again. The other word gives the output size, which may be 0.
  fresh_reply(message, rc, KM_MSG_WORD(4), length, KM_MSG_WORD(6), static_cast<uint32_t>(out.size()));
  if (!out.empty()) memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
}

extern "C" void keymaster_aes_operation_finish(void *message, const keymaster_key_param_set_t *params,
                                               const uint8_t *input, uint32_t length, keymaster_handler *r) {
  // Data given to finish is taken like an update's, so nothing is dropped.
  std::vector<uint8_t> out;
  int rc = 0;
  // GCM goes through even without input, so that associated data given to finish is taken in
  // before the tag is made or checked.
  if (length != 0 || r->block_mode == KM_MODE_GCM) rc = buffered_update(r, params, input, length, out);
  const bool decrypt = r->purpose == KM_PURPOSE_DECRYPT;
  uint8_t last_out[2 * kBlock] = {};
  uint32_t last_length = sizeof(last_out);
  if (rc == 0) {
    if (r->block_mode == KM_MODE_GCM) {
      rc = decrypt ? keymaster_aes_finish_gcm_decrypt(r, &last_length)
                   : keymaster_aes_finish_encrypt(r, nullptr, 0, last_out, &last_length);
    } else if (!decrypt && r->padding == KM_PAD_PKCS7 && r->pending_length == 0 && r->block_mode != KM_MODE_CTR) {
      // The text ended on a block boundary, so PKCS7 asks for a whole block of sixteen bytes of
      // value 16. Being full, it is not padded again by keymaster_aes_finish_encrypt.
      uint8_t full[kBlock];
      memset(full, kBlock, sizeof(full));
      rc = keymaster_aes_finish_encrypt(r, full, kBlock, last_out, &last_length);
    } else if (r->pending_length == 0 && r->padding == KM_PAD_NONE) {
      // Nothing is held and no padding is due. CTR ends here as well.
      last_length = 0;
    } else if (decrypt && r->padding == KM_PAD_PKCS7 && r->pending_length != kBlock) {
      // PKCS7 decryption needs exactly the one block that buffered_update held back. Empty or
      // uneven ciphertext leaves another count and is refused.
      KM_LOG("keymaster aes finish srclen=%d err\n", static_cast<int>(r->pending_length));
      rc = KM_ERROR_INVALID_INPUT_LENGTH;
    } else {
      // What remains is a partial block to pad, the last block to decrypt, or an uneven rest
      // without padding, which the callee refuses.
      rc = keymaster_aes_finish_encrypt(r, r->pending, r->pending_length, last_out, &last_length);
    }
  }
  // The last bytes follow whatever this call's own input produced, and both go out in one reply.
  if (rc == 0) out.insert(out.end(), last_out, last_out + last_length);
  if (rc == 0 && !km_msg_range_ok(KM_TCI_HEADER_SIZE, static_cast<uint32_t>(out.size())))
    rc = KM_ERROR_INVALID_INPUT_LENGTH;
  if (rc != 0) {
    KM_LOG("keymaster finish err %d\n", rc);
    out.clear();
  }
  // The operation ends here on success and on failure alike. r must not be used after this line.
  kmstr_handle_pdelete(r);
  fresh_reply(message, rc, KM_MSG_WORD(5), static_cast<uint32_t>(out.size()), 0, 0);
  if (!out.empty()) memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(last_out, sizeof(last_out));
}
