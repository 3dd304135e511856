// RSA key records, their crypto-layer key objects, key generation, the four
// primitives by padding and digest, and the sign/verify operation steps.
#include "kmcore/km_rsa.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kmcore/km_defs.h"
#include "kmcore/km_device_keys.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"
#include "kmcore/km_rsa_padding.h"
#include "matrix_s/default_drbg.h"
#include "matrix_s/rsa_keygen.h"

// Turns byte-array RSA keys into big-number key objects and runs encryption, decryption, signing
// and verification on them. Each primitive checks its lengths, builds a temporary object through
// make_object, picks the padding routine and frees the object again. Objects for private work get
// CRT values from a small process-wide cache guarded by a mutex. The begin, update and finish
// steps do no RSA themselves: they gather the digest or the raw bytes in the operation record and
// keep the last chunk as its challenge. wechat_buf is shared between operations and holds the
// latest chunk that fitted.
unsigned char wechat_buf[256];

namespace {

constexpr uint32_t kWork = KM_RSA_MAX_BYTES;

// Gives keymaster_generate_random the signature that the padding and key-generation routines call
// back through.
int32_t random_for_padding(unsigned char *buffer, uint32_t length) {
  return keymaster_generate_random(buffer, length);
}

bool part_set(const uint8_t *p, uint32_t l) { return p != nullptr && l != 0; }

// Private operations take the Chinese-remainder path, about four times
// faster than one exponentiation by d. The blob keeps only N, e and d, so the
// factors and CRT values of the keys in use are recovered once and kept in
// memory, wiped when a key leaves this small cache.
class CrtCache {
 public:
  // Once four keys are held, a fifth pushes out the one used longest ago.
  static constexpr size_t kKeys = 4;

  // Gives the object its CRT values: from the cache, else recovered (the
  // object must hold N, e and d). False leaves the object on d alone.
  bool apply(psRsaKey_t *o, const rsa_key *key) {
    std::array<unsigned char, 32> id{};
    // Hashing is done before the lock is taken, so other threads do not wait for it. Without an id
    // the key can be neither found nor stored.
    if (!identify(key, &id)) return false;
    // Held through the recovery too, so when two threads bring the same new key, the second finds
    // the values the first one stored.
    std::lock_guard<std::mutex> lock(_mutex);
    // Counts up before it is used, so an occupied entry has a stamp of at least 1 and 0 can mean
    // free.
    ++_clock;
    for (Entry &e : _entries) {
      if (e.used != 0 && e.id == id) {
        e.used = _clock;
        return load(o, e);
      }
    }
    // On a miss the values are computed inside the object itself, so it is ready and the code
    // below just saves copies. A failure changes no entry.
    if (psRsaRecoverCrt(o) != PS_SUCCESS) return false;
    // The smallest stamp loses. Free entries have 0 and so go first: with stamps 5, 2, 9, 0 the
    // fourth is taken, with 5, 2, 9, 7 the second.
    Entry *slot = &_entries[0];
    for (Entry &e : _entries)
      if (e.used < slot->used) slot = &e;
    // Must come before the resizes below, which could release or overwrite the old key's bytes
    // without wiping them.
    wipe(slot);
    slot->id = id;
    slot->used = _clock;
    // The same order as in load, which finds the values by position alone.
    const pstm_int *parts[5] = {&o->p, &o->q, &o->dP, &o->dQ, &o->qP};
    for (int i = 0; i < 5; ++i) {
      slot->parts[i].resize(static_cast<size_t>(pstm_unsigned_bin_size(parts[i])));
      pstm_to_unsigned_bin(nullptr, parts[i], slot->parts[i].data());
    }
    return true;
  }

  ~CrtCache() {
    for (Entry &e : _entries) wipe(&e);
  }

 private:
  struct Entry {
    std::array<unsigned char, 32> id{};
    uint64_t used = 0;  // 0: free
    std::vector<unsigned char> parts[5];  // p, q, dP, dQ, qP
  };

