// The PKCS #1 encodings (v1.5 signature and encryption, PSS, OAEP) and MGF1
// over the raw RSA function of the crypto layer.
#include "kmcore/km_rsa_padding.h"

#include <cstring>

#include <openssl/crypto.h>

#include "kmcore/km_defs.h"
#include "kmcore/km_oplist.h"
#include "kmcore/km_platform.h"

namespace {

// Upper bound on key->size in the padding functions below. They build the encoded block in stack
// buffers of this many bytes, so each checks the size before it touches a buffer; a new encoding
// needs the same check first.
constexpr uint32_t kWork = 1024;  // moduli up to 8192 bits

// These tables hold only the body of each identifier. encode_type1 writes the tag and length bytes
// in front of it, so adding them here would break the signature encoding.
const unsigned char kOidMd5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
const unsigned char kOidSha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
const unsigned char kOidSha224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
const unsigned char kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const unsigned char kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const unsigned char kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// The mode picks the key half, so one encoding function can serve either direction. Both buffers
// must span key->size bytes, and the result length is dropped because callers work with full
// blocks.
int rsa_op(const psRsaKey_t *key, int mode, const unsigned char *in, unsigned char *out) {
  uint32_t n = key->size;
  return mode == KM_RSA_MODE_PUBLIC ? keymaster_rsa_public(key, in, n, out, &n)
                                    : keymaster_rsa_private(key, in, n, out, &n);
}

// keymaster_random reports the number of bytes delivered, so a short read counts as failure. A
// zero request succeeds without touching rng, which lets PSS use an empty salt.
int fill_random(void *rng, unsigned char *p, uint32_t n) {
  if (n == 0) return 0;
  return keymaster_random(rng, p, n) == static_cast<int>(n) ? 0 : KM_ERROR_UNKNOWN_ERROR;
}

// PSS needs the exact bit count, not key->size * 8: the two differ when the top byte of the
// modulus has leading zero bits.
uint32_t modulus_bits(const psRsaKey_t *key) { return static_cast<uint32_t>(pstm_count_bits(&key->N)); }

// Hashes up to three pieces as one message. Empty pieces are skipped, so a null pointer is fine
// with length 0, as OAEP passes for its unused pieces. The output must have room for md bytes.
void digest_of(uint32_t md, const unsigned char *a, uint32_t al, const unsigned char *b, uint32_t bl,
               const unsigned char *c, uint32_t cl, unsigned char *out) {
  psDigestContext_t ctx;
  keymaster_md_starts(md, &ctx);
  if (al) keymaster_md_update(md, &ctx, a, al);
  if (bl) keymaster_md_update(md, &ctx, b, bl);
  if (cl) keymaster_md_update(md, &ctx, c, cl);
  keymaster_md_finish(md, &ctx, out);
}

// Constant-time helpers for the decryption scans.
inline uint32_t ct_is_zero(uint32_t x) { return ((~x & (x - 1)) >> 31) & 1u; }
// XOR gives zero only for equal values, so this needs no branch. In ct_is_zero, 0 gives ~0 &
// 0xFFFFFFFF with the top bit set, hence 1; for 5, the top bit of 5 - 1 is clear, hence 0.
inline uint32_t ct_eq(uint32_t a, uint32_t b) { return ct_is_zero(a ^ b); }

// Writes T (DigestInfo or the bare hash) after a type-1 pad into `em` (k bytes).
int encode_type1(uint32_t k, uint32_t md, const unsigned char *hash, uint32_t hash_length, unsigned char *em) {
  const unsigned char *oid = nullptr;
  uint32_t oid_len = 0;
  // An md that is no known hash size, such as 0, is no error: the caller's bytes are then padded
  // as they are, without an identifier.
  bool with_digest = keymaster_md_valid(md) && keymaster_oid_get_oid_by_md(md, &oid, &oid_len) == 0;
  if (with_digest && hash_length != md) return KM_RSA_ERR_BAD_INPUT;
  // The 10 extra bytes are five tag and length pairs. For SHA-256 that makes 9 + 10 + 32 = 51
  // bytes, which leaves 256 - 3 - 51 = 202 padding bytes with a 2048-bit key.
  uint32_t t_len = with_digest ? oid_len + 10 + md : hash_length;
  // k is tested first because k - 3 is unsigned and would wrap for a tiny key. The second test in
  // turn keeps the pad subtraction from wrapping.
  if (k < 3 || t_len > k - 3) return KM_RSA_ERR_BAD_INPUT;
  uint32_t pad = k - 3 - t_len;
  if (pad < 8) return KM_RSA_ERR_BAD_INPUT;
  unsigned char *p = em;
  *p++ = 0x00;
  *p++ = 0x01;
  memset(p, 0xFF, pad);
  p += pad;
  *p++ = 0x00;
  // The lengths nest: the outer one covers all that follows it, the inner one the identifier and
  // the two null bytes. With SHA-512 the outer length is 9 + 8 + 64 = 81, below 128, so
  // single-byte lengths suffice.
  if (with_digest) {
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(oid_len + 8 + md);
    *p++ = 0x30;
    *p++ = static_cast<unsigned char>(oid_len + 4);
    *p++ = 0x06;
    *p++ = static_cast<unsigned char>(oid_len);
    memcpy(p, oid, oid_len);
    p += oid_len;
    *p++ = 0x05;
    *p++ = 0x00;
    *p++ = 0x04;
    *p++ = static_cast<unsigned char>(md);
  }
  memcpy(p, hash, hash_length);
  return 0;
}

}  // namespace

