// `tee-sim km ...` through the whole phone: the normal world's driver
// request to the gate, the real km_service behind it. Results are checked
// with the openssl command line, never with our own crypto.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "km_command.h"
#include "nw_client.h"
#include "nw_keymaster.h"
#include "phone_boot.h"
#include "phone_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::testsupport;

// Wire values a normal-world client puts into keymaster messages.
constexpr uint32_t kTagPurpose = 0x20000001, kTagAlgorithm = 0x10000002, kTagKeySize = 0x30000003,
                   kTagBlockMode = 0x20000004, kTagDigest = 0x20000005, kTagPadding = 0x20000006,
                   kTagMinMacLength = 0x30000008, kTagExponent = 0x500000c8, kTagBlobUsage = 0x1000012d,
                   kTagNoAuthRequired = 0x700001f7, kTagMacLength = 0x300003eb;
constexpr uint32_t kRsa = 1, kEc = 3, kAes = 32, kHmac = 128;
constexpr uint32_t kEncrypt = 0, kDecrypt = 1, kSign = 2, kVerify = 3;
constexpr uint32_t kPadNone = 1, kPadOaep = 2, kPadPss = 3, kPadPkcs1Encrypt = 4, kPadPkcs1Sign = 5,
                   kPadPkcs7 = 64;
constexpr uint32_t kModeGcm = 32;
constexpr uint32_t kDigestNone = 0, kDigestSha256 = 4;
constexpr uint32_t kFormatX509 = 0, kFormatPkcs8 = 1, kFormatRaw = 3;

// The keymaster answers its first request, slow set-up and all.
void warm_up(teesim::PhoneBoot &phone) {
  // Command 14 asks for the list of algorithms and is sent without parameters, so it wakes the
  // service without making a key. A failed assertion here leaves only this helper, not the boot
  // that called it.
  teesim::NwClient client(phone.normal_world());
  const teesim::KmResult r = client.km_request(14);
  ASSERT_TRUE(r.delivered && r.result == 0) << "the keymaster does not answer";
}

