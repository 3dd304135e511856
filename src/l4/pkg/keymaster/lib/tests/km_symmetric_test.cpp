// AES and HMAC keys through the command entry: modes and paddings against
// `openssl enc`, GCM against published vectors, HMAC against python3's hmac,
// and the parameter checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "km_client.h"
#include "kmcore/km_defs.h"

namespace {

using namespace kmtest;

// The 32 hex digits are a 16-byte key. The same string goes to unhex() for the import and straight
// to openssl's -K, so both sides work with one key.
const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Sixteen bytes, one AES block: the CBC initialisation vector and the starting counter block for
// CTR.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";

// Authorizations for an AES key that may be used in each of the four modes, with or without PKCS7.
// Without caller_nonce the tag is left out altogether, and an encryption that brings its own nonce
// is then refused. min_mac is in bits and sets the shortest GCM tag an operation may ask for.
Params aes_key(bool caller_nonce = true, uint32_t min_mac = 128) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).num(KM_TAG_PURPOSE, 0).num(KM_TAG_PURPOSE, 1);
  for (uint32_t m : {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM}) p.num(KM_TAG_BLOCK_MODE, m);
  p.num(KM_TAG_PADDING, KM_PAD_NONE).num(KM_TAG_PADDING, KM_PAD_PKCS7).num(KM_TAG_MIN_MAC_LENGTH, min_mac);
  if (caller_nonce) p.num(KM_TAG_CALLER_NONCE, 1);
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  return p;
}

// Parameters of one operation. An empty nonce or a mac of 0 leaves that tag out instead of sending
// an empty value, which is how the tests reach the generated-nonce and missing-nonce cases.
Params aes_op(uint32_t mode, uint32_t padding, const bytes &nonce = {}, uint32_t mac = 0) {
  Params p;
  p.num(KM_TAG_BLOCK_MODE, mode).num(KM_TAG_PADDING, padding);
  if (!nonce.empty()) p.data(KM_TAG_NONCE, nonce);
  if (mac) p.num(KM_TAG_MAC_LENGTH, mac);
  return p;
}

// Fixture that pairs the command client with a reference cipher. buf has to stay declared before
// km, because members are built in declaration order and km is constructed from buf.
class KmSymmetric : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    dir = temp_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Encrypts with the openssl program to get an independent reference. An empty iv drops the -iv
  // option, as ECB needs; pad false adds -nopad, and ECB or CBC input must then be whole blocks.
  // Each call overwrites the same two files, so the result is read back before returning. A
  // failing command is recorded without stopping the test.
  bytes openssl_enc(const std::string &cipher, const bytes &plain, bool pad, const std::string &iv = kIv) {
    std::string in = write_file(dir, "in", plain), out = dir + "/out";
    std::string cmd = "openssl enc -" + cipher + " -K " + kKey + (iv.empty() ? "" : " -iv " + iv) +
                      (pad ? "" : " -nopad") + " -in " + in + " -out " + out;
    EXPECT_EQ(0, status(cmd));
    return read_file(out);
  }
  GuardedBuffer buf;
  Client km{buf};
  std::string dir;
};

