// `tee-sim km ...` through the whole phone: the normal world's driver
// request to the gate, the real km_service behind it. Results are checked
// with the openssl command line, never with our own crypto.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "km_command.h"
#include "nw_client.h"
#include "phone_boot.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class KmClient : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Real time: the gate gives each service request 5 s, and a gatekeeper
    // verification behind the keymaster can take longer than a scaled second
    // on a sanitizer build.
    setenv("L4H_TIME_SCALE", "1", 1);
    char tmpl[] = "/tmp/km-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    _dir = new fs::path(tmpl);
    fs::create_directories(*_dir / "keys");
    teesim::PhoneOptions options;
    options.quiet = true;
    _phone = new teesim::PhoneBoot(TEE_SIM_CONFIG, (*_dir / "phone").string(), options);
    const teesim::BootResult r = _phone->boot(std::chrono::seconds(90));
    ASSERT_TRUE(r.complete) << r.reason;
  }
  static void TearDownTestSuite() {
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
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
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
    std::vector<std::string> a = {cmd, "--keys", keys(), "--key", key};
    a.insert(a.end(), more.begin(), more.end());
    return km(a);
  }
  static int sh(const std::string &command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  }
  static Bytes read(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void write(const std::string &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
  }
  // Exports the key and converts it to PEM with openssl: what openssl
  // accepts here is what a normal-world app would get.
  std::string export_pem(const std::string &key) {
    const std::string der = path(key + ".pub.der"), pem = path(key + ".pub.pem");
    EXPECT_EQ(0, key_cmd("export", key, {"--out", der}));
    EXPECT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + der + " -out " + pem));
    return pem;
  }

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
  write(msg, pattern(5000));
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
    write(path("other"), pattern(4999));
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
  ASSERT_EQ(0, key_cmd("import", "ec", {"--format", "pkcs8", "--in", ec8, "--algorithm", "ec", "--purpose",
                                        "sign,verify", "--digest", "sha256"}));
  ASSERT_EQ(0, key_cmd("import", "rsa", {"--format", "pkcs8", "--in", rsa8, "--algorithm", "rsa", "--purpose",
                                         "decrypt,sign", "--digest", "sha256", "--padding", "pkcs1-encrypt,oaep,pkcs1-sign"}));
  for (const auto &[key, pem] : {std::pair{std::string("ec"), ec}, std::pair{std::string("rsa"), rsa}}) {
    SCOPED_TRACE(key);
    const std::string ours = path(key + ".der"), theirs = path(key + ".openssl.der");
    ASSERT_EQ(0, key_cmd("export", key, {"--out", ours}));
    ASSERT_EQ(0, sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + theirs));
    EXPECT_EQ(read(theirs), read(ours));
  }
  // The imported EC key signs for openssl's public key.
  const std::string msg = path("message"), sig = path("sig");
  write(msg, pattern(300));
  ASSERT_EQ(0, key_cmd("crypt", "ec", {"--purpose", "sign", "--digest", "sha256", "--in", msg, "--out", sig}));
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
  write(path("secret"), secret);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.padding);
    ASSERT_EQ(0, sh("openssl pkeyutl -encrypt -pubin -inkey " + path("rsa.der") + " -keyform DER " + c.pkeyopts +
                    " -in " + path("secret") + " -out " + path("ct")));
    std::vector<std::string> args = {"--purpose", "decrypt", "--padding", c.padding, "--in", path("ct"),
                                     "--out", path("pt")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(0, key_cmd("crypt", "rsa", args));
    EXPECT_EQ(secret, read(path("pt")));
  }
}

