// The payment scheme's statements through the command entry: base64 checked
// with python's base64, statements parsed by python's json, signatures
// verified by the openssl command line (PSS, salt 20), and the mended
// faults: escaping, the challenge's bounds and ownership, the counter, the
// identify result and the unique id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <cjson/cJSON.h>
#include "km_client.h"
#include "kmcore/km_bytes.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "kmcore/km_params.h"
#include "kmcore/km_rpmb_store.h"
#include "kmcore/km_statement.h"

namespace {

using namespace kmtest;

// Builds a device in the faked storage, makes keys through the command client and checks the
// statements that come back. SetUp stores the attestation key, the device record and a finger
// record; split then cuts each reply into statement and signature, which go through files in a
// per-test directory to the outside tools. The counter in storage moves with each statement that
// carries it, so tests compare two neighbouring replies instead of fixed values. sign leaves its
// handle in the fixture so that a refused finish can be repeated. The fuzz test at the end calls
// the statement builder directly.
constexpr uint32_t kUid = 10086;
const char *const kFpVersion = "Kavro-F-Series_V1.0.09.170215";
const char *const kFpName = "ZQ-SENSOR-7";

// The size function and the encoder must agree exactly, escapes and line breaks included, since
// callers reserve room by the first and fill it with the second.
std::string b64(const bytes &data, uint32_t width) {
  std::string out(sivrel_base64_encoded_size(data.data(), static_cast<uint32_t>(data.size()), width), '\0');
  EXPECT_EQ(out.size(), sivrel_base64_encode(data.data(), static_cast<uint32_t>(data.size()), out.data(), width));
  return out;
}

// statement and signature stay empty when the command was refused or the output does not hold what
// its length word promises.
struct Reply {
  int result = 0;
  std::string statement;
  bytes signature;
};

// u32 statement length, the statement, the signature.
Reply split(int result, const bytes &out) {
  Reply r;
  r.result = result;
  if (result != 0 || out.size() < 4) return r;
  const uint32_t n = km_get_u32le(out.data());
  if (n + 4 > out.size()) return r;
  r.statement.assign(out.begin() + 4, out.begin() + 4 + n);
  r.signature.assign(out.begin() + 4 + n, out.end());
  return r;
}

class KmPayment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because the provisioning below writes into the faked storage.
    kmfake::reset();
    dir = temp_dir();
    provision_attestation();
    // The record holds a 4-byte finger id and two text fields of 65 bytes at offsets 4 and 69, 134
    // bytes together. The zero fill ends both strings.
    bytes record(134, 0);
    record[0] = 0x44, record[1] = 0x33, record[2] = 0x22, record[3] = 0x11;
    std::strcpy(reinterpret_cast<char *>(record.data() + 4), kFpVersion);
    std::strcpy(reinterpret_cast<char *>(record.data() + 69), kFpName);
    kmfake::set_fp_record(record);
    kmfake::set_fp_mode(kmfake::FpMode::Record);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The attestation key (openssl's), its 20 copies and ZeroKMSTR with the
  // unique id, as the factory writes them.
  void provision_attestation() {
    attk_pem = dir + "/attk.pem";
    ASSERT_EQ(0, status("openssl genrsa -out " + attk_pem + " 2048"));
    attk_pub = dir + "/attk_pub.pem";
    ASSERT_EQ(0, status("openssl rsa -in " + attk_pem + " -pubout -out " + attk_pub));
    // n and d are each printed as exactly 256 big-endian bytes, so leading zeros are kept and the
    // split between them is fixed: 2 x 512 hex digits, 512 bytes.
    const std::string nd = run("python3 -c \"from cryptography.hazmat.primitives import serialization as s;"
                               "k=s.load_pem_private_key(open('" + attk_pem + "','rb').read(),None).private_numbers();"
                               "import sys;sys.stdout.write(k.public_numbers.n.to_bytes(256,'big').hex()+k.d.to_bytes(256,'big').hex())\"");
    bytes clear = unhex(nd.substr(0, 1024));
    ASSERT_EQ(512u, clear.size());
    // Encryption works in place, and the clear bytes are still needed for the hash below, so it
    // runs on a copy.
    bytes enc = clear;
    ASSERT_EQ(0, kmstr_encrypt_data(enc.data(), 512, 1));
    // Storage is counted in blocks of 256 bytes and a copy takes two. Copy 1 starts at block 1,
    // copy 2 at 2 * (2 + 2) = 8, copy 20 at 44, so the later copies lie side by side without
    // overlap.
    for (uint32_t n = 1; n <= 20; ++n)
      memcpy(kmfake::l1_space().data() + (n == 1 ? 1 : 2 * (n + 2)) * 256, enc.data(), 512);
    ZeroKMSTR z{};
    km_put_u32le(z.bytes, 1);
    // The stored hash covers the clear n and d, not the encrypted copies.
    const std::string h = run("python3 -c \"import hashlib,sys;sys.stdout.write(hashlib.sha256(bytes.fromhex('" + hex(clear.data(), 512) +
                              "')).hexdigest())\"");
    bytes hash = unhex(h);
    memcpy(z.bytes + KM_ZERO_OFF_HASH, hash.data(), 32);
    // 20 is the number of copies written by the loop above, and 1 names the first as the current
    // one.
    km_put_u32le(z.bytes + KM_ZERO_OFF_LAST, 20);
    km_put_u32le(z.bytes + KM_ZERO_OFF_CURRENT, 1);
    for (int i = 0; i < 16; ++i) z.bytes[KM_ZERO_OFF_UID + i] = static_cast<uint8_t>(0xA0 + i);
    km_put_u32le(z.bytes + KM_ZERO_OFF_UID_LEN, 16);
    memcpy(kmfake::l1_space().data(), z.bytes, sizeof(z.bytes));
    // Kept as text to compare with the cpu_id field of the statements.
    cpu_id = hex(z.bytes + KM_ZERO_OFF_UID, 16);
  }
  // A false flag leaves its tag out instead of sending it with value 0. uids adds that many user
  // ids, kUid, kUid + 1 and so on, so 0 and 2 give the requests that lack a single clear user.
  Params key_request(bool counter, bool statement, int uids = 1, bool attk = true, uint32_t bits = 2048) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, bits).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    p.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS).num(KM_TAG_NO_AUTH_REQUIRED, 1);
    p.num(KM_TAG_WECHAT_KEY, 1);
    if (attk) p.num(KM_TAG_WECHAT_ATTK_SIGN, 1);
    if (counter) p.num(KM_TAG_WECHAT_EXPORT_COUNTER, 1);
    if (statement) p.num(KM_TAG_WECHAT_PAY_STATEMENT, 1);
    for (int i = 0; i < uids; ++i) p.num(KM_TAG_WECHAT_UID, kUid + static_cast<uint32_t>(i));
    return p;
  }
  bytes make_key(const Params &p) {
    KeyReply k = km.generate(p);
    EXPECT_EQ(0, k.result);
    return k.blob;
  }
  Reply export_statement(const bytes &blob, uint32_t format = KM_KEY_FORMAT_X509) {
    bytes out;
    const int rc = km.export_key(blob, &out, {}, {}, format);
    return split(rc, out);
  }
  // One field of a JSON statement, by python's json.
  std::string field(const std::string &statement, const std::string &name) {
    // The statement goes through a file, so its quotes and backslashes never meet the shell's own
    // quoting.
    const std::string file = write_file(dir, "statement.json", bytes(statement.begin(), statement.end()));
    // Numbers come back as decimal text, which is why the counter comparisons use stoll.
    return run("python3 -c \"import json,sys;v=json.load(open('" + file + "'))['" + name +
               "'];sys.stdout.write(v if isinstance(v,str) else str(v))\"");
  }
  // The signature covers the statement exactly as sent, with its escapes, so the raw bytes are
  // written out and not a parsed and reprinted form.
  bool verifies(const std::string &pub, const std::string &statement, const bytes &signature) {
    const std::string msg = write_file(dir, "msg.bin", bytes(statement.begin(), statement.end()));
    const std::string sig = write_file(dir, "sig.bin", signature);
    return status("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -verify " + pub +
                  " -signature " + sig + " " + msg) == 0;
  }
  // The key's public key, from its export statement's pub_key.
  std::string public_pem(const bytes &blob) {
    const Reply r = export_statement(blob);
    EXPECT_EQ(0, r.result);
    // The PEM text in the statement ends without a line break; one is added to make an ordinary
    // PEM file.
    const std::string text = field(r.statement, "pub_key") + "\n";
    const std::string file = write_file(dir, "key_pub.pem", bytes(text.begin(), text.end()));
    EXPECT_EQ(0, status("openssl pkey -pubin -in " + file + " -noout"));
    return file;
  }
  // Runs begin, one update per chunk and a finish without input. Updates must succeed even when
  // the challenge is too long, so a refusal of its length shows up at finish. An empty chunk list
  // goes straight from begin to finish.
  Reply sign(const bytes &blob, const std::vector<bytes> &chunks) {
    Params op;
    op.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS);
    OpReply b = km.begin(KM_PURPOSE_SIGN, blob, op);
    EXPECT_EQ(0, b.result);
    // Stored before finish, so that a test can call finish again on the same operation after a
    // refusal.
    handle = b.handle;
    for (const bytes &c : chunks) EXPECT_EQ(0, km.update(b.handle, Params(), c).result);
    OpReply f = km.finish(b.handle, Params(), {});
    return split(f.result, f.output);
  }
  // Declared before km because members are built in this order and km is made from buf; it is also
  // destroyed after km.
  GuardedBuffer buf;
  Client km{buf};
  std::string dir, attk_pem, attk_pub, cpu_id;
  uint64_t handle = 0;
};