// One phone serves all tests of a suite. Its data and the keys directory pass from test to test,
// and names such as rsa, message and sig are used again, so each test has to create what it reads.
// A derived suite runs through the same set-up and gets a phone and a directory of its own.
class KmClient : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Real time: a gatekeeper verification behind the keymaster can take
    // longer than a scaled second on a sanitizer build.
    setenv("L4H_TIME_SCALE", "1", 1);
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/km-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    _dir = new fs::path(tmpl);
    // The km command refuses a keys directory that does not exist, so it is made before a test
    // asks for a key.
    fs::create_directories(*_dir / "keys");
    boot_phone();
  }
  static void boot_phone() {
    teesim::PhoneOptions options;
    options.quiet = true;
    // The data path is the same at every call, which is what lets restart_phone boot a new phone
    // on the old state. The pointer is set before the boot, so TearDownTestSuite can stop and free
    // a phone whose boot failed.
    _phone = new teesim::PhoneBoot(TEE_SIM_CONFIG, (*_dir / "phone").string(), options);
    const teesim::BootResult r = _phone->boot(std::chrono::seconds(90));
    ASSERT_TRUE(r.complete) << r.reason;
    warm_up(*_phone);
  }
  // The whole phone stops and a new one boots on the same data directory.
  static void restart_phone() {
    // The old phone is stopped and freed before its successor opens the same directory, so the two
    // do not use it at once. The pointer is cleared in between; a failure before the new phone
    // exists then leaves null and not a freed object.
    _phone->stop();
    delete _phone;
    _phone = nullptr;
    boot_phone();
  }
  static void TearDownTestSuite() {
    // Stops the phone before its directory is removed beneath it. Both pointers go back to null
    // because KmRestart shares these static members with KmClient, and its set-up then starts from
    // an empty state.
    if (_phone)
      _phone->stop();
    delete _phone;
    _phone = nullptr;
    if (_dir)
      fs::remove_all(*_dir);
    delete _dir;
    _dir = nullptr;
  }
  void SetUp() override { ASSERT_NE(_phone, nullptr); }

  static std::string path(const std::string &name) { return (*_dir / name).string(); }
  static std::string keys() { return path("keys"); }

  // One `tee-sim km` command; its exit code, with what it wrote to stderr.
  int km(std::vector<std::string> args, std::string *err = nullptr) {
    // The command takes a C argument list. The pointers reach into the strings of args, which is
    // passed by value and so stays alive and writable for the call. Element 0 is the subcommand,
    // such as export, not a program name, and no null pointer follows the last element.
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    // Stderr is caught on every call, so its text can be checked or shown. Tests that want the
    // command's stdout capture it around this call; the two captures are separate.
    testing::internal::CaptureStderr();
    const int rc = teesim::km_command_main(*_phone, static_cast<int>(argv.size()), argv.data());
    const std::string e = testing::internal::GetCapturedStderr();
    if (err)
      *err = e;
    else if (rc != 0)
      std::printf("%s", e.c_str()); // the reason, beside the failed expectation
    return rc;
  }
  int key_cmd(const std::string &cmd, const std::string &key, std::vector<std::string> more) {
    // The subcommand has to come first. The key options follow it, and the caller's own options go
    // to the end.
    std::vector<std::string> a = {cmd, "--keys", keys(), "--key", key};
    a.insert(a.end(), more.begin(), more.end());
    return km(a);
  }
  static Bytes pattern(size_t n) {
    Bytes b(n);
    // Each byte is 31 more than the last, modulo 256: 7, 38, 69 and so on. As 31 is odd, the
    // values repeat only after 256 bytes. A shorter pattern is a prefix of a longer one, so
    // pattern(4999) differs from pattern(5000) just by its missing last byte.
    for (size_t i = 0; i < n; ++i)
      b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
  }
  // Exports the key and converts it to PEM with openssl: what openssl
  // accepts here is what a normal-world app would get.
  std::string export_pem(const std::string &key) {
    const std::string der = path(key + ".pub.der"), pem = path(key + ".pub.pem");
    // These checks are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which a function returning a string cannot do. The path comes back even after a failure.
    EXPECT_EQ(0, key_cmd("export", key, {"--out", der}));
    EXPECT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + der + " -out " + pem));
    return pem;
  }

  // The keymaster signs `msg` into `sig`, or checks `sig` over it.
  int sign_here(const std::string &key, const std::string &digest, const std::string &padding,
                const std::string &msg, const std::string &sig) {
    // An EC key has no padding, so callers pass an empty string for it and the option is left off
    // entirely.
    std::vector<std::string> a = {"--purpose", "sign", "--digest", digest, "--in", msg, "--out", sig};
    if (!padding.empty())
      a.insert(a.end(), {"--padding", padding});
    return key_cmd("crypt", key, a);
  }
  int verify_here(const std::string &key, const std::string &digest, const std::string &padding,
                  const std::string &msg, const std::string &sig) {
    std::vector<std::string> a = {"--purpose", "verify", "--digest", digest, "--in", msg, "--signature", sig};
    if (!padding.empty())
      a.insert(a.end(), {"--padding", padding});
    // Built by hand instead of through key_cmd, because km prints the reason for a failure unless
    // it is given a string to put it in.
    std::vector<std::string> cmd = {"crypt", "--keys", keys(), "--key", key};
    cmd.insert(cmd.end(), a.begin(), a.end());
    std::string err; // a refusal is an expected outcome here
    return km(cmd, &err);
  }
  // The keymaster's export equals openssl's DER of the same public key:
  // from the private key openssl made, or re-encoded from ours.
  void expect_export_is_openssl(const std::string &key, const std::string &private_pem) {
    // The export stays in the directory under the key's name plus .der, and later steps hand that
    // file to openssl. With no private PEM, openssl reads our own bytes and encodes them again:
    // that branch tests the encoding, while the signature checks in the tests cover the key
    // itself.
    const std::string ours = path(key + ".der"), theirs = path(key + ".openssl.der");
    ASSERT_EQ(0, key_cmd("export", key, {"--out", ours}));
    if (private_pem.empty())
      ASSERT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + ours + " -pubout -outform DER -out " + theirs));
    else
      ASSERT_EQ(0, sh("openssl pkey -in " + private_pem + " -pubout -outform DER -out " + theirs));
    EXPECT_EQ(read_bytes(theirs), read_bytes(ours)) << key;
  }
  // An openssl key pair in PEM and as the PKCS#8 DER the keymaster imports.
  void openssl_key(const std::string &genpkey_args, const std::string &pem, const std::string &p8) {
    ASSERT_EQ(0, sh("openssl genpkey " + genpkey_args + " -out " + pem));
    ASSERT_EQ(0, sh("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + pem + " -out " + p8));
  }

  // Pointers rather than objects, so that no phone is built before main runs or destroyed after it
  // ends; set-up and tear-down decide both moments.
  static teesim::PhoneBoot *_phone;
  static fs::path *_dir;
};

teesim::PhoneBoot *KmClient::_phone = nullptr;
fs::path *KmClient::_dir = nullptr;

TEST_F(KmClient, GeneratedRsaAndEcKeysSignWhatOpensslVerifies) {
  ASSERT_EQ(0, key_cmd("generate", "rsa", {"--algorithm", "rsa", "--size", "2048", "--purpose", "sign,verify",
                                           "--digest", "sha256,sha512", "--padding", "pkcs1-sign,pss"}));
  ASSERT_EQ(0, key_cmd("generate", "p256", {"--algorithm", "ec", "--curve", "p-256", "--purpose", "sign,verify",
                                            "--digest", "sha256"}));
  ASSERT_EQ(0, key_cmd("generate", "p384", {"--algorithm", "ec", "--curve", "p-384", "--purpose", "sign,verify",
                                            "--digest", "sha384"}));
  const std::string msg = path("message");
  write_bytes(msg, pattern(5000));
  // A salt length of -2 lets openssl work it out from the signature, so the PSS row accepts
  // whatever length the keymaster chose. The two EC rows leave padding empty, and the steps below
  // then send no padding option.
  struct Case {
    std::string key, digest, padding, sigopts;
  } cases[] = {
      {"rsa", "sha256", "pkcs1-sign", ""},
      {"rsa", "sha512", "pkcs1-sign", ""},
      {"rsa", "sha256", "pss", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
      {"p256", "sha256", "", ""},
      {"p384", "sha384", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + " " + c.digest + " " + c.padding);
    const std::string pem = export_pem(c.key), sig = path("sig");
    // Digest and padding are kept apart in op because signing and both verifications must name the
    // same ones; a mismatch would look like a bad signature.
    std::vector<std::string> op = {"--digest", c.digest};
    if (!c.padding.empty())
      op.insert(op.end(), {"--padding", c.padding});
    std::vector<std::string> sign = {"--purpose", "sign", "--in", msg, "--out", sig};
    sign.insert(sign.end(), op.begin(), op.end());
    ASSERT_EQ(0, key_cmd("crypt", c.key, sign));
    EXPECT_EQ(0, sh("openssl dgst -" + c.digest + " " + c.sigopts + " -verify " + pem + " -signature " + sig +
                    " " + msg));
    // Our own verify agrees, and refuses a signature of other bytes.
    std::vector<std::string> verify = {"--purpose", "verify", "--in", msg, "--signature", sig};
    verify.insert(verify.end(), op.begin(), op.end());
    EXPECT_EQ(0, key_cmd("crypt", c.key, verify));
    write_bytes(path("other"), pattern(4999));
    // Index 3 is the file name after --in, so the same signature is now checked over a message one
    // byte shorter. Exit code 1 is the refusal of the check; 2 would mean a malformed command.
    verify[3] = path("other");
    EXPECT_EQ(1, key_cmd("crypt", c.key, verify));
  }
}

TEST_F(KmClient, ImportedPkcs8KeysMatchOpenssl) {
  const std::string ec = path("ec.pem"), ec8 = path("ec.p8"), rsa = path("rsa.pem"), rsa8 = path("rsa.p8");
  ASSERT_EQ(0, sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec));
  ASSERT_EQ(0, sh("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + ec + " -out " + ec8));
  ASSERT_EQ(0, sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsa));
  ASSERT_EQ(0, sh("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + rsa + " -out " + rsa8));
  // Neither import names a size or a curve, so these have to come out of the PKCS#8 file.
  ASSERT_EQ(0, key_cmd("import", "ec", {"--format", "pkcs8", "--in", ec8, "--algorithm", "ec", "--purpose",
                                        "sign,verify", "--digest", "sha256"}));
  ASSERT_EQ(0, key_cmd("import", "rsa", {"--format", "pkcs8", "--in", rsa8, "--algorithm", "rsa", "--purpose",
                                         "decrypt,sign", "--digest", "sha256", "--padding", "pkcs1-encrypt,oaep,pkcs1-sign"}));
  for (const auto &[key, pem] : {std::pair{std::string("ec"), ec}, std::pair{std::string("rsa"), rsa}}) {
    SCOPED_TRACE(key);
    const std::string ours = path(key + ".der"), theirs = path(key + ".openssl.der");
    // The RSA export is needed again below, where openssl reads rsa.der as the public key to
    // encrypt to.
    ASSERT_EQ(0, key_cmd("export", key, {"--out", ours}));
    ASSERT_EQ(0, sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + theirs));
    EXPECT_EQ(read_bytes(theirs), read_bytes(ours));
  }
  // The imported EC key signs for openssl's public key.
  const std::string msg = path("message"), sig = path("sig");
  write_bytes(msg, pattern(300));
  ASSERT_EQ(0, key_cmd("crypt", "ec", {"--purpose", "sign", "--digest", "sha256", "--in", msg, "--out", sig}));
  // The option -prverify takes the private key file and checks with its public half. No exported
  // key is involved: the signature is tested against the key openssl made.
  EXPECT_EQ(0, sh("openssl dgst -sha256 -prverify " + ec + " -signature " + sig + " " + msg));
  // openssl encrypts to the imported RSA key; the keymaster decrypts.
  struct Case {
    std::string padding, pkeyopts;
    std::vector<std::string> extra;
  } cases[] = {
      {"pkcs1-encrypt", "-pkeyopt rsa_padding_mode:pkcs1", {}},
      {"oaep", "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1",
       {"--digest", "sha256"}},
  };
  const Bytes secret = pattern(100);
  // 100 bytes fit both paddings of a 2048-bit key. Its 256-byte block leaves room for 245 bytes
  // with PKCS#1 v1.5 and for 190 with OAEP over SHA-256 (256 - 2 * 32 - 2).
  write_bytes(path("secret"), secret);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.padding);
    // Both paddings are random, so there is no fixed ciphertext to compare, and decrypting back to
    // the secret is the test. OAEP uses two hashes here, SHA-256 for the label and SHA-1 for the
    // mask, and both sides must agree on the pair. The command below names just the first.
    ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -pubin -inkey " + path("rsa.der") + " -keyform DER " + c.pkeyopts +
                    " -in " + path("secret") + " -out " + path("ct")));
    std::vector<std::string> args = {"--purpose", "decrypt", "--padding", c.padding, "--in", path("ct"),
                                     "--out", path("pt")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(0, key_cmd("crypt", "rsa", args));
    EXPECT_EQ(secret, read_bytes(path("pt")));
  }
}

