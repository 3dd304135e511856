// PKCS #1 encodings over the raw RSA function.
#include "matrix_s/rsa_padding.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "matrix_s/default_drbg.h"

namespace {

// Builds and checks the PKCS #1 block formats around the bare RSA operation: OAEP and v1.5 for
// encryption, PSS and v1.5 for signatures. Encoders lay out a block as long as the modulus in a
// stack buffer and pass it to rsa_op; decoders run rsa_op first and then take the block apart. The
// mode argument chooses the public or private key for that operation. The digest size in ctx->hash
// selects the hash for OAEP, PSS and its mask generation, and for v1.5 signatures whether a
// DigestInfo prefix is added.
constexpr uint32_t kWork = 1024;  // moduli up to 8192 bits

// Reads and writes a whole modulus length, so both buffers must be at least ctx->rsa.size bytes
// long.
int32_t rsa_op(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *in, unsigned char *out) {
  uint32_t olen = ctx->rsa.size;
  return mode == RSA_MODE_PUBLIC ? rsa_public(ctx, in, ctx->rsa.size, out, &olen)
                                 : rsa_private(ctx, in, ctx->rsa.size, out, &olen);
}

// The upper bound keeps blocks within the kWork stack buffers. The lower bound of 11 is the fixed
// overhead of a v1.5 block, so subtractions such as k - len - 3 cannot wrap once the length is
// checked.
bool key_ok(const matrixs_rsa_context *ctx) {
  return ctx != nullptr && ctx->rsa.size >= 11 && ctx->rsa.size <= kWork;
}

// Hashes up to three pieces as if they were joined. A piece with length 0 is skipped, so its
// pointer may be null. The output needs room for ctx->hash.size bytes.
void hash_of(const matrixs_rsa_context *ctx, const unsigned char *a, uint32_t alen, const unsigned char *b,
             uint32_t blen, const unsigned char *c, uint32_t clen, unsigned char *out) {
  matrixs_hash_context h;
  h.size = ctx->hash.size;
  matrixs_hash_init(&h);
  if (alen) matrixs_hash_update(&h, a, alen);
  if (blen) matrixs_hash_update(&h, b, blen);
  if (clen) matrixs_hash_update(&h, c, clen);
  matrixs_hash_final(&h, out);
}

// XORs MGF1(seed) into dst.
void mgf_mask(const matrixs_rsa_context *ctx, unsigned char *dst, uint32_t dlen, const unsigned char *seed,
              uint32_t slen) {
  // Must not be 0, or dlen would never shrink and the loop would not end; the callers check the
  // digest size beforehand.
  const uint32_t hlen = ctx->hash.size;
  unsigned char counter[4] = {0, 0, 0, 0};
  unsigned char mask[64];
  while (dlen > 0) {
    // Each round hashes the seed followed by a 4-byte counter and yields hlen mask bytes, the last
    // round possibly fewer. Masking 223 bytes with SHA-256 takes seven rounds, the last using 31.
    hash_of(ctx, seed, slen, counter, 4, nullptr, 0, mask);
    const uint32_t n = dlen < hlen ? dlen : hlen;
    for (uint32_t i = 0; i < n; ++i) *dst++ ^= mask[i];
    dlen -= n;
    // Adds one to a big-endian counter, carrying while a byte wraps to 0: 00 00 00 ff becomes 00
    // 00 01 00.
    for (int i = 3; i >= 0 && ++counter[i] == 0; --i) {
    }
  }
  OPENSSL_cleanse(mask, sizeof mask);
}

uint32_t modulus_bits(const matrixs_rsa_context *ctx) { return static_cast<uint32_t>(pstm_count_bits(&ctx->rsa.N)); }

}  // namespace

// Splits a request into draws of at most 1024 bytes, so 2500 bytes are fetched as 1024, 1024 and
// 452. On failure the buffer may already be partly filled.
int rsa_random_fill(void *rng, unsigned char *buf, uint32_t len) {
  while (len > 0) {
    const uint32_t n = len < 1024 ? len : 1024;
    int rc = default_drbg_random(rng, buf, n);
    if (rc != 0) return rc;
    buf += n;
    len -= n;
  }
  return 0;
}