TEST(KmBase64, EdgeCasesAndPythonsBase64) {
  EXPECT_EQ("YWJj", b64({'a', 'b', 'c'}, 64));
  // Three bytes of 0xFF encode to four slashes, each sent as a backslash and a slash, so eight
  // characters.
  EXPECT_EQ("\\/\\/\\/\\/", b64({0xFF, 0xFF, 0xFF}, 64));
  const std::string b48 = b64(bytes(48, 0x41), 64);
  // 48 bytes give 64 characters, exactly one full line, and the escaped break after it adds two.
  // 45 bytes give 60 characters, which do not fill a line and get no break.
  EXPECT_EQ(66u, b48.size());
  EXPECT_EQ("\\n", b48.substr(64));
  EXPECT_EQ(60u, b64(bytes(45, 0x41), 64).size());
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(26);
  for (int round = 0; round < 8; ++round) {
    bytes data(rng() % 400);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    std::string text = b64(data, 64), plain;
    for (size_t i = 0; i < text.size(); ++i) {
      // Undoes the escapes before comparing: an escaped slash becomes a plain one and an escaped
      // line break disappears. A backslash is not in the base64 alphabet, so each one found starts
      // an escape.
      if (text.compare(i, 2, "\\/") == 0) {
        plain += '/';
        ++i;
      } else if (text.compare(i, 2, "\\n") == 0) {
        ++i;
      } else {
        plain += text[i];
      }
    }
    EXPECT_EQ(run("python3 -c \"import base64,sys;sys.stdout.write(base64.b64encode(bytes.fromhex('" + hex(data.data(), data.size()) +
                  "')).decode())\""),
              plain)
        << data.size();
  }
}