TEST_F(KmClient, AesAndHmacEqualOpenssl) {
  const std::string key_hex = "2b7e151628aed2a6abf7158809cf4f3c", iv = "000102030405060708090a0b0c0d0e0f";
  Bytes raw;
  for (size_t i = 0; i < key_hex.size(); i += 2)
    raw.push_back(static_cast<uint8_t>(std::stoul(key_hex.substr(i, 2), nullptr, 16)));
  write(path("aes.raw"), raw);
  ASSERT_EQ(0, key_cmd("import", "aes", {"--format", "raw", "--in", path("aes.raw"), "--algorithm", "aes",
                                         "--purpose", "encrypt,decrypt", "--block-mode", "ecb,cbc,ctr",
                                         "--padding", "none,pkcs7", "--caller-nonce"}));
  // Larger than one update, and not a whole number of blocks.
  const Bytes plain = pattern(150001);
  write(path("plain"), plain);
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
    EXPECT_EQ(read(path("expect")), read(path("ct")));
    std::vector<std::string> dec = {"--purpose", "decrypt", "--in", path("ct"), "--out", path("back")};
    dec.insert(dec.end(), op.begin(), op.end());
    ASSERT_EQ(0, key_cmd("crypt", "aes", dec));
    EXPECT_EQ(plain, read(path("back")));
  }
  // The same operation as separate begin, update and finish commands.
  ASSERT_EQ(0, sh("openssl enc -aes-128-ecb -K " + key_hex + " -in " + path("plain") + " -out " + path("expect")));
  testing::internal::CaptureStdout();
  const int begun = key_cmd("begin", "aes", {"--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7"});
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, begun);
  ASSERT_EQ(0u, said.rfind("handle 0x", 0)) << said;
  const std::string handle = said.substr(7, 18);
  ASSERT_EQ(0, km({"update", "--handle", handle, "--in", path("plain"), "--out", path("part1")}));
  ASSERT_EQ(0, km({"finish", "--handle", handle, "--out", path("part2")}));
  Bytes joined = read(path("part1"));
  const Bytes tail = read(path("part2"));
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(read(path("expect")), joined);
  EXPECT_EQ(1, km({"finish", "--handle", handle, "--out", path("part3")})) << "a finished handle is gone";

  // A generated GCM key: the keymaster picks the nonce, and the ciphertext
  // with its tag comes back to the plaintext.
  ASSERT_EQ(0, key_cmd("generate", "gcm", {"--algorithm", "aes", "--size", "256", "--purpose", "encrypt,decrypt",
                                           "--block-mode", "gcm", "--padding", "none", "--min-mac-length", "128"}));
  write(path("aad"), pattern(20));
  ASSERT_EQ(0, key_cmd("crypt", "gcm", {"--purpose", "encrypt", "--block-mode", "gcm", "--padding", "none",
                                        "--mac-length", "128", "--aad", path("aad"), "--in", path("plain"), "--out",
                                        path("gcm.ct"), "--nonce-out", path("gcm.nonce")}));
  const Bytes nonce = read(path("gcm.nonce"));
  ASSERT_EQ(12u, nonce.size());
  EXPECT_EQ(plain.size() + 16, read(path("gcm.ct")).size());
  std::string nonce_hex;
  for (uint8_t b : nonce) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    nonce_hex += h;
  }
  ASSERT_EQ(0, key_cmd("crypt", "gcm", {"--purpose", "decrypt", "--block-mode", "gcm", "--padding", "none",
                                        "--mac-length", "128", "--aad", path("aad"), "--nonce", nonce_hex, "--in",
                                        path("gcm.ct"), "--out", path("gcm.back")}));
  EXPECT_EQ(plain, read(path("gcm.back")));

  // HMAC-SHA256 over the same file, against openssl's.
  ASSERT_EQ(0, key_cmd("import", "hmac", {"--format", "raw", "--in", path("aes.raw"), "--algorithm", "hmac",
                                          "--purpose", "sign,verify", "--digest", "sha256", "--min-mac-length",
                                          "256"}));
  ASSERT_EQ(0, key_cmd("crypt", "hmac", {"--purpose", "sign", "--digest", "sha256", "--mac-length", "256", "--in",
                                         path("plain"), "--out", path("mac")}));
  ASSERT_EQ(0, sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex + " -binary -out " + path("mac.ossl") +
                  " " + path("plain")));
  EXPECT_EQ(read(path("mac.ossl")), read(path("mac")));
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

  write(path("keys/garbage.key"), pattern(200));
  write(path("msg"), pattern(10));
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
  EXPECT_FALSE(fs::exists(path("o"))) << "a failed command left output behind";
  EXPECT_FALSE(fs::exists(path("keys/k.key")));

  // Deleting removes the key from the keymaster and its blob file.
  ASSERT_EQ(0, key_cmd("delete", "ec", {}));
  EXPECT_FALSE(fs::exists(path("keys/ec.key")));
  std::string err;
  EXPECT_EQ(1, km({"characteristics", "--keys", keys(), "--key", "ec"}, &err));
  EXPECT_NE(err.find("no key 'ec'"), std::string::npos) << err;
}

