// RSA keys through the command entry, cross-checked with the openssl command
// line: export, signatures per padding and digest, decryption of
// openssl-made ciphertexts, and the begin authorisations.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "km_client.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "kmcore/km_params.h"

namespace {

using namespace kmtest;

// Indexed by the digest number that also goes into KM_TAG_DIGEST, so the order must follow those
// numbers: 4 gives sha256 on both sides. Digest 0 means none, which is why the loops that build an
// openssl option start at 1 or above.
const char *kDigestName[] = {"", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};

// Authorises a key for purposes 0 to 3, digests 0 to 6 and paddings 1 to 5 by repeating the tag
// once per value, so one key serves many operations and a refusal does not come from a missing
// authorisation.
Params rsa_request(uint32_t bits) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, bits).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  for (uint32_t purpose = 0; purpose <= 3; ++purpose) p.num(KM_TAG_PURPOSE, purpose);
  for (uint32_t d = 0; d <= 6; ++d) p.num(KM_TAG_DIGEST, d);
  for (uint32_t pad : {1u, 2u, 3u, 4u, 5u}) p.num(KM_TAG_PADDING, pad);
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  return p;
}

Params op(uint32_t padding, uint32_t digest) {
  Params p;
  p.num(KM_TAG_PADDING, padding).num(KM_TAG_DIGEST, digest);
  return p;
}

// Gives each test a reset fake and its own directory for the files exchanged with openssl.
// make_key() leaves the key blob in blob for calls through km and the path of the matching public
// key in pub for the openssl commands, so it has to run before either is used.
class KmRsa : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    dir = temp_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A generated key and its public key as PEM for openssl.
  void make_key(uint32_t bits = 2048) {
    KeyReply k = km.generate(rsa_request(bits));
    // A fatal assertion returns from this helper only, and needs it to return void; the calling
    // test goes on after it.
    ASSERT_EQ(0, k.result);
    blob = k.blob;
    bytes der;
    ASSERT_EQ(0, km.export_key(blob, &der));
    std::string d = write_file(dir, "pub.der", der);
    pub = dir + "/pub.pem";
    ASSERT_EQ(0, status("openssl pkey -pubin -inform DER -in " + d + " -out " + pub));
  }
  GuardedBuffer buf;
  // Built from buf, so buf must stay declared above it: members are constructed in declaration
  // order.
  Client km{buf};
  std::string dir, pub;
  bytes blob;
};

TEST_F(KmRsa, ExportedKeyIsTheOpensslEncodingOfA2048BitKey) {
  make_key();
  bytes der;
  ASSERT_EQ(0, km.export_key(blob, &der));
  // A 2048-bit modulus takes 257 bytes as a DER integer, since a leading zero keeps it positive.
  // With its 4-byte header, the 5 bytes for 65537, the 15-byte algorithm identifier and the
  // wrapping headers that makes 294.
  EXPECT_EQ(294u, der.size());
  std::string again = dir + "/again.der";
  ASSERT_EQ(0, status("openssl pkey -pubin -in " + pub + " -outform DER -out " + again));
  EXPECT_EQ(der, read_file(again));
  EXPECT_NE(std::string::npos, run("openssl pkey -pubin -in " + pub + " -text -noout").find("Public-Key: (2048 bit)"));
}