int32_t rsa_public(matrixs_rsa_context *ctx, const unsigned char *in, uint32_t len, unsigned char *out,
                   uint32_t *out_len) {
  if (ctx == nullptr) return RSA_ERR_BAD_INPUT;
  return psRsaCrypt(nullptr, &ctx->rsa, in, len, out, out_len, PS_PUBKEY, nullptr);
}

int32_t rsa_private(matrixs_rsa_context *ctx, const unsigned char *in, uint32_t len, unsigned char *out,
                    uint32_t *out_len) {
  if (ctx == nullptr) return RSA_ERR_BAD_INPUT;
  return psRsaCrypt(nullptr, &ctx->rsa, in, len, out, out_len, PS_PRIVKEY, nullptr);
}

int32_t rsa_oaep_encrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *msg, uint32_t len,
                         const unsigned char *label, uint32_t label_len, unsigned char *out, void *rng) {
  if (!key_ok(ctx) || out == nullptr || (msg == nullptr && len != 0) || (label == nullptr && label_len != 0) ||
      !matrixs_hash_size_ok(ctx->hash.size)) {
    return RSA_ERR_BAD_INPUT;
  }
  const uint32_t k = ctx->rsa.size, hlen = ctx->hash.size;
  // The overhead is two digests and two bytes: a 256-byte modulus with SHA-256 takes at most 190
  // message bytes. The sum is made in 64 bits so that a huge len cannot wrap past the check.
  if (static_cast<uint64_t>(len) + 2 * hlen + 2 > k) return RSA_ERR_BAD_INPUT;
  unsigned char em[kWork] = {0};
  // The block is a zero byte, the seed of hlen bytes, then db filling the remaining k - hlen - 1
  // bytes.
  unsigned char *seed = em + 1, *db = em + 1 + hlen;
  if (rsa_random_fill(rng, seed, hlen) != 0) return RSA_ERR_RNG_FAILED;
  hash_of(ctx, label, label_len, nullptr, 0, nullptr, 0, db);
  // Marks where the message begins; the zeros before it come from clearing em. With k = 256, hlen
  // = 32 and a 10-byte message, db has 223 bytes, the marker is at 212 and the message fills 213
  // to 222.
  db[k - hlen - 1 - len - 1] = 0x01;
  if (len) std::memcpy(db + (k - hlen - 1 - len), msg, len);
  // The order is fixed: db is masked from the plain seed, then the seed from the masked db.
  // Decryption has to undo the two in reverse.
  mgf_mask(ctx, db, k - hlen - 1, seed, hlen);
  mgf_mask(ctx, seed, hlen, db, k - hlen - 1);
  int32_t rc = rsa_op(ctx, mode, em, out);
  OPENSSL_cleanse(em, sizeof em);
  return rc;
}

