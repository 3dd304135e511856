// The keymaster's RPMB records in the whole simulated phone: key blobs kept
// by RPMB index take and free their index-map bytes through lib_l1, the real
// secure storage service and the normal world's RPMB device, the records
// persist across a restart of the phone, and a deleted key is gone. The
// records are read from the device's state file and decoded here from their
// byte layout, never with the keymaster's own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <l4host/launcher.h>

#include "km_client.h"
#include "kmcore/km_defs.h"
#include "kmcore/km_message.h"
#include "nw/normal_world.h"
#include "nw_keymaster.h"
#include "phone_boot.h"
#include "phone_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using teesim::Bytes;
using namespace teesim::testsupport;

// The device's state file: a 512-byte header, then 256-byte blocks. The
// keymaster's space "l1_tee_km" starts at byte 0x78000 of the partition
// (block 1920) and holds 128 blocks.
constexpr size_t kImageHeader = 512;
constexpr size_t kBlock = 256;
constexpr size_t kKmFirstBlock = 0x78000 / kBlock;
constexpr size_t kKmBlocks = 128;
// Records of the keymaster's space, by block.
constexpr size_t kZeroRecord = 0; // 84 bytes
constexpr size_t kKeyInfo = 48;   // 40 bytes: u64 counter, u32 count, 8 slot bytes, 16 spare, marker
constexpr size_t kIndexMap = 49;  // 768 bytes, one a key index
constexpr size_t kIndexCount = 768;
constexpr int32_t kInvalidKeyBlob = -33;  // KM_ERROR_INVALID_KEY_BLOB

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

class KmStorePhone : public PhoneFixture {
protected:
  KmStorePhone() : PhoneFixture(TEE_SIM_CONFIG, "tee-sim-kmstore-") {}
  // The phone's own configuration with a secure-world harness task that
  // reaches the keymaster as the gatekeeper does.
  std::string extra_programs() const override {
    return R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"}, )" + kSvcCaps +
           "]},\n";
  }
  void on_booted() override {
    // The keymaster's first command does its slow set-up; the gate gives a
    // driver request only 5 s, so the secure world asks first.
    unsigned char key[32] = {};
    uint32_t key_length = 0;
    int rc = -1;
    as_secure_client([&] { rc = get_hmac_key(key, &key_length); });
    ASSERT_EQ(rc, 0) << logs();
  }