TEST_F(KmPayment, ExportStatementIsSignedByTheAttestationKey) {
  const bytes blob = make_key(key_request(true, false));
  const Reply a = export_statement(blob);
  ASSERT_EQ(0, a.result);
  EXPECT_EQ(cpu_id, field(a.statement, "cpu_id"));
  EXPECT_EQ(std::to_string(kUid), field(a.statement, "uid"));
  EXPECT_TRUE(verifies(attk_pub, a.statement, a.signature));
  // The line breaks travel escaped; parsed, the text is the PEM.
  EXPECT_NE(std::string::npos, a.statement.find("\"pub_key\":\"-----BEGIN PUBLIC KEY-----\\n"));
  const std::string pem = field(a.statement, "pub_key");
  EXPECT_EQ(0u, pem.find("-----BEGIN PUBLIC KEY-----\n"));
  // The footer with the break before it is 25 characters long, so finding it there shows that the
  // text ends right after it.
  EXPECT_EQ(pem.size() - 25, pem.find("\n-----END PUBLIC KEY-----"));
  const Reply b = export_statement(blob);
  ASSERT_EQ(0, b.result);
  // Each export takes a new counter value, so two statements for the same key are never identical.
  EXPECT_EQ(std::stoll(field(a.statement, "counter")) + 1, std::stoll(field(b.statement, "counter")));
  // Without the counter tag the short form.
  const Reply c = export_statement(make_key(key_request(false, false)));
  ASSERT_EQ(0, c.result);
  EXPECT_EQ(std::string::npos, c.statement.find("counter"));
  EXPECT_TRUE(verifies(attk_pub, c.statement, c.signature));
}