// A hash is named by its output size in bytes throughout this code, so this test doubles as the
// check for a supported algorithm.
extern "C" int keymaster_md_valid(uint32_t size) {
  return size == 16 || size == 20 || size == 28 || size == 32 || size == 48 || size == 64;
}

// Maps a digest tag to the size that names the hash elsewhere. Unknown tags give 0, which
// keymaster_md_valid refuses and encode_type1 takes as a bare hash.
extern "C" uint32_t keymaster_md_size_of(uint32_t digest) {
  switch (digest) {
    case KM_DIGEST_MD5: return MD5_HASHLEN;
    case KM_DIGEST_SHA1: return SHA1_HASHLEN;
    case KM_DIGEST_SHA_2_224: return SHA224_HASHLEN;
    case KM_DIGEST_SHA_2_256: return SHA256_HASHLEN;
    case KM_DIGEST_SHA_2_384: return SHA384_HASHLEN;
    case KM_DIGEST_SHA_2_512: return SHA512_HASHLEN;
    default: return 0;
  }
}

// Starts, updates and finish must all get the same size, since it selects the context member.
// SHA-224 shares the SHA-256 state and SHA-384 that of SHA-512. An unknown size does nothing here.
extern "C" void keymaster_md_starts(uint32_t size, psDigestContext_t *c) {
  switch (size) {
    case 16: psMd5Init(&c->md5); break;
    case 20: psSha1Init(&c->sha1); break;
    case 28: psSha224Init(&c->sha256); break;
    case 32: psSha256Init(&c->sha256); break;
    case 48: psSha384Init(&c->sha512); break;
    case 64: psSha512Init(&c->sha512); break;
    default: break;
  }
}

extern "C" void keymaster_md_update(uint32_t size, psDigestContext_t *c, const unsigned char *d, uint32_t n) {
  switch (size) {
    case 16: psMd5Update(&c->md5, d, n); break;
    case 20: psSha1Update(&c->sha1, d, n); break;
    case 28: psSha224Update(&c->sha256, d, n); break;
    case 32: psSha256Update(&c->sha256, d, n); break;
    case 48: psSha384Update(&c->sha512, d, n); break;
    case 64: psSha512Update(&c->sha512, d, n); break;
    default: break;
  }
}