// Encrypts each case in several chunkings and compares with openssl, then decrypts openssl's
// ciphertext back to the input. A second key without the caller-nonce tag covers the generated IV.
TEST_F(KmSymmetric, AesModesMatchOpensslEncInAwkwardChunks) {
  KeyReply k = km.import(aes_key(), KM_KEY_FORMAT_RAW, unhex(kKey));
  ASSERT_EQ(0, k.result);
  // 77 is 4 * 16 + 13, so the last block is partial and PKCS7 fills it up to 80 bytes.
  bytes plain(77);
  // The cast wraps modulo 256: index 20 gives 261, stored as 5.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  // Four whole blocks for the ECB and CBC cases without padding, which cannot take a partial
  // block.
  bytes blocks(plain.begin(), plain.begin() + 64);
  struct Case {
    uint32_t mode, padding;
    std::string cipher;
    bool whole_blocks;
  } cases[] = {{KM_MODE_ECB, KM_PAD_PKCS7, "aes-128-ecb", false}, {KM_MODE_CBC, KM_PAD_PKCS7, "aes-128-cbc", false},
               {KM_MODE_ECB, KM_PAD_NONE, "aes-128-ecb", true},   {KM_MODE_CBC, KM_PAD_NONE, "aes-128-cbc", true},
               {KM_MODE_CTR, KM_PAD_NONE, "aes-128-ctr", false}};
  for (const Case &c : cases) {
    const bytes &data = c.whole_blocks ? blocks : plain;
    // ECB has no IV, so neither the keymaster nor openssl is given one.
    bytes nonce = c.mode == KM_MODE_ECB ? bytes{} : unhex(kIv);
    bytes expect = openssl_enc(c.cipher, data, c.padding == KM_PAD_PKCS7, c.mode == KM_MODE_ECB ? "" : kIv);
    // Sizes just off the 16-byte block and its double make pieces straddle block boundaries, so
    // bytes must be held over between calls.
    for (size_t chunk : {1u, 15u, 17u, 33u, 0u}) {
      SCOPED_TRACE(c.cipher + " chunk " + std::to_string(chunk));
      OpReply e = km.run(KM_PURPOSE_ENCRYPT, k.blob, aes_op(c.mode, c.padding, nonce), data, chunk);
      ASSERT_EQ(0, e.result);
      EXPECT_EQ(expect, e.output);
      // The input is openssl's ciphertext, not e.output, so an error shared by both directions
      // cannot cancel itself out.
      OpReply d = km.run(KM_PURPOSE_DECRYPT, k.blob, aes_op(c.mode, c.padding, nonce), expect, chunk);
      ASSERT_EQ(0, d.result);
      EXPECT_EQ(data, d.output);
    }
  }
  // A nonce made by the keymaster is handed back and works for decryption.
  KeyReply own = km.import(aes_key(false), KM_KEY_FORMAT_RAW, unhex(kKey));
  ASSERT_EQ(0, own.result);
  // CBC needs an IV and none is passed, so begin has to make one; it comes back as the output of
  // begin.
  OpReply b = km.begin(KM_PURPOSE_ENCRYPT, own.blob, aes_op(KM_MODE_CBC, KM_PAD_PKCS7));
  ASSERT_EQ(0, b.result);
  ASSERT_EQ(16u, b.output.size());
  bytes iv = b.output;
  OpReply f = km.finish(b.handle, Params(), plain);
  ASSERT_EQ(0, f.result);
  // The returned IV is handed to openssl, whose ciphertext matches only if the keymaster really
  // encrypted under the IV it reported.
  EXPECT_EQ(openssl_enc("aes-128-cbc", plain, true, hex(iv.data(), iv.size())), f.output);
}

