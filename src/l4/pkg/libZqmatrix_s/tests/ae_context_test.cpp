// Authenticated encryption: GCM spec cases, SP 800-38C, and OpenSSL EVP.
#include "matrix_s/ae_context.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Checks GCM and CCM encryption and decryption against published vectors and against OpenSSL. Two
// helpers drive a context through set key, start, associated data, updates and finish, in that
// order, and return text and tag separately; a third produces the same pair through EVP. The tests
// compare these results, varying how the message is cut into updates, because the cutting must not
// change the output. The last test calls the context directly for short buffers, refused calls and
// bad parameters.
struct AeResult {
  Bytes ct;
  Bytes tag;
};

// Encrypts with the message split into random update pieces (whole blocks
// for CCM) and a finish of the rest.
AeResult ae_encrypt(uint32_t kind, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt,
                    uint32_t tag_len, std::mt19937 &rng, bool one_shot) {
  matrixs_cp_context ctx;
  EXPECT_EQ(matrixs_ae_setkey(&ctx, kind, key.data(), key.size()), 0);
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), nonce.size(), tag_len, pt.size(), pt.size()), 0);
  EXPECT_EQ(matrixs_ae_update_add(&ctx, aad.empty() ? nullptr : aad.data(), aad.size()), 0);
  // The spare byte keeps data() + pos a valid non-null pointer when the message is empty or fully
  // consumed before the finish.
  Bytes padded = pt;
  padded.push_back(0);
  Bytes out(pt.size() + 1);
  size_t pos = 0;
  while (!one_shot && pos < pt.size()) {
    // Draws 0 to 39 bytes. CCM rounds down to whole blocks, 39 to 32 and 15 to 0, because its
    // update processes whole blocks only and the olen check would fail otherwise. A zero ends the
    // loop and leaves the rest to the finish, so the split point varies too.
    size_t n = std::min<size_t>(pt.size() - pos, rng() % 40);
    if (kind == MATRIXS_AE_AES_CCM) n &= ~size_t(15);
    if (n == 0) break;
    uint32_t olen = n;
    EXPECT_EQ(matrixs_ae_update(&ctx, 0, padded.data() + pos, n, out.data() + pos, &olen), 0);
    EXPECT_EQ(olen, n);
    pos += n;
  }
  // tlen goes in as the room for the tag and comes back as the length written.
  uint32_t olen = pt.size() - pos, tlen = 16;
  AeResult r{Bytes(), Bytes(16)};
  EXPECT_EQ(matrixs_ae_encrypt_finish(&ctx, padded.data() + pos, pt.size() - pos, out.data() + pos, &olen,
                                      r.tag.data(), &tlen),
            0);
  EXPECT_EQ(tlen, tag_len);
  r.tag.resize(tlen);
  out.resize(pt.size());
  r.ct = out;
  return r;
}

// Decrypts byte by byte and returns the plaintext and the computed tag.
AeResult ae_decrypt(uint32_t kind, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &ct,
                    uint32_t tag_len) {
  matrixs_cp_context ctx;
  matrixs_ae_setkey(&ctx, kind, key.data(), key.size());
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), nonce.size(), tag_len, ct.size(), ct.size()), 0);
  matrixs_ae_update_add(&ctx, aad.empty() ? nullptr : aad.data(), aad.size());
  Bytes padded = ct;
  padded.push_back(0);
  Bytes out(ct.size() + 1);
  size_t pos = 0;
  const size_t step = kind == MATRIXS_AE_AES_GCM ? 1 : 16;
  // GCM feeds every byte through updates and finishes with none. CCM stops while data remains: 32
  // bytes give one update of 16 and a finish of 16, and 24 bytes give 16 and 8. The computed tag
  // is returned rather than judged here, so the caller has to compare it.
  while (pos + step <= ct.size() && (kind == MATRIXS_AE_AES_GCM || pos + step < ct.size())) {
    uint32_t olen = step;
    EXPECT_EQ(matrixs_ae_update(&ctx, 1, padded.data() + pos, step, out.data() + pos, &olen), 0);
    pos += step;
  }
  AeResult r{Bytes(), Bytes(16)};
  uint32_t olen = ct.size() - pos;
  EXPECT_EQ(matrixs_ae_decrypt_finish(&ctx, padded.data() + pos, ct.size() - pos, out.data() + pos, &olen,
                                      r.tag.data(), 16),
            0);
  r.tag.resize(kind == MATRIXS_AE_AES_GCM ? 16 : tag_len);
  out.resize(ct.size());
  r.ct = out;
  return r;
}

