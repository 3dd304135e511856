// DER writer, public-key writers and certificate writer against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "matrix_s/x509_writer.h"
#include "openssl_keys.h"

namespace {

// The writers fill a buffer from its end towards its start, so `p` begins one past the last byte
// and ends on the first byte written. A negative result becomes an empty vector, which the tests
// use to expect a refusal.
Bytes write_with(const std::function<int32_t(unsigned char **, unsigned char *)> &fn, size_t room = 4096) {
  Bytes buf(room);
  unsigned char *p = buf.data() + buf.size();
  int32_t n = fn(&p, buf.data());
  if (n < 0) return Bytes();
  // The returned length must equal the distance the pointer moved, since enclosing structures rely
  // on both.
  EXPECT_EQ(p, buf.data() + buf.size() - n);
  // The encoding sits at the end of the buffer, so it is cut out from `p` onwards.
  return Bytes(p, buf.data() + buf.size());
}

TEST(DerWriter, LengthsAndPrimitives) {
  const struct {
    uint32_t len;
    const char *enc;
  } lens[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {300, "82012c"}, {65535, "82ffff"}};
  for (const auto &c : lens) {
    EXPECT_EQ(tohex(write_with([&](unsigned char **p, unsigned char *s) { return der_write_len(p, s, c.len); })),
              c.enc);
  }
  unsigned char tiny[4];
  unsigned char *p = tiny + 4;
  // The largest length in two bytes is 65535, so 70000 is refused even though four bytes of room
  // would hold its encoding.
  EXPECT_EQ(der_write_len(&p, tiny, 70000), -1);  // beyond two length bytes
  EXPECT_EQ(tohex(write_with([](unsigned char **p, unsigned char *s) { return der_write_bool(p, s, 1); })), "0101ff");
  // The top bit of 0x80 would mark a negative INTEGER, so a zero byte goes in front and the
  // content length becomes two.
  EXPECT_EQ(tohex(write_with([](unsigned char **p, unsigned char *s) { return der_write_small_int(p, s, 0x80); })),
            "02020080");
  // Zero still needs one content byte, while c30102 has its top bit set and so grows to four
  // bytes.
  pstm_int zero, big;
  pstm_init(nullptr, &zero);
  pstm_init(nullptr, &big);
  const Bytes c3 = hex("c30102");
  pstm_read_unsigned_bin(&big, c3.data(), 3);
  EXPECT_EQ(tohex(write_with([&](unsigned char **p, unsigned char *s) { return der_write_bigint(nullptr, p, s, &zero); })),
            "020100");
  EXPECT_EQ(tohex(write_with([&](unsigned char **p, unsigned char *s) { return der_write_bigint(nullptr, p, s, &big); })),
            "020400c30102");
  pstm_clear(&big);
  // Bits: 9 bits take two bytes and seven unused bits.
  const Bytes bits = hex("8080");
  // The content length is three: the count of unused bits, 07, then the two data bytes.
  EXPECT_EQ(tohex(write_with([&](unsigned char **p, unsigned char *s) { return der_write_bitstring(p, s, bits.data(), 9); })),
            "0303078080");
  // 1234 is no known algorithm identifier, so the writer must fail and the helper returns an empty
  // vector.
  EXPECT_EQ(write_with([](unsigned char **p, unsigned char *s) { return der_write_alg_id(p, s, 1234); }), Bytes());
}

// Compares the encoded public key with OpenSSL's for three sizes. The cross-check with the
// command-line tool and the failure cases run for one size only.
TEST(DerWriter, RsaPublicKeysMatchOpenSsl) {
  ScratchDir dir("derrsa");
  for (int bits : {1024, 2048, 4096}) {
    EVP_PKEY *pkey = EVP_RSA_gen(bits);
    ASSERT_NE(pkey, nullptr);
    psRsaKey_t key;
    rsa_from_evp(pkey, &key);
    Bytes spki = write_with([&](unsigned char **p, unsigned char *s) {
      return x509_write_publickey(nullptr, p, s, &key, OID_RSA_KEY_ALG);
    });
    EXPECT_EQ(spki, i2d_pub(pkey)) << bits;
    if (bits == 2048) {
      // The command-line tool gives the same bytes.
      FILE *f = std::fopen(dir.file("k.pem").c_str(), "w");
      PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(f);
      ASSERT_EQ(dir.run("openssl pkey -in " + dir.file("k.pem") + " -pubout -outform DER -out " + dir.file("k.der")), 0);
      EXPECT_EQ(spki, dir.read("k.der"));
      // One byte short: -9.
      Bytes small(spki.size() - 1);
      // The writer is called directly here because the helper would hide the exact error code.
      unsigned char *p = small.data() + small.size();
      EXPECT_EQ(x509_write_publickey(nullptr, &p, small.data(), &key, OID_RSA_KEY_ALG), -9);
      // The pointer is set back to the end because the call before may have moved it before it ran
      // out of room.
      p = small.data() + small.size();
      // The key is RSA but the algorithm named is ECDSA; this mismatch is an argument error,
      // distinct from the lack of room above.
      EXPECT_EQ(x509_write_publickey(nullptr, &p, small.data(), &key, OID_ECDSA_KEY_ALG), -1);
    }
    psRsaClearKey(&key);
    EVP_PKEY_free(pkey);
  }
}

TEST(DerWriter, EcPublicKeysMatchOpenSsl) {
  const struct {
    uint16_t id;
    const char *group;
    // For P-256: a 2-byte header, 21 bytes of algorithm and curve identifiers, and a bit string of
    // 2 + 1 + 65 bytes make 91. P-521 gives 158 because its outer and bit string lengths each need
    // one more byte.
    size_t spki_len;
  } curves[] = {{IANA_SECP192R1, "prime192v1", 75}, {IANA_SECP224R1, "secp224r1", 80},
                {IANA_SECP256R1, "prime256v1", 91}, {IANA_SECP384R1, "secp384r1", 120},
                {IANA_SECP521R1, "secp521r1", 158}};
  for (const auto &c : curves) {
    const psEccCurve_t *curve = nullptr;
    ASSERT_EQ(getEccParamById(c.id, &curve), 0);
    psEccKey_t *key = nullptr;
    ASSERT_EQ(psEccMakeKeyEx(nullptr, &key, curve, test_random), 0);
    // Each coordinate takes the full field size, 66 bytes for P-521. The point format has no
    // separate lengths, so a shortened coordinate would shift the other one.
    Bytes x(curve->size), y(curve->size);
    pstm_to_unsigned_bin_nr(&key->pubkey.x, x.data(), x.size());
    pstm_to_unsigned_bin_nr(&key->pubkey.y, y.data(), y.size());
    Bytes spki = write_with([&](unsigned char **p, unsigned char *s) {
      return x509_export_ecc_key(nullptr, p, s, key, nullptr, x.data(), x.size(), y.data(), y.size());
    });
    EXPECT_EQ(spki.size(), c.spki_len);
    // The same point through OpenSSL.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    // OpenSSL builds its key from the group name and the raw point alone, so its encoding is
    // independent of the code under test. The parameters point into `point`, which must stay alive
    // until the key is built.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(c.group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1) << c.group;
    EXPECT_EQ(spki, i2d_pub(pkey)) << c.group;
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    psEccFreeKey(&key);
  }
  psEccKey_t unknown;
  // An identifier outside the supported curves has no object identifier to write, so the export
  // must fail and not produce a key without a curve.
  psEccCurve_t fake{99, 32, "none", nullptr, 0};
  psEccInitKey(nullptr, &unknown, &fake);
  Bytes xy(32, 1);
  EXPECT_EQ(write_with([&](unsigned char **p, unsigned char *s) {
              return x509_export_ecc_key(nullptr, p, s, &unknown, nullptr, xy.data(), 32, xy.data(), 32);
            }),
            Bytes());
}

// Describes a complete self-signed CA certificate that each test may alter. The description holds
// pointers to the name, the SAN entries and the key, so these are members that live as long as it
// does.
class CertWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    pkey_ = EVP_RSA_gen(2048);
    ASSERT_NE(pkey_, nullptr);
    rsa_from_evp(pkey_, &key_);
    // Entries are told apart by position. The third is null, which leaves that attribute out: the
    // parsed subject must go straight from the state to the organisation.
    name_ = {{"CN", DER_TAG_PRINTABLE_STRING}, {"Shanghai", DER_TAG_UTF8_STRING}, {nullptr, 0},
             {"Test Devices", DER_TAG_UTF8_STRING}, {"TEE", DER_TAG_UTF8_STRING},
             {"Test Root", DER_TAG_UTF8_STRING}};
    // These arrays are static because the description keeps their addresses after SetUp has
    // returned.
    static const unsigned char serial[] = {0x01, 0x23, 0x45};
    static const unsigned char keyid[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    static const char dns[] = "tee.example";
    static const unsigned char upn_oid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};
    static const unsigned char upn_val[] = {0x0c, 0x03, 'a', '@', 'b'};
    // Type 2 is a DNS name. The length leaves out the terminating zero, which must not enter the
    // certificate.
    san_[0] = {2, reinterpret_cast<const unsigned char *>(dns), sizeof dns - 1, nullptr, 0};
    // Type 0 is an otherName, which needs an object identifier as well as a value. The value is
    // already DER: tag 0c, length 3, then three characters.
    san_[1] = {0, upn_val, sizeof upn_val, upn_oid, sizeof upn_oid};
    desc_ = x509_cert_desc{};
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    desc_.version = 2;
    desc_.serial = serial;
    desc_.serial_len = sizeof serial;
    desc_.issuer = &name_;
    // Issuer and subject share one name object, which makes the certificate its own issuer.
    desc_.subject = &name_;
    desc_.sig_alg = OID_SHA256_RSA_SIG;
    desc_.key_alg = OID_RSA_KEY_ALG;
    desc_.not_before = "200101000000Z";
    desc_.not_before_tag = DER_TAG_UTC_TIME;
    desc_.not_after = "20491231235959Z";
    // The caller picks the time tag and the text must suit it: UTCTime has a two-digit year,
    // GeneralizedTime has four digits. Both forms are used so that each gets parsed.
    desc_.not_after_tag = DER_TAG_GENERALIZED_TIME;
    desc_.subject_key = &key_;
    desc_.basic_ca = 1;
    desc_.path_len = 2;
    desc_.san = san_;
    desc_.san_count = 2;
    desc_.ski = keyid;
    desc_.ski_len = sizeof keyid;
    // Both key identifiers are the same because the certificate is signed with its own key.
    // OpenSSL compares them when it looks for the issuer.
    desc_.aki_key_id = keyid;
    desc_.aki_key_id_len = sizeof keyid;
    desc_.key_usage = 0x06;  // keyCertSign, cRLSign
    // Bits 1 and 2 must appear as server and client authentication in the parsed text.
    desc_.ext_key_usage = (1u << 1) | (1u << 2);
    desc_.critical = X509_CRIT_BASIC_CONSTRAINTS | X509_CRIT_KEY_USAGE;
  }
  void TearDown() override {
    psRsaClearKey(&key_);
    EVP_PKEY_free(pkey_);
  }
  EVP_PKEY *pkey_ = nullptr;
  // Value-initialised, because TearDown runs even if SetUp stops before filling the key.
  psRsaKey_t key_{};
  x509_name name_{};
  x509_san_entry san_[2]{};
  x509_cert_desc desc_{};
};