// Runs one vector in both directions with several chunk sizes, then checks the order of associated
// data, a damaged tag and a one-shot vector.
TEST_F(KmSymmetric, GcmMatchesThePublishedVectorsAndRefusesABadTag) {
  const bytes key = unhex("feffe9928665731c6d6a8f9467308308");
  const bytes iv = unhex("cafebabefacedbaddecaf888");
  const bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes: three whole blocks and a partial one of 12, so the end of the data is not block
  // aligned.
  const bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const bytes cipher = unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
      "973d58e091");
  const bytes tag = unhex("5bc94fbc3221a5db94fae95ae7121a47");
  KeyReply k = km.import(aes_key(), KM_KEY_FORMAT_RAW, key);
  ASSERT_EQ(0, k.result);
  // The keymaster's GCM format is ciphertext followed by the tag, here 60 + 16 = 76 bytes, both as
  // encryption output and as decryption input.
  bytes sealed = cipher;
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  // With 23, the 76 sealed bytes go in as 23, 23, 23 and 7. The third piece covers bytes 46 to 68
  // and so crosses from ciphertext into tag at byte 60; the decryption must not mistake tag bytes
  // for data.
  for (size_t chunk : {1u, 7u, 16u, 23u}) {
    SCOPED_TRACE(chunk);
    OpReply b = km.begin(KM_PURPOSE_ENCRYPT, k.blob, aes_op(KM_MODE_GCM, KM_PAD_NONE, iv, 128));
    ASSERT_EQ(0, b.result);
    bytes out;
    for (size_t at = 0; at < plain.size(); at += chunk) {
      Params p;
      // Associated data go with the first piece only, since they are refused once data have been
      // processed.
      if (at == 0) p.data(KM_TAG_ASSOCIATED_DATA, aad);
      OpReply u = km.update(b.handle, p,
                            bytes(plain.begin() + static_cast<long>(at),
                                  plain.begin() + static_cast<long>(std::min(plain.size(), at + chunk))));
      ASSERT_EQ(0, u.result);
      // Only the joined output is compared, so the test does not fix how many bytes each update
      // returns.
      out.insert(out.end(), u.output.begin(), u.output.end());
    }
    // No input is left; this call still has to deliver the tag and any bytes held back.
    OpReply f = km.finish(b.handle, Params(), {});
    ASSERT_EQ(0, f.result);
    out.insert(out.end(), f.output.begin(), f.output.end());
    EXPECT_EQ(sealed, out);

    b = km.begin(KM_PURPOSE_DECRYPT, k.blob, aes_op(KM_MODE_GCM, KM_PAD_NONE, iv, 128));
    ASSERT_EQ(0, b.result);
    out.clear();
    for (size_t at = 0; at < sealed.size(); at += chunk) {
      Params p;
      if (at == 0) p.data(KM_TAG_ASSOCIATED_DATA, aad);
      OpReply u = km.update(b.handle, p,
                            bytes(sealed.begin() + static_cast<long>(at),
                                  sealed.begin() + static_cast<long>(std::min(sealed.size(), at + chunk))));
      ASSERT_EQ(0, u.result);
      out.insert(out.end(), u.output.begin(), u.output.end());
    }
    // The output of finish is not appended to out. The updates must therefore have returned all 60
    // plaintext bytes already, and finish has only the tag to check.
    ASSERT_EQ(0, km.finish(b.handle, Params(), {}).result);
    EXPECT_EQ(plain, out);
  }
  // Associated data after the data, and a changed tag.
  OpReply b = km.begin(KM_PURPOSE_ENCRYPT, k.blob, aes_op(KM_MODE_GCM, KM_PAD_NONE, iv, 128));
  ASSERT_EQ(0, km.update(b.handle, Params(), plain).result);
  // The update before this one carried data without associated data, which closes the phase in
  // which they are accepted.
  EXPECT_EQ(KM_ERROR_INVALID_TAG, km.update(b.handle, Params().data(KM_TAG_ASSOCIATED_DATA, aad), plain).result);
  km.finish(b.handle, Params(), {});
  bytes bad = sealed;
  // Flips one bit in the last tag byte, 0x47 to 0x46. The ciphertext stays intact, so only the tag
  // comparison can fail.
  bad.back() ^= 1;
  Params p = aes_op(KM_MODE_GCM, KM_PAD_NONE, iv, 128);
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km.run(KM_PURPOSE_DECRYPT, k.blob, p, bad).result);
  // GCM test case 2 with an all-zero key, one-shot.
  KeyReply zero = km.import(aes_key(), KM_KEY_FORMAT_RAW, bytes(16, 0));
  // Sixteen bytes in give 32 out: one ciphertext block, then the 16-byte tag, hence 64 hex digits
  // in the expected string.
  OpReply z = km.run(KM_PURPOSE_ENCRYPT, zero.blob, aes_op(KM_MODE_GCM, KM_PAD_NONE, bytes(12, 0), 128), bytes(16, 0));
  ASSERT_EQ(0, z.result);
  EXPECT_EQ("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf", hex(z.output.data(), z.output.size()));
}