  // SHA-256 over N and d names the key.
  static bool identify(const rsa_key *key, std::array<unsigned char, 32> *id) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, key->modulus, key->modulus_length) == 1 &&
                    EVP_DigestUpdate(ctx, key->private_exponent, key->private_exponent_length) == 1 &&
                    EVP_DigestFinal_ex(ctx, id->data(), &n) == 1 && n == id->size();
    // EVP_MD_CTX_free accepts null, so this one exit serves a failed allocation as well.
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  static bool load(psRsaKey_t *o, const Entry &e) {
    pstm_int *parts[5] = {&o->p, &o->q, &o->dP, &o->dQ, &o->qP};
    for (int i = 0; i < 5; ++i) {
      // Cleared first, because initialising a number again would drop any storage it already had.
      pstm_clear(parts[i]);
      const auto len = static_cast<uint32_t>(e.parts[i].size());
      if (pstm_init_for_read_unsigned_bin(nullptr, parts[i], len) != 0 ||
          pstm_read_unsigned_bin(parts[i], e.parts[i].data(), static_cast<int32_t>(len)) != 0)
        return false;
    }
    // Set last: the flag sends private operations down the CRT path, which needs all five values.
    o->optimized = 1;
    return true;
  }

  // Leaves the entry free. The bytes are overwritten while the vectors still own them, since clear
  // alone would leave them in memory.
  static void wipe(Entry *e) {
    for (auto &part : e->parts) {
      if (!part.empty()) OPENSSL_cleanse(part.data(), part.size());
      part.clear();
    }
    e->used = 0;
  }

  std::mutex _mutex;
  uint64_t _clock = 0;
  Entry _entries[kKeys];
};

CrtCache &crt_cache() {
  // Built on first use; C++ makes this initialisation happen once even when threads race for it.
  static CrtCache cache;
  return cache;
}

// Builds a key object from the parts that are given.
int make_object(const rsa_key *key, uint32_t bits, bool with_e, bool with_d, psRsaKey_t **object) {
  *object = nullptr;
  psCryptoOpen("YYNNNNN");
  auto *o = static_cast<psRsaKey_t *>(calloc(1, sizeof(psRsaKey_t)));
  if (o == nullptr) {
    KM_LOG("malloc psRsaKey_t failed!\n");
    return -1;
  }
  psRsaInitKey(nullptr, o);
  // The size is in bytes: 2048 bits give 256.
  o->size = bits / 8;
  o->optimized = 0;
  // A private key object takes e too when the record has it: with N, e and
  // d the CRT values can be had.
  const bool crt = with_d && part_set(key->public_exponent, key->public_exponent_length) &&
                   part_set(key->private_exponent, key->private_exponent_length);
  struct {
    bool use;
    pstm_int *n;
    const uint8_t *p;
    uint32_t l;
  } parts[] = {{true, &o->N, key->modulus, key->modulus_length},
               {with_e || crt, &o->e, key->public_exponent, key->public_exponent_length},
               {with_d, &o->d, key->private_exponent, key->private_exponent_length}};
  // N is loaded for each object, e and d as asked. A failure drops the whole object, so no
  // half-filled key gets out.
  for (auto &part : parts) {
    if (!part.use) continue;
    int32_t rc = pstm_init_for_read_unsigned_bin(nullptr, part.n, part.l);
    if (rc == 0) rc = pstm_read_unsigned_bin(part.n, part.p, static_cast<int32_t>(part.l));
    if (rc != 0) {
      KM_LOG("call pstm_init_for_read_unsigned_bin failed! error:%d\n", rc);
      psRsaClearKey(o);
      free(o);
      return rc;
    }
  }
  // A false result needs no handling: the object still works with d alone, just more slowly.
  if (crt) crt_cache().apply(o, key);
  *object = o;
  return 0;
}

// Operation records hold their collected data or digest output in `data`.
constexpr uint32_t kCollectSize = 512;

}  // namespace

// The buffers start zeroed with lengths of 0, meaning no key yet. The allocations are not checked
// here, but keymaster_rsa_key_generate refuses null buffers. It is not told size, so each buffer
// must be large enough for the modulus in bytes.
extern "C" void keymaster_rsa_malloc(rsa_key *key, uint32_t size) {
  key->modulus = static_cast<uint8_t *>(calloc(1, size));
  key->public_exponent = static_cast<uint8_t *>(calloc(1, size));
  key->private_exponent = static_cast<uint8_t *>(calloc(1, size));
  key->modulus_length = key->public_exponent_length = key->private_exponent_length = 0;
}