int32_t rsa_oaep_decrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *in, uint32_t len,
                         const unsigned char *label, uint32_t label_len, unsigned char *out, uint32_t *out_len) {
  if (!key_ok(ctx) || in == nullptr || out == nullptr || out_len == nullptr ||
      (label == nullptr && label_len != 0) || !matrixs_hash_size_ok(ctx->hash.size)) {
    return RSA_ERR_BAD_INPUT;
  }
  const uint32_t k = ctx->rsa.size, hlen = ctx->hash.size;
  // The second condition guarantees that db can hold the label hash and the 0x01 marker, and keeps
  // the length arithmetic below from wrapping.
  if (len != k || k < 2 * hlen + 2) return RSA_ERR_BAD_INPUT;
  unsigned char buf[kWork];
  int32_t rc = rsa_op(ctx, mode, in, buf);
  if (rc != 0) return rc;
  unsigned char *seed = buf + 1, *db = buf + 1 + hlen;
  // Recovers the seed first, since the mask over db can only be rebuilt from the plain seed.
  mgf_mask(ctx, seed, hlen, db, k - hlen - 1);
  mgf_mask(ctx, db, k - hlen - 1, seed, hlen);
  unsigned char lhash[64];
  hash_of(ctx, label, label_len, nullptr, 0, nullptr, 0, lhash);
  // Gather every difference before one decision.
  unsigned bad = buf[0];
  for (uint32_t i = 0; i < hlen; ++i) bad |= db[i] ^ lhash[i];
  uint32_t pad_done = 0, msg_at = 0;
  for (uint32_t i = hlen; i < k - hlen - 1; ++i) {
    const uint32_t is_one = db[i] == 0x01, is_zero = db[i] == 0x00;
    // Is 1 only at the first 0x01 after the label hash. In 00 00 01 01 41 the third byte is the
    // marker, msg_at points just after it, and the second 01 already belongs to the message.
    const uint32_t first = (pad_done ^ 1u) & is_one;
    msg_at |= first ? i + 1 : 0;
    // Until the marker is found, anything other than 00 or 01 makes the block invalid; afterwards
    // pad_done masks this test off.
    bad |= (pad_done ^ 1u) & (is_one ^ 1u) & (is_zero ^ 1u);
    pad_done |= is_one;
  }
  bad |= !pad_done;
  int32_t result;
  // On entry *out_len is the capacity of out, and on success it becomes the message length. On
  // failure neither is written.
  if (bad) {
    result = RSA_ERR_INVALID_PADDING;
  } else if (k - hlen - 1 - msg_at > *out_len) {
    result = RSA_ERR_OUTPUT_TOO_LARGE;
  } else {
    *out_len = k - hlen - 1 - msg_at;
    std::memcpy(out, db + msg_at, *out_len);
    result = 0;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return result;
}

int32_t rsa_pkcs1_encrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *msg, uint32_t len,
                          unsigned char *out, void *rng) {
  if (!key_ok(ctx) || out == nullptr || (msg == nullptr && len != 0)) return RSA_ERR_BAD_INPUT;
  const uint32_t k = ctx->rsa.size;
  // The 11 bytes are the two leading bytes, the zero separator and at least 8 bytes of padding.
  if (static_cast<uint64_t>(len) + 11 > k) return RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  const uint32_t pad = k - len - 3;
  em[0] = 0x00;
  if (mode == RSA_MODE_PUBLIC) {
    em[1] = 0x02;
    if (rsa_random_fill(rng, em + 2, pad) != 0) return RSA_ERR_RNG_FAILED;
    // The first zero after the header ends the padding, so a random zero here would make the
    // decoder cut the block too early.
    for (uint32_t i = 0; i < pad; ++i) {
      if (em[2 + i] == 0) em[2 + i] = 0x01;
    }
  } else {
    em[1] = 0x01;
    // With the private key the filler is fixed at 0xff, which the decoder can verify byte by byte.
    std::memset(em + 2, 0xff, pad);
  }
  em[2 + pad] = 0x00;
  // Ends exactly at the block's end: with k = 256 and len = 20, pad is 233 and the message starts
  // at index 236.
  if (len) std::memcpy(em + 3 + pad, msg, len);
  int32_t rc = rsa_op(ctx, mode, em, out);
  OPENSSL_cleanse(em, sizeof em);
  return rc;
}