// Table-driven refusals in the order a key lives: generate, import, begin, and finally the data
// themselves. Each table also varies one thing at a time, so the expected code names a single
// rule.
TEST_F(KmSymmetric, AesParameterErrors) {
  struct Gen {
    uint32_t size;
    // In bits; signed so that -1 can mean that the tag is left out. 88 and 136 lie one byte
    // outside the accepted range of 96 to 128.
    int min_mac;
    int expect;
  } gens[] = {{160, 128, KM_ERROR_UNSUPPORTED_KEY_SIZE},
              {128, -1, KM_ERROR_MISSING_MIN_MAC_LENGTH},
              {128, 88, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
              {128, 136, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
              {256, 96, 0}};
  for (const Gen &g : gens) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).num(KM_TAG_KEY_SIZE, g.size).num(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    if (g.min_mac >= 0) p.num(KM_TAG_MIN_MAC_LENGTH, static_cast<uint32_t>(g.min_mac));
    EXPECT_EQ(g.expect, km.generate(p).result) << g.size << "/" << g.min_mac;
  }
  // An imported key obeys the same MAC rules as a generated one.
  const struct {
    // Same convention, -1 for no tag. 100 is inside the range but not a multiple of 8 (12 * 8 +
    // 4), so it is refused too.
    int min_mac;
    int expect;
  } imports[] = {{-1, KM_ERROR_MISSING_MIN_MAC_LENGTH},
                 {32, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {100, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {136, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {96, 0}};
  for (const auto &c : imports) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_AES).num(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    if (c.min_mac >= 0) p.num(KM_TAG_MIN_MAC_LENGTH, static_cast<uint32_t>(c.min_mac));
    // No key size tag is given. The 16 bytes make a valid 128-bit key, so the MAC rule alone
    // decides the result.
    EXPECT_EQ(c.expect, km.import(p, KM_KEY_FORMAT_RAW, bytes(16, 1)).result) << "import " << c.min_mac;
  }
  // 20 bytes are 160 bits, the size that generate refuses above; the 24 bytes that follow are 192
  // bits and pass.
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, km.import(aes_key(), KM_KEY_FORMAT_RAW, bytes(20, 1)).result);
  KeyReply k = km.import(aes_key(), KM_KEY_FORMAT_RAW, bytes(24, 1));
  ASSERT_EQ(0, k.result);
  KeyReply strict = km.import(aes_key(false), KM_KEY_FORMAT_RAW, bytes(16, 1));
  // One refused begin per row. Decryption cannot invent a nonce; CBC wants 16 nonce bytes, not 12;
  // a 96-bit tag is below the key's minimum of 128; GCM takes no padding; signing is not among the
  // key's purposes.
  struct Case {
    // Points into k and strict, which must stay alive and unchanged until the loop is done.
    const bytes *blob;
    uint32_t purpose;
    Params params;
    int expect;
  } cases[] = {
      {&k.blob, KM_PURPOSE_DECRYPT, aes_op(KM_MODE_CTR, KM_PAD_NONE), KM_ERROR_MISSING_NONCE},
      {&k.blob, KM_PURPOSE_ENCRYPT, aes_op(KM_MODE_CBC, KM_PAD_NONE, bytes(12, 0)), KM_ERROR_INVALID_NONCE},
      {&strict.blob, KM_PURPOSE_ENCRYPT, aes_op(KM_MODE_CBC, KM_PAD_NONE, bytes(16, 0)),
       KM_ERROR_CALLER_NONCE_PROHIBITED},
      {&k.blob, KM_PURPOSE_ENCRYPT, aes_op(KM_MODE_GCM, KM_PAD_NONE, bytes(12, 0), 96), KM_ERROR_INVALID_MAC_LENGTH},
      {&k.blob, KM_PURPOSE_ENCRYPT, aes_op(KM_MODE_GCM, KM_PAD_PKCS7, bytes(12, 0), 128),
       KM_ERROR_INCOMPATIBLE_PADDING_MODE},
      {&k.blob, KM_PURPOSE_SIGN, aes_op(KM_MODE_ECB, KM_PAD_NONE), KM_ERROR_INCOMPATIBLE_PURPOSE},
  };
  for (const Case &c : cases) EXPECT_EQ(c.expect, km.begin(c.purpose, *c.blob, c.params).result) << c.expect;
  // A last block that does not end in valid padding.
  OpReply d = km.run(KM_PURPOSE_DECRYPT, k.blob, aes_op(KM_MODE_ECB, KM_PAD_PKCS7), bytes(32, 0));
  // 32 bytes are two whole blocks, so the length is acceptable and the padding check decides.
  EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, d.result);
  // 20 bytes leave 4 after the first block, and without padding nothing may fill the rest.
  d = km.run(KM_PURPOSE_ENCRYPT, k.blob, aes_op(KM_MODE_CBC, KM_PAD_NONE, bytes(16, 0)), bytes(20, 0));
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, d.result);
}