// Writes size bytes to out. With an unknown size out stays untouched, so callers check the size
// beforehand.
extern "C" void keymaster_md_finish(uint32_t size, psDigestContext_t *c, unsigned char *out) {
  switch (size) {
    case 16: psMd5Final(&c->md5, out); break;
    case 20: psSha1Final(&c->sha1, out); break;
    case 28: psSha224Final(&c->sha256, out); break;
    case 32: psSha256Final(&c->sha256, out); break;
    case 48: psSha384Final(&c->sha512, out); break;
    case 64: psSha512Final(&c->sha512, out); break;
    default: break;
  }
}

// XORs the mask into data in place, so the same call both masks and unmasks. Seed and data must
// not overlap, because the seed is hashed again for each block. An invalid size leaves data
// unchanged.
extern "C" void keymaster_mgf_mask(unsigned char *data, uint32_t length, const unsigned char *seed,
                                   uint32_t seed_length, uint32_t size, psDigestContext_t *context) {
  if (!keymaster_md_valid(size)) return;
  unsigned char counter[4] = {0, 0, 0, 0};
  unsigned char mask[64];
  uint32_t done = 0;
  while (done < length) {
    keymaster_md_starts(size, context);
    keymaster_md_update(size, context, seed, seed_length);
    keymaster_md_update(size, context, counter, 4);
    keymaster_md_finish(size, context, mask);
    // The last block may be cut short: 223 bytes with SHA-1 take 11 full blocks of 20 and then 3
    // bytes of the twelfth.
    uint32_t n = length - done < size ? length - done : size;
    for (uint32_t i = 0; i < n; ++i) data[done + i] ^= mask[i];
    done += n;
    // Only the low counter byte moves. The calls in this code mask less than 1024 bytes, under 64
    // blocks even with the smallest hash, so it does not wrap for them.
    counter[3]++;
  }
  OPENSSL_cleanse(mask, sizeof(mask));
}

// Returns 0 on success and 1 for an unknown size, leaving both outputs alone then. The pointer
// refers to static data and must not be freed.
extern "C" int keymaster_oid_get_oid_by_md(uint32_t size, const unsigned char **oid, uint32_t *oid_length) {
  switch (size) {
    case 16: *oid = kOidMd5; *oid_length = sizeof(kOidMd5); return 0;
    case 20: *oid = kOidSha1; *oid_length = sizeof(kOidSha1); return 0;
    case 28: *oid = kOidSha224; *oid_length = sizeof(kOidSha224); return 0;
    case 32: *oid = kOidSha256; *oid_length = sizeof(kOidSha256); return 0;
    case 48: *oid = kOidSha384; *oid_length = sizeof(kOidSha384); return 0;
    case 64: *oid = kOidSha512; *oid_length = sizeof(kOidSha512); return 0;
    default: return 1;
  }
}

// The result is a truth value, 1 for a match, unlike the lookup above where 0 means success. The
// length is compared first so that memcmp stays inside both buffers.
extern "C" int keymaster_oid_check_oid_by_md(uint32_t size, const unsigned char *bytes, uint32_t length) {
  const unsigned char *oid = nullptr;
  uint32_t n = 0;
  if (keymaster_oid_get_oid_by_md(size, &oid, &n) != 0 || length != n) return 0;
  return memcmp(oid, bytes, n) == 0 ? 1 : 0;
}

extern "C" int keymaster_rsa_public(const psRsaKey_t *key, const unsigned char *in, uint32_t length,
                                    unsigned char *out, uint32_t *out_length) {
  return psRsaCrypt(nullptr, key, in, length, out, out_length, PS_PUBKEY, nullptr);
}

extern "C" int keymaster_rsa_private(const psRsaKey_t *key, const unsigned char *in, uint32_t length,
                                     unsigned char *out, uint32_t *out_length) {
  return psRsaCrypt(nullptr, key, in, length, out, out_length, PS_PRIVKEY, nullptr);
}

// Pads the given hash and runs the RSA function on the block; the message itself is not hashed
// here. output must hold key->size bytes.
extern "C" int keymaster_rsa_rsassa_pkcs1_v15_sign(const psRsaKey_t *key, uint32_t md, int mode,
                                                   const unsigned char *hash, uint32_t hash_length,
                                                   unsigned char *output, void *) {
  const uint32_t k = key->size;
  if (k > kWork) return KM_RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  int rc = encode_type1(k, md, hash, hash_length, em);
  if (rc == 0) rc = rsa_op(key, mode, em, output);
  OPENSSL_cleanse(em, sizeof(em));
  // Only negative results are errors; any other value from the RSA function is folded into 0.
  return rc < 0 ? rc : 0;
}