TEST_F(KmClient, AesAndHmacEqualOpenssl) {
  // 32 hex digits make a 16-byte key, so each cipher below is AES-128. The iv is one block of 16
  // bytes: the chaining value for CBC and the starting counter for CTR.
  const std::string key_hex = "2b7e151628aed2a6abf7158809cf4f3c", iv = "000102030405060708090a0b0c0d0e0f";
  Bytes raw;
  for (size_t i = 0; i < key_hex.size(); i += 2)
    raw.push_back(static_cast<uint8_t>(std::stoul(key_hex.substr(i, 2), nullptr, 16)));
  write_bytes(path("aes.raw"), raw);
  // The option --caller-nonce permits the client to name the nonce. The comparison with openssl in
  // CBC and CTR needs that, since both sides must start from the same iv.
  ASSERT_EQ(0, key_cmd("import", "aes", {"--format", "raw", "--in", path("aes.raw"), "--algorithm", "aes",
                                         "--purpose", "encrypt,decrypt", "--block-mode", "ecb,cbc,ctr",
                                         "--padding", "none,pkcs7", "--caller-nonce"}));
  // Larger than one update, and not a whole number of blocks.
  const Bytes plain = pattern(150001);
  // 150001 bytes are 9375 blocks of 16 and one byte more. PKCS#7 therefore adds 15 bytes and gives
  // 150016, while CTR works as a stream and keeps 150001.
  write_bytes(path("plain"), plain);
  struct Case {
    std::string mode, padding, cipher;
    bool nonce;
  } cases[] = {{"ecb", "pkcs7", "aes-128-ecb", false},
               {"cbc", "pkcs7", "aes-128-cbc", true},
               {"ctr", "none", "aes-128-ctr", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher);
    ASSERT_EQ(0, sh("openssl enc -" + c.cipher + " -K " + key_hex + (c.nonce ? " -iv " + iv : "") + " -in " +
                    path("plain") + " -out " + path("expect")));
    std::vector<std::string> op = {"--block-mode", c.mode, "--padding", c.padding};
    if (c.nonce)
      op.insert(op.end(), {"--nonce", iv});
    std::vector<std::string> enc = {"--purpose", "encrypt", "--in", path("plain"), "--out", path("ct")};
    enc.insert(enc.end(), op.begin(), op.end());
    ASSERT_EQ(0, key_cmd("crypt", "aes", enc));
    // The expected file is openssl's, so an error that our encryption and decryption had in common
    // would still show here. The round trip after it tests decryption.
    EXPECT_EQ(read_bytes(path("expect")), read_bytes(path("ct")));
    std::vector<std::string> dec = {"--purpose", "decrypt", "--in", path("ct"), "--out", path("back")};
    dec.insert(dec.end(), op.begin(), op.end());
    ASSERT_EQ(0, key_cmd("crypt", "aes", dec));
    EXPECT_EQ(plain, read_bytes(path("back")));
  }
  // The same operation as separate begin, update and finish commands.
  ASSERT_EQ(0, sh("openssl enc -aes-128-ecb -K " + key_hex + " -in " + path("plain") + " -out " + path("expect")));
  testing::internal::CaptureStdout();
  // The exit code is kept and checked after the capture has ended. An assertion that returned in
  // between would leave stdout captured for the following test.
  const int begun = key_cmd("begin", "aes", {"--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7"});
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, begun);
  ASSERT_EQ(0u, said.rfind("handle 0x", 0)) << said;
  // The line reads "handle 0x" and 16 hex digits. Seven characters are the word and its space; the
  // next 18 are 0x and the digits, the form that --handle takes back.
  const std::string handle = said.substr(7, 18);
  ASSERT_EQ(0, km({"update", "--handle", handle, "--in", path("plain"), "--out", path("part1")}));
  ASSERT_EQ(0, km({"finish", "--handle", handle, "--out", path("part2")}));
  // How the output divides between update and finish is left open, since a padding cipher may hold
  // bytes back until it knows that the input has ended. Only the two parts joined are compared.
  Bytes joined = read_bytes(path("part1"));
  const Bytes tail = read_bytes(path("part2"));
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_bytes(path("expect")), joined);
  EXPECT_EQ(1, km({"finish", "--handle", handle, "--out", path("part3")})) << "a finished handle is gone";

  // A generated GCM key: the keymaster picks the nonce, and the ciphertext
  // with its tag comes back to the plaintext.
  ASSERT_EQ(0, key_cmd("generate", "gcm", {"--algorithm", "aes", "--size", "256", "--purpose", "encrypt,decrypt",
                                           "--block-mode", "gcm", "--padding", "none", "--min-mac-length", "128"}));
  write_bytes(path("aad"), pattern(20));
  ASSERT_EQ(0, key_cmd("crypt", "gcm", {"--purpose", "encrypt", "--block-mode", "gcm", "--padding", "none",
                                        "--mac-length", "128", "--aad", path("aad"), "--in", path("plain"), "--out",
                                        path("gcm.ct"), "--nonce-out", path("gcm.nonce")}));
  const Bytes nonce = read_bytes(path("gcm.nonce"));
  ASSERT_EQ(12u, nonce.size());
  // GCM adds no padding, so the file grows by just the 128-bit tag: 150001 + 16 = 150017 bytes.
  // The nonce is not part of it and has to be carried to the decryption separately.
  EXPECT_EQ(plain.size() + 16, read_bytes(path("gcm.ct")).size());
  std::string nonce_hex;
  for (uint8_t b : nonce) {
    // Two digits and the terminating zero fill h exactly.
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    nonce_hex += h;
  }
  // Decryption needs the same nonce and additional data as the encryption; a difference in either
  // makes the tag check fail.
  ASSERT_EQ(0, key_cmd("crypt", "gcm", {"--purpose", "decrypt", "--block-mode", "gcm", "--padding", "none",
                                        "--mac-length", "128", "--aad", path("aad"), "--nonce", nonce_hex, "--in",
                                        path("gcm.ct"), "--out", path("gcm.back")}));
  EXPECT_EQ(plain, read_bytes(path("gcm.back")));

  // HMAC-SHA256 over the same file, against openssl's.
  ASSERT_EQ(0, key_cmd("import", "hmac", {"--format", "raw", "--in", path("aes.raw"), "--algorithm", "hmac",
                                          "--purpose", "sign,verify", "--digest", "sha256", "--min-mac-length",
                                          "256"}));
  // 256 bits are the whole SHA-256 output, so the MAC is not shortened and can equal openssl's 32
  // bytes.
  ASSERT_EQ(0, key_cmd("crypt", "hmac", {"--purpose", "sign", "--digest", "sha256", "--mac-length", "256", "--in",
                                         path("plain"), "--out", path("mac")}));
  ASSERT_EQ(0, sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex + " -binary -out " + path("mac.ossl") +
                  " " + path("plain")));
  EXPECT_EQ(read_bytes(path("mac.ossl")), read_bytes(path("mac")));
}

TEST_F(KmClient, CharacteristicsDeleteAndBadInput) {
  ASSERT_EQ(0, key_cmd("generate", "ec", {"--algorithm", "ec", "--curve", "p-256", "--purpose", "sign",
                                          "--digest", "sha256"}));
  testing::internal::CaptureStdout();
  const int rc = key_cmd("characteristics", "ec", {});
  const std::string shown = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, rc);
  for (const char *line : {"algorithm = ec", "key-size = 256", "purpose = sign", "digest = sha256"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;

  // A key is the file NAME.key in the keys directory. This one holds 200 bytes that no keymaster
  // made: the command finds the name, and the refusal has to come from the keymaster, unlike nokey
  // below, whose file is missing.
  write_bytes(path("keys/garbage.key"), pattern(200));
  write_bytes(path("msg"), pattern(10));
  // An rc of 2 goes with a command line that is wrong in itself: an unknown word, a missing
  // option, a nonce that is not hexadecimal. An rc of 1 goes with a well-formed command that fails
  // on a file, a directory, a key name or the keymaster's answer. The text in says has to appear
  // somewhere in stderr.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;
  } cases[] = {
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"generate", "--keys", keys(), "--key", "k", "--algorithm", "dsa", "--purpose", "sign"}, 2,
       "unknown algorithm 'dsa'"},
      {{"generate", "--keys", keys(), "--key", "k", "--algorithm", "ec", "--purpose", "sign", "--digest", "sha3"}, 2,
       "unknown digest 'sha3'"},
      {{"generate", "--keys", keys(), "--key", "k", "--algorithm", "rsa", "--size", "2048"}, 2, "missing --purpose"},
      {{"generate", "--keys", keys(), "--key", "../k", "--algorithm", "ec", "--purpose", "sign"}, 1, "bad key name"},
      {{"generate", "--keys", path("nowhere"), "--key", "k", "--algorithm", "ec", "--size", "256", "--purpose",
        "sign"}, 1, "does not exist"},
      {{"generate", "--keys", keys(), "--key", "k", "--algorithm", "ec", "--size", "200", "--purpose", "sign"}, 1,
       "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"import", "--keys", keys(), "--key", "k", "--format", "pkcs8", "--in", path("missing.p8"), "--algorithm",
        "ec", "--purpose", "sign"}, 1, "no such file"},
      {{"crypt", "--keys", keys(), "--key", "ec", "--purpose", "sign", "--digest", "sha256", "--in",
        path("missing"), "--out", path("o")}, 1, "no such file"},
      {{"crypt", "--keys", keys(), "--key", "ec", "--purpose", "encrypt", "--in", path("msg"), "--out", path("o")},
       1, "the keymaster answered KM_ERROR_"},
      {{"characteristics", "--keys", keys(), "--key", "garbage"}, 1, "the keymaster answered KM_ERROR_"},
      {{"export", "--keys", keys(), "--key", "nokey", "--out", path("o")}, 1, "no key 'nokey'"},
      {{"crypt", "--keys", keys(), "--key", "ec", "--purpose", "sign", "--in", path("msg"), "--out", path("o"),
        "--nonce", "xyz"}, 2, "hexadecimal"},
  };
  for (const Case &c : cases) {
    std::string err;
    SCOPED_TRACE(c.args[0] + " expecting " + c.says);
    EXPECT_EQ(c.rc, km(c.args, &err)) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Every row with an output file names o, so one check after the loop covers them all.
  EXPECT_FALSE(fs::exists(path("o"))) << "a failed command left output behind";
  EXPECT_FALSE(fs::exists(path("keys/k.key")));

  // Deleting removes the key from the keymaster and its blob file.
  ASSERT_EQ(0, key_cmd("delete", "ec", {}));
  EXPECT_FALSE(fs::exists(path("keys/ec.key")));
  std::string err;
  // With the blob file gone, the command stops at the missing name. Whether the keymaster itself
  // turns down a kept copy of a deleted blob is tested in KmRestart.
  EXPECT_EQ(1, km({"characteristics", "--keys", keys(), "--key", "ec"}, &err));
  EXPECT_NE(err.find("no key 'ec'"), std::string::npos) << err;
}