int32_t rsa_pkcs1_decrypt(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *in, uint32_t len,
                          unsigned char *out, uint32_t *out_len) {
  if (!key_ok(ctx) || in == nullptr || out == nullptr || out_len == nullptr) return RSA_ERR_BAD_INPUT;
  const uint32_t k = ctx->rsa.size;
  if (len != k) return RSA_ERR_BAD_INPUT;
  unsigned char buf[kWork];
  int32_t rc = rsa_op(ctx, mode, in, buf);
  if (rc != 0) return rc;
  // The mode is that of the decrypting side: a block opened with the private key was made with the
  // public one and carries type 2, and the other way round type 1.
  const unsigned char bt = mode == RSA_MODE_PRIVATE ? 0x02 : 0x01;
  unsigned bad = buf[0] | (buf[1] ^ bt);
  uint32_t found = 0, sep = 0;
  for (uint32_t i = 2; i < k; ++i) {
    const uint32_t is_zero = buf[i] == 0;
    // Records the index of the first zero only; later zeros are message bytes because found is
    // then set.
    sep |= (is_zero & (found ^ 1u)) ? i : 0;
    if (bt == 0x01) bad |= (found ^ 1u) & (is_zero ^ 1u) & static_cast<uint32_t>(buf[i] != 0xff);
    found |= is_zero;
  }
  // A separator before index 10 would mean fewer than 8 padding bytes, as they start at index 2.
  bad |= !found | (sep < 10);
  int32_t result;
  if (bad) {
    result = RSA_ERR_INVALID_PADDING;
  } else if (k - sep - 1 > *out_len) {
    result = RSA_ERR_OUTPUT_TOO_LARGE;
  } else {
    *out_len = k - sep - 1;
    std::memcpy(out, buf + sep + 1, *out_len);
    result = 0;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return result;
}

int32_t rsa_pss_sign(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                     const unsigned char *salt, uint32_t salt_len, unsigned char *out, void *rng) {
  if (!key_ok(ctx) || hash == nullptr || out == nullptr || !matrixs_hash_size_ok(ctx->hash.size)) {
    return RSA_ERR_BAD_INPUT;
  }
  const uint32_t k = ctx->rsa.size, hlen = ctx->hash.size;
  // The encoded block is one bit shorter than the modulus so that its value stays below n. For
  // 2048 bits em_len is 256, equal to k; for 1025 bits it is 128 while k is 129.
  const uint32_t em_bits = modulus_bits(ctx) - 1, em_len = (em_bits + 7) / 8;
  if (static_cast<uint64_t>(hlen) + salt_len + 2 > em_len) return RSA_ERR_BAD_INPUT;
  unsigned char s[kWork];
  // A given salt is used as it is; with a null salt, salt_len random bytes are drawn, and length 0
  // draws nothing.
  if (salt != nullptr) {
    std::memcpy(s, salt, salt_len);
  } else if (salt_len && rsa_random_fill(rng, s, salt_len) != 0) {
    return RSA_ERR_RNG_FAILED;
  }
  unsigned char block[kWork] = {0};
  // When em_len is one less than k, this skips the leading byte, which stays 0 from the
  // initializer.
  unsigned char *em = block + (k - em_len);
  const uint32_t db_len = em_len - hlen - 1;
  unsigned char *H = em + db_len;
  const unsigned char zeros[8] = {0};
  // H covers eight zero bytes, the message hash and the salt, so the verifier can recompute it
  // once it has recovered the salt.
  hash_of(ctx, zeros, 8, hash, hash_len, s, salt_len, H);
  em[db_len - salt_len - 1] = 0x01;
  std::memcpy(em + db_len - salt_len, s, salt_len);
  mgf_mask(ctx, em, db_len, H, hlen);
  // Clears the bits beyond em_bits after masking, which may have set them. For a 2048-bit modulus
  // the shift is 1 and the mask 0x7f.
  em[0] &= static_cast<unsigned char>(0xff >> (8 * em_len - em_bits));
  em[em_len - 1] = 0xbc;
  int32_t rc = rsa_op(ctx, mode, block, out);
  OPENSSL_cleanse(s, sizeof s);
  return rc;
}

int32_t rsa_pss_verify(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                       const unsigned char *salt, uint32_t salt_len, const unsigned char *sig) {
  if (!key_ok(ctx) || hash == nullptr || sig == nullptr || !matrixs_hash_size_ok(ctx->hash.size)) {
    return RSA_ERR_BAD_INPUT;
  }
  const uint32_t k = ctx->rsa.size, hlen = ctx->hash.size;
  const uint32_t em_bits = modulus_bits(ctx) - 1, em_len = (em_bits + 7) / 8;
  unsigned char block[kWork];
  int32_t rc = rsa_op(ctx, mode, sig, block);
  if (rc != 0) return rc;
  if (k > em_len && block[0] != 0) return RSA_ERR_BAD_INPUT;
  unsigned char *em = block + (k - em_len);
  if (em[em_len - 1] != 0xbc) return RSA_ERR_INVALID_PADDING;
  // Selects the bits that signing cleared: one spare bit gives 0x80. With no spare bits the cast
  // leaves 0 and the test below is skipped.
  const unsigned char top_mask = static_cast<unsigned char>(0xff << (8 - (8 * em_len - em_bits)));
  if ((8 * em_len - em_bits) && (em[0] & top_mask)) return RSA_ERR_BAD_INPUT;
  if (em_len < hlen + 2) return RSA_ERR_BAD_INPUT;
  const uint32_t db_len = em_len - hlen - 1;
  const unsigned char *H = em + db_len;
  mgf_mask(ctx, em, db_len, H, hlen);
  // Unmasking sets the spare top bits to mask bits again, so they are cleared before the zero run
  // is scanned.
  em[0] &= static_cast<unsigned char>(0xff >> (8 * em_len - em_bits));
  uint32_t i = 0;
  while (i < db_len && em[i] == 0) ++i;
  if (i == db_len || em[i] != 0x01) return RSA_ERR_INVALID_PADDING;
  ++i;
  const uint32_t found_len = db_len - i;
  // A given salt must match in length and content, with the length tested first so that the
  // comparison stays inside the block. A null salt accepts whatever salt the signature carries.
  if (salt != nullptr && (found_len != salt_len || CRYPTO_memcmp(em + i, salt, salt_len) != 0)) {
    return RSA_ERR_VERIFY_FAILED;
  }
  unsigned char H2[64];
  const unsigned char zeros[8] = {0};
  hash_of(ctx, zeros, 8, hash, hash_len, em + i, found_len, H2);
  return CRYPTO_memcmp(H, H2, hlen) == 0 ? 0 : RSA_ERR_VERIFY_FAILED;
}

namespace {
// T = DigestInfo(hash) for a known digest size, else the hash itself.
int32_t encode_t(const matrixs_rsa_context *ctx, const unsigned char *hash, uint32_t hash_len, unsigned char *t,
                 uint32_t *t_len) {
  if (matrixs_hash_size_ok(ctx->hash.size)) {
    // With a known digest the hash must have exactly its length, because the DigestInfo prefix
    // states that length.
    if (hash_len != ctx->hash.size) return RSA_ERR_BAD_INPUT;
    uint32_t plen = 0;
    const unsigned char *prefix = psDigestInfoPrefix(hash_len, &plen);
    std::memcpy(t, prefix, plen);
    std::memcpy(t + plen, hash, hash_len);
    *t_len = plen + hash_len;
  } else {
    // Leaves room for the 11 bytes of block overhead, which also keeps the copy within the
    // caller's kWork buffer.
    if (hash_len > kWork - 11) return RSA_ERR_BAD_INPUT;
    std::memcpy(t, hash, hash_len);
    *t_len = hash_len;
  }
  return 0;
}
}  // namespace

int32_t rsa_pkcs1_sign(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                       unsigned char *out) {
  if (!key_ok(ctx) || hash == nullptr || out == nullptr) return RSA_ERR_BAD_INPUT;
  const uint32_t k = ctx->rsa.size;
  unsigned char t[kWork];
  uint32_t t_len = 0;
  int32_t rc = encode_t(ctx, hash, hash_len, t, &t_len);
  if (rc != 0) return rc;
  // Guarantees at least 8 filler bytes, the minimum that rsa_pkcs1_verify accepts.
  if (static_cast<uint64_t>(t_len) + 11 > k) return RSA_ERR_BAD_INPUT;
  unsigned char em[kWork];
  em[0] = 0x00;
  em[1] = 0x01;
  // Fills everything between the header and the separator. For a 256-byte modulus and SHA-256, t
  // is 19 + 32 = 51 bytes, leaving 202 bytes of 0xff.
  std::memset(em + 2, 0xff, k - t_len - 3);
  em[k - t_len - 1] = 0x00;
  std::memcpy(em + k - t_len, t, t_len);
  return rsa_op(ctx, mode, em, out);
}

int32_t rsa_pkcs1_verify(matrixs_rsa_context *ctx, int32_t mode, const unsigned char *hash, uint32_t hash_len,
                         const unsigned char *sig) {
  if (!key_ok(ctx) || hash == nullptr || sig == nullptr) return RSA_ERR_BAD_INPUT;
  const uint32_t k = ctx->rsa.size;
  unsigned char em[kWork];
  int32_t rc = rsa_op(ctx, mode, sig, em);
  if (rc != 0) return rc;
  if (em[0] != 0x00 || em[1] != 0x01) return RSA_ERR_INVALID_PADDING;
  uint32_t i = 2;
  while (i < k && em[i] == 0xff) ++i;
  // The run of 0xff must end in a zero byte and reach at least index 10, meaning 8 or more filler
  // bytes.
  if (i == k || em[i] != 0x00 || i < 10) return RSA_ERR_INVALID_PADDING;
  ++i;
  unsigned char t[kWork];
  uint32_t t_len = 0;
  // Builds the expected tail from the caller's hash with the same routine as signing and compares
  // it, so no DigestInfo from the signature has to be parsed.
  if (encode_t(ctx, hash, hash_len, t, &t_len) != 0) return RSA_ERR_VERIFY_FAILED;
  // The rest must be exactly the expected DigestInfo (or hash), field for
  // field and to the end of the block.
  if (k - i != t_len || CRYPTO_memcmp(em + i, t, t_len) != 0) return RSA_ERR_VERIFY_FAILED;
  return 0;
}
