// EC keys through the command entry, cross-checked with the openssl command
// line: export, ECDSA both ways on the four curves, and the checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "km_client.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_engines.h"
#include "kmcore/km_keyrec.h"

namespace {

using namespace kmtest;

// Passing 0 for bits leaves the key size tag out, which the import test uses so that the size has
// to come from the key itself. Digest values 0 to 6 are all authorised, so one key serves every
// digest the tests ask for.
Params ec_key(uint32_t bits) {
  Params p;
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
  for (uint32_t d = 0; d <= 6; ++d) p.num(KM_TAG_DIGEST, d);
  if (bits) p.num(KM_TAG_KEY_SIZE, bits);
  p.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  return p;
}

Params digest(uint32_t d) { return Params().num(KM_TAG_DIGEST, d); }

class KmEcc : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    dir = temp_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  GuardedBuffer buf;
  // The client is built from buf, and members are initialised in declaration order, so buf has to
  // stay declared above it.
  Client km{buf};
  std::string dir;
};

TEST_F(KmEcc, GeneratedKeysExportAndSignForOpensslOnEveryCurve) {
  // The der column is the exact size of the exported public key. An uncompressed point takes 1 + 2
  // * ceil(bits / 8) bytes: for 256 bits that is 65 plus 26 bytes of DER header, giving 91; for
  // 521 bits it is 133 plus 25, giving 158.
  struct Curve {
    uint32_t bits;
    size_t der;
    const char *md;
    uint32_t digest;
  } curves[] = {{224, 80, "sha224", KM_DIGEST_SHA_2_224},
                {256, 91, "sha256", KM_DIGEST_SHA_2_256},
                {384, 120, "sha384", KM_DIGEST_SHA_2_384},
                {521, 158, "sha512", KM_DIGEST_SHA_2_512}};
  bytes msg(700);
  // 700 bytes is 10 * 64 + 60 and also 5 * 128 + 60, so the message ends inside a hash block for
  // all four digests.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 5);
  std::string m = write_file(dir, "msg", msg);
  for (const Curve &c : curves) {
    SCOPED_TRACE(c.bits);
    KeyReply k = km.generate(ec_key(c.bits));
    ASSERT_EQ(0, k.result);
    bytes der;
    ASSERT_EQ(0, km.export_key(k.blob, &der));
    EXPECT_EQ(c.der, der.size());
    std::string d = write_file(dir, "pub.der", der), again = dir + "/again.der";
    // Parsing and writing the key again must give identical bytes, which shows that the export is
    // the very encoding openssl would produce and not just one it can read.
    ASSERT_EQ(0, status("openssl pkey -pubin -inform DER -in " + d + " -outform DER -out " + again));
    EXPECT_EQ(der, read_file(again));
    OpReply s = km.run(KM_PURPOSE_SIGN, k.blob, digest(c.digest), msg, 99);
    ASSERT_EQ(0, s.result) << kmfake::log_lines().front() << kmfake::log_lines().back();
    std::string sig = write_file(dir, "sig", s.output);
    EXPECT_EQ(0, status(std::string("openssl dgst -") + c.md + " -keyform DER -verify " + d + " -signature " + sig +
                        " " + m));
    // A mistake shared by signing and verifying here would pass this line; the openssl check above
    // is what rules it out.
    EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, k.blob, digest(c.digest), msg, 0, s.output).result);
    // Data given to finish is signed too.
    OpReply b = km.begin(KM_PURPOSE_SIGN, k.blob, digest(c.digest));
    // The whole message arrives with finish and no update comes first. ECDSA signatures need not
    // repeat, so this one is verified and not compared with s.output.
    OpReply f = km.finish(b.handle, Params(), msg);
    ASSERT_EQ(0, f.result);
    EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, k.blob, digest(c.digest), msg, 0, f.output).result);
    // Without a digest the data itself is signed.
    bytes h(msg.begin(), msg.begin() + 32);
    // 32 bytes is longer than the 28-byte order of the 224-bit curve and shorter than the 48 and
    // 66 bytes of the two largest, so both the cut to the leftmost bits and the short input are
    // checked.
    std::string hf = write_file(dir, "h", h);
    s = km.run(KM_PURPOSE_SIGN, k.blob, digest(KM_DIGEST_NONE), h);
    ASSERT_EQ(0, s.result);
    sig = write_file(dir, "sig2", s.output);
    // Without a digest option pkeyutl takes the file as the value to verify, matching
    // KM_DIGEST_NONE.
    EXPECT_EQ(0, status("openssl pkeyutl -verify -pubin -keyform DER -inkey " + d + " -in " + hf + " -sigfile " + sig));
  }
}

