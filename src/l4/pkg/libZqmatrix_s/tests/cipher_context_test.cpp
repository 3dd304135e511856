// Cipher context: RFC 3962, IEEE 1619 and the kinds against OpenSSL / libgcrypt.
#include "matrix_s/cipher_context.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstring>

#include "test_util.h"

namespace {

// Runs the whole message through updates of random whole-block chunks and a
// finish of `tail` bytes (or of the last chunk).
Bytes run_cp(uint32_t kind, const Bytes &key, const Bytes &key2, const Bytes &iv, const Bytes &in, int32_t dir,
             std::mt19937 &rng, uint32_t finish_len) {
  // Each call gets a fresh context, and the order is setkey, starts, updates, finish. The checks
  // are EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  matrixs_cp_context ctx;
  EXPECT_EQ(matrixs_cp_setkey(&ctx, kind, key.data(), key.size(), key2.empty() ? nullptr : key2.data(), key2.size()),
            0);
  EXPECT_EQ(matrixs_cp_starts(&ctx, iv.empty() ? nullptr : iv.data(), iv.size()), 0);
  // A kind whose low four bits are zero is treated as having 8-byte blocks, any other as having
  // 16-byte blocks.
  const uint32_t bs = (kind & 0x0f) ? 16 : 8;
  // One spare byte keeps the pointers valid for empty messages.
  Bytes padded = in;
  padded.push_back(0);
  // The extra output byte matches the one added to the input and is removed before returning, so
  // callers see exactly the input length.
  Bytes out(in.size() + 1);
  size_t pos = 0;
  // `finish_len` must not exceed the message length, or this unsigned subtraction wraps. The rest
  // must be whole blocks, since the updates take nothing else.
  const size_t body = in.size() - finish_len;
  while (pos < body) {
    // An update carries zero to three blocks, for example 0, 16, 32 or 48 bytes for AES. Empty
    // updates are thus tried as well and must leave the chaining state alone.
    uint32_t n = std::min<uint32_t>(body - pos, bs * (rng() % 4));
    // The length argument goes in as the room in the output buffer and comes back as the number of
    // bytes written, so it is set again before each call.
    uint32_t olen = n;
    EXPECT_EQ(matrixs_cp_update(&ctx, dir, padded.data() + pos, n, out.data() + pos, &olen), 0);
    EXPECT_EQ(olen, n);
    pos += n;
  }
  uint32_t olen = finish_len;
  // The finish is called even for zero bytes, so it must accept an empty tail.
  EXPECT_EQ(matrixs_cp_finish(&ctx, dir, padded.data() + pos, finish_len, out.data() + pos, &olen), 0);
  EXPECT_EQ(olen, finish_len);
  out.pop_back();
  return out;
}

// Reference encryption in one call with no padding, so `in` must be a multiple of 8 bytes. An
// empty `iv` means ECB, where setting one is skipped.
Bytes gcry_des(int algo, int mode, const Bytes &key, const Bytes &iv, const Bytes &in) {
  gcry_cipher_hd_t h;
  gcry_cipher_open(&h, algo, mode, 0);
  gcry_cipher_setkey(h, key.data(), key.size());
  if (!iv.empty()) gcry_cipher_setiv(h, iv.data(), iv.size());
  Bytes out(in.size());
  gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size());
  gcry_cipher_close(h);
  return out;
}