extern "C" int keymaster_rsa_rsassa_pkcs1_v15_verify(const psRsaKey_t *key, uint32_t md, int mode,
                                                     const unsigned char *hash, uint32_t hash_length,
                                                     const unsigned char *signature, void *) {
  const uint32_t k = key->size;
  // 11 is the smallest block that fits: three fixed bytes and eight of padding. It also makes the
  // fixed reads of em[0] and em[1] valid.
  if (k > kWork || k < 11) return KM_RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  int rc = rsa_op(key, mode, signature, em);
  if (rc < 0) return rc;
  if (em[0] != 0x00 || em[1] != 0x01) return KM_RSA_ERR_INVALID_PADDING;
  uint32_t i = 2;
  while (i < k && em[i] == 0xFF) ++i;
  // The bound is tested before em[i] is read, since a block of 0xFF to the end leaves i equal to
  // k.
  if (i >= k || em[i] != 0x00 || i - 2 < 8) return KM_RSA_ERR_INVALID_PADDING;
  ++i;
  // Compare against the expected encoding, so that no deviation (other
  // identifiers, lengths, trailing bytes) can pass.
  unsigned char expect[kWork];
  rc = encode_type1(k, md, hash, hash_length, expect);
  // An encoding that cannot be built, such as a hash of the wrong length for md, is reported as a
  // failed verification.
  if (rc != 0) return KM_RSA_ERR_VERIFY_FAILED;
  return CRYPTO_memcmp(expect, em, k) == 0 ? 0 : KM_RSA_ERR_VERIFY_FAILED;
}

extern "C" int keymaster_rsa_rsaes_pkcs1_v15_encrypt(const psRsaKey_t *key, uint32_t, int mode,
                                                     const unsigned char *message, uint32_t length,
                                                     unsigned char *output, void *rng) {
  const uint32_t k = key->size;
  if (k > kWork) return KM_RSA_ERR_BAD_INPUT;
  // A message may take at most k - 11 bytes, 245 for a 256-byte key. This has its own error code,
  // unlike the key size check.
  if (k < length + 11) return KM_ERROR_INVALID_INPUT_LENGTH;
  unsigned char em[kWork];
  uint32_t pad = k - length - 3;
  em[0] = 0x00;
  if (mode == KM_RSA_MODE_PUBLIC) {
    em[1] = 0x02;
    if (fill_random(rng, em + 2, pad) != 0) return KM_ERROR_UNKNOWN_ERROR;
    // The decryption takes the first zero after the type byte as the separator, so a random zero
    // in the padding would cut it short and shift the message.
    for (uint32_t i = 0; i < pad; ++i)
      if (em[2 + i] == 0) em[2 + i] = 0x01;
  } else {
    em[1] = 0x01;
    memset(em + 2, 0xFF, pad);
  }
  em[2 + pad] = 0x00;
  // With k = 256 and a 5-byte message, pad is 248, the separator sits at index 250 and the message
  // fills 251 to 255.
  memcpy(em + 3 + pad, message, length);
  int rc = rsa_op(key, mode, em, output);
  OPENSSL_cleanse(em, sizeof(em));
  return rc < 0 ? rc : 0;
}