  // The keymaster's whole space as the device holds it now.
  Bytes km_space() const {
    std::ifstream img(dir / "data" / "rpmb.img", std::ios::binary);
    img.seekg(static_cast<std::streamoff>(kImageHeader + kKmFirstBlock * kBlock));
    Bytes b(kKmBlocks * kBlock);
    img.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
    EXPECT_EQ(static_cast<size_t>(img.gcount()), b.size()) << "the device file holds the keymaster's space";
    return b;
  }
  // Writes bytes into the keymaster's space while the phone is down: the
  // device MACs what it stores when it is read, so these read back as a
  // valid record.
  void write_km_space(size_t block, const Bytes &bytes) const {
    EXPECT_FALSE(phone) << "the phone is down";
    std::fstream img(dir / "data" / "rpmb.img", std::ios::binary | std::ios::in | std::ios::out);
    img.seekp(static_cast<std::streamoff>(kImageHeader + (kKmFirstBlock + block) * kBlock));
    img.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(img.good());
  }
  // A command message from the secure-world harness; the reply's result word.
  int32_t secure_command(std::vector<uint8_t> message) {
    uint32_t length = static_cast<uint32_t>(message.size());
    int rc = -1;
    as_secure_client([&] { rc = km_ipc_InvokeCommand(message.data(), &length); });
    EXPECT_EQ(0, rc);
    return static_cast<int32_t>(le32(&message[KM_MSG_RESULT]));
  }
  // Command 23 on a named RPMB key: the 4-byte name stands for the blob.
  int32_t delete_named(const char (&name)[5]) {
    std::vector<uint8_t> m(KM_TCI_HEADER_SIZE + 4, 0);
    m[KM_MSG_COMMAND] = KM_CMD_DELETE_KEY;
    m[KM_MSG_WORD(0)] = 4;
    std::copy(name, name + 4, m.begin() + KM_TCI_HEADER_SIZE);
    return secure_command(m);
  }
  // Byte offsets (within the space) where two snapshots differ.
  static std::vector<size_t> changed(const Bytes &a, const Bytes &b) {
    std::vector<size_t> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i])
        out.push_back(i);
    return out;
  }
  static size_t map_byte(size_t index) { return kIndexMap * kBlock + index; }
  static std::vector<size_t> used_indexes(const Bytes &space) {
    std::vector<size_t> out;
    for (size_t i = 0; i < kIndexCount; ++i)
      if (space[map_byte(i)] != 0)
        out.push_back(i);
    return out;
  }

  teesim::NwKeymaster km() { return teesim::NwKeymaster(phone->normal_world()); }
  // A stand-alone RSA key: the keymaster keeps it by RPMB index.
  static teesim::KmParams standalone_rsa() {
    teesim::KmParams p;
    p.num(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA).num(KM_TAG_KEY_SIZE, 1024).num64(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    p.num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN).num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    p.num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN).num(KM_TAG_NO_AUTH_REQUIRED, 1);
    p.num(KM_TAG_BLOB_USAGE_REQUIREMENTS, KM_BLOB_STANDALONE);
    return p;
  }
  static teesim::KmParams sign_params() {
    teesim::KmParams p;
    p.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
    return p;
  }
  // Signs with the key and checks the signature with the openssl command
  // line against the key's exported public key.
  void expect_signs(const Bytes &blob, const std::string &name) {
    SCOPED_TRACE("key " + name);
    teesim::NwKeymaster k = km();
    const teesim::KmExportReply pub = k.export_key(blob, {}, {});
    ASSERT_EQ(0, pub.result) << logs();
    const teesim::KmOpReply b = k.begin(KM_PURPOSE_SIGN, blob, sign_params());
    ASSERT_EQ(0, b.result) << logs();
    const Bytes message = {'s', 't', 'o', 'r', 'e', ' ', 'o', 'f', ' ', 'k', 'e', 'y', 's'};
    ASSERT_EQ(0, k.update(b.handle, {}, message).result);
    const teesim::KmOpReply f = k.finish(b.handle, {}, {});
    ASSERT_EQ(0, f.result) << logs();
    const fs::path der = dir / (name + ".der"), pem = dir / (name + ".pem"), msg = dir / "message",
                   sig = dir / (name + ".sig");
    write_bytes(der, pub.der);
    write_bytes(msg, message);
    write_bytes(sig, f.output);
    ASSERT_EQ(0, sh("openssl pkey -pubin -inform DER -in " + der.string() + " -out " + pem.string()));
    EXPECT_EQ(0, sh("openssl dgst -sha256 -verify " + pem.string() + " -signature " + sig.string() + " " +
                    msg.string()));
  }
  // Every command that opens a blob whose RPMB binding is gone refuses it
  // as an invalid key blob.
  void expect_refused(const Bytes &blob, const std::string &name) {
    SCOPED_TRACE("key " + name);
    teesim::NwKeymaster k = km();
    EXPECT_EQ(kInvalidKeyBlob, k.begin(KM_PURPOSE_SIGN, blob, sign_params()).result);
    EXPECT_EQ(kInvalidKeyBlob, k.characteristics(blob, {}, {}).result);
    EXPECT_EQ(kInvalidKeyBlob, k.export_key(blob, {}, {}).result);
    EXPECT_EQ(kInvalidKeyBlob, k.remove(blob));
  }

};