TEST_F(KmRsa, SignaturesVerifyWithOpensslForEveryPaddingAndDigest) {
  make_key();
  bytes msg(300);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  std::string m = write_file(dir, "msg", msg);
  for (uint32_t d = 1; d <= 6; ++d) {
    SCOPED_TRACE(kDigestName[d]);
    OpReply s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, d), msg, 77);
    ASSERT_EQ(0, s.result);
    ASSERT_EQ(256u, s.output.size());
    std::string sig = write_file(dir, "sig", s.output);
    EXPECT_EQ(0, status(std::string("openssl dgst -") + kDigestName[d] + " -verify " + pub + " -signature " + sig +
                        " " + m));
  }
  for (uint32_t d : {2u, 4u, 6u}) {
    SCOPED_TRACE(kDigestName[d]);
    OpReply s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_RSA_PSS, d), msg, 100);
    ASSERT_EQ(0, s.result);
    std::string sig = write_file(dir, "pss", s.output);
    // PSS verification has to agree on more than the digest: openssl is told to expect a salt as
    // long as the digest and MGF1 over that same digest, which fixes what the signer must use.
    EXPECT_EQ(0, status(std::string("openssl dgst -") + kDigestName[d] + " -sigopt rsa_padding_mode:pss" +
                        " -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:" + kDigestName[d] + " -verify " + pub +
                        " -signature " + sig + " " + m));
  }
  // Without a digest: PKCS#1 type-1 over the data, and raw.
  bytes small(msg.begin(), msg.begin() + 200);
  std::string sm = write_file(dir, "small", small);
  OpReply s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, 0), small);
  ASSERT_EQ(0, s.result);
  std::string sig = write_file(dir, "raw1", s.output);
  // verifyrecover strips the padding and returns the signed bytes themselves; od turns them into
  // hex so that they pass as text, and unhex restores them.
  EXPECT_EQ(small, unhex(run("openssl pkeyutl -verifyrecover -pubin -inkey " + pub + " -in " + sig +
                             " | od -An -v -tx1 | tr -d ' \\n'")));
  s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_NONE, 0), small);
  ASSERT_EQ(0, s.result);
  sig = write_file(dir, "raw2", s.output);
  bytes recovered = unhex(run("openssl pkeyutl -verifyrecover -pubin -inkey " + pub +
                              " -pkeyopt rsa_padding_mode:none -in " + sig + " | od -An -v -tx1 | tr -d ' \\n'"));
  // Without padding openssl returns the full 256-byte number. The data is its low-order end, so
  // the 200 bytes are compared at the tail.
  ASSERT_EQ(256u, recovered.size());
  EXPECT_EQ(small, bytes(recovered.end() - 200, recovered.end()));
  // Own signatures verify here, a changed message does not.
  OpReply v = km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_NONE, 0), small, 0, s.output);
  EXPECT_EQ(0, v.result);
  small[0] ^= 1;
  v = km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_NONE, 0), small, 0, s.output);
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, v.result);
}

TEST_F(KmRsa, OpensslCiphertextsDecryptForEachPadding) {
  make_key();
  // 190 is the most that OAEP with SHA-256 takes under a 2048-bit key: 256 - 2 * 32 - 2. The other
  // two cases stay below their limits of 214 for SHA-1 and 245 for PKCS#1.
  bytes secret(190, 0x5a);
  std::string in = write_file(dir, "plain", secret);
  // With SHA-256 as the OAEP digest the mask function still runs on SHA-1, so rsa_mgf1_md has to
  // be named: openssl would otherwise take the OAEP digest for it. In the SHA-1 case its defaults
  // already match.
  struct Case {
    uint32_t padding, digest;
    std::string opts;
    size_t length;
  } cases[] = {{KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256,
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1", 190},
               {KM_PAD_RSA_OAEP, KM_DIGEST_SHA1, "-pkeyopt rsa_padding_mode:oaep", 100},
               {KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_NONE, "-pkeyopt rsa_padding_mode:pkcs1", 190}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts);
    bytes plain(secret.begin(), secret.begin() + static_cast<long>(c.length));
    std::string pin = write_file(dir, "p", plain);
    std::string ct = dir + "/ct";
    ASSERT_EQ(0, status("openssl pkeyutl -encrypt -pubin -inkey " + pub + " " + c.opts + " -in " + pin + " -out " + ct));
    OpReply d = km.run(KM_PURPOSE_DECRYPT, blob, op(c.padding, c.digest), read_file(ct));
    ASSERT_EQ(0, d.result);
    EXPECT_EQ(plain, d.output);
  }
}