// On entry *output_length is the room in output, on success the message length. Errors leave
// output and its length unwritten.
extern "C" int keymaster_rsa_rsaes_pkcs1_v15_decrypt(const psRsaKey_t *key, uint32_t, int mode,
                                                     const unsigned char *input, uint32_t input_length,
                                                     unsigned char *output, uint32_t *output_length, void *) {
  const uint32_t k = key->size;
  if (k > kWork || k < 11 || input_length != k) return KM_RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  int rc = rsa_op(key, mode, input, em);
  if (rc < 0) return rc;
  // A private operation undoes encryption and expects type 2; a public one opens a type-1 block.
  const bool type2 = mode != KM_RSA_MODE_PUBLIC;
  uint32_t bad = em[0];
  bad |= em[1] ^ (type2 ? 0x02u : 0x01u);
  // One pass over the whole block: the separator is the first zero after the
  // type byte; type-1 padding must be all 0xFF before it.
  uint32_t found = 0, sep = 0;
  // Faults gather in bad instead of ending the loop, so the number of passes depends on k alone,
  // not on the contents.
  for (uint32_t i = 2; i < k; ++i) {
    uint32_t z = ct_is_zero(em[i]);
    uint32_t first = z & (found ^ 1u);
    // first is 1 at most once, so the OR stores exactly one index and later zeros in the message
    // do not change it.
    sep |= first * i;
    if (!type2) bad |= (found ^ 1u) & (z ^ 1u) & (ct_eq(em[i], 0xFF) ^ 1u);
    found |= z;
  }
  bad |= found ^ 1u;
  // Padding starts at index 2, so eight bytes put the separator at 10 or later.
  bad |= (sep < 10) ? 1u : 0u;  // at least eight padding bytes
  if (bad != 0) {
    OPENSSL_cleanse(em, sizeof(em));
    return KM_RSA_ERR_INVALID_PADDING;
  }
  // Cannot wrap, as sep is below k. A separator in the last byte gives an empty message, which is
  // accepted.
  uint32_t n = k - sep - 1;
  if (n > *output_length) {
    OPENSSL_cleanse(em, sizeof(em));
    return KM_RSA_ERR_OUTPUT_TOO_LARGE;
  }
  memcpy(output, em + sep + 1, n);
  *output_length = n;
  OPENSSL_cleanse(em, sizeof(em));
  return 0;
}

// Builds the PSS block in the order hash, data block, mask, trailer. A null salt asks for
// salt_length random bytes; a given one is used as is, which makes the signature repeatable.
extern "C" int keymaster_rsa_rsassa_pss_sign(const psRsaKey_t *key, uint32_t md, int mode,
                                             const unsigned char *hash, uint32_t hash_length,
                                             const unsigned char *salt, uint32_t salt_length, unsigned char *output,
                                             void *rng) {
  const uint32_t k = key->size;
  if (!keymaster_md_valid(md) || k > kWork || salt_length > kWork) return KM_RSA_ERR_BAD_INPUT;
  const uint32_t bits = modulus_bits(key);
  // One bit less than the modulus keeps the encoded number below it. For 2048 bits em_len is still
  // 256, but for 2049 bits the encoding is a byte shorter than the key and block keeps a leading
  // zero.
  const uint32_t em_bits = bits - 1;
  const uint32_t em_len = (em_bits + 7) / 8;
  if (em_len < md + salt_length + 2) return KM_RSA_ERR_BAD_INPUT;
  unsigned char block[kWork] = {};
  unsigned char *em = block + (k - em_len);
  unsigned char s[kWork];
  if (salt) memcpy(s, salt, salt_length);
  else if (fill_random(rng, s, salt_length) != 0) return KM_ERROR_UNKNOWN_ERROR;
  const unsigned char zeros[8] = {};
  unsigned char *h = em + em_len - md - 1;
  // The hash covers eight zero bytes, the message hash and the salt. It must be done before
  // masking, because it is the seed of the mask.
  digest_of(md, zeros, 8, hash, hash_length, s, salt_length, h);
  const uint32_t db_len = em_len - md - 1;
  // For SHA-256, a 32-byte salt and em_len 256, db_len is 223: the marker goes to index 190, the
  // salt to 191 through 222, and the hash follows at 223. The zeros before the marker come from
  // the cleared block.
  em[db_len - salt_length - 1] = 0x01;
  memcpy(em + db_len - salt_length, s, salt_length);
  psDigestContext_t ctx;
  keymaster_mgf_mask(em, db_len, h, md, md, &ctx);
  // The mask fills the whole first byte, so the surplus top bits are cleared afterwards. With 2048
  // bits the shift is 1 and the byte is ANDed with 0x7F.
  em[0] &= static_cast<unsigned char>(0xFFu >> (8 * em_len - em_bits));
  em[em_len - 1] = 0xBC;
  int rc = rsa_op(key, mode, block, output);
  OPENSSL_cleanse(block, sizeof(block));
  OPENSSL_cleanse(s, sizeof(s));
  return rc < 0 ? rc : 0;
}