// Reference result from OpenSSL. The order of calls matters: the cipher is chosen first, then
// nonce length and, for CCM, tag length, and only then are key and nonce loaded, since loading
// them depends on those lengths.
AeResult evp_aead(bool gcm, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt, int tag_len) {
  const EVP_CIPHER *c = gcm ? (key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm()
                                                                                          : EVP_aes_256_gcm())
                            : (key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm()
                                                                                          : EVP_aes_256_ccm());
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(x, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(x, gcm ? EVP_CTRL_GCM_SET_IVLEN : EVP_CTRL_CCM_SET_IVLEN, nonce.size(), nullptr);
  if (!gcm) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_CCM_SET_TAG, tag_len, nullptr);
  EVP_EncryptInit_ex(x, nullptr, nullptr, key.data(), nonce.data());
  int l = 0;
  // CCM puts the message length into its first block, so EVP needs the total before any associated
  // data; null input and output mark this call.
  if (!gcm) EVP_EncryptUpdate(x, nullptr, &l, nullptr, pt.size());
  if (!aad.empty()) EVP_EncryptUpdate(x, nullptr, &l, aad.data(), aad.size());
  Bytes out(pt.size() + 16);
  EVP_EncryptUpdate(x, out.data(), &l, pt.data(), pt.size());
  int l2 = 0;
  EVP_EncryptFinal_ex(x, out.data() + l, &l2);
  out.resize(pt.size());
  Bytes tag(tag_len);
  EVP_CIPHER_CTX_ctrl(x, gcm ? EVP_CTRL_GCM_GET_TAG : EVP_CTRL_CCM_GET_TAG, tag_len, tag.data());
  EVP_CIPHER_CTX_free(x);
  return {out, tag};
}

const char *kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char *kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";