// A key bound to the gatekeeper's user: refused without a token, with a
// token for another operation and with a token one byte off; done, and equal
// to openssl's ciphertext, with the token `gk verify` mints for the
// operation's handle.
TEST_F(KmClient, AuthBoundKeyNeedsTheGatekeepersTokenForTheOperation) {
  // Enrolling and minting tokens go to the gatekeeper through this client, while the km commands
  // talk to the keymaster. The user id and the token files carry the results of the one to the
  // other.
  teesim::NwClient client(_phone->normal_world());
  const uint32_t uid = 7;
  const teesim::GkEnrollResult enrolled = client.gk_enroll(uid, "correct horse");
  ASSERT_TRUE(enrolled.delivered);
  ASSERT_EQ(teesim::kGkOk, enrolled.error);
  ASSERT_EQ(teesim::kPasswordHandleSize, enrolled.handle.size());
  // The handle: version byte, then the secure user id, little-endian.
  uint64_t sid = 0;
  // Counts down so that the most significant byte goes in first: bytes 1 to 8 holding 34 12 and
  // then zeros give 0x1234. Byte 0 stays out.
  for (int i = 8; i >= 1; --i)
    sid = sid << 8 | enrolled.handle[static_cast<size_t>(i)];
  ASSERT_NE(0u, sid);

  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  Bytes raw;
  for (size_t i = 0; i < key_hex.size(); i += 2)
    raw.push_back(static_cast<uint8_t>(std::stoul(key_hex.substr(i, 2), nullptr, 16)));
  write_bytes(path("bound.raw"), raw);
  // Naming a user id and an authenticator type makes the key depend on a token. It must then not
  // be marked as free of authentication as well, which the listing below confirms. The id is
  // passed in decimal.
  ASSERT_EQ(0, key_cmd("import", "bound", {"--format", "raw", "--in", path("bound.raw"), "--algorithm", "aes",
                                           "--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7",
                                           "--user-secure-id", std::to_string(sid), "--auth-type", "password"}));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, key_cmd("characteristics", "bound", {}));
  const std::string lists = testing::internal::GetCapturedStdout();
  EXPECT_NE(lists.find("user-secure-id = " + std::to_string(sid)), std::string::npos) << lists;
  EXPECT_EQ(lists.find("no-auth-required"), std::string::npos) << lists;
  // The same binding to the fingerprint authenticator (type 2).
  ASSERT_EQ(0, key_cmd("import", "bound_fp", {"--format", "raw", "--in", path("bound.raw"), "--algorithm", "aes",
                                              "--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7",
                                              "--user-secure-id", std::to_string(sid), "--auth-type", "fingerprint"}));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, key_cmd("characteristics", "bound_fp", {}));
  const std::string fp_lists = testing::internal::GetCapturedStdout();
  // The listing shows the authenticator type as a number, 1 for the password and 2 for the
  // fingerprint. This second key is only listed; the operations below all use the password key.
  EXPECT_NE(fp_lists.find("user-auth-type = 2"), std::string::npos) << fp_lists;
  EXPECT_NE(lists.find("user-auth-type = 1"), std::string::npos) << lists;

  const Bytes plain = pattern(1000);
  write_bytes(path("bound.plain"), plain);
  ASSERT_EQ(0, sh("openssl enc -aes-128-ecb -K " + key_hex + " -in " + path("bound.plain") + " -out " +
                  path("bound.expect")));
  // Starts an encryption and returns its handle twice: as text for the --handle option, and as the
  // number that the gatekeeper is given as its challenge.
  auto begin = [&]() -> std::pair<std::string, uint64_t> {
    testing::internal::CaptureStdout();
    const int rc = key_cmd("begin", "bound", {"--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7"});
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, said.rfind("handle 0x", 0)) << said;
    // 25 is the 7 characters before the handle plus its 18. A shorter line yields the text 0,
    // since substr past the end, or stoull on text without digits, would throw and end the test
    // before its other checks.
    const std::string h = said.size() >= 25 ? said.substr(7, 18) : "0";
    return {h, std::stoull(h, nullptr, 16)};
  };
  auto token_for = [&](uint64_t challenge, const std::string &file) {
    // The challenge becomes part of the token, under its MAC, and so ties the token to the
    // operation with that handle. A fatal assertion in here leaves just this lambda.
    const teesim::GkVerifyResult v = client.gk_verify(uid, challenge, enrolled.handle, "correct horse");
    ASSERT_TRUE(v.delivered);
    ASSERT_EQ(teesim::kGkOk, v.error);
    ASSERT_EQ(teesim::kAuthTokenSize, v.token.size());
    write_bytes(file, v.token);
  };
  auto finish = [&](const std::string &handle, const std::string &token, std::string *err) {
    // The data goes in with finish, so this one command both authorises and encrypts. An empty
    // token leaves the option out, which is how the case without a token is made.
    std::vector<std::string> a = {"finish", "--handle", handle, "--in", path("bound.plain"), "--out", path("bound.ct")};
    if (!token.empty())
      a.insert(a.end(), {"--auth-token", token});
    return km(a, err);
  };
  std::string err;

  // No token: refused, nothing written.
  EXPECT_EQ(1, finish(begin().first, "", &err)) << err;
  EXPECT_NE(err.find("the keymaster answered KM_ERROR_"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path("bound.ct")));

  // A good token minted for another operation's handle: refused.
  const auto other = begin();
  // The operation in other stays open while a second one is refused with its token. It is then
  // finished with that same token, which shows that the refusal came from the challenge and not
  // from a bad token, and that the failed attempt did not use the token up.
  token_for(other.second, path("other.token"));
  EXPECT_EQ(1, finish(begin().first, path("other.token"), &err)) << err;
  // That token still does for its own operation.
  EXPECT_EQ(0, finish(other.first, path("other.token"), &err)) << err;
  // The success just above wrote this file. It has to go, or the checks that a refused finish
  // writes nothing would find it.
  fs::remove(path("bound.ct"));

  // The right challenge with one byte of the token flipped: refused.
  for (size_t at : {size_t{0}, size_t{10}, size_t{68}}) {
    SCOPED_TRACE("flipped byte " + std::to_string(at));
    const auto op = begin();
    token_for(op.second, path("flip.token"));
    Bytes t = read_bytes(path("flip.token"));
    // In the token's layout byte 0 is the version, byte 10 lies in the user id and byte 68 is the
    // last one of the MAC. A change to a covered field and a change to the MAC itself must both
    // fail. Each round has a new operation and a token that would fit it but for this bit.
    t[at] ^= 0x01;
    write_bytes(path("flip.token"), t);
    EXPECT_EQ(1, finish(op.first, path("flip.token"), &err)) << err;
    EXPECT_FALSE(fs::exists(path("bound.ct")));
  }

  // The gatekeeper's token for this operation's handle: done, and openssl agrees.
  const auto op = begin();
  token_for(op.second, path("good.token"));
  ASSERT_EQ(0, finish(op.first, path("good.token"), &err)) << err;
  // ECB has no nonce, so key and plaintext fix the ciphertext and it can be compared byte for
  // byte.
  EXPECT_EQ(read_bytes(path("bound.expect")), read_bytes(path("bound.ct")));
  // A token of the wrong size is refused before the keymaster is asked.
  write_bytes(path("short.token"), Bytes(68, 0));
  // One byte less than a token's 69. The message has to name the size, which tells this refusal
  // from the keymaster's.
  EXPECT_EQ(1, finish(begin().first, path("short.token"), &err));
  EXPECT_NE(err.find("69 bytes"), std::string::npos) << err;
}

