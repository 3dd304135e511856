// EC keys on the NIST prime curves: generation, the begin check, collecting
// the data to sign, ECDSA sign and verify, and the public-key export.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "crypto_primitives/ps_ecc.h"
#include "kmcore/km_blob.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_message.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa_padding.h"
#include "matrix_s/default_drbg.h"
#include "matrix_s/der_writer.h"

namespace {

// Raw data kept for KM_DIGEST_NONE stops at this many bytes; with a digest, the buffer has the
// digest's size instead.
constexpr uint32_t kCollect = 512;
// The signer is told it may write this many bytes, so each output buffer handed to
// keymaster_ecc_sign needs room for all 256.
constexpr uint32_t kSignatureCap = 256;
constexpr uint32_t kExportArea = 3072;

// Gives the platform generator the callback signature that psEccMakeKeyEx takes.
int32_t random_source(unsigned char *buffer, uint32_t length) { return kmstr_generate_random(buffer, length); }

// Owns one crypto-layer key for a scope. The destructor clears the key only once ready is set, so
// ready must follow a successful psEccInitKey and nothing else.
struct ecc_object {
  psEccKey_t key{};
  bool ready = false;
  ~ecc_object() {
    if (ready) psEccClearKey(&key);
  }
};

// Loads big-endian unsigned bytes into n, which is first sized from the part's length. On failure
// n is left to the key that contains it; nothing is released here.
bool read_number(pstm_int *n, const keymaster_ecc_part_t &part) {
  if (pstm_init_for_read_unsigned_bin(nullptr, n, part.length) != 0) {
    KM_LOG("Failed to pstm_init_for_read_unsigned_bin %d\n", -1);
    return false;
  }
  if (pstm_read_unsigned_bin(n, part.data, static_cast<int32_t>(part.length)) != 0) {
    KM_LOG("Failed to pstm_read_unsigned_bin %d\n", -1);
    return false;
  }
  return true;
}

// A crypto-layer key from the record: the public point, or the scalar.
bool make_object(const keymaster_ecc_key &rec, bool priv, ecc_object *o) {
  // The signer draws its blinding values from the crypto layer's generator.
  psCryptoOpen("YYNNNNN");
  const psEccCurve_t *curve = nullptr;
  if (getEccParamById(static_cast<uint16_t>(rec.curve), &curve) != 0 || curve == nullptr) {
    KM_LOG("get Ecc set failed,%d\n", -1);
    return false;
  }
  if (psEccInitKey(nullptr, &o->key, curve) != 0) return false;
  // Set before any number is read, so a failure further down still has the key cleared by the
  // destructor.
  o->ready = true;
  if (priv) {
    // Signing needs only the scalar, so X and Y of the record are not looked at on this path.
    o->key.type = PS_ECC_PRIVKEY;
    return rec.K.data != nullptr && read_number(&o->key.k, rec.K);
  }
  o->key.type = PS_ECC_PUBKEY;
  if (rec.X.data == nullptr || rec.Y.data == nullptr || !read_number(&o->key.pubkey.x, rec.X) ||
      !read_number(&o->key.pubkey.y, rec.Y))
    return false;
  // The record holds affine coordinates while the library's point has a third one. With z = 1, (x,
  // y, 1) stands for the same point as (x, y).
  if (pstm_init_size(nullptr, &o->key.pubkey.z, 1) != 0 || pstm_set(&o->key.pubkey.z, 1) != 0) {
    KM_LOG("keymaster init z error\n");
    return false;
  }
  return true;
}

// Begin hook for EC. The parameter set and the output are ignored, because the digest state is all
// that has to be prepared.
int ecc_setup(keymaster_handler *r, const keymaster_key_param_set_t *, uint8_t *, uint32_t *) {
  return keymaster_ecc_begin_digest(r);
}

// Tells whether a tag occurs with a given value. A tag may repeat, so every entry is tried: a key
// with two KM_TAG_DIGEST entries matches on either one. A null set matches nothing.
bool lists(const keymaster_key_param_set_t *set, uint32_t tag, uint32_t value) {
  for (uint32_t i = 0; set != nullptr && i < set->length; ++i)
    if (set->params[i].tag == tag && set->params[i].integer == value) return true;
  return false;
}

}  // namespace