TEST_F(CertWriter, SelfSignedCaParsesAndVerifiesWithOpenSsl) {
  Bytes cert(3072);
  int32_t n = x509_write_certificate(nullptr, &desc_, &key_, cert.data(), cert.size());
  ASSERT_GT(n, 0);
  // The finished certificate must start at the front of the buffer, since cutting it to `n` bytes
  // keeps the beginning. The DER writers above leave their result at the end instead.
  cert.resize(n);
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
  const unsigned char *p = cert.data();
  X509 *x = d2i_X509(nullptr, &p, n);
  ASSERT_NE(x, nullptr);
  // A parsed structure alone says nothing about the signature, so it is checked against the key
  // that made it.
  EXPECT_EQ(X509_verify(x, pkey_), 1);
  X509_free(x);

  ScratchDir dir("x509w");
  dir.write("c.der", cert);
  ASSERT_EQ(dir.run("openssl x509 -inform DER -in " + dir.file("c.der") + " -out " + dir.file("c.pem")), 0);
  ASSERT_EQ(dir.run("openssl x509 -in " + dir.file("c.pem") + " -text -noout", "text.txt"), 0);
  const std::string text = dir.text("text.txt");
  for (const char *want : {"CA:TRUE, pathlen:2", "Certificate Sign, CRL Sign", "TLS Web Server Authentication",
                           "TLS Web Client Authentication", "DNS:tee.example", "X509v3 Subject Key Identifier",
                           "X509v3 Authority Key Identifier", "C = CN, ST = Shanghai, O = Test Devices"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The certificate serves as its own trust anchor. This brings in the CA flag, key usage, key
  // identifiers and validity dates together, so the current time must lie between the two dates
  // set above.
  EXPECT_EQ(dir.run("openssl verify -CAfile " + dir.file("c.pem") + " " + dir.file("c.pem"), "verify.txt"), 0)
      << dir.text("verify.txt");
  EXPECT_EQ(dir.run("openssl asn1parse -inform DER -in " + dir.file("c.der")), 0);
}

TEST_F(CertWriter, RefusalsAndCapacity) {
  desc_.path_len = 128;
  // The buffer is null with no room, so bad descriptions must be rejected before anything is
  // written.
  EXPECT_EQ(x509_write_certificate(nullptr, &desc_, &key_, nullptr, 0), -1);
  // Restored so that the algorithm is the only reason for the next refusals.
  desc_.path_len = 2;
  for (int32_t alg : {OID_MD5_RSA_SIG, OID_SHA512_RSA_SIG}) {
    desc_.sig_alg = alg;
    EXPECT_EQ(x509_write_certificate(nullptr, &desc_, &key_, nullptr, 0), PS_UNSUPPORTED_FAIL);
  }
  desc_.sig_alg = OID_SHA1_RSA_SIG;
  Bytes small(100, 0xee);
  int32_t n = x509_write_certificate(nullptr, &desc_, &key_, small.data(), small.size());
  // A buffer that is too small is no error: the result is the length needed, so a caller can
  // compare it with its room and try again.
  EXPECT_GT(n, 100);
  // A certificate that does not fit must leave the buffer alone, without a partial copy.
  EXPECT_EQ(small, Bytes(100, 0xee));
}

}  // namespace