// RSA 3072 and 4096, generated here and made by openssl: exports equal
// openssl's, signatures of every digest and padding verify in both
// directions, and what openssl encrypts decrypts here (and the other way).
// One key of each kind serves every case: 4096-bit generation is slow.
TEST_F(KmClient, LargeRsaKeysSignAndDecryptWithOpenssl) {
  // Authorisations are fixed when a key is made. A digest or padding missing here would have the
  // matching row below refused, whether or not the arithmetic is right.
  const std::vector<std::string> key_auth = {"--purpose", "sign,verify,encrypt,decrypt",
                                             "--digest", "none,md5,sha1,sha224,sha256,sha384,sha512",
                                             "--padding", "none,oaep,pss,pkcs1-encrypt,pkcs1-sign"};
  struct Key {
    std::string name;
    unsigned bits;
    bool imported;
  } rsa_keys[] = {
      {"gen3072", 3072, false}, {"gen4096", 4096, false}, {"imp3072", 3072, true}, {"imp4096", 4096, true}};
  for (const Key &k : rsa_keys) {
    std::vector<std::string> a = key_auth;
    a.insert(a.end(), {"--algorithm", "rsa"});
    if (k.imported) {
      // The import gives no size, so it has to come from the PKCS#8 file; the grep on the export
      // below confirms that it is the intended one.
      openssl_key("-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(k.bits), path(k.name + ".pem"),
                  path(k.name + ".p8"));
      a.insert(a.end(), {"--format", "pkcs8", "--in", path(k.name + ".p8")});
      ASSERT_EQ(0, key_cmd("import", k.name, a));
    } else {
      a.insert(a.end(), {"--size", std::to_string(k.bits)});
      // The search for 4096-bit primes takes as long as it takes: the gate
      // waits for the keymaster's answer, however long.
      std::vector<std::string> g = {"generate", "--keys", keys(), "--key", k.name};
      g.insert(g.end(), a.begin(), a.end());
      std::string err;
      ASSERT_EQ(0, km(g, &err)) << err;
    }
    ASSERT_FALSE(read_bytes(path("keys/" + k.name + ".key")).empty()) << k.name << " came back without a blob";
  }
  const std::string msg = path("message"), other = path("other"), sig = path("sig");
  write_bytes(msg, pattern(3000));
  write_bytes(other, pattern(2999));
  // Here -1 means a salt as long as the digest: 32 bytes for SHA-256, 64 for SHA-512. Openssl then
  // accepts no other length from the keymaster, and uses the same length when it signs for the
  // opposite direction.
  const std::string pss = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1";
  struct Sign {
    std::string digest, padding, sigopts;
  } signs[] = {{"md5", "pkcs1-sign", ""},    {"sha1", "pkcs1-sign", ""},   {"sha224", "pkcs1-sign", ""},
               {"sha256", "pkcs1-sign", ""}, {"sha384", "pkcs1-sign", ""}, {"sha512", "pkcs1-sign", ""},
               {"sha256", "pss", pss},       {"sha512", "pss", pss}};
  // openssl's OAEP: SHA-256 label hash, MGF1 with SHA-1.
  const std::string oaep = "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1";
  struct Crypt {
    std::string padding, pkeyopts;
    std::vector<std::string> extra;
  } crypts[] = {{"oaep", oaep, {"--digest", "sha256"}}, {"pkcs1-encrypt", "-pkeyopt rsa_padding_mode:pkcs1", {}}};
  const Bytes secret = pattern(100);
  write_bytes(path("secret"), secret);

  for (const Key &k : rsa_keys) {
    SCOPED_TRACE(k.name);
    // A generated key has no private PEM, so priv is empty for it. That selects the re-encoding in
    // the export check and ends each case below before the steps in which openssl has to sign or
    // decrypt.
    const std::string priv = k.imported ? path(k.name + ".pem") : "";
    expect_export_is_openssl(k.name, priv);
    // Reads the .der file that the export check has just written, so that call must come first.
    // The pipeline's exit status is grep's, which makes the printed bit count the thing tested.
    EXPECT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + path(k.name + ".der") +
                    " -text_pub -noout | grep -q 'Public-Key: (" + std::to_string(k.bits) + " bit)'"));
    const std::string pem = export_pem(k.name);
    for (const Sign &c : signs) {
      SCOPED_TRACE(c.digest + " " + c.padding);
      ASSERT_EQ(0, sign_here(k.name, c.digest, c.padding, msg, sig));
      // An RSA signature is as long as the modulus: 384 bytes at 3072 bits, 512 at 4096.
      EXPECT_EQ(k.bits / 8, read_bytes(sig).size());
      EXPECT_EQ(0, sh("openssl dgst -" + c.digest + " " + c.sigopts + " -verify " + pem + " -signature " + sig + " " +
                      msg));
      if (!k.imported)
        continue;
      // Puts openssl's signature in place of the keymaster's in the same file, so the two checks
      // that follow test the foreign one: first over its own message, then over the message
      // without its last byte.
      ASSERT_EQ(0, sh("openssl dgst -" + c.digest + " " + c.sigopts + " -sign " + priv + " -out " + sig + " " + msg));
      EXPECT_EQ(0, verify_here(k.name, c.digest, c.padding, msg, sig));
      EXPECT_EQ(1, verify_here(k.name, c.digest, c.padding, other, sig));
    }
    // Raw RSA: a modulus-sized block below the modulus (a zero first byte),
    // signed and decrypted without padding or digest.
    const Bytes block = [&] {
      Bytes b = pattern(k.bits / 8);
      // Raw RSA treats the block as one large number. The zero byte has to come back as well: a
      // result with its leading zeros dropped would be a byte short and unequal.
      b[0] = 0;
      return b;
    }();
    write_bytes(path("block"), block);
    // Signing with neither digest nor padding is the bare private-key operation, and openssl's
    // verifyrecover is the bare public one, so the two together return the block itself.
    ASSERT_EQ(0, sign_here(k.name, "none", "none", path("block"), sig));
    ASSERT_EQ(0, sh("openssl pkeyutl -verifyrecover -pubin -inkey " + pem + " -pkeyopt rsa_padding_mode:none -in " +
                    sig + " -out " + path("recovered")));
    EXPECT_EQ(block, read_bytes(path("recovered")));
    if (k.imported) {
      // Without padding, openssl's private-key operation is its decryption.
      ASSERT_EQ(0, sh("openssl pkeyutl -decrypt -inkey " + priv + " -pkeyopt rsa_padding_mode:none -in " +
                      path("block") + " -out " + sig));
      EXPECT_EQ(0, verify_here(k.name, "none", "none", path("block"), sig));
    }
    // The same block in the opposite order: openssl's public operation first, then the keymaster's
    // private one. Unpadded encryption takes an input of exactly the modulus length, which the
    // block has.
    ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -pubin -inkey " + pem + " -pkeyopt rsa_padding_mode:none -in " +
                    path("block") + " -out " + path("ct")));
    ASSERT_EQ(0, key_cmd("crypt", k.name, {"--purpose", "decrypt", "--padding", "none", "--digest", "none", "--in",
                                           path("ct"), "--out", path("pt")}));
    EXPECT_EQ(block, read_bytes(path("pt")));

    for (const Crypt &c : crypts) {
      SCOPED_TRACE(c.padding);
      ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -pubin -inkey " + pem + " " + c.pkeyopts + " -in " + path("secret") +
                      " -out " + path("ct")));
      std::vector<std::string> dec = {"--purpose", "decrypt", "--padding", c.padding, "--in", path("ct"),
                                      "--out", path("pt")};
      dec.insert(dec.end(), c.extra.begin(), c.extra.end());
      ASSERT_EQ(0, key_cmd("crypt", k.name, dec));
      EXPECT_EQ(secret, read_bytes(path("pt")));
      if (!k.imported)
        continue;
      // Now the keymaster encrypts. Its padding is random too, so the length of the ciphertext is
      // checked, and then openssl's decryption back to the secret.
      std::vector<std::string> enc = {"--purpose", "encrypt", "--padding", c.padding, "--in", path("secret"),
                                      "--out", path("ct")};
      enc.insert(enc.end(), c.extra.begin(), c.extra.end());
      ASSERT_EQ(0, key_cmd("crypt", k.name, enc));
      EXPECT_EQ(k.bits / 8, read_bytes(path("ct")).size());
      ASSERT_EQ(0, sh("openssl pkeyutl -decrypt -inkey " + priv + " " + c.pkeyopts + " -in " + path("ct") +
                      " -out " + path("pt.ossl")));
      EXPECT_EQ(secret, read_bytes(path("pt.ossl")));
    }
  }
}