// Authorizations for an HMAC key: a single digest, signing and verifying, and the shortest allowed
// MAC in bits.
Params hmac_key(uint32_t digest, uint32_t min_mac = 128) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
  p.num(KM_TAG_DIGEST, digest).num(KM_TAG_MIN_MAC_LENGTH, min_mac).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  return p;
}

// Checks a known SHA-256 answer and its verification first, then compares six digests with python.
TEST_F(KmSymmetric, HmacMatchesRfc4231AndPythonHmac) {
  KeyReply k = km.import(hmac_key(KM_DIGEST_SHA_2_256), KM_KEY_FORMAT_RAW, bytes(20, 0x0b));
  ASSERT_EQ(0, k.result);
  const bytes hi = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  // The MAC length is in bits: 256 gives 32 bytes. A chunk size of 3 does not divide the 8-byte
  // message.
  OpReply s = km.run(KM_PURPOSE_SIGN, k.blob, Params().num(KM_TAG_MAC_LENGTH, 256), hi, 3);
  ASSERT_EQ(0, s.result);
  EXPECT_EQ("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", hex(s.output.data(), s.output.size()));
  EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, k.blob, Params().num(KM_TAG_MAC_LENGTH, 256), hi, 0, s.output).result);
  bytes bad = s.output;
  bad[5] ^= 1;
  OpReply v = km.run(KM_PURPOSE_VERIFY, k.blob, Params().num(KM_TAG_MAC_LENGTH, 256), hi, 0, bad);
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, v.result);
  // A failed verification must not hand back any bytes.
  EXPECT_TRUE(v.output.empty());

  // Indexed by the digest number that also goes to hmac_key(), so the order must follow the digest
  // constants. Entry 0 only fills the place, as the loop starts at 1.
  const char *names[] = {"", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
  // The message is longer than the 64- or 128-byte block of these hashes, and the key is shorter
  // than either.
  bytes key(37), msg(300);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3 + 5);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  for (uint32_t d = 1; d <= 6; ++d) {
    SCOPED_TRACE(names[d]);
    KeyReply hk = km.import(hmac_key(d), KM_KEY_FORMAT_RAW, key);
    ASSERT_EQ(0, hk.result);
    // 128 bits is the whole of an MD5 result, the shortest of the six, so one length serves them
    // all. It equals the first 32 hex digits, which is where python's output is cut.
    OpReply m = km.run(KM_PURPOSE_SIGN, hk.blob, Params().num(KM_TAG_MAC_LENGTH, 128), msg, 50);
    ASSERT_EQ(0, m.result);
    std::string py = run("python3 -c \"import hmac,hashlib;print(hmac.new(bytes.fromhex('" + hex(key.data(), key.size()) +
                         "'),bytes.fromhex('" + hex(msg.data(), msg.size()) + "'),hashlib." + names[d] +
                         ").hexdigest()[:32])\"");
    // The substr drops the newline that print adds.
    EXPECT_EQ(py.substr(0, 32), hex(m.output.data(), m.output.size()));
  }
}