TEST_F(KmStorePhone, IndexMapOfStandaloneKeysPersistsAndADeletedKeyIsGone) {
  boot();
  const Bytes fresh = km_space();
  // Nothing in this phone provisions the keymaster: its ready record is not
  // set, and its key-info record is untouched.
  EXPECT_EQ(Bytes(84, 0), Bytes(fresh.begin() + kZeroRecord * kBlock, fresh.begin() + kZeroRecord * kBlock + 84));
  const uint64_t counter = le64(&fresh[kKeyInfo * kBlock]);
  EXPECT_TRUE(used_indexes(fresh).empty());

  // Each stand-alone RSA key takes the next free index, and the store
  // writes nothing but that byte of the map.
  const teesim::KmKeyReply a = km().generate(standalone_rsa());
  ASSERT_EQ(0, a.result) << logs();
  const Bytes after_a = km_space();
  EXPECT_EQ(std::vector<size_t>({map_byte(0)}), changed(fresh, after_a));
  EXPECT_EQ(1, after_a[map_byte(0)]);
  // A key kept in a secure file takes no index.
  teesim::KmParams ec;
  ec.num(KM_TAG_ALGORITHM, KM_ALGORITHM_EC).num(KM_TAG_KEY_SIZE, 256).num(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
  ec.num(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256).num(KM_TAG_NO_AUTH_REQUIRED, 1);
  ASSERT_EQ(0, km().generate(ec).result) << logs();
  EXPECT_TRUE(changed(after_a, km_space()).empty());
  const teesim::KmKeyReply b = km().generate(standalone_rsa());
  ASSERT_EQ(0, b.result) << logs();
  const Bytes after_b = km_space();
  EXPECT_EQ(std::vector<size_t>({map_byte(1)}), changed(after_a, after_b));
  expect_signs(a.blob, "a");

  // The whole phone restarts on the same data directory: every record of
  // the space reads back as it was, and the keys still work.
  restart();
  const Bytes restarted = km_space();
  EXPECT_TRUE(changed(after_b, restarted).empty());
  EXPECT_EQ(counter, le64(&restarted[kKeyInfo * kBlock]));
  expect_signs(a.blob, "a");

  // Deleting a frees exactly its index; its blob then opens nowhere, and b
  // is untouched.
  ASSERT_EQ(0, km().remove(a.blob)) << logs();
  const Bytes deleted = km_space();
  EXPECT_EQ(std::vector<size_t>({map_byte(0)}), changed(restarted, deleted));
  EXPECT_EQ(std::vector<size_t>({1}), used_indexes(deleted));
  expect_refused(a.blob, "a");
  EXPECT_TRUE(changed(deleted, km_space()).empty()) << "a refused delete writes nothing";
  expect_signs(b.blob, "b");

  // A key made after that takes the freed index and works.
  const teesim::KmKeyReply c = km().generate(standalone_rsa());
  ASSERT_EQ(0, c.result) << logs();
  EXPECT_EQ(std::vector<size_t>({0, 1}), used_indexes(km_space()));
  expect_signs(c.blob, "c");
}

// The secure world's first-boot command empties the index map on the
// device: every key kept by index is then gone, keys made afterwards work.
TEST_F(KmStorePhone, FirstBootCommandClearsTheIndexMap) {
  boot();
  const teesim::KmKeyReply a = km().generate(standalone_rsa());
  const teesim::KmKeyReply b = km().generate(standalone_rsa());
  ASSERT_EQ(0, a.result) << logs();
  ASSERT_EQ(0, b.result) << logs();
  const Bytes before = km_space();
  ASSERT_EQ(std::vector<size_t>({0, 1}), used_indexes(before));

  std::vector<uint8_t> message(KM_TCI_HEADER_SIZE, 0);
  message[KM_MSG_COMMAND] = KM_CMD_FIRST_TIME_BOOT;
  for (int i = 0; i < 4; ++i)
    message[KM_MSG_RESULT + i] = static_cast<uint8_t>(KM_FIRST_BOOT_GUARD >> (8 * i));
  secure_command(message); // the command answers nothing of its own
  const Bytes cleared = km_space();
  EXPECT_TRUE(used_indexes(cleared).empty());
  for (size_t at : changed(before, cleared))
    EXPECT_TRUE(at >= map_byte(0) && at < map_byte(kIndexCount)) << "byte " << at << " outside the map changed";
  expect_refused(a.blob, "a");
  expect_refused(b.blob, "b");

  const teesim::KmKeyReply c = km().generate(standalone_rsa());
  ASSERT_EQ(0, c.result) << logs();
  EXPECT_EQ(std::vector<size_t>({0}), used_indexes(km_space()));
  expect_signs(c.blob, "c");
}

// The key-info record, as a phone that holds two named keys has it: the
// secure world deletes one of them by name, and the rewrite keeps the 64-bit
// counter, the spare bytes and the marker, on the device and across a
// restart.
TEST_F(KmStorePhone, KeyInfoRecordKeepsItsCounterThroughARewriteAndARestart) {
  boot();
  phone.reset();
  Bytes info(40, 0);
  const uint64_t counter = 0x0000000100000005ull;
  for (int i = 0; i < 8; ++i)
    info[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
  info[8] = 2;             // named keys in use
  info[12] = info[13] = 1; // slots 0 and 1
  for (size_t i = 20; i < 36; ++i)
    info[i] = static_cast<uint8_t>(i * 9 + 1);
  const Bytes marker = {0xA5, 0x5A, 0xC3, 0x3C};
  std::copy(marker.begin(), marker.end(), info.begin() + 36);
  write_km_space(kKeyInfo, info);
  boot();
  const Bytes seeded = km_space();

  ASSERT_EQ(0, delete_named("k2ey")) << logs();
  Bytes expect = info;
  expect[8] = 1;
  expect[13] = 0;
  const Bytes rewritten = km_space();
  EXPECT_EQ(expect, Bytes(rewritten.begin() + kKeyInfo * kBlock, rewritten.begin() + kKeyInfo * kBlock + 40));
  for (size_t at : changed(seeded, rewritten))
    EXPECT_TRUE(at >= kKeyInfo * kBlock && at < kKeyInfo * kBlock + 40) << "byte " << at << " changed";
  EXPECT_EQ(counter, le64(&rewritten[kKeyInfo * kBlock]));

  // A name that is no slot's is refused and changes nothing.
  EXPECT_NE(0, delete_named("k9ey"));
  EXPECT_TRUE(changed(rewritten, km_space()).empty());

  restart();
  EXPECT_TRUE(changed(rewritten, km_space()).empty());
  EXPECT_EQ(counter, le64(&km_space()[kKeyInfo * kBlock]));
}

} // namespace

// The RPMB device replaced: the phone says so loudly when it provisions the
// new one, and a key bound to the old one is an invalid key blob. The device
// failing: a stand-alone RSA key is still made, without an index, and the
// keymaster logs why.
TEST_F(KmStorePhone, ReplacedOrFailingRpmbDevice) {
  boot();
  const teesim::KmKeyReply a = km().generate(standalone_rsa());
  ASSERT_EQ(0, a.result) << logs();
  expect_signs(a.blob, "a");

  phone.reset();
  fs::remove(dir / "data" / "rpmb.img");
  testing::internal::CaptureStderr();
  boot();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("provisioning a new RPMB device"), std::string::npos) << said;
  expect_refused(a.blob, "a");
  // A restart on the device it has now is no replacement.
  phone.reset();
  testing::internal::CaptureStderr();
  boot();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("provisioning a new RPMB device"), std::string::npos);

  // A device whose key no longer matches the one the phone holds fails
  // every authenticated access.
  phone.reset();
  {
    std::fstream img(dir / "data" / "rpmb.img", std::ios::binary | std::ios::in | std::ios::out);
    img.seekp(24); // the 32-byte key after magic, version, blocks, counter and flag
    const char flipped = 0x5a;
    img.write(&flipped, 1);
    ASSERT_TRUE(img.good());
  }
  boot();
  const teesim::KmKeyReply b = km().generate(standalone_rsa());
  ASSERT_EQ(0, b.result) << logs();
  // The secure log reaches the normal world a poll later than the reply.
  const std::string why = "rpmb is bad or full, can not store hash for rsa key (the rpmb device failed)";
  for (int i = 0; i < 200 && logs().find(why) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(logs().find(why), std::string::npos) << logs();
  expect_signs(b.blob, "b");
}