extern "C" void keymaster_rsa_free(rsa_key *key) { keymaster_rsa_key_release(key); }

// Releases what keymaster_malloc_key, malloc_public_key and malloc_private_key hand out; null is
// accepted.
extern "C" void keymaster_rsa_object_free(psRsaKey_t *object) {
  if (object == nullptr) return;
  psRsaClearKey(object);
  free(object);
}

// Needs all three parts, unlike the two functions below. It does not compare the modulus length
// with bits, so the caller must pass a matching pair.
extern "C" int keymaster_malloc_key(const rsa_key *key, uint32_t bits, psRsaKey_t **object) {
  if (key == nullptr || object == nullptr || !part_set(key->modulus, key->modulus_length) ||
      !part_set(key->public_exponent, key->public_exponent_length) ||
      !part_set(key->private_exponent, key->private_exponent_length)) {
    KM_LOG("incorrect parameters!\n");
    return -1;
  }
  return make_object(key, bits, true, true, object);
}

// The modulus must have exactly bits / 8 bytes, 256 for 2048 bits, and e may not be longer than
// it. The first parameter is unused.
extern "C" int malloc_public_key(void *, const rsa_key *key, uint32_t bits, psRsaKey_t **object) {
  if (key == nullptr || object == nullptr || !part_set(key->modulus, key->modulus_length) ||
      !part_set(key->public_exponent, key->public_exponent_length) || key->modulus_length != bits / 8 ||
      key->modulus_length < key->public_exponent_length) {
    KM_LOG("incorrect parameters!\n");
    return -1;
  }
  return make_object(key, bits, true, false, object);
}

// e is not required, but when the record has it, make_object loads it as well and tries for the
// CRT path.
extern "C" int malloc_private_key(void *, const rsa_key *key, uint32_t bits, psRsaKey_t **object) {
  // A private exponent may be shorter than the modulus (its leading bytes
  // were zero); it is a number like any other.
  if (key == nullptr || object == nullptr || !part_set(key->modulus, key->modulus_length) ||
      !part_set(key->private_exponent, key->private_exponent_length) || key->modulus_length != bits / 8 ||
      key->private_exponent_length > key->modulus_length) {
    KM_LOG("incorrect parameters!\n");
    return -1;
  }
  return make_object(key, bits, false, true, object);
}

extern "C" int keymaster_rsa_key_generate(rsa_key *key, uint32_t bits, uint32_t exponent) {
  // The exponent limit keeps the cast to int32_t below from turning it negative.
  if (key == nullptr || key->modulus == nullptr || key->public_exponent == nullptr ||
      key->private_exponent == nullptr || bits > kWork * 8 || exponent > 0x7FFFFFFFu)
    return -1;
  auto *o = static_cast<psRsaKey_t *>(calloc(1, sizeof(psRsaKey_t)));
  if (o == nullptr) {
    KM_LOG("malloc psRsaKey_t failed! error:%d\n", -1);
    return -1;
  }
  int32_t rc = psRsaGenerateKeyPair(nullptr, o, static_cast<int32_t>(bits), static_cast<int32_t>(exponent),
                                    random_for_padding);
  if (rc < 0) {
    free(o);
    KM_LOG("call psRsaGenerateKeyPair failed! error:%d\n", rc);
    return rc;
  }
  int32_t n = pstm_unsigned_bin_size(&o->N), d = pstm_unsigned_bin_size(&o->d), e = pstm_unsigned_bin_size(&o->e);
  // The sizes are checked before the first byte is written, so a refusal here leaves the caller's
  // buffers untouched.
  if (n <= 0 || d <= 0 || e <= 0 || static_cast<uint32_t>(n) > kWork || static_cast<uint32_t>(d) > kWork ||
      static_cast<uint32_t>(e) > kWork) {
    keymaster_rsa_object_free(o);
    return -1;
  }
  // The numbers are written without leading zeros, so d can come out shorter than the modulus;
  // malloc_private_key allows for that.
  pstm_to_unsigned_bin(nullptr, &o->N, key->modulus);
  pstm_to_unsigned_bin(nullptr, &o->d, key->private_exponent);
  pstm_to_unsigned_bin(nullptr, &o->e, key->public_exponent);
  key->modulus_length = static_cast<uint32_t>(n);
  key->private_exponent_length = static_cast<uint32_t>(d);
  key->public_exponent_length = static_cast<uint32_t>(e);
  keymaster_rsa_object_free(o);
  return 0;
}

