// Certificate and PKCS #8 parsing against material made by the openssl tool.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto_primitives/ps_random.h"
#include "crypto_primitives/ps_x509.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Adapter from the library's random callback to RAND_bytes: success, which RAND_bytes reports as
// 1, becomes the number of bytes written, and failure becomes -1. The last argument, a user
// pointer, is ignored.
int32_t prng(unsigned char *buf, uint32_t len, void *) { return RAND_bytes(buf, len) == 1 ? int32_t(len) : -1; }

// Fixture whose keys and certificates are generated once for the suite, because RSA key generation
// is slow. The tests only read the files back and own the structures they parse from them.
class X509Parse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test processes running at once out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("psx509." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string() + "/";
    // The steps are joined with && so that the first failure ends the script. Root (pathlen:0)
    // signs Inter and leaf.pem, while Inter signs leaf2.pem. Both leaf certificates come from the
    // same request, so they carry the same P-256 key.
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Root -days 3650 "
        "-addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=critical,keyCertSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj /CN=Inter && "
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > ca.ext && "
        "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 365 -extfile ca.ext -out int.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=Leaf && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 365 -out leaf.pem && "
        "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 4 -days 365 -out leaf2.pem && "
        "for c in ca int leaf leaf2; do openssl x509 -in $c.pem -outform DER -out $c.der; done && "
        "openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8 && "
        "openssl pkcs8 -topk8 -nocrypt -in int.key -outform DER -out int.p8 > log.txt 2>&1";
    ASSERT_EQ(std::system((script + " > " + d + "setup.log 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // A missing file yields an empty vector, not an error, so the failure shows up in the parse that
  // follows.
  static Bytes read(const std::string &name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Expects the parser to report the whole file as consumed. The caller gets the certificate and
  // must release it with psX509FreeCert; it is null if the parser stored nothing.
  static psX509Cert_t *parse(const std::string &name) {
    Bytes b = read(name);
    psX509Cert_t *c = nullptr;
    EXPECT_EQ(psX509ParseCert(nullptr, b.data(), b.size(), &c, 0), int32_t(b.size()));
    return c;
  }
  static std::filesystem::path dir_;
};
std::filesystem::path X509Parse::dir_;

TEST_F(X509Parse, ParsesAndAuthenticates) {
  psX509Cert_t *ca = parse("ca.der"), *leaf = parse("leaf.der"), *inter = parse("int.der");
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(ca->publicKey.type, PS_RSA);
  // The size is in bytes: 2048 bits / 8 = 256.
  EXPECT_EQ(ca->publicKey.keysize, 256u);
  EXPECT_EQ(ca->isCA, 1);
  EXPECT_EQ(ca->pathLen, 0);
  EXPECT_EQ(ca->sigAlgorithm, OID_SHA256_RSA_SIG);
  EXPECT_EQ(ca->authFailFlags, 0u);
  EXPECT_EQ(leaf->publicKey.type, PS_ECC);
  EXPECT_EQ(leaf->publicKey.key.ecc.curve->curveId, IANA_SECP256R1);
  psX509Cert_t *found = nullptr;
  // The subject comes first and the candidate issuer second; the certificate that matched comes
  // back through found.
  EXPECT_EQ(psX509AuthenticateCert(nullptr, leaf, ca, &found, nullptr, nullptr), 0);
  EXPECT_EQ(found, ca);
  EXPECT_EQ(leaf->authStatus, PS_CERT_AUTH_PASS);
  EXPECT_EQ(psX509ValidateChain(nullptr, leaf, ca), 0);
  // The leaf is no CA; the intermediate did not sign this leaf.
  EXPECT_EQ(psX509AuthenticateCert(nullptr, inter, leaf, nullptr, nullptr, nullptr), PS_CERT_AUTH_FAIL_DN);
  // Both calls stop at the names: Inter and Leaf were each issued by Root, so neither issuer name
  // equals the subject of the certificate offered here.
  EXPECT_EQ(psX509AuthenticateCert(nullptr, leaf, inter, nullptr, nullptr, nullptr), PS_CERT_AUTH_FAIL_DN);
  psX509FreeCert(ca);
  psX509FreeCert(leaf);
  psX509FreeCert(inter);
}

// Two DER certificates laid end to end parse into one linked list, leaf2 first and its issuer
// Inter next. Root's pathlen:0 allows no further CA below it, so Inter's presence must break the
// chain.
TEST_F(X509Parse, ChainOfTwoBreaksTheRootPathLength) {
  Bytes both = read("leaf2.der"), inter = read("int.der");
  both.insert(both.end(), inter.begin(), inter.end());
  psX509Cert_t *chain = nullptr, *ca = parse("ca.der");
  ASSERT_EQ(psX509ParseCert(nullptr, both.data(), both.size(), &chain, 0), int32_t(both.size()));
  ASSERT_NE(chain->next, nullptr);
  // The single link from leaf2 to Inter is valid, which pins the failure below on the basic
  // constraints and not on a bad signature.
  EXPECT_EQ(psX509AuthenticateCert(nullptr, chain, chain->next, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(psX509ValidateChain(nullptr, chain, ca), PS_CERT_AUTH_FAIL_BC);
  psX509FreeCert(chain);
  psX509FreeCert(ca);
}

TEST_F(X509Parse, TamperedAndTruncatedInput) {
  Bytes leaf = read("leaf.der");
  psX509Cert_t *c = nullptr, *ca = parse("ca.der");
  // The outer DER length promises one byte more than is supplied.
  EXPECT_LT(psX509ParseCert(nullptr, leaf.data(), leaf.size() - 1, &c, 0), 0);
  EXPECT_EQ(c, nullptr);
  // Root's RSA signature fills the last 256 bytes of the certificate, so offset size - 5 lies in
  // it. No DER length changes, so parsing still succeeds and only authentication can notice.
  leaf[leaf.size() - 5] ^= 0x01;  // inside the signature
  ASSERT_GT(psX509ParseCert(nullptr, leaf.data(), leaf.size(), &c, 0), 0);
  EXPECT_EQ(psX509AuthenticateCert(nullptr, c, ca, nullptr, nullptr, nullptr), PS_CERT_AUTH_FAIL_SIG);
  psX509FreeCert(c);
  psX509FreeCert(ca);
}

TEST_F(X509Parse, Pkcs8KeysMatchTheirCertificates) {
  // Installed before the private key operations, which may draw random numbers, and removed at the
  // end of the test so that it does not outlive it.
  psSetPrngSource(prng);
  Bytes ec = read("leaf.p8"), rsa = read("int.p8");
  psPubKey_t *k = nullptr;
  ASSERT_EQ(pkcs8ParsePrivBin(nullptr, ec.data(), ec.size(), nullptr, &k), 0);
  ASSERT_EQ(k->type, PS_ECC);
  psX509Cert_t *leaf = parse("leaf.der");
  Bytes hash(32, 0x42), sig(256);
  uint32_t slen = 0;
  ASSERT_EQ(psEccSignHashForkeymaster(nullptr, hash.data(), 32, sig.data(), 256, &k->key.ecc, &slen, 0), 0);
  int32_t status = 0;
  // Two results are checked: the return value says that the verification ran, and status says
  // whether the signature matched.
  ASSERT_EQ(psEcDsaValidateSignature(nullptr, &leaf->publicKey.key.ecc, sig.data(), slen, hash.data(), 32, &status), 0);
  EXPECT_EQ(status, 1);
  psFreePubKey(k);
  psX509FreeCert(leaf);

  ASSERT_EQ(pkcs8ParsePrivBin(nullptr, rsa.data(), rsa.size(), nullptr, &k), 0);
  ASSERT_EQ(k->type, PS_RSA);
  psX509Cert_t *inter = parse("int.der");
  // With a leading byte of 0x01 the block is smaller than any 2048-bit modulus, whose top bit is
  // set, so the raw RSA round trip can give back exactly the same 256 bytes.
  Bytes m(256, 0x01), c(256), back(256);
  uint32_t n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &inter->publicKey.key.rsa, m.data(), 256, c.data(), &n, PS_PUBKEY, nullptr), 0);
  n = 256;
  ASSERT_EQ(psRsaCrypt(nullptr, &k->key.rsa, c.data(), 256, back.data(), &n, PS_PRIVKEY, nullptr), 0);
  EXPECT_EQ(back, m);
  psFreePubKey(k);
  psX509FreeCert(inter);
  EXPECT_EQ(pkcs8ParsePrivBin(nullptr, rsa.data(), rsa.size() - 3, nullptr, &k), PS_FAILURE);
  // The key is stored unencrypted, and a password given with it is expected to be refused, not
  // ignored.
  EXPECT_EQ(pkcs8ParsePrivBin(nullptr, rsa.data(), rsa.size(), "secret", &k), PS_UNSUPPORTED_FAIL);
  psSetPrngSource(nullptr);
}

}  // namespace