// A null salt accepts whatever salt the signature carries, of any length that fits; otherwise the
// recovered salt must equal the given one.
extern "C" int keymaster_rsa_rsassa_pss_verify(const psRsaKey_t *key, uint32_t md, int mode,
                                               const unsigned char *hash, uint32_t hash_length,
                                               const unsigned char *salt, uint32_t salt_length,
                                               const unsigned char *signature, void *) {
  const uint32_t k = key->size;
  if (!keymaster_md_valid(md) || k > kWork) return KM_RSA_ERR_BAD_INPUT;
  unsigned char block[kWork];
  int rc = rsa_op(key, mode, signature, block);
  if (rc < 0) return rc;
  const uint32_t bits = modulus_bits(key);
  const uint32_t em_bits = bits - 1;
  const uint32_t em_len = (em_bits + 7) / 8;
  if (em_len < md + 2) return KM_RSA_ERR_BAD_INPUT;
  // When the encoding is shorter than the key, the byte in front of it must be zero, as signing
  // left it.
  if (em_len < k && block[0] != 0) return KM_RSA_ERR_BAD_INPUT;
  unsigned char *em = block + (k - em_len);
  if (em[em_len - 1] != 0xBC) return KM_RSA_ERR_INVALID_PADDING;
  if ((em[0] & ~(0xFFu >> (8 * em_len - em_bits))) != 0) return KM_RSA_ERR_BAD_INPUT;
  const uint32_t db_len = em_len - md - 1;
  const unsigned char *h = em + db_len;
  psDigestContext_t ctx;
  keymaster_mgf_mask(em, db_len, h, md, md, &ctx);
  // Unmasking also flips the surplus top bits, which were zero in the signature. Without clearing
  // them again the scan for the marker would stop at the first byte.
  em[0] &= static_cast<unsigned char>(0xFFu >> (8 * em_len - em_bits));
  uint32_t i = 0;
  while (i < db_len && em[i] == 0) ++i;
  if (i >= db_len || em[i] != 0x01) {
    KM_LOG("keymaster pss verify failed,*p=%d\n", i < db_len ? em[i] : -1);
    return KM_RSA_ERR_VERIFY_FAILED;
  }
  ++i;
  const unsigned char *found = em + i;
  const uint32_t found_len = db_len - i;
  if (salt != nullptr && (found_len != salt_length || CRYPTO_memcmp(found, salt, salt_length) != 0)) {
    KM_LOG("keymaster pss verify failed\n");
    return KM_RSA_ERR_VERIFY_FAILED;
  }
  const unsigned char zeros[8] = {};
  unsigned char h2[64];
  // The hash is rebuilt from the recovered salt, so a change in the message hash, salt or padding
  // shows up as a mismatch with h.
  digest_of(md, zeros, 8, hash, hash_length, found, found_len, h2);
  if (CRYPTO_memcmp(h2, h, md) != 0) {
    KM_LOG("keymaster pss verify failed\n");
    return KM_RSA_ERR_VERIFY_FAILED;
  }
  return 0;
}