// Signs hash as given, without hashing it again, using the record's private scalar. A negative
// result is a failure and anything else is success, so callers test rc < 0 rather than rc != 0.
extern "C" int keymaster_ecc_sign(const keymaster_ecc_key *rec, const uint8_t *hash, uint32_t hash_length, uint8_t *out,
                                  uint32_t *out_length) {
  if (rec == nullptr || hash == nullptr || hash_length == 0 || out == nullptr) {
    KM_LOG("parameter err\n");
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  ecc_object o;
  if (!make_object(*rec, true, &o)) return -1;
  int32_t rc = psEccSignHashForkeymaster(nullptr, hash, hash_length, out, kSignatureCap, &o.key, out_length, 0);
  if (rc < 0) KM_LOG("Failed to use ecc sign %d\n", rc);
  return rc;
}

// Checks a signature with the record's public point. Returns 0 only for a match; bad parameters,
// library errors and a mismatch all give -1.
extern "C" int keymaster_ecc_verify(const keymaster_ecc_key *rec, const uint8_t *hash, uint32_t hash_length,
                                    const uint8_t *sig, uint32_t sig_length) {
  if (rec == nullptr || hash == nullptr || hash_length == 0 || sig == nullptr || sig_length == 0) {
    KM_LOG("ecc verify input data err\n");
    return -1;
  }
  ecc_object o;
  if (!make_object(*rec, false, &o)) return -1;
  // The library reports twice: rc says whether the check could run, status gives the verdict.
  // Starting at 0 makes a verdict that was never written count as a mismatch.
  int32_t status = 0;
  int32_t rc = psEcDsaValidateSignature(nullptr, &o.key, sig, sig_length, hash, hash_length, &status);
  if (rc < 0) {
    KM_LOG("keymaster ecc verify failed %d\n", rc);
    return -1;
  }
  if (status <= 0) {
    KM_LOG("keymaster ecc verify failed, validate=%d\n", status);
    return -1;
  }
  return 0;
}

// Prepares the request for collecting data. Without a digest the buffer is left to the first
// update, and data_length counts the bytes collected so far. With a digest, the hash runs over the
// updates and the result buffer is allocated here.
extern "C" int keymaster_ecc_begin_digest(keymaster_handler *r) {
  if (r->digest == KM_DIGEST_NONE) {
    r->data_length = 0;
    return 0;
  }
  const uint32_t size = keymaster_md_size_of(r->digest);
  if (size == 0) return KM_ERROR_INCOMPATIBLE_DIGEST;
  keymaster_md_starts(size, &r->digest_context);
  r->data = static_cast<uint8_t *>(calloc(1, size));
  if (r->data == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  // The length is set before the hash exists: a 32-byte digest gives 32 at once. The empty-data
  // checks in keymaster_ecc_finish can therefore only trigger for KM_DIGEST_NONE.
  r->data_length = size;
  return 0;
}

// Feeds one piece of the message into the running hash, or appends it to the raw buffer for
// KM_DIGEST_NONE. An empty piece is logged but accepted, so it doesn't end the operation.
extern "C" int keymaster_ecc_update_digest(keymaster_handler *r, const uint8_t *input, uint32_t length) {
  if (length == 0) {
    KM_LOG("keymaster invalid input data length\n");
    return 0;
  }
  if (r->digest != KM_DIGEST_NONE) {
    const uint32_t size = keymaster_md_size_of(r->digest);
    if (size == 0) return KM_ERROR_INCOMPATIBLE_DIGEST;
    keymaster_md_update(size, &r->digest_context, input, length);
    return 0;
  }
  // ECDSA uses only the leftmost bits of what it signs, far fewer than the
  // collect buffer holds: what goes beyond it cannot change the signature.
  if (r->data_length >= kCollect) {
    KM_LOG("keymaster ecc sign or verify data too long\n");
    return 0;
  }
  if (r->data == nullptr) {
    r->data = static_cast<uint8_t *>(calloc(1, kCollect));
    if (r->data == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  // Takes what still fits. With 500 bytes held and 100 arriving, take is 12 and data_length
  // becomes 512; later pieces then stop at the length test above.
  const uint32_t take = length < kCollect - r->data_length ? length : kCollect - r->data_length;
  memcpy(r->data + r->data_length, input, take);
  r->data_length += take;
  return 0;
}

// Writes the hash into r->data, which until then holds only zeros. It must run after the last
// update and before signing or verifying. Raw data needs no step, as it is already what gets
// signed.
extern "C" int keymaster_ecc_finish_digest(keymaster_handler *r) {
  if (r->digest == KM_DIGEST_NONE) return 0;
  const uint32_t size = keymaster_md_size_of(r->digest);
  // A missing buffer here means that keymaster_ecc_begin_digest did not complete for this request.
  if (size == 0 || r->data == nullptr) return KM_ERROR_INCOMPATIBLE_DIGEST;
  keymaster_md_finish(size, &r->digest_context, r->data);
  return 0;
}

extern "C" void keymaster_ecc_register_setup(void) { keymaster_register_begin_setup(KM_ALGORITHM_EC, ecc_setup); }

// Bytes needed for one coordinate or scalar, rounded up: 521 bits take (521 + 7) / 8 = 66 bytes.
// Zero marks an unsupported size, and callers test for it.
extern "C" uint32_t keymaster_ecc_size_of_bits(uint32_t bits) {
  switch (bits) {
    case 224: return 28;
    case 256: return 32;
    case 384: return 48;
    case 521: return 66;
    default: return 0;
  }
}

extern "C" int keymaster_ecc_generate_tag_operation(const keymaster_key_param_set_t *request,
                                                    const keymaster_key_param_set_t *,
                                                    const keymaster_key_param_set_t *) {
  const keymaster_key_param_t *size = keymaster_param_find_last(request, KM_TAG_KEY_SIZE);
  // The count is tested first, so size is read only when the request has exactly one key size. A
  // missing or repeated tag is refused like an unsupported size.
  if (keymaster_param_count(request, KM_TAG_KEY_SIZE) != 1 || keymaster_ecc_size_of_bits(size->integer) == 0) {
    KM_LOG("keymaster invalid tag parameter\n");
    return KM_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  return 0;
}

extern "C" int keymaster_ecc_is_key_size_support(uint32_t bits) {
  if (keymaster_ecc_size_of_bits(bits) != 0) return 0;
  KM_LOG("keymaster ecc unsupported key size\n");
  return KM_ERROR_UNSUPPORTED_KEY_SIZE;
}

// Allocates three zeroed buffers of size bytes, all or none. The record is overwritten without
// freeing anything, so it must not own buffers on entry. On success the lengths state the
// capacity, which keymaster_ecc_genkey relies on.
extern "C" int keymaster_ecc_keymalloc(uint32_t size, keymaster_ecc_key *key) {
  if (key == nullptr) {
    KM_LOG("ecc key is NULL, %d\n", -1);
    return -1;
  }
  memset(key, 0, sizeof(*key));
  key->X.data = static_cast<uint8_t *>(calloc(1, size));
  key->Y.data = static_cast<uint8_t *>(calloc(1, size));
  key->K.data = static_cast<uint8_t *>(calloc(1, size));
  if (key->X.data == nullptr) KM_LOG("ecc key->X malloc failed, %d\n", -1);
  if (key->Y.data == nullptr) KM_LOG("ecc key->Y malloc failed, %d\n", -1);
  if (key->K.data == nullptr) KM_LOG("ecc key->K malloc failed, %d\n", -1);
  key->X.length = key->X.data ? size : 0;
  key->Y.length = key->Y.data ? size : 0;
  key->K.length = key->K.data ? size : 0;
  if (key->X.data == nullptr || key->Y.data == nullptr || key->K.data == nullptr) {
    keymaster_ecc_keyfree(key);
    return -1;
  }
  return 0;
}

// Makes a key pair and copies it into buffers from keymaster_ecc_keymalloc. The size is in bytes,
// not bits, and picks the curve. After a failure the buffers still belong to the caller, who has
// to free them.
extern "C" int keymaster_ecc_genkey(uint32_t size, keymaster_ecc_key *key) {
  const psEccCurve_t *curve = nullptr;
  if (key == nullptr || getEccParamBySize(size, &curve) != 0 || curve == nullptr) {
    KM_LOG("Failed to gen ecc key set.\n");
    return -1;
  }
  psEccKey_t *made = nullptr;
  if (psEccMakeKeyEx(nullptr, &made, curve, random_source) != 0 || made == nullptr) {
    KM_LOG("Failed to gen ecc key.\n");
    return -1;
  }
  struct {
    const pstm_int *n;
    keymaster_ecc_part_t *part;
  } parts[] = {{&made->pubkey.x, &key->X}, {&made->pubkey.y, &key->Y}, {&made->k, &key->K}};
  int rc = 0;
  for (auto &p : parts) {
    int32_t n = pstm_unsigned_bin_size(p.n);
    // Here length is still the buffer's capacity, so this test must come before the write and
    // before length is replaced.
    if (n <= 0 || static_cast<uint32_t>(n) > p.part->length || p.part->data == nullptr) {
      rc = -1;
      break;
    }
    pstm_to_unsigned_bin(nullptr, p.n, p.part->data);
    // The length now counts significant bytes only. A 256-bit coordinate whose top byte is zero is
    // stored as 31 bytes, which is why the export pads it again.
    p.part->length = static_cast<uint32_t>(n);
  }
  // make_object and the export look the curve up again by this id.
  key->curve = curve->curveId;
  // The library's copy holds the private scalar too and is released whether or not the copying
  // succeeded.
  psEccFreeKey(&made);
  return rc;
}

// Admits an operation only for signing or verifying, and only with exactly one digest that the
// key's own parameters (k) list as well.
extern "C" int keymaster_ecc_begin_tag_handle(void *, const keymaster_key_param_set_t *k,
                                              const keymaster_key_param_set_t *b, uint32_t purpose) {
  if (purpose != KM_PURPOSE_SIGN && purpose != KM_PURPOSE_VERIFY) {
    KM_LOG("keymaster ecc purpose err\n");
    return KM_ERROR_UNSUPPORTED_PURPOSE;
  }
  const keymaster_key_param_t *d = keymaster_param_find_last(b, KM_TAG_DIGEST);
  // The order matters: d is read only after the count has shown that the tag is there.
  if (keymaster_param_count(b, KM_TAG_DIGEST) != 1 || !lists(k, KM_TAG_DIGEST, d->integer) ||
      d->integer > KM_DIGEST_SHA_2_512) {
    KM_LOG("keymaster ecc, tag not exist, error\n");
    return KM_ERROR_INCOMPATIBLE_DIGEST;
  }
  return 0;
}

extern "C" int keymaster_ecc_update(keymaster_handler *r, const uint8_t *input, uint32_t length, uint8_t *output,
                                    uint32_t *output_length) {
  if (r->purpose != KM_PURPOSE_SIGN && r->purpose != KM_PURPOSE_VERIFY) {
    KM_LOG("keymaster ecc purpose err\n");
    return KM_ERROR_INCOMPATIBLE_PURPOSE;
  }
  // A null input is fine for an empty piece. The output pointers are required even though an
  // update produces no bytes.
  if ((input == nullptr && length != 0) || output == nullptr || output_length == nullptr) {
    KM_LOG("keymaste ecc update input param NULL error\n");
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  *output_length = 0;
  return keymaster_ecc_update_digest(r, input, length);
}

// Ends the operation. For verification, input carries the signature; the message itself came
// through the updates. For signing, output receives the signature and *output_length its size,
// which stays 0 on every error.
extern "C" int keymaster_ecc_finish(keymaster_handler *r, const uint8_t *input, uint32_t length, uint8_t *output,
                                    uint32_t *output_length) {
  *output_length = 0;
  // Without data and without a signature there is nothing to compare, so this fails before the key
  // is unsealed.
  if (r->purpose == KM_PURPOSE_VERIFY && r->data_length == 0 && length == 0) {
    KM_LOG("keymaster ecc signature is 0, verify failed\n");
    return KM_ERROR_VERIFICATION_FAILED;
  }
  keymaster_ecc_key key{};
  int rc = keymaster_ecc_get_keyinfo(r->blob, r->blob_length, &key, nullptr, nullptr, nullptr);
  if (rc != 0) {
    KM_LOG("keymaster get ecc info failed from file\n");
    return rc;
  }
  rc = keymaster_ecc_finish_digest(r);
  if (rc != 0) {
    keymaster_ecc_keyfree(&key);
    return rc;
  }
  if (r->purpose == KM_PURPOSE_VERIFY) {
    rc = keymaster_ecc_verify(&key, r->data, r->data_length, input, length);
    if (rc != 0) {
      KM_LOG("keymaster ecc verify failed=%d\n", rc);
      rc = KM_ERROR_VERIFICATION_FAILED;
    }
  } else if (r->data_length == 0) {
    // Nothing to sign: an error, never a block of zeros for a signature.
    KM_LOG("keymaster ecc sign with no data\n");
    rc = KM_ERROR_INVALID_INPUT_LENGTH;
  } else {
    uint32_t n = kSignatureCap;
    rc = keymaster_ecc_sign(&key, r->data, r->data_length, output, &n);
    if (rc < 0) {
      KM_LOG("keymaster ecc verify failed=%d\n", rc);
      rc = KM_ERROR_VERIFICATION_FAILED;
    } else {
      // The signer may return a positive value on success, while callers of this function expect
      // 0.
      rc = 0;
      *output_length = n;
    }
  }
  keymaster_ecc_keyfree(&key);
  return rc;
}

// Replies with the encoded public key. The coordinates are brought back to full curve width,
// encoded into a scratch area and copied behind the reply header, so message needs room for the
// header plus up to kExportArea bytes.
extern "C" int keymaster_ecc_export_key(void *message, const uint8_t *blob, uint32_t length) {
  keymaster_ecc_key key{};
  int rc = keymaster_ecc_get_keyinfo(blob, length, &key, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  const psEccCurve_t *curve = nullptr;
  if (getEccParamById(static_cast<uint16_t>(key.curve), &curve) != 0 || curve == nullptr) {
    KM_LOG("get Ecc set failed,%d\n", -1);
    keymaster_ecc_keyfree(&key);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  const uint32_t n = curve->size;
  // Keeps the unsigned subtraction n - length below from wrapping round and putting the copy
  // outside the arrays.
  if (key.X.length > n || key.Y.length > n || key.X.data == nullptr || key.Y.data == nullptr) {
    keymaster_ecc_keyfree(&key);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  uint8_t x[66] = {}, y[66] = {};
  // Right-aligns the value, leaving zeros in front: a 31-byte X on a 32-byte curve starts at
  // offset 1. The 66 bytes fit the widest curve, P-521.
  memcpy(x + (n - key.X.length), key.X.data, key.X.length);
  memcpy(y + (n - key.Y.length), key.Y.data, key.Y.length);
  keymaster_ecc_keyfree(&key);
  ecc_object o;
  // This key only carries the curve for the encoder; the coordinates are passed separately as x
  // and y.
  if (psEccInitKey(nullptr, &o.key, curve) != 0) return KM_ERROR_UNKNOWN_ERROR;
  o.ready = true;
  std::vector<uint8_t> der(kExportArea);
  // The writer fills the area backwards from its end.
  unsigned char *p = der.data() + der.size();
  const int32_t len = x509_export_ecc_key(nullptr, &p, der.data(), &o.key, nullptr, x, n, y, n);
  if (len <= 0) return KM_ERROR_UNKNOWN_ERROR;
  // Starting from zeros leaves the result word at 0, which means success.
  uint8_t header[KM_TCI_HEADER_SIZE] = {};
  km_hdr_put_u32(header, KM_MSG_WORD(1), static_cast<uint32_t>(len));
  memcpy(message, header, sizeof(header));
  // The encoder has moved p to the first encoded byte, so the copy starts there and not at the
  // start of the area.
  memcpy(static_cast<uint8_t *>(message) + KM_TCI_HEADER_SIZE, p, static_cast<size_t>(len));
  return 0;
}