TEST_F(KmEcc, OpensslSignaturesOfImportedKeysVerifyHere) {
  for (const char *curve : {"P-256", "P-384"}) {
    SCOPED_TRACE(curve);
    std::string priv = dir + "/ec.der";
    // The pipeline reports the status of its last command, but a failed genpkey leaves pkcs8
    // without a key to read, so that failure shows as well.
    ASSERT_EQ(0, status(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve +
                        " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + priv));
    KeyReply k = km.import(ec_key(0), KM_KEY_FORMAT_PKCS8, read_file(priv));
    ASSERT_EQ(0, k.result);
    bytes der;
    ASSERT_EQ(0, km.export_key(k.blob, &der));
    std::string ref = dir + "/ref.der";
    ASSERT_EQ(0, status("openssl pkey -inform DER -in " + priv + " -pubout -outform DER -out " + ref));
    // The private key went in and the public key comes out, so equality with openssl's own
    // derivation proves the imported point.
    EXPECT_EQ(read_file(ref), der);
    bytes msg(123, 0x42);
    std::string m = write_file(dir, "m", msg), sig = dir + "/sig";
    ASSERT_EQ(0, status("openssl dgst -sha256 -keyform DER -sign " + priv + " -out " + sig + " " + m));
    bytes s = read_file(sig);
    EXPECT_EQ(0, km.run(KM_PURPOSE_VERIFY, k.blob, digest(KM_DIGEST_SHA_2_256), msg, 10, s).result);
    // One flipped bit, 0x42 to 0x43, under an unchanged signature must turn success into a
    // verification failure.
    msg[0] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km.run(KM_PURPOSE_VERIFY, k.blob, digest(KM_DIGEST_SHA_2_256), msg, 0, s).result);
  }
}

TEST_F(KmEcc, BadRequestsAnswerErrors) {
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, km.generate(ec_key(192)).result);
  Params two = ec_key(256);
  // The second size equals the first, yet the request is refused: the tag may not be repeated,
  // even with the same value.
  two.num(KM_TAG_KEY_SIZE, 256);
  EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, km.generate(two).result);
  Params p;
  // The key allows one purpose and one digest, so each begin below breaks exactly one of the two
  // lists.
  p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
  p.num(KM_TAG_DIGEST, KM_DIGEST_SHA1).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  KeyReply k = km.generate(p);
  ASSERT_EQ(0, k.result);
  EXPECT_EQ(KM_ERROR_INCOMPATIBLE_DIGEST, km.begin(KM_PURPOSE_SIGN, k.blob, digest(KM_DIGEST_SHA_2_256)).result);
  EXPECT_EQ(KM_ERROR_INCOMPATIBLE_PURPOSE, km.begin(KM_PURPOSE_VERIFY, k.blob, digest(KM_DIGEST_SHA1)).result);
  // Nothing to sign is an error, not a signature of zeros.
  Params none = ec_key(256);
  KeyReply n = km.generate(none);
  ASSERT_EQ(0, n.result);
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, km.run(KM_PURPOSE_SIGN, n.blob, digest(KM_DIGEST_NONE), {}).result);
  // Verifying empty data reports a failed verification, not the length error that signing gives.
  // The signature is 70 bytes of 0x01, which is no DER sequence.
  EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
            km.run(KM_PURPOSE_VERIFY, n.blob, digest(KM_DIGEST_NONE), {}, 0, bytes(70, 1)).result);
}

}  // namespace

namespace {

// The EC routines other parts of the keymaster call by name: the size check,
// the record's buffers, and the two primitives over a generated key.
TEST(KmEccRoutines, SizeCheckRecordAndPrimitives) {
  kmfake::reset();
  for (uint32_t bits : {224u, 256u, 384u, 521u}) EXPECT_EQ(0, keymaster_ecc_is_key_size_support(bits)) << bits;
  for (uint32_t bits : {0u, 192u, 255u, 512u}) {
    kmfake::clear_log();
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, keymaster_ecc_is_key_size_support(bits)) << bits;
    EXPECT_TRUE(kmfake::logged("keymaster ecc unsupported key size\n"));
  }
  EXPECT_EQ(-1, keymaster_ecc_keymalloc(32, nullptr));
  keymaster_ecc_key key{};
  // Record sizes are in bytes, unlike the size check above, which takes bits: 32 here means the
  // 256-bit curve.
  ASSERT_EQ(0, keymaster_ecc_keymalloc(32, &key));
  EXPECT_EQ(32u, key.K.length);
  ASSERT_EQ(0, keymaster_ecc_genkey(32, &key));
  uint8_t hash[32];
  for (uint32_t i = 0; i < sizeof(hash); ++i) hash[i] = static_cast<uint8_t>(i * 7);
  uint8_t sig[256];
  // n goes in as the room in sig and is then used as the signature's length in the verify calls.
  uint32_t n = sizeof(sig);
  ASSERT_GE(keymaster_ecc_sign(&key, hash, sizeof(hash), sig, &n), 0);
  EXPECT_EQ(0x30, sig[0]) << "a DER ECDSA-Sig-Value with no prefix";
  EXPECT_EQ(0, keymaster_ecc_verify(&key, hash, sizeof(hash), sig, n));
  hash[0] ^= 1;
  // The primitive answers a plain -1 for a mismatch, not KM_ERROR_VERIFICATION_FAILED as the
  // command entry does.
  EXPECT_EQ(-1, keymaster_ecc_verify(&key, hash, sizeof(hash), sig, n));
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, keymaster_ecc_sign(&key, hash, 0, sig, &n));
  EXPECT_EQ(0, keymaster_ecc_keyfree(&key));
  // Freeing also clears the pointer in the record, so no dangling buffer stays behind in it.
  EXPECT_EQ(nullptr, key.K.data);
}

}  // namespace