// A key bound to the gatekeeper's user: refused without a token, with a
// token for another operation and with a token one byte off; done, and equal
// to openssl's ciphertext, with the token `gk verify` mints for the
// operation's handle.
TEST_F(KmClient, AuthBoundKeyNeedsTheGatekeepersTokenForTheOperation) {
  teesim::NwClient client(_phone->normal_world());
  const uint32_t uid = 7;
  const teesim::GkEnrollResult enrolled = client.gk_enroll(uid, "correct horse");
  ASSERT_TRUE(enrolled.delivered);
  ASSERT_EQ(teesim::kGkOk, enrolled.error);
  ASSERT_EQ(teesim::kPasswordHandleSize, enrolled.handle.size());
  // The handle: version byte, then the secure user id, little-endian.
  uint64_t sid = 0;
  for (int i = 8; i >= 1; --i)
    sid = sid << 8 | enrolled.handle[static_cast<size_t>(i)];
  ASSERT_NE(0u, sid);

  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  Bytes raw;
  for (size_t i = 0; i < key_hex.size(); i += 2)
    raw.push_back(static_cast<uint8_t>(std::stoul(key_hex.substr(i, 2), nullptr, 16)));
  write(path("bound.raw"), raw);
  ASSERT_EQ(0, key_cmd("import", "bound", {"--format", "raw", "--in", path("bound.raw"), "--algorithm", "aes",
                                           "--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7",
                                           "--user-secure-id", std::to_string(sid), "--auth-type", "password"}));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, key_cmd("characteristics", "bound", {}));
  const std::string lists = testing::internal::GetCapturedStdout();
  EXPECT_NE(lists.find("user-secure-id = " + std::to_string(sid)), std::string::npos) << lists;
  EXPECT_EQ(lists.find("no-auth-required"), std::string::npos) << lists;

  const Bytes plain = pattern(1000);
  write(path("bound.plain"), plain);
  ASSERT_EQ(0, sh("openssl enc -aes-128-ecb -K " + key_hex + " -in " + path("bound.plain") + " -out " +
                  path("bound.expect")));
  auto begin = [&]() -> std::pair<std::string, uint64_t> {
    testing::internal::CaptureStdout();
    const int rc = key_cmd("begin", "bound", {"--purpose", "encrypt", "--block-mode", "ecb", "--padding", "pkcs7"});
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, said.rfind("handle 0x", 0)) << said;
    const std::string h = said.size() >= 25 ? said.substr(7, 18) : "0";
    return {h, std::stoull(h, nullptr, 16)};
  };
  auto token_for = [&](uint64_t challenge, const std::string &file) {
    const teesim::GkVerifyResult v = client.gk_verify(uid, challenge, enrolled.handle, "correct horse");
    ASSERT_TRUE(v.delivered);
    ASSERT_EQ(teesim::kGkOk, v.error);
    ASSERT_EQ(teesim::kAuthTokenSize, v.token.size());
    write(file, v.token);
  };
  auto finish = [&](const std::string &handle, const std::string &token, std::string *err) {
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
  token_for(other.second, path("other.token"));
  EXPECT_EQ(1, finish(begin().first, path("other.token"), &err)) << err;
  // That token still does for its own operation.
  EXPECT_EQ(0, finish(other.first, path("other.token"), &err)) << err;
  fs::remove(path("bound.ct"));

  // The right challenge with one byte of the token flipped: refused.
  for (size_t at : {size_t{0}, size_t{10}, size_t{68}}) {
    SCOPED_TRACE("flipped byte " + std::to_string(at));
    const auto op = begin();
    token_for(op.second, path("flip.token"));
    Bytes t = read(path("flip.token"));
    t[at] ^= 0x01;
    write(path("flip.token"), t);
    EXPECT_EQ(1, finish(op.first, path("flip.token"), &err)) << err;
    EXPECT_FALSE(fs::exists(path("bound.ct")));
  }

  // The gatekeeper's token for this operation's handle: done, and openssl agrees.
  const auto op = begin();
  token_for(op.second, path("good.token"));
  ASSERT_EQ(0, finish(op.first, path("good.token"), &err)) << err;
  EXPECT_EQ(read(path("bound.expect")), read(path("bound.ct")));
  // A token of the wrong size is refused before the keymaster is asked.
  write(path("short.token"), Bytes(68, 0));
  EXPECT_EQ(1, finish(begin().first, path("short.token"), &err));
  EXPECT_NE(err.find("69 bytes"), std::string::npos) << err;
}

} // namespace