// The HMAC counterpart of the AES checks: generate, import, key sizes, then begin.
TEST_F(KmSymmetric, HmacParameterErrors) {
  struct Gen {
    // digests counts the digest tags to add, starting at SHA-256; a key must have exactly one.
    // Sizes are in bits: 520 is one byte above the 512 limit, and a minimum MAC of 56 one byte
    // below 64.
    uint32_t size, min_mac, digests;
    int expect;
  } gens[] = {{72, 64, 1, 0},
              {520, 64, 1, KM_ERROR_UNSUPPORTED_KEY_SIZE},
              {256, 56, 1, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
              {256, 128, 2, KM_ERROR_UNSUPPORTED_DIGEST}};
  for (const Gen &g : gens) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC).num(KM_TAG_KEY_SIZE, g.size).num(KM_TAG_MIN_MAC_LENGTH, g.min_mac);
    for (uint32_t i = 0; i < g.digests; ++i) p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256 + i);
    EXPECT_EQ(g.expect, km.generate(p).result) << g.size;
  }
  // An imported key obeys the same MAC rules as a generated one.
  const struct {
    // -1 leaves the tag out. 68 is in range but not a multiple of 8, and 264 exceeds the 256 bits
    // SHA-256 yields.
    int min_mac;
    uint32_t digests;
    int expect;
  } imports[] = {{-1, 1, KM_ERROR_MISSING_MIN_MAC_LENGTH},
                 {56, 1, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {68, 1, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {264, 1, KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
                 {128, 2, KM_ERROR_UNSUPPORTED_DIGEST},
                 {128, 0, KM_ERROR_UNSUPPORTED_DIGEST},
                 {64, 1, 0}};
  for (const auto &c : imports) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    if (c.min_mac >= 0) p.num(KM_TAG_MIN_MAC_LENGTH, static_cast<uint32_t>(c.min_mac));
    for (uint32_t i = 0; i < c.digests; ++i) p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256 + i);
    EXPECT_EQ(c.expect, km.import(p, KM_KEY_FORMAT_RAW, bytes(32, 1)).result) << "import " << c.min_mac;
  }
  // 4 bytes are 32 bits and too short; the next line shows that 64 bytes, exactly 512 bits, are
  // still accepted.
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, km.import(hmac_key(4), KM_KEY_FORMAT_RAW, bytes(4, 1)).result);
  EXPECT_EQ(0, km.import(hmac_key(4), KM_KEY_FORMAT_RAW, bytes(64, 1)).result);
  KeyReply k = km.import(hmac_key(KM_DIGEST_SHA_2_256, 160), KM_KEY_FORMAT_RAW, bytes(32, 1));
  ASSERT_EQ(0, k.result);
  // Two different limits: 264 is more than the digest can yield, while 128 in the next check suits
  // the digest but is below this key's own minimum of 160.
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH, km.begin(KM_PURPOSE_SIGN, k.blob, Params().num(KM_TAG_MAC_LENGTH, 264)).result);
  EXPECT_EQ(KM_ERROR_INVALID_MAC_LENGTH, km.begin(KM_PURPOSE_SIGN, k.blob, Params().num(KM_TAG_MAC_LENGTH, 128)).result);
  EXPECT_EQ(KM_ERROR_INCOMPATIBLE_PURPOSE, km.begin(KM_PURPOSE_ENCRYPT, k.blob, Params().num(KM_TAG_MAC_LENGTH, 256)).result);
}

}  // namespace
