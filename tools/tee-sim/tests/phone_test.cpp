// The whole phone booted through the real programs: Zqgate, the simulated
// normal world, the platform loader and stand-in services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <signal.h>
#include <thread>

#include <l4host/hooks.h>
#include <l4host/launcher.h>

#include "nw/normal_world.h"
#include "phone_boot.h"
#include "phone_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace teesim::testsupport;

constexpr double kTimeScale = 0.2; // 5 s scheduling ticks become 1 s

uint32_t le32(const std::vector<uint8_t> &v, size_t at) {
  uint32_t x = 0;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

void put_le32(std::vector<uint8_t> &v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

std::string program(const std::string &name, const std::string &exe, const std::vector<std::string> &args, int phase,
                    const std::string &extra_caps = "") {
  std::string a;
  for (const auto &s : args)
    a += (a.empty() ? "\"" : ", \"") + s + "\"";
  return "{\"name\": \"" + name + "\", \"executable\": \"" + exe + "\", \"args\": [" + a + "], \"phase\": " +
         std::to_string(phase) + ", \"on_demand\": true, \"caps\": [" + kSvcCaps +
         (extra_caps.empty() ? "" : ", " + extra_caps) + "]},\n";
}

// The gate and, in loader order, the given programs.
std::string phone_config(const std::string &programs) {
  return std::string(R"({"echo_console": false, "programs": [
    {"name": "Zqgate", "executable": ")") +
         ZQGATE_EXE + R"(", "phase": 0,
     "caps": [{"name": "sigma0", "object": "sigma0"}, {"name": "ned_goon_signal", "gate": "loader"},
              {"name": "TZ_log", "gate": "tzlog", "server": true}, {"name": "TZ_key", "gate": "tzkey", "server": true},
              {"name": "TZ_msg", "gate": "tzmsg", "server": true}, {"name": "TZ_vfs", "gate": "tzvfs", "server": true},
              {"name": "TZ_reetime", "gate": "tzreetime", "server": true},
              {"name": "TZ_memory", "gate": "tzmemory", "server": true},
              {"name": "fp_client", "gate": "fp"}, {"name": "keymaster_client", "gate": "km"},
              {"name": "gk_client", "gate": "gk"}]},
)" + programs +
         R"(    {"name": "nw_client", "caps": [{"name": "TZ_sem", "gate": "sem"}]}]})";
}

// Loading rounds (3 to 6 of either phase) whose program misbehaves: it never
// reports, or it reports a start value other than 0.
struct Misbehaving {
  int silent_service = 0, failing_service = 0, silent_app = 0, failing_app = 0;
};

std::vector<std::string> notice_args(const std::string &name, const char *kind, int round, int silent, int failing) {
  if (round == silent)
    return {name, "silent"};
  if (round == failing)
    return {name, kind, "1"};
  return {name, kind};
}

// Six first-phase services (the keymaster and gatekeeper stand-ins among
// them) and six second-phase ones led by the fingerprint stand-in; plus
// probe clients that the tests start themselves.
std::string standard_programs(const Misbehaving &m = {}) {
  std::string p;
  p += program("km", DEVICE_EXE, {"km"}, 1, R"({"name": "keymaster_server", "gate": "km", "server": true})");
  p += program("gk", DEVICE_EXE, {"gk"}, 1, R"({"name": "gk_server", "gate": "gk", "server": true})");
  for (int round = 3; round <= 6; ++round) {
    const std::string name = "svc" + std::to_string(round);
    p += program(name, NOTICE_EXE, notice_args(name, "started", round, m.silent_service, m.failing_service), 1);
  }
  p += program("fp", DEVICE_EXE, {"fp"}, 2, R"({"name": "fp_server", "gate": "fp", "server": true})");
  for (int round = 2; round <= 6; ++round) {
    const std::string name = "app" + std::to_string(round);
    p += program(name, NOTICE_EXE, notice_args(name, "loaded", round, m.silent_app, m.failing_app), 2);
  }
  for (const char *name : {"probe_time", "probe_time2", "probe_time3"})
    p += program(name, PROBE_EXE, {"time"}, 9, R"({"name": "TZ_reetime", "gate": "tzreetime"})");
  p += program("probe_log", PROBE_EXE, {"log", "1700"}, 9);
  p += program("probe_msg", PROBE_EXE, {"msg", "67", "2"}, 9);
  p += program("probe_foreground", PROBE_EXE, {"msg", "67", "1"}, 9);
  p += program("probe_key12", PROBE_EXE, {"key", "12"}, 9, R"({"name": "TZ_key", "gate": "tzkey"})");
  p += program("probe_key15", PROBE_EXE, {"key", "15"}, 9, R"({"name": "TZ_key", "gate": "tzkey"})");
  p += program("probe_memory", PROBE_EXE, {"memory", (fs::temp_directory_path() / ("tee-sim-region-" + std::to_string(getpid()))).string()}, 9,
               R"({"name": "TZ_memory", "gate": "tzmemory"})");
#ifdef VFS_PROBE_EXE
  p += program("probe_vfs", VFS_PROBE_EXE, {"/data/gate_probe"}, 9, R"({"name": "TZ_vfs", "gate": "tzvfs"})");
#endif
  return p;
}

struct Seen {
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, nwsim::NwEvent>> events;
  std::vector<nwsim::NwEvent> of(nwsim::NwEvent::Kind k) {
    std::lock_guard g(m);
    std::vector<nwsim::NwEvent> out;
    for (auto &[t, e] : events)
      if (e.kind == k)
        out.push_back(e);
    return out;
  }
  std::vector<std::chrono::steady_clock::time_point> smc_times(uint32_t id) {
    std::lock_guard g(m);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (auto &[t, e] : events)
      if (e.kind == nwsim::NwEvent::Kind::Smc && e.id == id)
        out.push_back(t);
    return out;
  }
  bool refused_with(const std::string &needle) {
    for (auto &e : of(nwsim::NwEvent::Kind::Refused))
      if (e.text.find(needle) != std::string::npos)
        return true;
    return false;
  }
};

class Phone : public ::testing::Test {
protected:
  void boot(const std::string &programs, bool expect_complete = true,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(40000),
            const std::function<void(std::string &)> &edit = {}) {
    setenv("L4H_TIME_SCALE", "0.2", 1);
    l4h_set_time_scale(kTimeScale);
    dir = fresh_test_dir("tee-sim-");
    const fs::path cfg = dir / "phone.json";
    std::string json = phone_config(programs);
    if (edit)
      edit(json);
    std::ofstream(cfg) << json;
    teesim::PhoneOptions o;
    o.quiet = true;
    o.clock = clock;
    o.halt_on_death = halt_on_death;
    o.events = [this](const nwsim::NwEvent &e) {
      std::lock_guard g(seen.m);
      seen.events.emplace_back(std::chrono::steady_clock::now(), e);
    };
    phone = std::make_unique<teesim::PhoneBoot>(cfg.string(), (dir / "data").string(), o);
    result = phone->boot(timeout);
    if (expect_complete) {
      ASSERT_TRUE(result.complete) << result.reason;
    }
  }
  void TearDown() override {
    phone.reset();
    fs::remove_all(dir);
  }
  nwsim::NormalWorld &nw() { return phone->normal_world(); }
  // A dead secure program stops the phone; a test of the gate alone keeps it up.
  bool halt_on_death = true;
  // A program's console once it has exited. The bound is generous: a probe
  // that writes a megabyte through the gate takes seconds on a loaded machine.
  std::vector<std::string> console_after(const std::string &name) {
    phone->launcher().wait_exit(name, 90000);
    return phone->launcher().console(name);
  }
  std::vector<std::string> console(const std::string &name) { return phone->launcher().console(name); }
  // Whether a program's console shows `needle`, waiting a little: consoles
  // reach us a little later on a loaded machine.
  bool logged(const std::string &name, const std::string &needle, int wait_ms = 2000) {
    for (int i = 0; i < wait_ms / 10; ++i) {
      for (const auto &line : console(name))
        if (line.find(needle) != std::string::npos)
          return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Whether the secure log the normal world reads shows `needle`, waiting a
  // little for the normal world's next poll.
  bool secure_logged(const std::string &needle) {
    for (int i = 0; i < 200; ++i) {
      for (const auto &e : seen.of(nwsim::NwEvent::Kind::LogLine))
        if (e.text.find(needle) != std::string::npos)
          return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir;
  std::shared_ptr<nwsim::ManualClock> clock = std::make_shared<nwsim::ManualClock>(nwsim::ReeTime{1700000000, 250});
  Seen seen;
  std::unique_ptr<teesim::PhoneBoot> phone;
  teesim::BootResult result;
};

TEST_F(Phone, BootsInHandshakeOrderAndSchedulesOnTheScaledClock) {
  boot(standard_programs());
  const nwsim::BootReport r = nw().boot_report();
  const std::vector<uint32_t> start = {0xB2000008, 0x33000008, 0xB2000007, 0xB2000007, 0xB2000001};
  std::vector<uint32_t> handshake;
  for (uint32_t id : r.smc_ids)
    if (id != 0x33000000 && id != 0xB2000005 && handshake.size() < start.size())
      handshake.push_back(id);
  EXPECT_EQ(handshake, start);
  EXPECT_TRUE(r.nt_os_booted);
  EXPECT_TRUE(r.boot_ok);
  EXPECT_FALSE(r.secure_world_failed);
  const std::vector<std::pair<uint32_t, int32_t>> fast = {{64, 0}, {66, 0}, {66, 0}, {68, 0}, {70, 0}, {70, 0}, {70, 0}};
  EXPECT_EQ(r.fast_calls, fast);
  ASSERT_EQ(seen.of(nwsim::NwEvent::Kind::WakeUp).size(), 1u);
  EXPECT_EQ(seen.of(nwsim::NwEvent::Kind::WakeUp)[0].id, 0x75000006u);
  // Every started service reported; the last phase-2 round ends the boot.
  for (const char *name : {"svc3", "svc6"})
    EXPECT_TRUE(phone->launcher().running(name)) << name;

  // T_SCHED_NT every 5 s of scaled time (1 s here).
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (seen.smc_times(0x33000000).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const auto ticks = seen.smc_times(0x33000000);
  ASSERT_GE(ticks.size(), 3u);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[2] - ticks[1]).count();
  EXPECT_GT(gap, 600);
  EXPECT_LT(gap, 1800);
}

TEST_F(Phone, WithoutTheLoaderCapabilityStartUpEndsWithTheErrorCall) {
  boot(standard_programs(), false, std::chrono::milliseconds(8000), [](std::string &json) {
    const std::string cap = R"({"name": "ned_goon_signal", "gate": "loader"},)";
    json.erase(json.find(cap), cap.size());
  });
  EXPECT_FALSE(result.complete);
  const nwsim::BootReport r = nw().boot_report();
  EXPECT_TRUE(r.secure_world_failed);
  EXPECT_FALSE(r.nt_os_booted);
  // Every buffer was mapped before the loading phase gave up.
  EXPECT_EQ(std::count(r.smc_ids.begin(), r.smc_ids.end(), 0xB2000007u), 2);
  EXPECT_TRUE(r.fast_calls.empty());
}

TEST_F(Phone, AServiceThatNeverReportsEndsStartUpWithTheErrorCall) {
  boot(standard_programs({.silent_service = 3}), false, std::chrono::milliseconds(8000));
  EXPECT_FALSE(result.complete);
  const nwsim::BootReport r = nw().boot_report();
  EXPECT_TRUE(r.secure_world_failed);
  EXPECT_FALSE(r.nt_os_booted);
  // Rounds 4-6 never ran.
  EXPECT_FALSE(phone->launcher().running("svc4"));
  EXPECT_FALSE(phone->launcher().running("svc5"));
}

TEST_F(Phone, AServiceReportingAFailedStartEndsStartUpAfterItsRound) {
  boot(standard_programs({.failing_service = 3}), false, std::chrono::milliseconds(8000));
  EXPECT_FALSE(result.complete);
  const nwsim::BootReport r = nw().boot_report();
  EXPECT_FALSE(r.nt_os_booted);
  // Round 3 (two services loaded before it) failed; rounds 4-6 never ran.
  EXPECT_TRUE(logged("Zqgate", "load service failed!  [3/2/6]"));
  EXPECT_TRUE(phone->launcher().running("svc3"));
  EXPECT_FALSE(phone->launcher().running("svc4"));
  EXPECT_FALSE(phone->launcher().running("svc5"));
  EXPECT_FALSE(phone->launcher().running("svc6"));
}

// Without a loader behind "ned_goon_signal" every go-on signal fails: each
// round of both phases is logged and skipped without counting, and the boot
// still runs to its end.
TEST_F(Phone, GoOnSignalsThatCannotBeSentSkipTheirRounds) {
  boot(standard_programs(), false, std::chrono::milliseconds(20000), [](std::string &json) {
    const std::string cap = R"({"name": "ned_goon_signal", "gate": "loader"})";
    json.replace(json.find(cap), cap.size(), R"({"name": "ned_goon_signal", "gate": "nobody"})");
  });
  ASSERT_TRUE(result.complete) << result.reason;
  EXPECT_TRUE(nw().boot_report().nt_os_booted);
  for (int round = 1; round <= 6; ++round)
    EXPECT_TRUE(logged("Zqgate", " [" + std::to_string(round) + "/0/6]")) << round;
  int skipped = 0;
  for (const auto &line : console("Zqgate")) {
    skipped += line.find("load service failed! l4_ipc_send error:") != std::string::npos;
    skipped += line.find("call l4_ipc_send failed.") != std::string::npos;
  }
  EXPECT_EQ(skipped, 12);
  EXPECT_FALSE(phone->launcher().running("km"));
  EXPECT_FALSE(phone->launcher().running("fp"));
}

// The second phase goes on past an application that reports a failed start
// (skipped) and one that never reports (its round times out), and ends the
// boot.
TEST_F(Phone, TheSecondPhaseSkipsAFailedAndASilentApplication) {
  boot(standard_programs({.silent_app = 4, .failing_app = 3}));
  EXPECT_TRUE(logged("Zqgate", "skip loading tee! [3/2/6]"));
  EXPECT_TRUE(logged("Zqgate", "call l4_ipc_wait failed. error:"));
  for (const char *name : {"app5", "app6"})
    EXPECT_TRUE(phone->launcher().running(name)) << name;
}

TEST_F(Phone, DriverRequestsReachTheServicesAndEverySessionCloses) {
  boot(standard_programs());
  std::vector<uint8_t> req(64);
  for (size_t i = 0; i < req.size(); ++i)
    req[i] = static_cast<uint8_t>(i + 7);
  req[0] = 5; // an ordinary command
  for (uint32_t id : {101u, 120u}) {
    nwsim::DriverReply rep = nw().driver_request(id, req, static_cast<uint32_t>(req.size()), 64);
    ASSERT_EQ(rep.status, nwsim::NwStatus::Ok) << id;
    ASSERT_GE(rep.data.size(), 64u);
    uint32_t tag = 0;
    std::memcpy(&tag, rep.data.data() + 4, 4);
    EXPECT_EQ(tag, id) << "the service's reply came back";
    EXPECT_EQ(rep.data[8], static_cast<uint8_t>(req[8] ^ 0x5A)) << id;
  }
  // The fingerprint request: the 16-byte header travels in the message, its
  // data (header word 3 bytes) in the dataspace; the reply's length word is
  // the new data length.
  {
    std::vector<uint8_t> fp(req);
    put_le32(fp, 12, 48);
    nwsim::DriverReply rep = nw().driver_request(100, fp, 64, 64);
    ASSERT_EQ(rep.status, nwsim::NwStatus::Ok);
    EXPECT_EQ(rep.length, 48u);
    EXPECT_EQ(le32(rep.data, 16 + 4), 100u) << "the service's reply came back";
    EXPECT_EQ(rep.data[16 + 8], static_cast<uint8_t>(fp[16 + 8] ^ 0x5A));
    EXPECT_TRUE(std::equal(fp.begin(), fp.begin() + 16, rep.data.begin())) << "the header comes back as answered";
  }
  // A request longer than the fingerprint buffer is refused: the result
  // word says so, the data come back untouched and no session stays open.
  nwsim::DriverReply big = nw().driver_request(100, req, 0x200000, 64);
  ASSERT_EQ(big.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(big.length, 0u);
  int32_t big_result = 0;
  std::memcpy(&big_result, big.data.data() + 8, 4);
  EXPECT_LT(big_result, 0);
  EXPECT_TRUE(std::equal(req.begin() + 16, req.end(), big.data.begin() + 16));
  // Keymaster commands 29, 30 and 31 never reach the keymaster from here.
  for (uint8_t cmd : {29, 30, 31}) {
    std::vector<uint8_t> km(64, 0);
    km[0] = cmd;
    nwsim::DriverReply rep = nw().driver_request(101, km, 64, 64);
    ASSERT_EQ(rep.status, nwsim::NwStatus::Ok);
    int32_t result = 0;
    std::memcpy(&result, rep.data.data() + 4, 4);
    EXPECT_EQ(result, -100) << int(cmd);
  }
  // A request the service fails to run reads as a failure in the reply's
  // result words, never as the untouched request.
  {
    std::vector<uint8_t> failing(64, 0);
    const uint32_t marker = 0xFA11FA11; // the stand-in fails this request
    std::memcpy(failing.data() + 12, &marker, 4);
    failing[0] = 5;
    std::vector<uint8_t> fp_failing(64, 0);
    put_le32(fp_failing, 12, 48);
    put_le32(fp_failing, 16 + 12, marker); // the service's data start at byte 16
    nwsim::DriverReply fp = nw().driver_request(100, fp_failing, 64, 64);
    ASSERT_EQ(fp.status, nwsim::NwStatus::Ok);
    int32_t fp_result = 0;
    std::memcpy(&fp_result, fp.data.data() + 8, 4);
    EXPECT_LT(fp_result, 0);
    EXPECT_EQ(fp.length, 0u);
    nwsim::DriverReply km = nw().driver_request(101, failing, 64, 64);
    ASSERT_EQ(km.status, nwsim::NwStatus::Ok);
    int32_t km_result = 0;
    std::memcpy(&km_result, km.data.data() + 4, 4);
    EXPECT_EQ(km_result, -49);
    // The gatekeeper's error word where each reply keeps it: enrolment
    // {length, error, retry}, verification {length, re-enrol, error, retry}.
    struct GkCase {
      uint8_t command;
      std::array<uint32_t, 4> words;
    } gk_cases[] = {{1, {0, 3, 0, 0}}, {2, {0, 0, 3, 0}}};
    for (const GkCase &c : gk_cases) {
      failing[0] = c.command;
      failing[4] = 0x42; // a uid or challenge that must not read as an error
      failing[8] = 0x43;
      nwsim::DriverReply gk = nw().driver_request(120, failing, 64, 64);
      ASSERT_EQ(gk.status, nwsim::NwStatus::Ok);
      std::array<uint32_t, 4> words{};
      std::memcpy(words.data(), gk.data.data(), 16);
      EXPECT_EQ(words, c.words) << "gatekeeper command " << int(c.command);
    }
  }
  // The failed runs went through the services' client libraries.
  EXPECT_TRUE(secure_logged("KM Common work error"));
  EXPECT_TRUE(secure_logged("GK Common work error"));
  // The gate still serves afterwards.
  nwsim::DriverReply again = nw().driver_request(120, req, 64, 64);
  ASSERT_EQ(again.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(again.data[4], 120);
  std::this_thread::sleep_for(200ms);
  for (const char *svc : {"fp", "km", "gk"}) {
    const auto lines = console(svc);
    ASSERT_FALSE(lines.empty()) << svc;
    int opened = 0, closed = 0;
    for (const auto &l : lines) {
      opened += l.find("session opened") != std::string::npos;
      closed += l.find("session closed") != std::string::npos;
      EXPECT_EQ(l.find("command 29"), std::string::npos);
      EXPECT_EQ(l.find("command 30"), std::string::npos);
      EXPECT_EQ(l.find("command 31"), std::string::npos);
    }
    EXPECT_EQ(opened, closed) << svc;
  }
}

// The fingerprint path's lengths come from the normal world: the length
// word must fit the driver buffer, the data length (header word 3) 0x7FFF0
// and the length word less the header, and a reply's data length the same.
// Each refusal puts -22 in header word 2 with data length 0, leaves no
// session open, and the next request is served.
TEST_F(Phone, FingerprintLengthsAreCheckedBothWays) {
  boot(standard_programs());
  constexpr uint32_t kReplyLength = 0x1E561E56;
  struct Case {
    const char *what;
    uint32_t length_word;
    uint32_t data_length;
    uint32_t reply_length; // 0: the service answers the data length it got
  };
  const Case cases[] = {
      {"length word beyond the driver buffer", 0x100001, 16, 0},
      {"length word below the header", 8, 0, 0},
      {"data length above 0x7FFF0", 0x80001, 0x7FFF1, 0},
      {"data length above the length word less 16", 64, 49, 0},
      {"data length that wraps", 64, 0xFFFFFFF0, 0},
      {"reply above the length word less 16", 64, 48, 49},
      {"reply above 0x7FFF0", 0x100000, 48, 0x7FFF1},
  };
  std::vector<uint8_t> good(64, 0);
  good[0] = 5;
  put_le32(good, 12, 48);
  for (const Case &c : cases) {
    std::vector<uint8_t> req(64, 0x33);
    put_le32(req, 0, 1);
    put_le32(req, 8, 1);
    put_le32(req, 12, c.data_length);
    if (c.reply_length != 0) {
      put_le32(req, 16 + 4, c.reply_length);
      put_le32(req, 16 + 8, kReplyLength);
      put_le32(req, 16 + 12, 0);
    }
    nwsim::DriverReply rep = nw().driver_request(100, req, c.length_word, 64);
    ASSERT_EQ(rep.status, nwsim::NwStatus::Ok) << c.what;
    EXPECT_EQ(static_cast<int32_t>(le32(rep.data, 8)), -22) << c.what;
    EXPECT_EQ(le32(rep.data, 12), 0u) << c.what;
    EXPECT_EQ(rep.length, 0u) << c.what;
    nwsim::DriverReply next = nw().driver_request(100, good, 64, 64);
    ASSERT_EQ(next.status, nwsim::NwStatus::Ok) << c.what;
    EXPECT_EQ(le32(next.data, 16 + 4), 100u) << "served after: " << c.what;
    EXPECT_EQ(next.length, 48u) << c.what;
  }
  EXPECT_TRUE(secure_logged("reply data length 49 exceeds 48"));
  std::this_thread::sleep_for(200ms);
  int opened = 0, closed = 0;
  for (const auto &l : console("fp")) {
    opened += l.find("session opened") != std::string::npos;
    closed += l.find("session closed") != std::string::npos;
  }
  EXPECT_EQ(opened, closed);
  EXPECT_EQ(opened, 9) << "the two reply cases and the seven good requests reached the service";
}

// A service call waits as long as the service works on it; what ends a call
// that would never be answered is the service's death, which fails it at
// once, and the gate goes on serving the other drivers.
// The gate's own part: a service call has no time-out, a dead service fails
// the call at once, and the gate goes on serving the other drivers. (The
// phone as a whole stops when a secure program dies; that is switched off
// here to watch the gate carry on.)
TEST_F(Phone, ServiceCallsHaveNoTimeOutAndADeadServiceFailsAtOnce) {
  halt_on_death = false;
  boot(standard_programs());
  auto request = [](uint32_t marker) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 5;
    std::memcpy(r.data() + 12, &marker, 4);
    return r;
  };
  auto km_result = [](const nwsim::DriverReply &rep) {
    int32_t v = 0;
    std::memcpy(&v, rep.data.data() + 4, 4);
    return v;
  };
  // Twice the 5 s the gate once allowed a call.
  nwsim::DriverReply slow = nw().driver_request(101, request(0x510E510E), 64, 64);
  ASSERT_EQ(slow.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(km_result(slow), 101) << "the slow request was answered by the keymaster";

  nwsim::DriverReply stalled;
  std::thread client([&] { stalled = nw().driver_request(101, request(0x57A1157A), 64, 64); });
  const bool stalls = logged("km", "command 5 stalls", 20000);
  const int pid = phone->launcher().pid("km");
  ASSERT_GT(pid, 0);
  const auto killed = std::chrono::steady_clock::now();
  kill(pid, SIGKILL);
  client.join();
  const auto waited = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(stalls);
  ASSERT_EQ(stalled.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(km_result(stalled), -49) << "the keymaster did not answer";
  EXPECT_LT(waited, 1s);
  EXPECT_TRUE(logged("Zqgate", "KM_Cmd_Invoke) failed."));

  std::vector<uint8_t> gk(64, 1);
  nwsim::DriverReply after = nw().driver_request(120, gk, 64, 64);
  ASSERT_EQ(after.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(after.data[4], 120);
  nwsim::DriverReply gone = nw().driver_request(101, request(0), 64, 64);
  ASSERT_EQ(gone.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(km_result(gone), -49);
  EXPECT_TRUE(phone->launcher().running("Zqgate"));
}

TEST_F(Phone, BadInputFromTheNormalWorldIsRefusedAndTheGateKeepsServing) {
  boot(standard_programs());
  const nwsim::Layout &l = nw().layout();
  struct Case {
    uint32_t cmd;
    std::array<uint32_t, 4> args;
    bool ok;
  } cases[] = {
      {65, {0, 0, 0, 0}, false},                                        // unknown command
      {71, {0, 0, 0, 0}, false},                                        // unknown command
      {66, {9, uint32_t(l.svc7.phys), 0x1000, 0}, false},               // no place for service 9
      {66, {8, uint32_t(l.svc8.phys), 0x100001, 0}, false},             // beyond the file buffer
      {70, {100, uint32_t(l.drv100.phys), 0x100001, 0}, false},         // beyond the driver buffer
      {70, {102, uint32_t(l.drv100.phys), 0x1000, 0}, true},            // unknown driver: accepted, ignored
      {68, {0x10000000, 0x1000, 0, 0}, false},                          // outside physical memory
      {64, {uint32_t(l.n2t.phys), 0x4000, uint32_t(l.t2n.phys), 0x4000}, false}, // rings overrun SYS_CTRL
  };
  for (const Case &c : cases) {
    nwsim::FastCallResult r = nw().fast_call(c.cmd, c.args);
    ASSERT_EQ(r.status, nwsim::NwStatus::Ok) << c.cmd;
    if (c.ok)
      EXPECT_EQ(r.result, 0) << c.cmd;
    else
      EXPECT_LT(r.result, 0) << c.cmd;
  }
  // A broken put index in the request ring: nothing is taken from it.
  auto *n2t = static_cast<uint8_t *>(phys_to_host(static_cast<uint32_t>(l.n2t.phys)));
  ASSERT_NE(n2t, nullptr);
  const uint32_t bad_put = 5000;
  std::memcpy(n2t + 4, &bad_put, 4);
  EXPECT_EQ(nw().wake_up(0x75000002), nwsim::NwStatus::Ok);
  std::this_thread::sleep_for(300ms);
  const uint32_t zero = 0;
  std::memcpy(n2t + 4, &zero, 4);
  // Still serving: a driver request and a valid fast call are answered.
  std::vector<uint8_t> req(64, 1);
  nwsim::DriverReply rep = nw().driver_request(120, req, 64, 64);
  ASSERT_EQ(rep.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(rep.data[4], 120);
  nwsim::FastCallResult fc = nw().fast_call(68, {uint32_t(l.sysctrl.phys), 0x1000, 0, 0});
  ASSERT_EQ(fc.status, nwsim::NwStatus::Ok);
  EXPECT_EQ(fc.result, 0);
  EXPECT_TRUE(logged("Zqgate", "Incorrect NQ buffer(N2T)"));
}

TEST_F(Phone, TimeLogAndMessageServicesAnswerSecureClients) {
  boot(standard_programs());
  // GetREETime answers the normal world's (simulated) clock.
  clock->set({1800000000, 4242});
  ASSERT_TRUE(phone->launcher().start_program("probe_time"));
  const auto t = console_after("probe_time");
  EXPECT_NE(std::find(t.begin(), t.end(), "time 1800000000 4242"), t.end()) << (t.empty() ? "" : t.back());

  // Type 67 with value 2: an empty answer and no SMC.
  const size_t smcs = nw().boot_report().smc_ids.size();
  ASSERT_TRUE(phone->launcher().start_program("probe_msg"));
  const auto m = console_after("probe_msg");
  EXPECT_NE(std::find(m.begin(), m.end(), "msg label 0 words 0 word0 0"), m.end()) << (m.empty() ? "" : m.back());
  size_t foreground = 0;
  for (uint32_t id : nw().boot_report().smc_ids)
    foreground += id == 0xB2000003 || id == 0xB2000004;
  EXPECT_EQ(foreground, 0u);
  (void)smcs;

  // Type 67 with value 1: the foreground SMC.
  ASSERT_TRUE(phone->launcher().start_program("probe_foreground"));
  const auto f = console_after("probe_foreground");
  EXPECT_NE(std::find(f.begin(), f.end(), "msg label 0 words 1 word0 0"), f.end()) << (f.empty() ? "" : f.back());
  const auto ids = nw().boot_report().smc_ids;
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0xB2000003u), ids.end());

  // TZ_key: key 12 has 256 bytes; key 15 does not exist (an empty reply).
  ASSERT_TRUE(phone->launcher().start_program("probe_key12"));
  const auto k12 = console_after("probe_key12");
  EXPECT_NE(std::find(k12.begin(), k12.end(), "key label 0 words 1 word0 256"), k12.end())
      << (k12.empty() ? "" : k12.back());
  ASSERT_TRUE(phone->launcher().start_program("probe_key15"));
  const auto k15 = console_after("probe_key15");
  EXPECT_NE(std::find(k15.begin(), k15.end(), "key label 0 words 0 word0 0"), k15.end());

  // A failed completion reaches the caller as a failure and frees the lock
  // of outward calls: the next time request is answered.
  nw().inject_completion(-5);
  ASSERT_TRUE(phone->launcher().start_program("probe_time2"));
  const auto failed = console_after("probe_time2");
  EXPECT_NE(std::find(failed.begin(), failed.end(), "time failed"), failed.end());
  clock->set({1800000001, 7});
  ASSERT_TRUE(phone->launcher().start_program("probe_time3"));
  const auto again = console_after("probe_time3");
  EXPECT_NE(std::find(again.begin(), again.end(), "time 1800000001 7"), again.end())
      << (again.empty() ? "" : again.back());

  // TZ_memory: the same region twice in one session answers -17.
  const fs::path region = fs::temp_directory_path() / ("tee-sim-region-" + std::to_string(getpid()));
  {
    nwsim::SharedBlock shared = nw().alloc_shared(0x2000);
    std::ofstream(region) << std::hex << shared.phys() << " " << 0x2000;
    ASSERT_TRUE(phone->launcher().start_program("probe_memory"));
    const auto mem = console_after("probe_memory");
    EXPECT_NE(std::find(mem.begin(), mem.end(), "memory 0 -17 0"), mem.end()) << (mem.empty() ? "" : mem.back());
  }
  fs::remove(region);

  // 1700 lines of about 160 bytes wrap the 256 KiB ring; each arrives whole.
  ASSERT_TRUE(phone->launcher().start_program("probe_log"));
  console_after("probe_log");
  std::set<int> whole;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (whole.size() < 1700 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    whole.clear();
    for (const auto &e : seen.of(nwsim::NwEvent::Kind::LogLine)) {
      const auto at = e.text.find("line ");
      if (at == std::string::npos || e.text.find(" end") == std::string::npos)
        continue;
      const int n = std::atoi(e.text.c_str() + at + 5);
      const std::string body = e.text.substr(at + 11, 140);
      if (body == std::string(140, static_cast<char>('a' + n % 26)))
        whole.insert(n);
    }
  }
  EXPECT_EQ(whole.size(), 1700u);
}

uint8_t *host_of(const nwsim::SharedBlock &b) { return static_cast<uint8_t *>(phys_to_host(uint32_t(b.phys()))); }
void put(const nwsim::SharedBlock &b, uint32_t off, uint32_t v) { std::memcpy(host_of(b) + off, &v, 4); }
uint32_t get(const nwsim::SharedBlock &b, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, host_of(b) + off, 4);
  return v;
}

TEST_F(Phone, QueueRequestsRunContextSessionAndCommandListeners) {
  boot(standard_programs());
  nwsim::SharedBlock name = nw().alloc_shared(4096), status = nw().alloc_shared(4096),
                     session = nw().alloc_shared(4096), req = nw().alloc_shared(4096);
  std::memcpy(host_of(name), "ta_host", 8);
  const uint32_t ctx = 77;
  auto request = [&](uint32_t cmd, uint32_t ctx_id, uint32_t sid) {
    std::memset(host_of(req), 0, 68);
    put(req, 0x00, cmd);
    put(req, 0x08, sid);
    put(req, 0x18, 7);
    put(req, 0x2C, cmd == 5 ? uint32_t(session.phys()) : uint32_t(name.phys()));
    put(req, 0x30, uint32_t(status.phys()));
    put(req, 0x38, uint32_t(session.phys()));
    put(req, 0x3C, ctx_id);
    put(status, 0, 0xAAAAAAAA);
    nwsim::NqReply r = nw().nq_request(req, 68, {cmd, 0, 0, 0, 0});
    EXPECT_EQ(r.status, nwsim::NwStatus::Ok) << cmd;
  };
  request(2, ctx, 0); // open context
  EXPECT_EQ(get(req, 0x40), 0u);
  EXPECT_EQ(get(status, 0), 1u);
  request(4, ctx, 0); // open session
  EXPECT_EQ(get(req, 0x40), 0u);
  const uint32_t sid = get(session, 0);
  EXPECT_NE(sid, 0xFFFFFFFFu);
  request(6, ctx, sid); // invoke command
  EXPECT_EQ(get(req, 0x40), 0u);
  EXPECT_EQ(get(req, 0x20), 0u);
  request(6, ctx, sid + 100); // no such session: the failure pair
  EXPECT_EQ(get(req, 0x40), 5u);
  EXPECT_EQ(get(req, 0x20), 9u);
  request(5, ctx, sid); // close session
  EXPECT_EQ(get(req, 0x40), 0u);
  EXPECT_EQ(get(status, 0), 1u);
  request(3, ctx, 0); // close context
  EXPECT_EQ(get(req, 0x40), 0u);
  EXPECT_EQ(get(status, 0), 1u);
  request(3, 999, 0); // never opened
  EXPECT_EQ(get(req, 0x40), 0xFFFF6001u);
  EXPECT_EQ(get(status, 0), 0u);
  request(7, ctx, 0); // no listener: still answered
  std::vector<std::string> codes;
  for (const auto &line : console("Zqgate"))
    if (line.find("vesk pipe") != std::string::npos)
      codes.push_back(line.substr(line.find("code ") + 5, 1));
  EXPECT_EQ(codes, (std::vector<std::string>{"4", "1", "3", "2", "5"}));
}

#ifdef VFS_PROBE_EXE
TEST_F(Phone, FilesWrittenThroughTheGateAppearInTheSandbox) {
  boot(standard_programs());
  ASSERT_TRUE(phone->launcher().start_program("probe_vfs"));
  const auto lines = console_after("probe_vfs");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "vfs ok");
  const fs::path file = dir / "data" / "fs" / "data" / "gate_probe" / "bc";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 1200000u);
  EXPECT_FALSE(fs::exists(dir / "data" / "fs" / "data" / "gate_probe" / "a"));
  EXPECT_FALSE(fs::exists(dir / "data" / "fs" / "data" / "gate_probe" / "sub"));
  std::ifstream in(file, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), 1200000u);
  for (int i = 0; i < 1200000; i += 4099)
    ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF)) << i;
}
#endif

} // namespace