TEST_F(KmPayment, ExportRefusals) {
  const bytes good = make_key(key_request(true, false));
  EXPECT_EQ(KM_ERROR_INCOMPATIBLE_KEY_FORMAT, export_statement(good, KM_KEY_FORMAT_PKCS8).result);
  // Key generation accepts two user ids, none, or no attestation tag; the export is what refuses
  // them.
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(make_key(key_request(true, false, 2))).result);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(make_key(key_request(true, false, 0))).result);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(make_key(key_request(true, false, 1, false))).result);
  EXPECT_TRUE(kmfake::logged("wechat tag error"));
  // A counter that cannot be stored: nothing is signed, the counter stays.
  rpmb_key_info_t before{};
  ASSERT_EQ(0, keymaster_read_rpmb_key_info(&before));
  // Makes just the write of the key info block fail. The stored counter is read before and after,
  // to show that a refused export has not used up a value.
  kmfake::fail_l1_write_at(KM_RPMB_BLOCK_KEY_INFO);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(good).result);
  kmfake::fail_l1_write_at(-1);
  rpmb_key_info_t after{};
  ASSERT_EQ(0, keymaster_read_rpmb_key_info(&after));
  EXPECT_EQ(before.counter, after.counter);
  // An unprovisioned device id.
  memset(kmfake::l1_space().data() + KM_ZERO_OFF_UID, 0, 16);
  // The stored id length still says 16, so the refusal comes from the zero id bytes. This step
  // stays last because it spoils the device record for any later export.
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(good).result);
}

TEST_F(KmPayment, PaymentStatementBindsTheChallengeToTheFinger) {
  const bytes blob = make_key(key_request(false, true));
  // public_pem itself makes an export statement, so it runs before the two signatures whose
  // counters are compared.
  const std::string pub = public_pem(blob);
  const std::string challenge = "pay 12.00 to shop 4711";
  const Reply a = sign(blob, {bytes(challenge.begin(), challenge.end())});
  ASSERT_EQ(0, a.result);
  EXPECT_EQ(challenge, field(a.statement, "raw"));
  // The id is printed in the byte order of the record, 44 33 22 11, not as the little-endian
  // number 0x11223344.
  EXPECT_EQ("44332211", field(a.statement, "fid"));
  EXPECT_EQ(kFpVersion, field(a.statement, "fp_v"));
  EXPECT_EQ(kFpName, field(a.statement, "fp_n"));
  EXPECT_EQ("Zq_TEE", field(a.statement, "tee_n"));
  EXPECT_EQ("01", field(a.statement, "tee_v"));
  EXPECT_EQ(cpu_id, field(a.statement, "cpu_id"));
  // A payment statement is signed by the payment key itself, unlike the export statement, which
  // the attestation key signs.
  EXPECT_TRUE(verifies(pub, a.statement, a.signature));
  const Reply b = sign(blob, {bytes(challenge.begin(), challenge.end())});
  ASSERT_EQ(0, b.result);
  EXPECT_EQ(std::stoll(field(a.statement, "counter")) + 1, std::stoll(field(b.statement, "counter")));
}

TEST_F(KmPayment, ChallengeIsEscapedBoundedAndTheOperationsOwn) {
  const bytes blob = make_key(key_request(false, true));
  // Unescaped, this text would close the raw string and bring in a second fid ahead of the real
  // one. It also holds a backslash and two control characters, which JSON does not allow bare in a
  // string.
  std::string tricky = "a\",\"fid\":\"00000000\\ \x01\x1f end";
  const Reply a = sign(blob, {bytes(tricky.begin(), tricky.end())});
  ASSERT_EQ(0, a.result);
  EXPECT_EQ(tricky, field(a.statement, "raw"));
  // Counts the name with both quotes directly around it. Inside the escaped challenge a backslash
  // stands before the closing quote, so that copy does not match.
  size_t fids = 0;
  for (size_t at = a.statement.find("\"fid\""); at != std::string::npos; at = a.statement.find("\"fid\"", at + 1))
    ++fids;
  EXPECT_EQ(1u, fids);
  EXPECT_EQ("44332211", field(a.statement, "fid"));

  // One byte over the limit is refused as a whole, not cut to fit, and so is an operation that
  // received no challenge at all.
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, sign(blob, {bytes(257, 'x')}).result);
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, sign(blob, {}).result);
  // An earlier operation's chunk never stands in for this one's.
  EXPECT_EQ(0, sign(blob, {bytes{'s', 'e', 'c', 'r', 'e', 't'}}).result);
  // Runs right after a successful signature, so a leftover of the earlier challenge would show up
  // here as a result of 0.
  const Reply c = sign(blob, {bytes(300, 'y')});
  EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, c.result);
}