// Takes padding before digest, the reverse of the sign and verify functions; both are uint32_t, so
// a swap would compile unnoticed. The output is one full block of modulus length, whatever the
// input length.
extern "C" int keymaster_rsa_pub_encrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                                         uint32_t *output_length, uint32_t padding, uint32_t digest) {
  if (key == nullptr || input == nullptr || output == nullptr || output_length == nullptr) {
    KM_LOG("check parameters failed! error:%d\n", -1);
    return -1;
  }
  const uint32_t k = key->modulus_length;
  if (k == 0 || k > kWork || length > k || *output_length < k) return KM_ERROR_INVALID_INPUT_LENGTH;
  psRsaKey_t *pub = nullptr;
  int rc = malloc_public_key(nullptr, key, k * 8, &pub);
  if (rc != 0) {
    KM_LOG("call malloc_public_key failed! error:%d\n", rc);
    return rc;
  }
  // The digest names only the OAEP hash: the other paddings encrypt the
  // message itself.
  uint8_t out[kWork];
  const uint32_t md = keymaster_md_size_of(digest);
  switch (padding) {
    case KM_PAD_RSA_PKCS1_1_5_ENCRYPT:
      // PKCS#1 v1.5 needs 11 bytes of its own, so a 256-byte modulus leaves at most 245 for the
      // message.
      rc = length + 11 > k ? KM_ERROR_INVALID_INPUT_LENGTH
                           : psRsaEncryptPub(nullptr, pub, input, length, out, k, random_for_padding);
      break;
    case KM_PAD_RSA_OAEP:
      rc = md == 0 ? -1
                   : keymaster_rsa_rsaes_oaep_encrypt(pub, md, KM_RSA_MODE_PUBLIC, input, length, nullptr, 0, out,
                                                      nullptr);
      break;
    case KM_PAD_NONE: {
      uint8_t work[kWork] = {};
      // Right-aligned, so the number keeps its value: with 200 bytes and a 256-byte modulus the
      // first 56 stay zero.
      memcpy(work + (k - length), input, length);
      uint32_t n = k;
      rc = keymaster_rsa_public(pub, work, k, out, &n);
      break;
    }
    default:
      rc = -1;
      break;
  }
  keymaster_rsa_object_free(pub);
  if (rc < 0) {
    KM_LOG("call psRsaCrypt failed! error:%d\n", rc);
    return rc;
  }
  // output is written only after success; until then the result stays in the local block.
  memcpy(output, out, k);
  *output_length = k;
  return 0;
}

