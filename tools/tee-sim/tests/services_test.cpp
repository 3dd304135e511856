// The real secure services booted in the whole simulated phone: the
// gatekeeper from the normal world's driver (handle signature and token MAC
// checked with the openssl command line and python3's hmac), throttling
// that survives a restart, the keymaster's secure-only commands refused
// from the normal world, RPMB blocks through the secure storage service and
// the gate's TZ_vfs, and the gate's file service under contention and
// before the normal world has registered its file buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <l4host/launcher.h>

#include "km_client.h"
#include "nw/normal_world.h"
#include "nw_client.h"
#include "phone_boot.h"
#include "phone_fixture.h"
#include "rpmb_client.h"
#include "zqsst/sst_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace teesim::testsupport;

// HMAC-SHA256 by the openssl command line over the bytes of `file`.
std::string openssl_hmac(const std::string &key_hex, const fs::path &file) {
  const std::string out = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex + " " + file.string());
  const auto at = out.rfind(' ');
  return at == std::string::npos ? out : out.substr(at + 1);
}

// The keymaster's password key, computed independently: its HUK is the key
// library's key 3 (the storage space "tee_01" its "sst_client" names) under
// the device secret in the phone's data directory, and the password key is
// HMAC-SHA256 of its label under that HUK.
std::string password_key_hex(const std::filesystem::path &data) {
  return run("python3 -c \"import hmac,hashlib;s=open('" + (data / "device-secret").string() +
             "','rb').read();"
             "huk=hmac.new(s,b'skey'+(3).to_bytes(4,'big')+bytes([0]),hashlib.sha256)"
             ".digest();print(hmac.new(huk,b'keymaster password signature key v1',hashlib.sha256).hexdigest())\"");
}

class Services : public PhoneFixture {
protected:
  Services() : PhoneFixture(TEE_SIM_CONFIG, "tee-sim-svc-") {}
  void SetUp() override {
    // The secure timer alone runs fast, so that a 30 s wait takes 3 s.
    setenv("TEE_SIM_SEC_TIME_SPEED", "10", 1);
    PhoneFixture::SetUp();
  }
  // The phone's own configuration, with a secure-world harness task and
  // probe programs that the tests start themselves.
  std::string extra_programs() const override {
    std::string extra = R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"},
       {"name": "sst_l1_client", "gate": "sst_l1_tee_01"}, )" + kSvcCaps + "]},\n";
    for (const std::string name : {"vfs_hold", "vfs_open1", "vfs_open2"})
      extra += R"(    {"name": ")" + name + R"(", "executable": ")" PROBE_EXE R"(", "args": [)" +
               (name == "vfs_hold" ? "\"vfs-hold\", \"" + (dir / "release").string() + "\"" : "\"vfs-open\"") +
               R"(], "phase": 9, "on_demand": true, "caps": [{"name": "TZ_vfs", "gate": "tzvfs"}, )" + kSvcCaps +
               "]},\n";
#ifdef VFS_PROBE_EXE
    extra += R"(    {"name": "probe_vfs", "executable": ")" VFS_PROBE_EXE R"(", "args": ["/data/early_probe"],
       "phase": 9, "on_demand": true, "caps": [{"name": "TZ_vfs", "gate": "tzvfs"}, )" + kSvcCaps + "]},\n";
#endif
    return extra;
  }
  void TearDown() override {
    release_side();
    PhoneFixture::TearDown();
  }
  void on_event(const nwsim::NwEvent &e) override {
    if (e.kind == nwsim::NwEvent::Kind::FastCall && e.id == 66 && phone_ptr != nullptr) {
      std::lock_guard g(m);
      probe_running_at_66 = phone_ptr->launcher().running("probe_vfs");
    }
  }
  void boot(const std::function<void()> &during = {}) {
    PhoneFixture::boot([&] {
      phone_ptr = phone.get();
      if (during)
        side = std::thread(during);
    });
  }
  void restart() {
    phone_ptr = nullptr;
    phone.reset();
    boot();
  }
  teesim::NwClient client() { return teesim::NwClient(phone->normal_world()); }
  std::vector<std::string> console_after(const std::string &name) {
    phone->launcher().wait_exit(name, 20000);
    return phone->launcher().console(name);
  }

  // A program dies with the thread that started it: the side thread stays
  // until its program has ended.
  void release_side() {
    side_done = true;
    if (side.joinable())
      side.join();
  }
  void hold_side() {
    while (!side_done)
      std::this_thread::sleep_for(5ms);
  }

  std::thread side;
  std::atomic<bool> side_done{false};
  teesim::PhoneBoot *phone_ptr = nullptr;
  std::mutex m;
  bool probe_running_at_66 = false;
};

