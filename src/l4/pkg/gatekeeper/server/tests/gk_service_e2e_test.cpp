// gk_service as its own program (over the program fakes) beside the
// keymaster service and the TZ_msg stand-in: start notice, enrolment and
// verification from the gate's side, the token's MAC under the keymaster's
// per-boot key, throttling on a scaled clock, and records that survive a
// restart of the whole set of programs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <l4host/launcher.h>

#include "gatekeeper/gk_bytes.h"
#include "console_lines.h"
#include "gk_client.h"
#include "gk_test_util.h"
#include "km_client.h"

namespace {

using gatekeeper::get_u32le;
using gatekeeper::put_u32le;

std::string config(const std::string &dir, const std::string &files) {
  return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 0,
     "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
    {"name": "km", "executable": ")" KM_SERVICE_EXE R"(", "on_demand": true,
     "caps": [{"name": "keymaster_server", "gate": "K", "server": true},
              {"name": "keymaster_secure", "gate": "KS", "server": true},
              {"name": "TZ_msg", "gate": "M"}]},
    {"name": "gk", "executable": ")" GK_SERVICE_EXE R"(", "on_demand": true,
     "env": {"GK_FILES_DIR": ")" + files + R"(", "GK_CLOCK_SCALE": "1000", "GK_CLOCK_START_MS": "100000"},
     "caps": [{"name": "gk_server", "gate": "G", "server": true},
              {"name": "keymaster_client", "gate": "KS"},
              {"name": "TZ_msg", "gate": "M"}]},
    {"name": "gk_bare", "executable": ")" GK_SERVICE_EXE R"(", "on_demand": true,
     "caps": [{"name": "TZ_msg", "gate": "M"}]},
    {"name": "gate", "caps": [{"name": "gk_client", "gate": "G"}]},
    {"name": "fp", "caps": [{"name": "keymaster_client", "gate": "KS"}]}
  ]})";
}

using standins::testing::wait_console;
using standins::testing::wait_until;

// The count is cumulative and does not tell senders apart, so km's and gk's notices add up.
int notices(const l4h::Launcher &l) { return standins::testing::console_count(l, "tzmsg", "TZ_msg code=65 value=0"); }

// Starts km and waits for its notice before starting gk: with two expected, it waits for one, then
// for two. A failed ASSERT here leaves only this helper, not the calling test.
void boot(l4h::Launcher &l, int expected_notices) {
  l.boot();
  ASSERT_TRUE(wait_console(l, "tzmsg", "tz_msg ready"));
  ASSERT_TRUE(l.start_program("km"));
  ASSERT_TRUE(wait_until([&] { return notices(l) >= expected_notices - 1; }));
  ASSERT_TRUE(l.start_program("gk"));
  ASSERT_TRUE(wait_until([&] { return notices(l) >= expected_notices; }));
}

// One request through the gate's 4 KiB exchange.
std::vector<uint8_t> exchange(l4h::Launcher &l, std::vector<uint8_t> request) {
  // Requests are built only as long as their data; the zero padding brings them to the full size
  // that the client exchanges.
  request.resize(GK_CLIENT_EXCHANGE, 0);
  int rc = -1;
  std::thread([&] {
    // A short-lived thread joins the gate program so that the client call runs with that program's
    // capabilities. It is joined before rc and the request are read.
    l.join("gate");
    rc = gk_ipc_InvokeCommand(request.data());
  }).join();
  EXPECT_EQ(0, rc);
  return request;
}

// Words 8 and 12 stay zero, meaning no old handle and no current password, so this is a first
// enrolment with the new password at byte 24.
std::vector<uint8_t> enrol_request(uint32_t uid, const std::string &password) {
  std::vector<uint8_t> r(24 + password.size(), 0);
  put_u32le(&r[0], 1);
  put_u32le(&r[4], uid);
  put_u32le(&r[16], static_cast<uint32_t>(password.size()));
  memcpy(&r[24], password.data(), password.size());
  return r;
}