TEST_F(KmRsa, BeginEnforcesPurposePaddingDigestAndDates) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 1024).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 3);
  p.num(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT).num(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
  p.num(KM_TAG_PADDING, KM_PAD_RSA_OAEP).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  kmfake::set_time(1000, 0);
  // The clock stands at 1000 s and dates are in milliseconds, so 999000 is one second ago:
  // generation accepts a key whose usage period is already over.
  p.num64(KM_TAG_USAGE_EXPIRE_DATETIME, 999000);
  KeyReply k = km.generate(p);
  ASSERT_EQ(0, k.result);
  EXPECT_EQ(1u, k.dates);
  // Incompatible and unsupported are different answers. PKCS#1 encryption padding suits the
  // purpose but is not listed in the key, so it is incompatible; PSS is a signature padding and
  // comes back as unsupported for encryption. The expired usage date stops decrypt, while encrypt
  // with the same parameters passes.
  struct Case {
    uint32_t purpose, padding, digest;
    int expect;
  } cases[] = {
      {KM_PURPOSE_SIGN, KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256, KM_ERROR_INCOMPATIBLE_PURPOSE},
      {KM_PURPOSE_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_NONE, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
      {KM_PURPOSE_ENCRYPT, KM_PAD_RSA_OAEP, KM_DIGEST_SHA1, KM_ERROR_INCOMPATIBLE_DIGEST},
      {KM_PURPOSE_ENCRYPT, KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256, KM_ERROR_UNSUPPORTED_PADDING_MODE},
      {KM_PURPOSE_ENCRYPT, KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256, 0},
      {KM_PURPOSE_DECRYPT, KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256, KM_ERROR_KEY_EXPIRED},
      {7, KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256, KM_ERROR_UNSUPPORTED_PURPOSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.purpose * 100 + c.padding);
    OpReply b = km.begin(c.purpose, k.blob, op(c.padding, c.digest));
    EXPECT_EQ(c.expect, b.result);
    EXPECT_EQ(c.expect == 0, b.handle != 0);
  }
  // Encryption made here decrypts while the key is in its usage period.
  kmfake::set_time(998, 0);
  // 998 s is 998000 ms and lies before the limit of 999000, so the blob refused above now
  // decrypts. OAEP with SHA-256 leaves 128 - 66 = 62 bytes under this 1024-bit key, enough for 32.
  bytes msg(32, 7);
  OpReply e = km.run(KM_PURPOSE_ENCRYPT, k.blob, op(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256), msg);
  ASSERT_EQ(0, e.result);
  ASSERT_EQ(128u, e.output.size());
  OpReply d = km.run(KM_PURPOSE_DECRYPT, k.blob, op(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256), e.output);
  ASSERT_EQ(0, d.result);
  EXPECT_EQ(msg, d.output);
  // Data given only to finish is encrypted and decrypted as well.
  OpReply b = km.begin(KM_PURPOSE_ENCRYPT, k.blob, op(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256));
  OpReply f = km.finish(b.handle, Params(), msg);
  ASSERT_EQ(0, f.result);
  b = km.begin(KM_PURPOSE_DECRYPT, k.blob, op(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256));
  f = km.finish(b.handle, Params(), f.output);
  ASSERT_EQ(0, f.result);
  EXPECT_EQ(msg, f.output);
}

// The clock is a world switch away on the phone: a begin reads it only when
// the key holds a date its purpose is checked against.
TEST_F(KmRsa, BeginReadsTheClockOnlyForADateItChecks) {
  // Holding a date is not enough for a clock read. The usage expiry counts for decrypt and not for
  // sign, the origination expiry for sign and not for decrypt, and the active date is checked for
  // sign. Tag 0 stands for a key without a date.
  struct Case {
    uint32_t date_tag, purpose;
    int reads;
  } cases[] = {
      {0, KM_PURPOSE_SIGN, 0},
      {KM_TAG_USAGE_EXPIRE_DATETIME, KM_PURPOSE_SIGN, 0},
      {KM_TAG_USAGE_EXPIRE_DATETIME, KM_PURPOSE_DECRYPT, 1},
      {KM_TAG_ORIGINATION_EXPIRE_DATETIME, KM_PURPOSE_SIGN, 1},
      {KM_TAG_ORIGINATION_EXPIRE_DATETIME, KM_PURPOSE_DECRYPT, 0},
      {KM_TAG_ACTIVE_DATETIME, KM_PURPOSE_SIGN, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.date_tag << " purpose " << c.purpose);
    Params p = rsa_request(1024);
    // Active since 1 s or expiring at 5 s, the clock at 2 s: usable keys all.
    if (c.date_tag != 0) p.num64(c.date_tag, c.date_tag == KM_TAG_ACTIVE_DATETIME ? 1000 : 5000);
    KeyReply k = km.generate(p);
    ASSERT_EQ(0, k.result);
    kmfake::set_time(2, 0);
    // Taken after generate, so reads made while the key is created do not count.
    const int before = kmfake::time_reads();
    const uint32_t padding = c.purpose == KM_PURPOSE_SIGN ? KM_PAD_RSA_PKCS1_1_5_SIGN : KM_PAD_RSA_OAEP;
    OpReply b = km.begin(c.purpose, k.blob, op(padding, KM_DIGEST_SHA_2_256));
    EXPECT_EQ(c.reads, kmfake::time_reads() - before);
    EXPECT_EQ(0, b.result);
  }
}

TEST_F(KmRsa, BadRequestsAnswerErrors) {
  // 66560 has 1024 in its low 16 bits, so a size cut to 16 bits would pass as valid. 1026 bits are
  // not a whole number of bytes. 65536 is even and so shares the factor 2 with p - 1, which leaves
  // no private exponent.
  struct Case {
    uint32_t bits;
    uint64_t exponent;
    int expect;
  } cases[] = {{8192, 65537, KM_ERROR_UNSUPPORTED_KEY_SIZE},
               {65536 + 1024, 65537, KM_ERROR_UNSUPPORTED_KEY_SIZE},
               {1028 - 4 + 2, 65537, KM_ERROR_UNSUPPORTED_KEY_SIZE},
               {1024, 65536, KM_ERROR_INVALID_ARGUMENT}};
  for (const Case &c : cases) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, c.bits).num64(KM_TAG_RSA_PUBLIC_EXPONENT,
                                                                                c.exponent);
    EXPECT_EQ(c.expect, km.generate(p).result) << c.bits;
  }
  make_key(1024);
  // Unsigned collection past 512 bytes, empty verification, unknown handle.
  OpReply b = km.begin(KM_PURPOSE_SIGN, blob, op(KM_PAD_NONE, 0));
  ASSERT_EQ(0, b.result);
  OpReply u = km.update(b.handle, Params(), bytes(513, 1));
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, u.result);
  // One byte over the 512 that can be collected: the update fails, yet reports all 513 bytes as
  // consumed.
  EXPECT_EQ(513u, u.consumed);
  b = km.begin(KM_PURPOSE_VERIFY, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256));
  ASSERT_EQ(0, b.result);
  // The order of these three calls matters. The empty finish fails but keeps the operation, the
  // 128-byte one has the right length for a 1024-bit key but wrong content and ends it, and so the
  // last finds an unknown handle.
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km.finish(b.handle, Params(), {}).result);
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km.finish(b.handle, Params(), bytes(128, 3)).result);
  EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km.finish(b.handle, Params(), {}).result);
  // A blob with one byte changed is refused.
  bytes bad = blob;
  bad[40] ^= 1;
  EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km.begin(KM_PURPOSE_SIGN, bad, op(KM_PAD_NONE, 0)).result);
}

}  // namespace