// The input must be exactly one block. *output_length is the room on entry and the plain length on
// success; with no padding that is the full block, leading zeros included.
extern "C" int keymaster_rsa_pri_decrypt(const rsa_key *key, const uint8_t *input, uint32_t length, uint8_t *output,
                                         uint32_t *output_length, uint32_t padding, uint32_t digest) {
  if (key == nullptr || input == nullptr || output == nullptr || output_length == nullptr) {
    KM_LOG("check parameters failed! error:%d\n", -1);
    return -1;
  }
  const uint32_t k = key->modulus_length;
  if (k == 0 || k > kWork || length != k) return KM_ERROR_INVALID_INPUT_LENGTH;
  psRsaKey_t *pri = nullptr;
  int rc = malloc_private_key(nullptr, key, k * 8, &pri);
  if (rc != 0) {
    KM_LOG("call malloc_private_key failed! error:%d\n", rc);
    return rc;
  }
  uint8_t out[kWork];
  uint32_t n = kWork;
  const uint32_t md = keymaster_md_size_of(digest);
  switch (padding) {
    case KM_PAD_RSA_PKCS1_1_5_ENCRYPT:
      rc = psRsaDecryptPriv(nullptr, pri, input, length, out, n, nullptr);
      // Here a non-negative result is the message length, which is why the test below is for rc <
      // 0 and not for rc != 0.
      if (rc >= 0) n = static_cast<uint32_t>(rc);
      break;
    case KM_PAD_RSA_OAEP:
      rc = md == 0 ? -1
                   : keymaster_rsa_rsaes_oaep_decrypt(pri, md, KM_RSA_MODE_PRIVATE, input, length, nullptr, 0, out,
                                                      &n, nullptr);
      break;
    case KM_PAD_NONE:
      n = k;
      rc = keymaster_rsa_private(pri, input, length, out, &n);
      break;
    default:
      rc = -1;
      break;
  }
  keymaster_rsa_object_free(pri);
  if (rc < 0) {
    KM_LOG("call psRsaCrypt failed! error:%d\n", rc);
    OPENSSL_cleanse(out, sizeof(out));
    return rc;
  }
  // Checked this late because the message length is known only once the padding is off. The plain
  // text is wiped on this way out too.
  if (n > *output_length) {
    OPENSSL_cleanse(out, sizeof(out));
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  memcpy(output, out, n);
  *output_length = n;
  OPENSSL_cleanse(out, sizeof(out));
  return 0;
}

// The salt is as long as the digest, 32 bytes for SHA-256; keymaster_rsa_pub_verify passes the
// same length for PSS.
extern "C" int keymaster_rsa_pri_sign(const rsa_key *key, const uint8_t *data, uint32_t length, uint8_t *output,
                                      uint32_t *output_length, uint32_t digest, uint32_t padding) {
  return keymaster_rsa_pri_sign_salt(key, data, length, output, output_length, digest, padding,
                                     keymaster_md_size_of(digest));
}

// Chooses by padding and digest together. PSS needs a digest and raw signing must have none; pairs
// that match no branch end as KM_ERROR_INCOMPATIBLE_PADDING_MODE. salt_length matters for PSS
// alone.
extern "C" int keymaster_rsa_pri_sign_salt(const rsa_key *key, const uint8_t *data, uint32_t length, uint8_t *output,
                                           uint32_t *output_length, uint32_t digest, uint32_t padding,
                                           uint32_t salt_length) {
  if (key == nullptr || (data == nullptr && length != 0) || output == nullptr || output_length == nullptr) {
    KM_LOG("check parameters failed! error:%d\n", -1);
    return -1;
  }
  const uint32_t k = key->modulus_length;
  if (k == 0 || k > kWork || length > kWork || *output_length < k) return KM_ERROR_INVALID_INPUT_LENGTH;
  psRsaKey_t *pri = nullptr;
  int rc = malloc_private_key(nullptr, key, k * 8, &pri);
  if (rc != 0) {
    KM_LOG("call malloc_private_key failed! error:%d\n", rc);
    return rc;
  }
  static const uint8_t kEmpty[1] = {0};
  // Empty data may come as null; the routines below then get a real pointer with length 0.
  const uint8_t *in = data ? data : kEmpty;
  const uint32_t md = keymaster_md_size_of(digest);
  uint8_t out[kWork];
  if (padding == KM_PAD_RSA_PSS && md != 0) {
    rc = keymaster_rsa_rsassa_pss_sign(pri, md, KM_RSA_MODE_PRIVATE, in, length, nullptr, salt_length, out, nullptr);
  } else if (padding == KM_PAD_RSA_PKCS1_1_5_SIGN && md != 0) {
    rc = keymaster_rsa_rsassa_pkcs1_v15_sign(pri, md, KM_RSA_MODE_PRIVATE, in, length, out, nullptr);
  } else if (padding == KM_PAD_RSA_PKCS1_1_5_SIGN) {
    rc = keymaster_rsa_rsaes_pkcs1_v15_encrypt(pri, 0, KM_RSA_MODE_PRIVATE, in, length, out, nullptr);
  } else if (padding == KM_PAD_NONE && md == 0) {
    uint8_t work[kWork] = {};
    // Without this test k - length would wrap. The check at the top limits length to kWork, which
    // can be more than k.
    if (length > k) {
      rc = KM_ERROR_INVALID_INPUT_LENGTH;
    } else {
      memcpy(work + (k - length), in, length);
      uint32_t n = k;
      rc = keymaster_rsa_private(pri, work, k, out, &n) < 0 ? KM_ERROR_INVALID_ARGUMENT : 0;
    }
  } else {
    rc = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
  }
  keymaster_rsa_object_free(pri);
  if (rc < 0) {
    KM_LOG("call privRsaEncryptSignedElement failed! error:%d\n", rc);
    return rc;
  }
  memcpy(output, out, k);
  *output_length = k;
  return 0;
}

// Returns 0 only for a matching signature. Failures come back under several codes, not just
// KM_ERROR_VERIFICATION_FAILED, so test for 0. *signature_length is read and not changed.
extern "C" int keymaster_rsa_pub_verify(const rsa_key *key, const uint8_t *data, uint32_t length,
                                        const uint8_t *signature, uint32_t *signature_length, uint32_t digest,
                                        uint32_t padding) {
  if (key == nullptr || (data == nullptr && length != 0) || signature == nullptr || signature_length == nullptr) {
    KM_LOG("check parameters failed! error:%d\n", KM_ERROR_VERIFICATION_FAILED);
    return KM_ERROR_VERIFICATION_FAILED;
  }
  const uint32_t k = key->modulus_length;
  if (k == 0 || k > kWork || length > kWork) return KM_ERROR_INVALID_INPUT_LENGTH;
  static const uint8_t kEmpty[1] = {0};
  const uint8_t *in = data ? data : kEmpty;
  psRsaKey_t *pub = nullptr;
  int rc = malloc_public_key(nullptr, key, k * 8, &pub);
  if (rc != 0) {
    KM_LOG("call malloc_public_key failed! error:%d\n", rc);
    return rc;
  }
  // A signature is one block: for a 2048-bit key, anything but 256 bytes is turned down before the
  // signature is read.
  if (*signature_length != k) {
    KM_LOG("incorrect parameters(signature data's length:%d)\n", static_cast<int>(*signature_length));
    keymaster_rsa_object_free(pub);
    return -1;
  }
  const uint32_t md = keymaster_md_size_of(digest);
  uint8_t out[kWork];
  if (padding == KM_PAD_RSA_PSS && md != 0) {
    rc = keymaster_rsa_rsassa_pss_verify(pub, md, KM_RSA_MODE_PUBLIC, in, length, nullptr, md, signature, nullptr);
    if (rc != 0) {
      KM_LOG("veriry for no digest fail.\n");
      rc = KM_ERROR_VERIFICATION_FAILED;
    }
  } else if (padding == KM_PAD_RSA_PKCS1_1_5_SIGN && md != 0) {
    rc = keymaster_rsa_rsassa_pkcs1_v15_verify(pub, md, KM_RSA_MODE_PUBLIC, in, length, signature, nullptr);
    if (rc != 0) {
      KM_LOG("veriry for no digest fail.\n");
      rc = KM_ERROR_VERIFICATION_FAILED;
    }
  } else if (padding == KM_PAD_RSA_PKCS1_1_5_SIGN) {
    // The padding takes 11 bytes here too, so a message over k - 11 bytes cannot match and is
    // refused before the RSA step.
    if (k < length + 11) {
      KM_LOG("keymaster verify invalid input length\n");
      rc = KM_ERROR_INVALID_INPUT_LENGTH;
    } else {
      uint32_t n = sizeof(out);
      rc = keymaster_rsa_rsaes_pkcs1_v15_decrypt(pub, 0, KM_RSA_MODE_PUBLIC, signature, k, out, &n, nullptr);
      // The recovered data must be the message itself, not merely begin with it.
      if (rc != 0 || n != length || CRYPTO_memcmp(out, in, length) != 0) {
        KM_LOG("veriry for no digest fail. %d\n", rc);
        rc = KM_ERROR_VERIFICATION_FAILED;
      }
    }
  } else if (padding == KM_PAD_NONE && md == 0) {
    uint32_t n = k;
    rc = keymaster_rsa_public(pub, signature, k, out, &n);
    // The whole block must equal the message left-padded with zeros.
    uint8_t expect[kWork] = {};
    // A message longer than k is not copied, as k - length would wrap; the test below then rejects
    // it.
    if (length <= k) memcpy(expect + (k - length), in, length);
    if (rc < 0 || length > k || CRYPTO_memcmp(out, expect, k) != 0) {
      KM_LOG("veriry for no padding fail.\n");
      rc = KM_ERROR_VERIFICATION_FAILED;
    }
  } else {
    rc = KM_ERROR_VERIFICATION_FAILED;
  }
  keymaster_rsa_object_free(pub);
  return rc;
}

// With a digest, data is allocated here at digest size to take the final hash. Without one that is
// left to the first update, and data_length counts the collected bytes from 0.
extern "C" int keymaster_rsa_begin(keymaster_handler *op) {
  if (op == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  if (op->digest == KM_DIGEST_NONE) {
    op->data_length = 0;
    return 0;
  }
  const uint32_t size = keymaster_md_size_of(op->digest);
  if (size == 0) return KM_ERROR_INCOMPATIBLE_DIGEST;
  keymaster_md_starts(size, &op->digest_context);
  op->data = static_cast<uint8_t *>(calloc(1, size));
  if (op->data == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  op->data_length = size;
  return 0;
}

// May be called many times. Hashed or raw data accumulates over the calls, but the challenge is
// replaced each time: after chunks of 100 and 32 bytes it is the last 32. keymaster_wechat_finish
// depends on that.
extern "C" int keymaster_rsa_update(keymaster_handler *op, const uint8_t *data, uint32_t length) {
  if (op == nullptr || (data == nullptr && length != 0)) return KM_ERROR_UNKNOWN_ERROR;
  if (length <= sizeof(wechat_buf)) {
    memset(wechat_buf, 0, sizeof(wechat_buf));
    if (length) memcpy(wechat_buf, data, length);
  }
  // The operation's own copy: a payment statement carries only its own
  // operation's challenge.
  if (length <= sizeof(op->challenge)) {
    // Cleared first, so that a short chunk leaves no tail of a longer one before it.
    memset(op->challenge, 0, sizeof(op->challenge));
    if (length) memcpy(op->challenge, data, length);
    op->challenge_length = length;
  } else {
    // The array keeps the older chunk here; the marker length is what says that it no longer
    // counts.
    op->challenge_length = KM_CHALLENGE_TOO_LONG;
  }
  if (op->digest != KM_DIGEST_NONE) {
    const uint32_t size = keymaster_md_size_of(op->digest);
    if (size == 0) return KM_ERROR_INCOMPATIBLE_DIGEST;
    if (length) keymaster_md_update(size, &op->digest_context, data, length);
    return 0;
  }
  // The limit covers the whole operation: 500 collected bytes leave room for 12 more, while 13 are
  // refused and the earlier data is kept. The sum is made in 64 bits so that a huge length cannot
  // wrap past it.
  if (op->data_length + static_cast<uint64_t>(length) > kCollectSize) {
    KM_LOG("keymaster rsa sign or verify data too long\n");
    return KM_ERROR_INVALID_INPUT_LENGTH;
  }
  if (op->data == nullptr) {
    op->data = static_cast<uint8_t *>(calloc(1, kCollectSize));
    if (op->data == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  if (length) memcpy(op->data + op->data_length, data, length);
  op->data_length += length;
  return 0;
}

// Puts the hash into data; keymaster_rsa_begin has already set data_length to its size. Without a
// digest the collected bytes stand as they are.
extern "C" int keymaster_rsa_finish(keymaster_handler *op) {
  if (op == nullptr) return KM_ERROR_UNKNOWN_ERROR;
  if (op->digest == KM_DIGEST_NONE) return 0;
  const uint32_t size = keymaster_md_size_of(op->digest);
  if (size == 0 || op->data == nullptr) return KM_ERROR_INCOMPATIBLE_DIGEST;
  keymaster_md_finish(size, &op->digest_context, op->data);
  return 0;
}