// Encrypts prefixes of one text with CBC and ciphertext stealing. The helper passes an empty IV as
// null with length zero, and the published answers require this to act as an IV of zero bytes.
TEST(CipherContext, Rfc3962CtsVectors) {
  const Bytes key = hex("636869636b656e207465726979616b69");
  const std::string text = "I would like the General Gau's Chicken, please, and wonton soup.";
  const struct {
    size_t len;
    const char *ct;
  } cases[] = {
      {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
      {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
      {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
      {47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5"},
      {48, "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8"},
      {64, "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
           "9dad8bbb96c4cdc03bc103e1a194bbd8"},
  };
  std::mt19937 rng(5);
  for (const auto &c : cases) {
    Bytes in(text.begin(), text.begin() + c.len);
    // The finish must hold the last two blocks; earlier whole blocks may go
    // through updates.
    uint32_t fin = c.len <= 32 ? c.len : 16 + (c.len % 16 == 0 ? 16 : c.len % 16);
    Bytes ct = run_cp(MATRIXS_CP_AES_CTS, key, {}, {}, in, 0, rng, fin);
    EXPECT_EQ(tohex(ct), c.ct) << c.len;
    // Decryption uses a new context and passes the whole ciphertext to one finish, so it also
    // shows that a finish accepts more than the last two blocks.
    matrixs_cp_context ctx;
    matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTS, key.data(), 16, nullptr, 0);
    matrixs_cp_starts(&ctx, nullptr, 0);
    Bytes back(c.len);
    uint32_t olen = c.len;
    ASSERT_EQ(matrixs_cp_finish(&ctx, 1, ct.data(), c.len, back.data(), &olen), 0);
    EXPECT_EQ(back, in);
  }
}

TEST(CipherContext, Ieee1619XtsVectors) {
  std::mt19937 rng(9);
  Bytes zero32(32, 0), zero16(16, 0);
  // With 32 bytes and a finish of 16, the first block goes through an update and the second
  // through the finish. The tweak must therefore advance in the update and carry over.
  EXPECT_EQ(tohex(run_cp(MATRIXS_CP_AES_XTS, zero16, zero16, zero16, zero32, 0, rng, 16)),
            "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e");
  // Vector 15: 17 bytes, ciphertext stealing.
  Bytes k1 = hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0"), k2 = hex("bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0");
  Bytes tweak = hex("9a785634120000000000000000000000");
  Bytes pt = hex("000102030405060708090a0b0c0d0e0f10");
  // The finish gets all 17 bytes because the odd byte takes its filler from the ciphertext of the
  // full block before it. The two cannot be split between calls.
  Bytes ct = run_cp(MATRIXS_CP_AES_XTS, k1, k2, tweak, pt, 0, rng, 17);
  EXPECT_EQ(tohex(ct), "6c1625db4671522d3d7599601de7ca09ed");
  EXPECT_EQ(run_cp(MATRIXS_CP_AES_XTS, k1, k2, tweak, ct, 1, rng, 17), pt);
}

// Covers the remaining kinds with random keys, lengths and update sizes. The libraries process
// each message whole, so a match also shows that the split into updates does not affect the
// result.
TEST(CipherContext, DifferentialAgainstLibraries) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 300; ++iter) {
    const size_t klen = 16 + 8 * (iter % 3);
    Bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16);
    // Zero to eight blocks, so the empty message is included.
    Bytes blocks = random_bytes(rng, 16 * (rng() % 9));
    const EVP_CIPHER *ecb[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    const EVP_CIPHER *cbc[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    const EVP_CIPHER *ctr[] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
    const int ki = iter % 3;
    // ECB and CBC leave nothing for the finish here: all data goes through updates and the finish
    // gets zero bytes.
    ASSERT_EQ(run_cp(MATRIXS_CP_AES_ECB, key, {}, {}, blocks, 0, rng, 0), evp_crypt(ecb[ki], key, {}, blocks, true));
    Bytes c = run_cp(MATRIXS_CP_AES_CBC, key, {}, iv, blocks, 0, rng, 0);
    ASSERT_EQ(c, evp_crypt(cbc[ki], key, iv, blocks, true));
    ASSERT_EQ(run_cp(MATRIXS_CP_AES_CBC, key, {}, iv, c, 1, rng, 0), blocks);
    Bytes any = random_bytes(rng, rng() % 80);
    // Only the part beyond whole blocks is left for the finish: 45 bytes split into 32 for updates
    // and 13 for the finish.
    ASSERT_EQ(run_cp(MATRIXS_CP_AES_CTR, key, {}, iv, any, 0, rng, any.size() % 16),
              evp_crypt(ctr[ki], key, iv, any, true));
    // XTS is defined for AES-128 and AES-256 only, so the 24-byte key is skipped.
    if (klen != 24) {
      Bytes key2 = random_bytes(rng, klen), unit = random_bytes(rng, 16 + rng() % 70);
      const EVP_CIPHER *xts = klen == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts();
      // OpenSSL takes the data key and the tweak key joined in one buffer, while the context takes
      // them as two arguments.
      Bytes both = key;
      both.insert(both.end(), key2.begin(), key2.end());
      // The finish gets one full block and the odd bytes, 16 to 31 in all. A unit of 37 bytes
      // gives 21 here and 16 for updates; one of 48 gives 16 and 32.
      uint32_t fin = 16 + unit.size() % 16;
      Bytes x = run_cp(MATRIXS_CP_AES_XTS, key, key2, iv, unit, 0, rng, fin);
      ASSERT_EQ(x, evp_crypt(xts, both, iv, unit, true));
      ASSERT_EQ(run_cp(MATRIXS_CP_AES_XTS, key, key2, iv, x, 1, rng, fin), unit);
    }
    // DES and triple DES against libgcrypt.
    Bytes k8 = random_bytes(rng, 8), k24 = random_bytes(rng, 24), iv8 = random_bytes(rng, 8);
    // Zero to eight DES blocks, since neither ECB nor CBC pads here.
    Bytes d = random_bytes(rng, 8 * (rng() % 9));
    ASSERT_EQ(run_cp(MATRIXS_CP_DES_ECB, k8, {}, {}, d, 0, rng, 0), gcry_des(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, k8, {}, d));
    ASSERT_EQ(run_cp(MATRIXS_CP_DES_CBC, k8, {}, iv8, d, 0, rng, 0), gcry_des(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, k8, iv8, d));
    ASSERT_EQ(run_cp(MATRIXS_CP_DES3_ECB, k24, {}, {}, d, 0, rng, 0), gcry_des(GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, k24, {}, d));
    Bytes t = run_cp(MATRIXS_CP_DES3_CBC, k24, {}, iv8, d, 0, rng, 0);
    ASSERT_EQ(t, gcry_des(GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_CBC, k24, iv8, d));
    ASSERT_EQ(run_cp(MATRIXS_CP_DES3_CBC, k24, {}, iv8, t, 1, rng, 0), d);
  }
}

// OpenSSL's CBC with ciphertext stealing in the swapped-blocks form (CS3).
Bytes evp_cts(const Bytes &key, const Bytes &iv, const Bytes &in) {
  // The stealing variants are fetched by name, and the fetched cipher must be freed after use. The
  // whole message goes into one update because OpenSSL's CTS ciphers do not take it in pieces.
  const char *name = key.size() == 16 ? "AES-128-CBC-CTS" : key.size() == 24 ? "AES-192-CBC-CTS" : "AES-256-CBC-CTS";
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  // CS3 swaps the last two blocks even when the message is a multiple of 16 bytes. The other forms
  // differ there, so their output would not match for lengths such as 32 or 48.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cts_mode", const_cast<char *>("CS3"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_EncryptInit_ex2(x, c, key.data(), iv.data(), params);
  Bytes out(in.size() + 16);
  int l = 0, l2 = 0;
  EVP_EncryptUpdate(x, out.data(), &l, in.data(), in.size());
  EVP_EncryptFinal_ex(x, out.data() + l, &l2);
  out.resize(l + l2);
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  return out;
}

TEST(CipherContext, CtsDifferentialAgainstOpenSsl) {
  std::mt19937 rng(31);
  for (int iter = 0; iter < 100; ++iter) {
    Bytes key = random_bytes(rng, 16 + 8 * (iter % 3)), iv = random_bytes(rng, 16);
    // 17 to 116 bytes, so there is more than one block, as stealing requires.
    Bytes msg = random_bytes(rng, 17 + rng() % 100);
    // Whole blocks may go through updates as long as the last two stay.
    const uint32_t fin = 16 + (msg.size() % 16 == 0 ? 16 : msg.size() % 16);
    Bytes ct = run_cp(MATRIXS_CP_AES_CTS, key, {}, iv, msg, 0, rng, fin);
    ASSERT_EQ(ct, evp_cts(key, iv, msg)) << msg.size();
    matrixs_cp_context ctx;
    matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTS, key.data(), key.size(), nullptr, 0);
    matrixs_cp_starts(&ctx, iv.data(), 16);
    Bytes back(msg.size());
    uint32_t olen = back.size();
    ASSERT_EQ(matrixs_cp_finish(&ctx, 1, ct.data(), ct.size(), back.data(), &olen), 0);
    ASSERT_EQ(back, msg);
  }
}

// Two codes are told apart: -1 for null arguments, an oversized key or an unknown kind, and
// -0x4000 for IV, key or data lengths and directions that do not fit the chosen kind.
TEST(CipherContext, ArgumentAndLengthErrors) {
  Bytes key(16, 7), iv12(12, 1), iv16(16, 2), buf(64, 0x55), out(64, 0xaa);
  matrixs_cp_context ctx;
  EXPECT_EQ(matrixs_cp_setkey(nullptr, 2, key.data(), 16, nullptr, 0), -1);
  EXPECT_EQ(matrixs_cp_setkey(&ctx, 2, nullptr, 16, nullptr, 0), -1);
  // `buf` is used as the key because it really holds 33 bytes.
  EXPECT_EQ(matrixs_cp_setkey(&ctx, 2, buf.data(), 33, nullptr, 0), -1);  // longer than the key field
  // A chaining mode refuses an IV of the wrong size; ECB ignores it.
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CBC, key.data(), 16, nullptr, 0);
  EXPECT_EQ(matrixs_cp_starts(&ctx, iv12.data(), 12), -0x4000);
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_ECB, key.data(), 16, nullptr, 0);
  EXPECT_EQ(matrixs_cp_starts(&ctx, iv12.data(), 12), 0);
  matrixs_cp_setkey(&ctx, MATRIXS_CP_DES_CBC, key.data(), 8, nullptr, 0);
  // Sixteen bytes are right for AES but not for DES, whose IV is 8 bytes.
  EXPECT_EQ(matrixs_cp_starts(&ctx, iv16.data(), 16), -0x4000);
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CBC, buf.data(), 20, nullptr, 0);
  // The IV is right here, so the 20-byte key is what starts must refuse.
  EXPECT_EQ(matrixs_cp_starts(&ctx, iv16.data(), 16), -0x4000);  // bad AES key length
  matrixs_cp_setkey(&ctx, 9, key.data(), 16, nullptr, 0);
  // An unknown kind is reported by starts, not by the check on the key.
  EXPECT_EQ(matrixs_cp_starts(&ctx, nullptr, 0), -1);

  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CBC, key.data(), 16, nullptr, 0);
  ASSERT_EQ(matrixs_cp_starts(&ctx, iv16.data(), 16), 0);
  uint32_t olen = 64;
  // There is room enough, but 20 bytes are not whole blocks. Only the finish may take a partial
  // block, and only in modes that allow it.
  EXPECT_EQ(matrixs_cp_update(&ctx, 0, buf.data(), 20, out.data(), &olen), -0x4000);
  olen = 16;
  EXPECT_EQ(matrixs_cp_update(&ctx, 0, buf.data(), 32, out.data(), &olen), -0x4000);  // capacity
  olen = 64;
  EXPECT_EQ(matrixs_cp_update(&ctx, 2, buf.data(), 16, out.data(), &olen), -0x4000);  // direction
  // `olen` went in as 64, so zero shows that a refused call reports no output.
  EXPECT_EQ(olen, 0u);
  // One comparison covers all three refused updates: none may write before its arguments are
  // checked.
  EXPECT_EQ(out, Bytes(64, 0xaa));

  // CTS needs more than one block; XTS at least one.
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTS, key.data(), 16, nullptr, 0);
  matrixs_cp_starts(&ctx, nullptr, 0);
  olen = 64;
  // Sixteen bytes are a single block, with no block before it to steal from.
  EXPECT_EQ(matrixs_cp_finish(&ctx, 0, buf.data(), 16, out.data(), &olen), -0x4000);
  EXPECT_EQ(out, Bytes(64, 0xaa));
  // The second key of XTS is required; `iv16` merely supplies 16 bytes for it.
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_XTS, key.data(), 16, iv16.data(), 16);
  matrixs_cp_starts(&ctx, iv16.data(), 16);
  olen = 64;
  EXPECT_EQ(matrixs_cp_finish(&ctx, 0, buf.data(), 8, out.data(), &olen), -0x4000);
  EXPECT_EQ(olen, 0u);
  EXPECT_EQ(out, Bytes(64, 0xaa));
}