namespace {

// Adds keys whose private half openssl holds as well, so that each side can check what the other
// signed or encrypted. import_new() replaces both priv and blob, which therefore describe the same
// key, the latest one.
class KmRsaImport : public KmRsa {
 protected:
  // An openssl-made key imported as PKCS#8.
  KeyReply import_new(const std::string &bits, Params p = rsa_import_request()) {
    priv = dir + "/priv" + bits + ".der";
    EXPECT_EQ(0, status("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + bits +
                        " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + priv));
    KeyReply k = km.import(p, KM_KEY_FORMAT_PKCS8, read_file(priv));
    // Turns the log lines into failure messages, which puts the reason for a refused import into
    // the test report.
    if (k.result != 0)
      for (const auto &l : kmfake::log_lines()) ADD_FAILURE() << l;
    blob = k.blob;
    return k;
  }
  // Unlike rsa_request() this names no key size or exponent: import takes both from the key
  // itself.
  static Params rsa_import_request() {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    for (uint32_t purpose = 0; purpose <= 3; ++purpose) p.num(KM_TAG_PURPOSE, purpose);
    for (uint32_t d = 0; d <= 6; ++d) p.num(KM_TAG_DIGEST, d);
    for (uint32_t pad : {1u, 2u, 3u, 4u, 5u}) p.num(KM_TAG_PADDING, pad);
    p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
    return p;
  }
  std::string priv;
};

TEST_F(KmRsaImport, ImportedKeysExportOpensslsPublicKeyAndGetTheirSizeAndExponent) {
  for (std::string bits : {"3072", "4096"}) {
    KeyReply k = import_new(bits);
    ASSERT_EQ(0, k.result) << bits;
    bytes der;
    ASSERT_EQ(0, km.export_key(k.blob, &der));
    std::string ref = dir + "/ref.der";
    ASSERT_EQ(0, status("openssl pkey -inform DER -in " + priv + " -pubout -outform DER -out " + ref));
    EXPECT_EQ(read_file(ref), der);
    // The reply's enforced list ends with origin 2, key size and exponent.
    keymaster_key_param_set_t set{};
    uint32_t used = 0;
    ASSERT_EQ(0, keymaster_param_set_read(k.lists.data(), static_cast<uint32_t>(k.lists.size()), k.enforced, &set,
                                          &used));
    // Guards the subtractions below: a shorter list would wrap the unsigned index.
    ASSERT_GE(set.length, 3u);
    EXPECT_EQ(KM_TAG_ORIGIN, set.params[set.length - 3].tag);
    EXPECT_EQ(KM_ORIGIN_IMPORTED, set.params[set.length - 3].integer);
    EXPECT_EQ(static_cast<uint32_t>(std::stoul(bits)), set.params[set.length - 2].integer);
    EXPECT_EQ(65537u, set.params[set.length - 1].long_integer);
    keymaster_free_param_set(&set);
  }
  // priv still names the 4096-bit key of the last pass, so a stated size of 1024 contradicts it.
  Params wrong = rsa_import_request();
  wrong.num(KM_TAG_KEY_SIZE, 1024);
  EXPECT_EQ(KM_ERROR_IMPORT_PARAMETER_MISMATCH, km.import(wrong, KM_KEY_FORMAT_PKCS8, read_file(priv)).result);
  Params raw = rsa_import_request();
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT, km.import(raw, KM_KEY_FORMAT_RAW, read_file(priv)).result);
  bytes broken = read_file(priv);
  // Half of the DER data: its outer length announces more bytes than follow.
  broken.resize(broken.size() / 2);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, km.import(raw, KM_KEY_FORMAT_PKCS8, broken).result);
}

TEST_F(KmRsaImport, OpensslSignaturesVerifyHereAndOurCiphertextsDecryptThere) {
  ASSERT_EQ(0, import_new("2048").result);
  bytes msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i ^ 0x33);
  std::string m = write_file(dir, "msg", msg);
  for (uint32_t d = 1; d <= 6; ++d) {
    SCOPED_TRACE(kDigestName[d]);
    std::string sig = dir + "/sig";
    ASSERT_EQ(0, status(std::string("openssl dgst -") + kDigestName[d] + " -keyform DER -sign " + priv + " -out " +
                        sig + " " + m));
    EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, d), msg, 333, read_file(sig)).result);
    ASSERT_EQ(0, status(std::string("openssl dgst -") + kDigestName[d] + " -keyform DER -sign " + priv +
                        " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:" +
                        kDigestName[d] + " -out " + sig + " " + m));
    bytes pss = read_file(sig);
    EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_RSA_PSS, d), msg, 0, pss).result);
    pss[10] ^= 0x40;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_RSA_PSS, d), msg, 0, pss).result);
  }
  // One trailing byte after the message is a different message.
  bytes data(100, 9);
  OpReply s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, 0), data);
  ASSERT_EQ(0, s.result);
  // The extra byte is zero and there is no digest, so a comparison over the 100 signed bytes alone
  // would miss it.
  data.push_back(0);
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
            km.run(KM_PURPOSE_VERIFY, blob, op(KM_PAD_RSA_PKCS1_1_5_SIGN, 0), data, 0, s.output).result);

  struct Case {
    uint32_t padding, digest;
    std::string opts;
  } cases[] = {{KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512,
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha512 -pkeyopt rsa_mgf1_md:sha1"},
               {KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_SHA_2_256, "-pkeyopt rsa_padding_mode:pkcs1"},
               {KM_PAD_NONE, KM_DIGEST_NONE, "-pkeyopt rsa_padding_mode:none"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opts);
    // Unpadded RSA needs input of the full 256 bytes whose value is below the modulus. The leading
    // 0x21 ensures that, as a 2048-bit modulus starts with at least 0x80.
    bytes plain(c.padding == KM_PAD_NONE ? 256 : 100, 0x21);
    OpReply e = km.run(KM_PURPOSE_ENCRYPT, blob, op(c.padding, c.digest), plain);
    ASSERT_EQ(0, e.result);
    std::string ct = write_file(dir, "ct", e.output), out = dir + "/out";
    ASSERT_EQ(0, status("openssl pkeyutl -decrypt -keyform DER -inkey " + priv + " " + c.opts + " -in " + ct +
                        " -out " + out));
    EXPECT_EQ(plain, read_file(out));
  }
}