TEST_F(KmPayment, IdentifyFailuresRefuseAndTheOperationStaysOpen) {
  const bytes blob = make_key(key_request(false, true));
  const bytes challenge = {'c', 'h', 'k'};
  for (auto mode : {kmfake::FpMode::Fail, kmfake::FpMode::Untouched}) {
    kmfake::set_fp_mode(mode);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, sign(blob, {challenge}).result);
    // Still open: with a finger identified the same operation finishes.
    kmfake::set_fp_mode(kmfake::FpMode::Record);
    // No update is repeated: the operation still holds its challenge from before the refusal, and
    // only the finger query has to succeed this time.
    OpReply f = km.finish(handle, Params(), {});
    EXPECT_EQ(0, split(f.result, f.output).result);
  }
  // The query itself works here but the finger id is 0, which counts as no finger.
  bytes none(134, 0);
  kmfake::set_fp_record(none);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, sign(blob, {challenge}).result);
  // A missing or repeated user id at finish.
  kmfake::set_fp_mode(kmfake::FpMode::Record);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, sign(make_key(key_request(false, true, 0)), {challenge}).result);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, sign(make_key(key_request(false, true, 2)), {challenge}).result);
}

// An imported key whose modulus is 0xFF in nearly all bytes: its base64
// is almost all "/", each escaped, and the statement still fits. Imported
// keys get no attestation-signed export; a common key signs it instead.
TEST_F(KmPayment, ImportedNearlyAllFfModulusExportsUnderACommonKey) {
  const std::string der = dir + "/ff.der";
  ASSERT_EQ(0, status("python3 " FF_MODULUS_KEY_PY " " + der));
  // An ordinary signing key without payment tags. Its blob is later placed in the other key's
  // request, so that it signs that key's statement.
  Params common;
  common.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 2048).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
  common.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS);
  common.num(KM_TAG_NO_AUTH_REQUIRED, 1);
  const bytes common_blob = make_key(common);
  bytes common_der;
  // Without the payment tags the export is the plain public key in DER, not a statement, so it is
  // converted to PEM for the signature check.
  ASSERT_EQ(0, km.export_key(common_blob, &common_der));
  const std::string common_pem = dir + "/common.pem";
  ASSERT_EQ(0, status("openssl pkey -pubin -inform DER -in " + write_file(dir, "common.der", common_der) + " -out " +
                      common_pem));
  // The flag chooses who signs the export: the attestation key, or the common key whose blob
  // travels in the request. Key size and exponent are left out, since this request goes with an
  // import that brings its own key.
  auto request = [&](bool attk) {
    Params p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PSS).num(KM_TAG_NO_AUTH_REQUIRED, 1);
    p.num(KM_TAG_WECHAT_KEY, 1).num(KM_TAG_WECHAT_UID, kUid);
    if (attk)
      p.num(KM_TAG_WECHAT_ATTK_SIGN, 1);
    else
      p.num(KM_TAG_WECHAT_COMMON_SIGN, 1).data(KM_TAG_WECHAT_COMMON_KEY_BLOB, common_blob);
    return p;
  };
  // The import with the attestation tag succeeds; the refusal comes only when the statement is
  // asked for.
  const KeyReply attk = km.import(request(true), KM_KEY_FORMAT_PKCS8, read_file(der));
  ASSERT_EQ(0, attk.result);
  EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, export_statement(attk.blob).result);
  const KeyReply k = km.import(request(false), KM_KEY_FORMAT_PKCS8, read_file(der));
  ASSERT_EQ(0, k.result);
  const Reply e = export_statement(k.blob);
  ASSERT_EQ(0, e.result);
  // A run of 0xFF bytes encodes to slashes at whatever offset it starts, and 256 such bytes would
  // give about 341, so 150 is a loose lower bound.
  EXPECT_GT(std::count(e.statement.begin(), e.statement.end(), '/'), 150);
  EXPECT_TRUE(verifies(common_pem, e.statement, e.signature));
  const std::string pem = dir + "/ff_pub.pem", from_key = dir + "/ff_ref.pem";
  const std::string text = field(e.statement, "pub_key") + "\n";
  write_file(dir, "ff_pub.pem", bytes(text.begin(), text.end()));
  ASSERT_EQ(0, status("openssl pkey -inform DER -in " + der + " -pubout -out " + from_key));
  // Byte equality with the PEM that openssl derives from the same key shows that no character was
  // lost to the escaping or the line breaks.
  EXPECT_EQ(read_file(from_key), read_file(pem));
}