TEST(CipherContext, CtrFinishContinuesStreamAndSealingRoundTrip) {
  std::mt19937 rng(2);
  Bytes huk = random_bytes(rng, 32), zero_ctr(16, 0), data = random_bytes(rng, 40);
  matrixs_cp_context ctx;
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTR, huk.data(), 32, nullptr, 0);
  ASSERT_EQ(matrixs_cp_starts(&ctx, zero_ctr.data(), 16), 0);
  Bytes out(40);
  uint32_t olen = 20;
  // In counter mode a finish does not end the stream. After 20 bytes the context stands four bytes
  // into the second keystream block, and the next finish must go on from there.
  ASSERT_EQ(matrixs_cp_finish(&ctx, 0, data.data(), 20, out.data(), &olen), 0);
  EXPECT_EQ(olen, 20u);
  olen = 20;
  ASSERT_EQ(matrixs_cp_finish(&ctx, 0, data.data() + 20, 20, out.data() + 20, &olen), 0);
  EXPECT_EQ(out, evp_crypt(EVP_aes_256_ctr(), huk, zero_ctr, data, true));
  // Sealing as the key blob does: the same operation again restores it.
  matrixs_cp_setkey(&ctx, MATRIXS_CP_AES_CTR, huk.data(), 32, nullptr, 0);
  // The counter must be set back to its start, or the stream would go on from byte 40 and the data
  // would not be restored.
  matrixs_cp_starts(&ctx, zero_ctr.data(), 16);
  olen = 40;
  // Direction 0 is used again because counter mode XORs the same keystream both ways. The call
  // also works in place.
  ASSERT_EQ(matrixs_cp_finish(&ctx, 0, out.data(), 40, out.data(), &olen), 0);
  EXPECT_EQ(out, data);
}

}  // namespace