// 1033 bits are 129 bytes and one bit, so the modulus and the signature take 130 bytes. PSS
// encodes into one bit less, 1032, which is exactly 129 bytes: the encoded block is one byte
// shorter than the modulus and has to be extended by a leading zero.
TEST_F(KmRsaImport, PssOnAModulusOfOneBitPastAByteVerifiesWithOpenssl) {
  // openssl may come out one bit short of an odd size: draw until it does not.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(0, import_new("1033").result);
    if (run("openssl pkey -inform DER -in " + priv + " -text -noout").find("(1033 bit") != std::string::npos) break;
  }
  bytes der;
  ASSERT_EQ(0, km.export_key(blob, &der));
  std::string pubder = write_file(dir, "p.der", der);
  bytes msg(64, 1);
  std::string m = write_file(dir, "m", msg);
  OpReply s = km.run(KM_PURPOSE_SIGN, blob, op(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256), msg);
  ASSERT_EQ(0, s.result) << kmfake::log_lines().back();
  ASSERT_EQ(130u, s.output.size());
  std::string sig = write_file(dir, "s", s.output);
  // 32 is the SHA-256 digest length. No MGF1 digest is named, so openssl takes the signature
  // digest for it.
  EXPECT_EQ(0, status("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -keyform DER"
                      " -verify " + pubder + " -signature " + sig + " " + m));
}

}  // namespace