TEST_F(Services, GatekeeperEnrolsVerifiesAndThrottlesAcrossARestart) {
  boot();
  const uint32_t uid = 10042;
  const std::string password = "correct horse battery";
  teesim::GkEnrollResult e = client().gk_enroll(uid, password);
  ASSERT_TRUE(e.delivered);
  ASSERT_EQ(e.error, teesim::kGkOk) << logs();
  ASSERT_EQ(e.handle.size(), teesim::kPasswordHandleSize);
  // The signature: HMAC-SHA256 over the handle's first 25 bytes and the
  // password, under the keymaster's password key.
  const std::string signed_bytes = std::string(e.handle.begin(), e.handle.begin() + 25) + password;
  write_bytes(dir / "signed", std::vector<uint8_t>(signed_bytes.begin(), signed_bytes.end()));
  EXPECT_EQ(openssl_hmac(password_key_hex(dir / "data"), dir / "signed"), hex(&e.handle[25], 32));

  // The keymaster's per-boot key, which only the secure world can fetch.
  unsigned char key[32] = {};
  uint32_t key_length = 0;
  int rc = -1;
  as_secure_client([&] { rc = get_hmac_key(key, &key_length); });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(key_length, 32u);

  teesim::GkVerifyResult v = client().gk_verify(uid, 0x1122334455667788ull, e.handle, password);
  ASSERT_TRUE(v.delivered);
  ASSERT_EQ(v.error, teesim::kGkOk) << logs();
  ASSERT_EQ(v.token.size(), teesim::kAuthTokenSize);
  // The token's MAC checks under that key.
  write_bytes(dir / "token", std::vector<uint8_t>(v.token.begin(), v.token.begin() + 37));
  EXPECT_EQ(openssl_hmac(hex(key, 32), dir / "token"), hex(&v.token[37], 32));

  // The secure-world-only keymaster commands never run for the normal world.
  for (uint32_t cmd : {29u, 30u, 31u}) {
    const teesim::KmResult k = client().km_request(cmd);
    ASSERT_TRUE(k.delivered) << cmd;
    EXPECT_EQ(k.result, -100) << cmd;
    EXPECT_EQ(std::count(k.reply.begin() + 8, k.reply.begin() + 136, 0), 128) << "no key bytes leak for " << cmd;
  }

  // Wrong passwords: the fifth sets a 30 s wait, during which even the
  // right password is held back.
  for (int i = 1; i <= 4; ++i) {
    v = client().gk_verify(uid, 0, e.handle, "wrong");
    EXPECT_EQ(v.error, teesim::kGkInvalid) << i;
  }
  v = client().gk_verify(uid, 0, e.handle, "wrong");
  EXPECT_EQ(v.error, teesim::kGkRetry);
  EXPECT_EQ(v.retry_timeout_ms, 30000u);
  v = client().gk_verify(uid, 0, e.handle, password);
  EXPECT_EQ(v.error, teesim::kGkRetry);
  EXPECT_TRUE(v.token.empty());

  // The whole phone restarts on the same data directory: the failure
  // record is still there and the wait holds.
  restart();
  v = client().gk_verify(uid, 0, e.handle, password);
  ASSERT_EQ(v.error, teesim::kGkRetry);
  ASSERT_GT(v.retry_timeout_ms, 0u);
  ASSERT_LE(v.retry_timeout_ms, 30000u);
  // The secure timer runs ten times faster than the host's clock here.
  std::this_thread::sleep_for(std::chrono::milliseconds(v.retry_timeout_ms / 10 + 500));
  v = client().gk_verify(uid, 0, e.handle, password);
  ASSERT_EQ(v.error, teesim::kGkOk) << logs();
  EXPECT_EQ(v.token.size(), teesim::kAuthTokenSize);
  // The right password cleared the record: a wrong one is only wrong.
  v = client().gk_verify(uid, 0, e.handle, "wrong");
  EXPECT_EQ(v.error, teesim::kGkInvalid);
  EXPECT_EQ(v.retry_timeout_ms, 0u);
  EXPECT_TRUE(client().gk_delete_user(uid));
}