// The handle must hold at least 58 bytes, since that many are copied regardless of its size. The
// password then starts at byte 82, and the challenge's high word stays zero.
std::vector<uint8_t> verify_request(uint32_t uid, const std::vector<uint8_t> &handle, const std::string &password) {
  std::vector<uint8_t> r(24 + 58 + password.size(), 0);
  put_u32le(&r[0], 2);
  put_u32le(&r[4], uid);
  put_u32le(&r[8], 0x5151);
  put_u32le(&r[16], 58);
  put_u32le(&r[20], static_cast<uint32_t>(password.size()));
  memcpy(&r[24], handle.data(), 58);
  memcpy(&r[82], password.data(), password.size());
  return r;
}

TEST(GkServiceEndToEnd, EnrolVerifyThrottleAndRestart) {
  char tmpl[] = "/tmp/gk-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path only after this call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string files = dir + "/files";
  std::filesystem::create_directory(files);
  std::vector<uint8_t> handle;
  {
    l4h::Launcher l(l4h::parse_launch_config(config(dir, files)));
    boot(l, 2);
    std::vector<uint8_t> r = exchange(l, enrol_request(3, "correct horse"));
    ASSERT_EQ(58u, get_u32le(&r[0]));
    // Kept outside the launch's scope because the second launch verifies against the same handle.
    handle.assign(r.begin() + 12, r.begin() + 70);
    // The keymaster's password key: HMAC-SHA256 of its label under the HUK
    // that km_service_on_fakes hands out (bytes 0xA0, 0xA1, ...).
    std::vector<uint8_t> huk(32);
    for (size_t i = 0; i < huk.size(); ++i) huk[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string label = "keymaster password signature key v1";
    std::string password_key_hex = gktest::openssl_hmac(huk, std::vector<uint8_t>(label.begin(), label.end()), dir);
    std::vector<uint8_t> password_key;
    // Turns each pair of hex digits into one byte: 64 digits become the 32-byte key.
    for (size_t i = 0; i + 1 < password_key_hex.size(); i += 2)
      password_key.push_back(static_cast<uint8_t>(std::stoi(password_key_hex.substr(i, 2), nullptr, 16)));
    // The signature covers the handle's first 25 bytes followed by the password, and is stored in
    // the handle from byte 25 to 56.
    std::vector<uint8_t> signed_bytes(handle.begin(), handle.begin() + 25);
    for (char c : std::string("correct horse")) signed_bytes.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(gktest::openssl_hmac(password_key, signed_bytes, dir), gktest::hex(&handle[25], 32));

    r = exchange(l, verify_request(3, handle, "correct horse"));
    ASSERT_EQ(69u, get_u32le(&r[0]));
    std::vector<uint8_t> token(r.begin() + 16, r.begin() + 85);
    EXPECT_EQ(0x5151u, get_u32le(&token[1]));
    unsigned char key[32] = {};
    uint32_t key_length = 0;
    int rc = -1;
    std::thread([&] {
      // The MAC key is fetched as "fp", the other program holding a capability for the keymaster's
      // KS gate. It must come from this launch, because the key changes with each boot.
      l.join("fp");
      rc = get_hmac_key(key, &key_length);
    }).join();
    ASSERT_EQ(0, rc);
    // The MAC covers token bytes 0 to 36 and fills bytes 37 to 68.
    EXPECT_EQ(gktest::openssl_hmac(std::vector<uint8_t>(key, key + 32),
                                   std::vector<uint8_t>(token.begin(), token.begin() + 37), dir),
              gktest::hex(&token[37], 32));

    // Only the fifth reply is kept, the one that starts the 30-second wait.
    for (int i = 1; i <= 5; ++i) r = exchange(l, verify_request(3, handle, "wrong"));
    EXPECT_EQ(2u, get_u32le(&r[8]));
    EXPECT_EQ(30000u, get_u32le(&r[12]));
    // 30 s of the service's clock pass in about 30 ms of ours.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Error 1 instead of 2 shows that the wait is over and the password was really checked. This
    // is the sixth failure.
    r = exchange(l, verify_request(3, handle, "wrong"));
    EXPECT_EQ(1u, get_u32le(&r[8]));
    // Failures seven to ten; the tenth must bring a wait again.
    for (int i = 7; i <= 10; ++i) r = exchange(l, verify_request(3, handle, "wrong"));
    EXPECT_EQ(2u, get_u32le(&r[8]));

    // A bad request is refused with its error, and the service lives on.
    std::vector<uint8_t> bad = verify_request(3, handle, "x");
    // One byte short of the 58-byte handle, which the entry refuses before any password check.
    put_u32le(&bad[16], 57);
    r = exchange(l, bad);
    EXPECT_EQ(1u, get_u32le(&r[8]));
    EXPECT_TRUE(l.running("gk"));
  }
  {
    // A restart: the clock starts again below the stored time, the record
    // of ten failures survives, so the wait starts anew.
    l4h::Launcher l(l4h::parse_launch_config(config(dir + "/run2", files)));
    std::filesystem::create_directory(dir + "/run2");
    boot(l, 2);
    // The first run slept 60 ms at scale 1000, so its clock had passed 160000 when the tenth
    // failure was recorded, while this one starts at 100000. Even the right password gets code 2,
    // so the throttle is applied before the password counts.
    std::vector<uint8_t> r = exchange(l, verify_request(3, handle, "correct horse"));
    EXPECT_EQ(2u, get_u32le(&r[8]));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    r = exchange(l, verify_request(3, handle, "correct horse"));
    // Once the wait has passed, the old handle still verifies, so neither it nor its record
    // depends on the earlier processes.
    EXPECT_EQ(69u, get_u32le(&r[0]));
    std::vector<uint8_t> del(24, 0);
    // A delete needs only the command and the user number; here both happen to be 3.
    put_u32le(&del[0], 3);
    put_u32le(&del[4], 3);
    exchange(l, del);
  }
  std::filesystem::remove_all(dir);
}

TEST(GkServiceEndToEnd, StartWithoutItsServerCapabilityFails) {
  char tmpl[] = "/tmp/gk-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    l4h::Launcher l(l4h::parse_launch_config(config(dir, dir)));
    l.boot();
    ASSERT_TRUE(l.start_program("gk_bare"));
    // gk_bare is given no gk_server capability, so registration fails and main returns 1 before it
    // reaches the start notice. That is why the notice count stays at zero.
    EXPECT_EQ(1, l.wait_exit("gk_bare", 5000));
    EXPECT_EQ(0, notices(l));
  }
  std::filesystem::remove_all(dir);
}

#ifdef GK_REAL_SERVICE_EXE
// The real program (over the real platform clients, none of which it needs
// before its first command) starts and sends its start notice.
TEST(GkServiceEndToEnd, RealProgramSendsItsStartNotice) {
  char tmpl[] = "/tmp/gk-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    const std::string cfg = std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
      {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 0,
       "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
      {"name": "gk", "executable": ")" GK_REAL_SERVICE_EXE R"(", "on_demand": true,
       "caps": [{"name": "gk_server", "gate": "G", "server": true}, {"name": "TZ_msg", "gate": "M"}]}
    ]})";
    l4h::Launcher l(l4h::parse_launch_config(cfg));
    l.boot();
    ASSERT_TRUE(wait_console(l, "tzmsg", "tz_msg ready"));
    ASSERT_TRUE(l.start_program("gk"));
    // No keymaster is launched here, so the single notice can only be gk's.
    EXPECT_TRUE(wait_until([&] { return notices(l) == 1; }));
    // The program must still be in its server loop after the notice, not merely have sent it and
    // exited.
    EXPECT_TRUE(l.running("gk"));
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