// md hashes the label only, while both masks use SHA-1 whatever md is. Decryption fixes the same
// choice, so the two must change together.
extern "C" int keymaster_rsa_rsaes_oaep_encrypt(const psRsaKey_t *key, uint32_t md, int mode,
                                                const unsigned char *message, uint32_t length,
                                                const unsigned char *label, uint32_t label_length,
                                                unsigned char *output, void *rng) {
  const uint32_t k = key->size;
  if (!keymaster_md_valid(md) || k > kWork) return KM_RSA_ERR_BAD_INPUT;
  // Computed in 64 bits so that a huge length cannot wrap past the test. A 256-byte key with
  // SHA-256 takes at most 256 - 64 - 2 = 190 bytes.
  if (static_cast<uint64_t>(k) < 2ull * md + length + 2) return KM_RSA_ERR_BAD_INPUT;
  unsigned char em[kWork] = {};
  unsigned char *seed = em + 1;
  unsigned char *db = em + 1 + md;
  const uint32_t db_len = k - md - 1;
  if (fill_random(rng, seed, md) != 0) return KM_ERROR_UNKNOWN_ERROR;
  digest_of(md, label, label_length, nullptr, 0, nullptr, 0, db);
  // With db_len 223 and a 5-byte message the marker lands at 217 and the message at 218. The bytes
  // between label hash and marker stay zero from the initialiser.
  db[db_len - length - 1] = 0x01;
  memcpy(db + db_len - length, message, length);
  psDigestContext_t ctx;
  // The order matters: the data block is masked with the plain seed, then the seed with the masked
  // data block.
  keymaster_mgf_mask(db, db_len, seed, md, SHA1_HASHLEN, &ctx);
  keymaster_mgf_mask(seed, md, db, db_len, SHA1_HASHLEN, &ctx);
  int rc = rsa_op(key, mode, em, output);
  OPENSSL_cleanse(em, sizeof(em));
  return rc < 0 ? rc : 0;
}

extern "C" int keymaster_rsa_rsaes_oaep_decrypt(const psRsaKey_t *key, uint32_t md, int mode,
                                                const unsigned char *input, uint32_t input_length,
                                                const unsigned char *label, uint32_t label_length,
                                                unsigned char *output, uint32_t *output_length, void *) {
  const uint32_t k = key->size;
  if (!keymaster_md_valid(md) || k > kWork || input_length != k || k < 2 * md + 2) return KM_RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  int rc = rsa_op(key, mode, input, em);
  if (rc < 0) return rc;
  unsigned char *seed = em + 1;
  unsigned char *db = em + 1 + md;
  const uint32_t db_len = k - md - 1;
  psDigestContext_t ctx;
  // Reverse order of encryption: the seed is recovered first, since it is needed to unmask the
  // data block.
  keymaster_mgf_mask(seed, md, db, db_len, SHA1_HASHLEN, &ctx);
  keymaster_mgf_mask(db, db_len, seed, md, SHA1_HASHLEN, &ctx);
  unsigned char lhash[64];
  digest_of(md, label, label_length, nullptr, 0, nullptr, 0, lhash);
  uint32_t bad = em[0];
  bad |= static_cast<uint32_t>(CRYPTO_memcmp(lhash, db, md) != 0);
  uint32_t found = 0, sep = 0;
  // The scan starts behind the label hash. Before the first 0x01 only zeros are allowed; bytes
  // after it belong to the message and are not judged. Like the v1.5 scan, it runs to the end in
  // any case.
  for (uint32_t i = md; i < db_len; ++i) {
    uint32_t one = ct_eq(db[i], 1);
    uint32_t zero = ct_is_zero(db[i]);
    uint32_t first = one & (found ^ 1u);
    sep |= first * i;
    bad |= (found ^ 1u) & (one ^ 1u) & (zero ^ 1u);
    found |= one;
  }
  // No marker at all is a fault too; without this line an all-zero tail would pass with sep 0.
  bad |= found ^ 1u;
  if (bad != 0) {
    OPENSSL_cleanse(em, sizeof(em));
    return KM_RSA_ERR_INVALID_PADDING;
  }
  // sep counts from the start of db, not em: 223 - 217 - 1 gives back the 5 bytes of the example
  // above.
  uint32_t n = db_len - sep - 1;
  if (n > *output_length) {
    OPENSSL_cleanse(em, sizeof(em));
    return KM_RSA_ERR_OUTPUT_TOO_LARGE;
  }
  memcpy(output, db + sep + 1, n);
  *output_length = n;
  OPENSSL_cleanse(em, sizeof(em));
  return 0;
}