// The gate keeps its keymaster session from one driver request to the next
// on the normal world's own keymaster gate; the secure clients reach the
// keymaster through theirs and are served meanwhile. The kept window is
// zero again after every request: a short request after a long one gets
// back no byte of it, and the reply's length word counts what came back.
TEST_F(Services, TheGatesKeptKeymasterSessionRefusesNoSecureClient) {
  boot();
  nwsim::NormalWorld &nw = phone->normal_world();
  std::vector<uint8_t> nop(4096, 0x5A);
  std::fill(nop.begin(), nop.begin() + 104, 0);
  nop[0] = 24; // no operation: the payload stays as it came
  nwsim::DriverReply r = nw.driver_request(101, nop, static_cast<uint32_t>(nop.size()), nwsim::kReplyAsAnnounced);
  ASSERT_EQ(r.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(r.length, nop.size());
  ASSERT_EQ(r.data.size(), nop.size());
  EXPECT_EQ(r.data[4095], 0x5A);

  const uint32_t uid = 10043;
  teesim::GkEnrollResult e = client().gk_enroll(uid, "kept session");
  ASSERT_TRUE(e.delivered);
  ASSERT_EQ(e.error, teesim::kGkOk) << logs();
  teesim::GkVerifyResult v = client().gk_verify(uid, 7, e.handle, "kept session");
  ASSERT_EQ(v.error, teesim::kGkOk) << logs();
  EXPECT_EQ(v.token.size(), teesim::kAuthTokenSize);
  unsigned char key[32] = {};
  uint32_t key_length = 0;
  int rc = -1;
  as_secure_client([&] { rc = get_hmac_key(key, &key_length); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(key_length, 32u);

  std::vector<uint8_t> short_nop(104, 0);
  short_nop[0] = 24;
  r = nw.driver_request(101, short_nop, 104, nwsim::kReplyAsAnnounced);
  ASSERT_EQ(r.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(r.length, 104u);
  ASSERT_EQ(r.data.size(), 104u);
  EXPECT_EQ(std::count(r.data.begin() + 8, r.data.end(), 0), 96);
  EXPECT_TRUE(client().gk_delete_user(uid));
}

TEST_F(Services, RpmbBlocksGoThroughTheGateAndTheWriteCounterPersists) {
  boot();
  const uint32_t counter0 = phone->normal_world().rpmb().write_counter();
  std::vector<uint8_t> block(256);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<uint8_t>(i * 7 + 3);
  auto l1 = [&](bool write, uint32_t number, std::vector<uint8_t> &data) {
    int rc = -1;
    as_secure_client([&] {
      uint32_t dev = 0;
      int32_t handle = 0;
      if (Sst_Open("sst_l1_client", &dev, &handle) != 0)
        return;
      sst_space_info_t space{};
      space.block_count = 1; // attach the space's buffer
      if (Sst_Open_Current_Cap_Space(handle, &space) == 0) {
        rc = write ? sst_l1_write(handle, number, data.data(), 256) : sst_l1_read(handle, number, data.data(), 256);
        Sst_Close_Current_Cap_Space(handle, &space);
      }
      Sst_Close(dev, handle);
    });
    return rc;
  };
  ASSERT_EQ(l1(true, 5, block), 0);
  const uint32_t counter1 = phone->normal_world().rpmb().write_counter();
  EXPECT_GT(counter1, counter0);
  // The device file holds the block where "l1_tee_01" starts (block 512),
  // behind its 512-byte header.
  {
    std::ifstream img(dir / "data" / "rpmb.img", std::ios::binary);
    img.seekg(512 + (512 + 5) * 256);
    std::vector<uint8_t> stored(256);
    img.read(reinterpret_cast<char *>(stored.data()), 256);
    EXPECT_EQ(stored, block);
  }
  restart();
  EXPECT_EQ(phone->normal_world().rpmb().write_counter(), counter1);
  std::vector<uint8_t> back(256, 0);
  ASSERT_EQ(l1(false, 5, back), 0);
  EXPECT_EQ(back, block);
  // Writes go on from the stored counter: an old counter would be refused.
  block[0] ^= 0xFF;
  ASSERT_EQ(l1(true, 5, block), 0);
  EXPECT_EQ(phone->normal_world().rpmb().write_counter(), counter1 + 1);
}

// The keymaster's RPMB block client reads the space record the real
// storage service fills: block size and count, and blocks that go through.
TEST_F(Services, RpmbBlockClientReadsTheRealSpaceRecord) {
  boot();
  int limit = 0, count = 0, io = -1;
  uint32_t blocks = 0;
  std::vector<uint8_t> block(256), back(256, 0);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<uint8_t>(255 - i);
  as_secure_client([&] {
    uint32_t dev = 0;
    int32_t handle = 0;
    if (Sst_Open("sst_l1_client", &dev, &handle) == 0) {
      sst_space_info_t info{};
      if (Sst_Get_Current_Cap_Space_Info(handle, &info) == 0)
        blocks = info.block_count;
      Sst_Close(dev, handle);
    }
    if (rpmb_open() != 0)
      return;
    limit = rpmb_get_block_space_limit();
    count = rpmb_get_block_count();
    if (rpmb_write_block(7, block.data()) == 0)
      io = rpmb_read_block(7, back.data());
    rpmb_close();
  });
  ASSERT_GT(blocks, 0u);
  EXPECT_EQ(limit, 256);
  EXPECT_EQ(count, static_cast<int>(blocks));
  EXPECT_EQ(io, 0);
  EXPECT_EQ(back, block);
}

TEST_F(Services, GateFileServiceServesOneSessionAndWaitsForTheFileBuffer) {
  // A file call made while the secure services still load, before the
  // normal world's fast call 66, waits and then succeeds.
  bool started_early = false;
  boot([&] {
#ifdef VFS_PROBE_EXE
    for (int i = 0; i < 2000 && !(phone_ptr && phone_ptr->launcher().running("Zqgate")); ++i)
      std::this_thread::sleep_for(5ms);
    started_early = phone_ptr->launcher().start_program("probe_vfs") && !phone_ptr->normal_world().boot_report().nt_os_booted;
#endif
    hold_side();
  });
#ifdef VFS_PROBE_EXE
  EXPECT_TRUE(started_early);
  {
    std::lock_guard g(m);
    EXPECT_TRUE(probe_running_at_66) << "the file calls finished before the file buffer existed";
  }
  const int code = phone->launcher().wait_exit("probe_vfs", 20000);
  const auto lines = phone->launcher().console("probe_vfs");
  ASSERT_FALSE(lines.empty()) << "exit " << code;
  EXPECT_EQ(lines.back(), "vfs ok");
  EXPECT_TRUE(fs::exists(dir / "data" / "fs" / "data" / "early_probe" / "bc"));
  release_side();
#else
  (void)started_early;
#endif
  // One TZ_vfs session at a time: a second open is refused while the first
  // is held, and taken once it is closed.
  ASSERT_TRUE(phone->launcher().start_program("vfs_hold"));
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    const auto c = phone->launcher().console("vfs_hold");
    held = std::find(c.begin(), c.end(), "vfs open 0") != c.end();
    if (!held)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(phone->launcher().start_program("vfs_open1"));
  const auto refused = console_after("vfs_open1");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.front(), "vfs open 0");
  EXPECT_EQ(refused.front().rfind("vfs open ", 0), 0u) << refused.front();
  std::ofstream(dir / "release") << "1";
  const auto closed = console_after("vfs_hold");
  EXPECT_EQ(closed.back(), "vfs closed");
  ASSERT_TRUE(phone->launcher().start_program("vfs_open2"));
  const auto taken = console_after("vfs_open2");
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), "vfs open 0");
}

} // namespace