// P-224 and P-521 keys, generated here and made by openssl: exports equal
// openssl's, and ECDSA signatures verify in both directions; a signature by
// another P-521 key does not.
TEST_F(KmClient, P224AndP521KeysSignBothWaysWithOpenssl) {
  // The two sides spell curves differently: curve is the form for the km option, openssl_curve the
  // one for genpkey and for the text that grep looks for.
  struct Key {
    std::string name, curve, openssl_curve;
    bool imported;
  } ec_keys[] = {{"gen224", "p-224", "P-224", false},
                 {"gen521", "p-521", "P-521", false},
                 {"imp224", "p-224", "P-224", true},
                 {"imp521", "p-521", "P-521", true}};
  for (const Key &k : ec_keys) {
    std::vector<std::string> a = {"--algorithm", "ec", "--purpose", "sign,verify",
                                  "--digest", "sha224,sha256,sha512"};
    if (k.imported) {
      openssl_key("-algorithm EC -pkeyopt ec_paramgen_curve:" + k.openssl_curve, path(k.name + ".pem"),
                  path(k.name + ".p8"));
      a.insert(a.end(), {"--format", "pkcs8", "--in", path(k.name + ".p8")});
      ASSERT_EQ(0, key_cmd("import", k.name, a));
    } else {
      a.insert(a.end(), {"--curve", k.curve});
      ASSERT_EQ(0, key_cmd("generate", k.name, a));
    }
  }
  const std::string msg = path("message"), other = path("other"), sig = path("sig");
  write_bytes(msg, pattern(777));
  write_bytes(other, pattern(776));
  for (const Key &k : ec_keys) {
    SCOPED_TRACE(k.name);
    const std::string priv = k.imported ? path(k.name + ".pem") : "";
    expect_export_is_openssl(k.name, priv);
    EXPECT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + path(k.name + ".der") +
                    " -text_pub -noout | grep -q 'NIST CURVE: " + k.openssl_curve + "'"));
    const std::string pem = export_pem(k.name);
    // SHA-256 and SHA-512 are longer than the 224-bit order of P-224, and ECDSA then uses the
    // leftmost 224 bits. With P-521 all three digests are shorter than the order. Both sides must
    // cut alike, or the signatures do not verify.
    for (const std::string digest : {"sha224", "sha256", "sha512"}) {
      SCOPED_TRACE(digest);
      ASSERT_EQ(0, sign_here(k.name, digest, "", msg, sig));
      EXPECT_EQ(0, sh("openssl dgst -" + digest + " -verify " + pem + " -signature " + sig + " " + msg));
      if (!k.imported)
        continue;
      ASSERT_EQ(0, sh("openssl dgst -" + digest + " -sign " + priv + " -out " + sig + " " + msg));
      EXPECT_EQ(0, verify_here(k.name, digest, "", msg, sig));
      EXPECT_EQ(1, verify_here(k.name, digest, "", other, sig));
    }
  }
  // A P-521 SubjectPublicKeyInfo: 66-byte coordinates.
  EXPECT_EQ(158u, read_bytes(path("gen521.der")).size());
  // The generated P-521 key's signature is not the imported key's.
  ASSERT_EQ(0, sign_here("gen521", "sha512", "", msg, sig));
  EXPECT_EQ(0, verify_here("gen521", "sha512", "", msg, sig));
  // Same curve, digest and message but another key, so the signature arithmetic itself has to
  // reject it. The openssl check after it reads imp521.pub.pem, which export_pem wrote in the
  // loop.
  EXPECT_EQ(1, verify_here("imp521", "sha512", "", msg, sig));
  EXPECT_NE(0, sh("openssl dgst -sha512 -verify " + path("imp521.pub.pem") + " -signature " + sig + " " + msg));
}

// Sizes the keymaster does not make or take answer its error, and no key
// file is left behind.
TEST_F(KmClient, UnsupportedKeySizesAreRefused) {
  openssl_key("-algorithm RSA -pkeyopt rsa_keygen_bits:3072", path("rsa3072.pem"), path("rsa3072.p8"));
  // The sizes lie close to valid ones or between them: 4104 is 8 bits above 4096, 3071 is one
  // below 3072, and 160 falls between AES-128 and AES-192. The rows hold no key options yet; the
  // loop adds them.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"generate", "--algorithm", "rsa", "--size", "4104", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "rsa", "--size", "8192", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "rsa", "--size", "3071", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "ec", "--size", "255", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "ec", "--size", "192", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "ec", "--size", "512", "--purpose", "sign"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      {{"generate", "--algorithm", "aes", "--size", "160", "--purpose", "encrypt", "--block-mode", "ecb",
        "--padding", "none"}, "KM_ERROR_UNSUPPORTED_KEY_SIZE"},
      // A PKCS#8 key whose size is not the one named.
      {{"import", "--format", "pkcs8", "--in", path("rsa3072.p8"), "--algorithm", "rsa", "--size", "4096",
        "--purpose", "sign"}, "KM_ERROR_IMPORT_PARAMETER_MISMATCH"},
  };
  for (Case &c : cases) {
    // Goes in after the subcommand, which has to stay first. In the generate rows the algorithm is
    // then at index 6 and the size at 8, as the trace line expects; in the import row these places
    // hold the format and the file. The loop variable is a reference because the row is changed.
    c.args.insert(c.args.begin() + 1, {"--keys", keys(), "--key", "badsize"});
    SCOPED_TRACE(c.args[6] + " " + c.args[8]);
    std::string err;
    EXPECT_EQ(1, km(c.args, &err)) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // All rows use one key name, so a file left by one of them would show up in the later rounds
    // too.
    EXPECT_FALSE(fs::exists(path("keys/badsize.key")));
  }
}