TEST(AeContext, GcmSpecTestCases) {
  std::mt19937 rng(1);
  const Bytes zero16(16, 0), iv0(12, 0);
  // With no text and no associated data GHASH is zero, so the tag is just the encrypted initial
  // counter block.
  AeResult r = ae_encrypt(MATRIXS_AE_AES_GCM, zero16, iv0, {}, {}, 16, rng, true);
  EXPECT_EQ(tohex(r.tag), "58e2fccefa7e3061367f1d57a4e7455a");
  r = ae_encrypt(MATRIXS_AE_AES_GCM, zero16, iv0, {}, zero16, 16, rng, true);
  EXPECT_EQ(tohex(r.ct), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(tohex(r.tag), "ab6e47d42cec13bdf53a67b21257bddf");

  // Cutting the 64 bytes to 60 leaves a last block of 12, which exercises the partial-block path.
  const Bytes key = hex(kGcmKey), full = hex(kGcmPlain), pt60(full.begin(), full.begin() + 60);
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const struct {
    const char *iv, *ct, *tag;
  } cases[] = {
      {"cafebabefacedbaddecaf888",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
       "0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"cafebabefacedbad",
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1eb"
       "ac0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {"9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0"
       "de6a57a637b39b",
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2ac"
       "a417034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
  };
  // The three IVs have 12, 8 and 60 bytes. GCM uses a 12-byte IV directly as the counter start and
  // hashes other lengths, so both derivations are covered.
  for (const auto &c : cases) {
    for (bool one_shot : {true, false}) {
      r = ae_encrypt(MATRIXS_AE_AES_GCM, key, hex(c.iv), aad, pt60, 16, rng, one_shot);
      EXPECT_EQ(tohex(r.ct), c.ct);
      EXPECT_EQ(tohex(r.tag), c.tag);
    }
    AeResult d = ae_decrypt(MATRIXS_AE_AES_GCM, key, hex(c.iv), aad, hex(c.ct), 16);
    EXPECT_EQ(d.ct, pt60);
    EXPECT_EQ(tohex(d.tag), c.tag);
  }
}

TEST(AeContext, CcmSp80038cExamples) {
  std::mt19937 rng(2);
  const Bytes key = hex("404142434445464748494a4b4c4d4e4f");
  const struct {
    const char *nonce, *aad, *pt, *out;
    uint32_t tlen;
  } cases[] = {
      {"10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4},
      {"1011121314151617", "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
       "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
      {"101112131415161718191a1b", "000102030405060708090a0b0c0d0e0f10111213",
       "202122232425262728292a2b2c2d2e2f3031323334353637",
       "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
  };
  for (const auto &c : cases) {
    // The 4-byte message is too short for a CCM update, so both modes finish it in one call. The
    // 16-byte one may be used up by an update, leaving an empty finish, and the 24-byte one may
    // split into 16 and 8.
    for (bool one_shot : {true, false}) {
      AeResult r = ae_encrypt(MATRIXS_AE_AES_CCM, key, hex(c.nonce), hex(c.aad), hex(c.pt), c.tlen, rng, one_shot);
      EXPECT_EQ(tohex(r.ct) + tohex(r.tag), c.out);
    }
    // The expected string is ciphertext followed by tag; with tlen 4 the first case splits 8 bytes
    // into 4 and 4.
    Bytes all = hex(c.out);
    Bytes ct(all.begin(), all.end() - c.tlen);
    AeResult d = ae_decrypt(MATRIXS_AE_AES_CCM, key, hex(c.nonce), hex(c.aad), ct, c.tlen);
    EXPECT_EQ(d.ct, hex(c.pt));
    EXPECT_EQ(tohex(d.tag), tohex(Bytes(all.end() - c.tlen, all.end())));
  }
}

// The mode alternates with iter % 2 and the key size cycles with iter % 3, so six rounds cover
// each pairing. Nonces run from 1 to 40 bytes for GCM and 7 to 13 for CCM, and CCM tags take the
// even lengths 4 to 16. The fixed seed makes a failing iter reproducible.
TEST(AeContext, DifferentialAgainstOpenSsl) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 200; ++iter) {
    const bool gcm = iter % 2 == 0;
    Bytes key = random_bytes(rng, 16 + 8 * (iter % 3));
    Bytes nonce = random_bytes(rng, gcm ? 1 + rng() % 40 : 7 + rng() % 7);
    Bytes aad = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 50), pt = random_bytes(rng, rng() % 100 + (gcm ? 0 : 1));  // EVP CCM needs data
    const uint32_t tlen = gcm ? 16 : 4 + 2 * (rng() % 7);
    AeResult want = evp_aead(gcm, key, nonce, aad, pt, tlen);
    AeResult got = ae_encrypt(gcm ? MATRIXS_AE_AES_GCM : MATRIXS_AE_AES_CCM, key, nonce, aad, pt, tlen, rng, false);
    ASSERT_EQ(got.ct, want.ct) << iter;
    ASSERT_EQ(got.tag, want.tag) << iter;
  }
}

TEST(AeContext, EdgeCases) {
  std::mt19937 rng(4);
  const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12), pt = random_bytes(rng, 20);
  // CCM: an update of 20 bytes handles 16; the finish of the last 4 equals
  // one finish of 20.
  matrixs_cp_context ctx;
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_CCM, key.data(), 16);
  ASSERT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 12, 8, 20, 20), 0);
  Bytes out(20);
  uint32_t olen = 20, tlen = 16;
  ASSERT_EQ(matrixs_ae_update(&ctx, 0, pt.data(), 20, out.data(), &olen), 0);
  EXPECT_EQ(olen, 16u);
  olen = 4;
  Bytes tag(16);
  ASSERT_EQ(matrixs_ae_encrypt_finish(&ctx, pt.data() + 16, 4, out.data() + 16, &olen, tag.data(), &tlen), 0);
  AeResult ref = evp_aead(false, key, nonce, {}, pt, 8);
  EXPECT_EQ(out, ref.ct);
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 8), ref.tag);

  // GCM: too little tag room processes the data but writes no tag.
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_GCM, key.data(), 16);
  // GCM is started with zero lengths and still takes 20 bytes; unlike CCM it does not need the
  // total beforehand.
  matrixs_ae_starts(&ctx, nonce.data(), 12, 16, 0, 0);
  // The 0xee fill shows whether the refused call touched the tag buffer.
  Bytes tag4(4, 0xee);
  olen = 20;
  tlen = 4;
  EXPECT_EQ(matrixs_ae_encrypt_finish(&ctx, pt.data(), 20, out.data(), &olen, tag4.data(), &tlen), -1);
  EXPECT_EQ(out, evp_aead(true, key, nonce, {}, pt, 16).ct);
  EXPECT_EQ(tag4, Bytes(4, 0xee));

  // GCM decrypt finish with no data hands back the tag.
  AeResult enc = evp_aead(true, key, nonce, {}, pt, 16);
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_GCM, key.data(), 16);
  matrixs_ae_starts(&ctx, nonce.data(), 12, 16, 0, 0);
  olen = 20;
  ASSERT_EQ(matrixs_ae_update(&ctx, 1, enc.ct.data(), 20, out.data(), &olen), 0);
  // Null pointers are accepted here because there is no data left to process.
  ASSERT_EQ(matrixs_ae_decrypt_finish(&ctx, nullptr, 0, nullptr, nullptr, tag.data(), 16), 0);
  EXPECT_EQ(tag, enc.tag);
  EXPECT_EQ(out, pt);

  // Wrong kinds, late associated data, bad CCM parameters.
  matrixs_ae_setkey(&ctx, MATRIXS_CP_AES_CBC, key.data(), 16);
  EXPECT_EQ(matrixs_ae_update_add(&ctx, pt.data(), 4), -1);
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 12, 16, 0, 0), -1);
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_GCM, key.data(), 16);
  matrixs_ae_starts(&ctx, nonce.data(), 12, 16, 0, 0);
  olen = 20;
  matrixs_ae_update(&ctx, 0, pt.data(), 20, out.data(), &olen);
  // GHASH takes associated data ahead of the ciphertext, so none can be added once an update has
  // run.
  EXPECT_EQ(matrixs_ae_update_add(&ctx, pt.data(), 4), -1);
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 12, 17, 0, 0), -0x4000);
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_CCM, key.data(), 16);
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 6, 8, 0, 20), -0x4000);   // nonce too short
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 12, 5, 0, 20), -0x4000);  // odd tag length
  // A 13-byte nonce leaves 15 - 13 = 2 bytes for the length field, which holds at most 65535, so
  // 70000 cannot be expressed.
  EXPECT_EQ(matrixs_ae_starts(&ctx, random_bytes(rng, 13).data(), 13, 8, 0, 70000), -0x4000);  // L = 2
  // 20 bytes is not an AES key size; the test expects the start to report it.
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_GCM, Bytes(20, 1).data(), 20);
  EXPECT_EQ(matrixs_ae_starts(&ctx, nonce.data(), 12, 16, 0, 0), -0x4000);
  // CCM refuses more data than it was started for.
  matrixs_ae_setkey(&ctx, MATRIXS_AE_AES_CCM, key.data(), 16);
  matrixs_ae_starts(&ctx, nonce.data(), 12, 8, 0, 16);
  Bytes big(32);
  olen = 32;
  // The start announced 16 bytes, so a single update of 32 has to be refused.
  EXPECT_EQ(matrixs_ae_update(&ctx, 0, big.data(), 32, big.data(), &olen), -1);
}

}  // namespace