TEST_F(KmPayment, A4096BitKeysStatementsFit) {
  const bytes blob = make_key(key_request(true, true, 1, true, 4096));
  const Reply e = export_statement(blob);
  ASSERT_EQ(0, e.result);
  EXPECT_TRUE(verifies(attk_pub, e.statement, e.signature));
  const Reply p = sign(blob, {bytes(256, 0x01)});
  ASSERT_EQ(0, p.result);
  // 4096 bits are 512 bytes; the signature has to fit in the reply beside the long statement.
  EXPECT_EQ(512u, p.signature.size());
}

}  // namespace

namespace {

// Seeded fuzzing of the payment statement builder: random challenges (any
// bytes, zeros, quotes, controls) and random identify records; every
// statement that is made parses as JSON with the challenge's text as raw
// and exactly one fid, and nothing is written past its buffer (ASan).
TEST_F(KmPayment, FuzzedStatementsStayWellFormed) {
  std::mt19937 rng(0x2626);
  // The builder is called without a key or an operation, so the one user id it needs is put in a
  // list by hand.
  keymaster_key_param_set_t request{};
  keymaster_key_param_t uid{};
  uid.tag = KM_TAG_WECHAT_UID;
  uid.integer = kUid;
  ASSERT_EQ(0, keymaster_param_set_append(&request, &uid));
  int made = 0;
  for (int round = 0; round < 400; ++round) {
    // Lengths run from 1 to KM_CHALLENGE_MAX; the empty and the over-long challenge are tested
    // elsewhere.
    bytes raw(1 + rng() % KM_CHALLENGE_MAX);
    // About one byte in five is a quote, backslash, slash, control character or comma, which
    // purely random bytes would hit far less often. The others may be any value, zero and invalid
    // UTF-8 included.
    for (auto &b : raw) b = static_cast<uint8_t>(rng() % 5 == 0 ? "\"\\/\x01,"[rng() % 5] : rng());
    bytes record(134);
    for (auto &b : record) b = static_cast<uint8_t>(rng());
    if (round % 7 == 0) memset(record.data(), 0, 4); // no finger
    kmfake::set_fp_record(record);
    std::vector<char> out(KM_PAY_STATEMENT_SIZE);
    uint32_t length = 0;
    const int rc = keymaster_wechat_pay_statement(raw.data(), static_cast<uint32_t>(raw.size()), &request, out.data(),
                                                  static_cast<uint32_t>(out.size()), &length);
    if (round % 7 == 0) {
      EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, rc);
      continue;
    }
    ASSERT_EQ(0, rc) << round;
    // Strictly below the buffer size, which leaves room for the terminator that cJSON_Parse relies
    // on.
    ASSERT_LT(length, out.size());
    ++made;
    cJSON *json = cJSON_Parse(out.data());
    ASSERT_NE(nullptr, json) << out.data();
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(json, "raw");
    ASSERT_TRUE(cJSON_IsString(r));
    // The statement carries the challenge only up to its first zero byte: the bytes a, 0, b are
    // expected as "a", and a leading zero gives an empty raw.
    const std::string want(reinterpret_cast<const char *>(raw.data()), strnlen(reinterpret_cast<const char *>(raw.data()), raw.size()));
    EXPECT_EQ(want, r->valuestring);
    int fids = 0;
    // Walks the members one by one, because a lookup by name would return the first fid and hide a
    // second.
    for (const cJSON *it = json->child; it != nullptr; it = it->next) fids += std::strcmp(it->string, "fid") == 0;
    EXPECT_EQ(1, fids);
    cJSON_Delete(json);
  }
  keymaster_free_param_set(&request);
  // Rounds 0, 7, up to 399 have no finger, 58 in all, so 342 statements should be made; the bound
  // guards against a loop that mostly skips.
  EXPECT_GT(made, 300);
}

}  // namespace