// The capability queries, sent as the bare keymaster messages a normal-world
// keymaster sends: every value they list works (a key with it is made and an
// operation with it begins), and what they leave out is refused.
TEST_F(KmClient, CapabilityQueriesListWhatReallyWorks) {
  teesim::NwClient client(_phone->normal_world());
  struct Answer {
    int32_t result;
    std::vector<uint32_t> list;
  };
  // Command words +16 (algorithm) and +20 (purpose); the count sits at
  // +16, +20 or +24 by command, the list at +104.
  auto query = [&](uint32_t command, uint32_t algorithm, uint32_t purpose) {
    // The payload starts at message offset 8, so its bytes 8 to 11 land on +16 and 12 to 15 on
    // +20. Both words are little-endian: RSA with sign gives 01 00 00 00 02 00 00 00. The first
    // eight bytes stay zero.
    Bytes payload(16, 0); // from +8: flag word, unused word, then the two words
    for (int i = 0; i < 4; ++i) {
      payload[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(algorithm >> (8 * i));
      payload[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(purpose >> (8 * i));
    }
    const teesim::KmResult r = client.km_request(command, payload);
    EXPECT_TRUE(r.delivered);
    auto u32 = [&](size_t at) {
      // Builds the word from its last byte down. The length test comes first at each step, so a
      // word that does not fit in the reply reads as 0, and a reply too short to hold a count
      // gives an empty list.
      uint32_t v = 0;
      for (size_t k = 4; at + 4 <= r.reply.size() && k-- > 0;)
        v = v << 8 | r.reply[at + k];
      return v;
    };
    // The count follows the parameters that the command takes: none for 14, the algorithm for 18
    // and 19, algorithm and purpose for 15 to 17. That puts it at +16, +20 and +24.
    const size_t count_at = command == 14 ? 16 : command >= 18 ? 20 : 24;
    Answer a{r.result, {}};
    // The limit of 64 is far above the longest list expected here, the seven digests, and keeps a
    // nonsense count from running the loop for billions of rounds.
    for (uint32_t i = 0; i < u32(count_at) && i < 64; ++i)
      a.list.push_back(u32(104 + 4 * i));
    return a;
  };
  using List = std::vector<uint32_t>;
  teesim::NwKeymaster km(_phone->normal_world());
  // Begins an operation and ends it again: the result of begin.
  auto begins = [&](const Bytes &blob, uint32_t purpose, const teesim::KmParams &p) {
    const teesim::KmOpReply r = km.begin(purpose, blob, p);
    // An operation stays open until it is finished or aborted. The loops below begin many, so each
    // is ended at once, and the abort must succeed as well.
    if (r.result == 0) {
      EXPECT_EQ(0, km.abort(r.handle));
    }
    return r.result;
  };
  // Adds the tag once per value, which is how a key carries several digests or paddings. The
  // parameters are taken by value and returned, so calls can be nested.
  auto with = [](uint32_t tag, const List &values, teesim::KmParams p) {
    for (uint32_t v : values)
      p.num(tag, v);
    return p;
  };

  const Answer algorithms = query(14, 0, 0);
  EXPECT_EQ(0, algorithms.result);
  // Vectors compare in order, so the entries must come back in exactly this sequence.
  EXPECT_EQ((List{kRsa, kEc, kAes, kHmac}), algorithms.list);
  const List all_digests = query(17, kRsa, kSign).list;
  EXPECT_EQ((List{0, 1, 2, 3, 4, 5, 6}), all_digests);
  const List aes_modes = query(15, kAes, kEncrypt).list, aes_paddings = query(16, kAes, kEncrypt).list;
  EXPECT_EQ((List{1, 2, 3, 32}), aes_modes);
  EXPECT_EQ((List{kPadNone, kPadPkcs7}), aes_paddings);
  const List rsa_paddings = query(16, kRsa, kSign).list;
  EXPECT_EQ((List{kPadNone, kPadOaep, kPadPss, kPadPkcs1Encrypt, kPadPkcs1Sign}), rsa_paddings);

  // One key of each listed algorithm, carrying every listed value.
  std::map<uint32_t, Bytes> blob;
  for (uint32_t alg : algorithms.list) {
    SCOPED_TRACE("algorithm " + std::to_string(alg));
    teesim::KmParams p;
    // No token is minted in this test, so each key is marked as needing no user authentication.
    // Otherwise a begin could be refused for that reason and say nothing about the listed values.
    p.num(kTagAlgorithm, alg).num(kTagNoAuthRequired, 1);
    if (alg == kRsa)
      p = with(kTagPadding, rsa_paddings, with(kTagDigest, all_digests, p))
              .num(kTagKeySize, 2048)
              .num64(kTagExponent, 65537);
    else if (alg == kEc)
      p = with(kTagDigest, query(17, kEc, kSign).list, p).num(kTagKeySize, 256);
    else if (alg == kAes)
      p = with(kTagBlockMode, aes_modes, with(kTagPadding, aes_paddings, p))
              .num(kTagKeySize, 128)
              .num(kTagMinMacLength, 128);
    else
      p.num(kTagDigest, kDigestSha256).num(kTagKeySize, 256).num(kTagMinMacLength, 256);
    // Each key gets all four purposes, also those its algorithm has no use for, and the keymaster
    // must accept that. The loops below choose the purposes that are really begun.
    p = with(kTagPurpose, {kEncrypt, kDecrypt, kSign, kVerify}, p);
    const teesim::KmKeyReply r = km.generate(p);
    ASSERT_EQ(0, r.result);
    blob[alg] = r.blob;
  }
  // AES: every listed block mode begins (padding none fits them all), every
  // listed padding begins (in ECB, which takes both).
  for (uint32_t mode : aes_modes) {
    SCOPED_TRACE("block mode " + std::to_string(mode));
    teesim::KmParams p;
    p.num(kTagBlockMode, mode).num(kTagPadding, kPadNone);
    // Of the four modes GCM alone is given a tag length, and 128 bits meet the minimum that the
    // key was made with. No nonce is passed for any mode, so the keymaster has to pick one where
    // the mode needs it.
    if (mode == kModeGcm)
      p.num(kTagMacLength, 128);
    EXPECT_EQ(0, begins(blob[kAes], kEncrypt, p));
  }
  for (uint32_t padding : aes_paddings) {
    SCOPED_TRACE("AES padding " + std::to_string(padding));
    teesim::KmParams p;
    EXPECT_EQ(0, begins(blob[kAes], kEncrypt, p.num(kTagBlockMode, 1).num(kTagPadding, padding)));
  }
  // RSA: every listed padding begins for the purpose it serves.
  for (uint32_t padding : rsa_paddings) {
    SCOPED_TRACE("RSA padding " + std::to_string(padding));
    // Chooses the purpose that suits the padding: OAEP (2) and PKCS#1 encryption (4) begin a
    // decryption, the private-key side, while none (1), PSS (3) and PKCS#1 signing (5) begin a
    // signature.
    const bool encrypting = padding == kPadOaep || padding == kPadPkcs1Encrypt;
    teesim::KmParams p;
    const bool hashed = padding == kPadOaep || padding == kPadPss;
    // OAEP and PSS hash as part of the padding and get SHA-256. The others get digest none, so
    // PKCS#1 signing is begun here without a hash.
    p.num(kTagPadding, padding).num(kTagDigest, hashed ? kDigestSha256 : kDigestNone);
    EXPECT_EQ(0, begins(blob[kRsa], encrypting ? kDecrypt : kSign, p));
    if (padding == kPadNone) {
      // Without padding the key serves both private-key uses, so decryption is begun as well as
      // the signature above.
      EXPECT_EQ(0, begins(blob[kRsa], kDecrypt, p));
    }
  }
  // Every listed digest begins a signature, for each signing algorithm.
  for (uint32_t alg : {kRsa, kEc, kHmac}) {
    const Answer digests = query(17, alg, kSign);
    EXPECT_EQ(0, digests.result);
    for (uint32_t digest : digests.list) {
      SCOPED_TRACE("algorithm " + std::to_string(alg) + " digest " + std::to_string(digest));
      teesim::KmParams p;
      p.num(kTagDigest, digest);
      // RSA needs a padding beside the digest, and PKCS#1 signing has to begin with each listed
      // digest, none included. EC is begun with the digest alone.
      if (alg == kRsa)
        p.num(kTagPadding, kPadPkcs1Sign);
      if (alg == kHmac) {
        // An HMAC key names one digest: a key per listed digest.
        teesim::KmParams k;
        // The key's minimum and the operation's MAC length are both 128 bits. That is the full
        // output of MD5, the shortest hash among the digests, so the same numbers can serve
        // whichever one is listed.
        k.num(kTagAlgorithm, kHmac).num(kTagNoAuthRequired, 1).num(kTagKeySize, 256).num(kTagMinMacLength, 128);
        k.num(kTagPurpose, kSign).num(kTagDigest, digest);
        const teesim::KmKeyReply r = km.generate(k);
        ASSERT_EQ(0, r.result);
        p.num(kTagMacLength, 128);
        EXPECT_EQ(0, begins(r.blob, kSign, p));
      } else {
        EXPECT_EQ(0, begins(blob[alg], kSign, p));
      }
    }
  }

  // Import formats: the listed one is taken (the earlier tests import each),
  // the one not listed is refused; export formats likewise.
  EXPECT_EQ((List{kFormatPkcs8}), query(18, kRsa, 0).list);
  EXPECT_EQ((List{kFormatPkcs8}), query(18, kEc, 0).list);
  EXPECT_EQ((List{kFormatRaw}), query(18, kAes, 0).list);
  EXPECT_EQ((List{kFormatRaw}), query(18, kHmac, 0).list);
  for (uint32_t alg : {kRsa, kEc}) {
    teesim::KmParams p;
    p.num(kTagAlgorithm, alg).num(kTagPurpose, kSign).num(kTagNoAuthRequired, 1);
    // The code -17 is the error for an unsupported key format. The exact code matters: 32 bytes of
    // 1 are no valid RSA or EC key structure either, and another error could mean that the data
    // was judged and not the format.
    EXPECT_EQ(-17, km.import(p, kFormatRaw, Bytes(32, 1)).result) << alg;
  }
  {
    teesim::KmParams p;
    p.num(kTagAlgorithm, kAes).num(kTagPurpose, kEncrypt).num(kTagNoAuthRequired, 1);
    // The reverse case: 32 bytes would do as a raw AES key, so it is the format that has to be
    // refused.
    EXPECT_EQ(-17, km.import(p, kFormatPkcs8, Bytes(32, 1)).result);
  }
  for (uint32_t alg : {kRsa, kEc}) {
    EXPECT_EQ((List{kFormatX509}), query(19, alg, 0).list) << alg;
    EXPECT_EQ(0, km.export_key(blob[alg], {}, {}).result) << alg;
  }
  for (uint32_t alg : {kAes, kHmac}) {
    // For secret keys the query itself succeeds with an empty list, whereas the attempt to export
    // one is an error.
    const Answer none = query(19, alg, 0);
    EXPECT_EQ(0, none.result);
    EXPECT_TRUE(none.list.empty()) << alg;
    EXPECT_NE(0, km.export_key(blob[alg], {}, {}).result) << "a secret key is not exported: " << alg;
  }

  // Left out: an algorithm not listed is not made; RSA and EC list no block
  // mode, EC no padding, AES no digest; an invalid purpose is an error.
  {
    teesim::KmParams p;
    // Algorithm 2 is absent from the list checked at the start. The answer has to be -4,
    // unsupported algorithm, and not a complaint about the size or the purpose.
    p.num(kTagAlgorithm, 2).num(kTagKeySize, 1024).num(kTagPurpose, kSign).num(kTagNoAuthRequired, 1);
    EXPECT_EQ(-4, km.generate(p).result);
  }
  // Three outcomes: result 0 without entries where the algorithm is known but has nothing of the
  // kind asked for, -3 for the purposes 4 and 5, which lie past verify (3), and -4 for algorithm
  // 2.
  struct Empty {
    uint32_t command, algorithm, purpose;
    int32_t result;
  } empties[] = {{15, kRsa, kSign, 0},  {15, kEc, kSign, 0},  {16, kEc, kSign, 0},   {16, kHmac, kSign, 0},
                 {17, kAes, kEncrypt, 0}, {15, kRsa, 4, -3}, {17, kEc, 5, -3},      {18, 2, 0, -4},
                 {16, 2, kSign, -4},      {17, 2, kSign, -4}};
  for (const Empty &e : empties) {
    const Answer a = query(e.command, e.algorithm, e.purpose);
    EXPECT_EQ(e.result, a.result) << e.command << "/" << e.algorithm << "/" << e.purpose;
    EXPECT_TRUE(a.list.empty()) << e.command << "/" << e.algorithm << "/" << e.purpose;
  }
}

// Its own phone, restarted in the middle of the test.
class KmRestart : public KmClient {};

// Keys made before the whole phone restarts on the same data directory
// still work after it, checked by openssl; keys deleted before it stay
// refused, also one whose blob the client kept.
TEST_F(KmRestart, KeysSurviveARestartOfThePhoneAndDeletedOnesStayRefused) {
  // 48 hex digits are 24 bytes, so this is an AES-192 key, as the openssl call after the restart
  // names it.
  const std::string ec_pem = path("ec.pem"), aes_hex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d7";
  openssl_key("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ec_pem, path("ec.p8"));
  Bytes aes_raw;
  for (size_t i = 0; i < aes_hex.size(); i += 2)
    aes_raw.push_back(static_cast<uint8_t>(std::stoul(aes_hex.substr(i, 2), nullptr, 16)));
  write_bytes(path("aes.raw"), aes_raw);
  ASSERT_EQ(0, key_cmd("generate", "rsa", {"--algorithm", "rsa", "--size", "2048", "--purpose", "sign,decrypt",
                                           "--digest", "sha256", "--padding", "pkcs1-sign,oaep"}));
  ASSERT_EQ(0, key_cmd("import", "ec", {"--format", "pkcs8", "--in", path("ec.p8"), "--algorithm", "ec",
                                        "--purpose", "sign", "--digest", "sha256"}));
  ASSERT_EQ(0, key_cmd("import", "aes", {"--format", "raw", "--in", path("aes.raw"), "--algorithm", "aes",
                                         "--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7"}));
  ASSERT_EQ(0, key_cmd("generate", "gone", {"--algorithm", "ec", "--curve", "p-256", "--purpose", "sign",
                                            "--digest", "sha256"}));
  // Stand-alone RSA keys, kept by index in the replay-protected store.
  teesim::NwKeymaster before(_phone->normal_world());
  // Opens the directory that the km commands use, so a blob saved here under a name can be
  // exported, used and deleted by them like a key of their own.
  const teesim::KeyDirectory dir(keys());
  for (const std::string name : {"indexed", "indexed_gone"}) {
    teesim::KmParams p;
    p.num(kTagAlgorithm, kRsa).num(kTagKeySize, 2048).num64(kTagExponent, 65537).num(kTagPurpose, kSign);
    p.num(kTagDigest, kDigestSha256).num(kTagPadding, kPadPkcs1Sign).num(kTagNoAuthRequired, 1);
    p.num(kTagBlobUsage, 0);
    const teesim::KmKeyReply r = before.generate(p);
    ASSERT_EQ(0, r.result) << name;
    dir.save(name, r.blob);
  }
  // The public keys are taken before the restart. Signatures made afterwards have to match these;
  // an export made later could also agree with a key that had changed.
  const std::string rsa_pem = export_pem("rsa"), indexed_pem = export_pem("indexed");
  // Deleted before the restart; the client keeps a copy of one blob.
  const Bytes kept = dir.load("indexed_gone");
  ASSERT_EQ(0, key_cmd("delete", "indexed_gone", {}));
  // No copy of this blob is kept, unlike indexed_gone, so after the restart just its missing name
  // is tested.
  ASSERT_EQ(0, key_cmd("delete", "gone", {}));
  EXPECT_EQ(-33, before.characteristics(kept, {}, {}).result); // KM_ERROR_INVALID_KEY_BLOB: its binding is gone

  restart_phone();
  // A fatal failure inside restart_phone returns from that helper alone, so the test looks at the
  // pointer itself before using it.
  ASSERT_NE(_phone, nullptr);
  // The client named before belongs to the phone that has been freed and must not be used from
  // here on; this one talks to the new phone. The bytes in kept are independent of either and
  // outlive the restart.
  teesim::NwKeymaster after(_phone->normal_world());

  const std::string msg = path("message"), sig = path("sig");
  write_bytes(msg, pattern(1234));
  const std::pair<std::string, std::string> signers[] = {{"rsa", rsa_pem}, {"indexed", indexed_pem}, {"ec", ec_pem}};
  for (const auto &[key, pem] : signers) {
    SCOPED_TRACE(key);
    ASSERT_EQ(0, sign_here(key, "sha256", key == "ec" ? "" : "pkcs1-sign", msg, sig));
    // The file ec.pem is openssl's private key, hence -prverify; the two RSA files hold exported
    // public keys.
    EXPECT_EQ(0, sh("openssl dgst -sha256 " + std::string(key == "ec" ? "-prverify " : "-verify ") + pem +
                    " -signature " + sig + " " + msg));
  }
  const Bytes secret = pattern(64);
  write_bytes(path("secret"), secret);
  ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -pubin -inkey " + rsa_pem +
                  " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1 -in " +
                  path("secret") + " -out " + path("ct")));
  // Covers the second purpose of the RSA key. The ciphertext was made with the public key from
  // before the restart, so the private half must still belong to it.
  ASSERT_EQ(0, key_cmd("crypt", "rsa", {"--purpose", "decrypt", "--padding", "oaep", "--digest", "sha256", "--in",
                                        path("ct"), "--out", path("pt")}));
  EXPECT_EQ(secret, read_bytes(path("pt")));
  ASSERT_EQ(0, key_cmd("crypt", "aes", {"--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7", "--in",
                                        msg, "--out", path("aes.ct")}));
  ASSERT_EQ(0, sh("openssl enc -aes-192-ecb -K " + aes_hex + " -in " + msg + " -out " + path("aes.expect")));
  // The 1234 bytes are padded to 1248, which is 78 blocks. ECB output depends on nothing but key
  // and plaintext, so equal files mean that the stored key is unchanged.
  EXPECT_EQ(read_bytes(path("aes.expect")), read_bytes(path("aes.ct")));

  // Still refused: the kept blob of the deleted indexed key, for every use.
  EXPECT_EQ(-33, after.characteristics(kept, {}, {}).result);
  EXPECT_EQ(-33, after.export_key(kept, {}, {}).result);
  teesim::KmParams op;
  // These are values the key was made with, so the digest and padding give no ground for a refusal
  // and it has to come from the blob.
  op.num(kTagDigest, kDigestSha256).num(kTagPadding, kPadPkcs1Sign);
  EXPECT_EQ(-33, after.begin(kSign, kept, op).result);
  std::string err;
  EXPECT_EQ(1, km({"characteristics", "--keys", keys(), "--key", "gone"}, &err));
  EXPECT_NE(err.find("no key 'gone'"), std::string::npos) << err;
}

} // namespace
