// End to end: a device-service program and a client program, each its own
// process through the broker, with the TZ_log stand-in as a third.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <l4host/hooks.h>
#include <l4host/launcher.h>

#include "console_lines.h"

namespace {

std::string config(const std::string &dir) {
  return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzlog", "executable": ")" STANDIN_EXE R"(", "args": ["tz_log"], "phase": 1,
     "caps": [{"name": "TZ_log", "gate": "L", "server": true}]},
    {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 1,
     "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
    {"name": "devsvc", "executable": ")" DEVSVC_EXE R"(", "phase": 2, "on_demand": true,
     "caps": [{"name": "test_dev", "gate": "D", "server": true}, {"name": "TZ_log", "gate": "L"},
              {"name": "TZ_msg", "gate": "M"}]},
    {"name": "devclient", "executable": ")" DEVCLIENT_EXE R"(", "phase": 2, "on_demand": true,
     "caps": [{"name": "test_dev", "gate": "D"}, {"name": "TZ_log", "gate": "L"}]}
  ]})";
}

std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

class DeviceEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmbridge-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    l4h_set_time_scale(0.01);
    launcher_ = std::make_unique<l4h::Launcher>(l4h::parse_launch_config(config(dir_)));
    launcher_->boot();
    wait_line("tzlog", "tz_log ready");
    wait_line("tzmsg", "tz_msg ready");
    // A call to a gate nobody serves yet fails at once: start the service
    // only when the stand-ins it reports to are up.
    ASSERT_TRUE(launcher_->start_program("devsvc"));
    wait_line("devsvc", "devsvc ready");
    wait_line("tzmsg", "TZ_msg code=65 value=0"); // the service reported its start
  }
  void TearDown() override {
    launcher_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool has_line(const std::string &prog, const std::string &text) {
    return standins::testing::console_has(*launcher_, prog, text);
  }
  void wait_line(const std::string &prog, const std::string &text) {
    if (!standins::testing::wait_console(*launcher_, prog, text))
      FAIL() << prog << " never printed " << text;
  }
  std::string dir_;
  std::unique_ptr<l4h::Launcher> launcher_;
};

TEST_F(DeviceEndToEnd, OpenOperateWithCapabilityAndCloseAcrossProcesses) {
  ASSERT_TRUE(launcher_->start_program("devclient"));
  const int status = launcher_->wait_exit("devclient", 20000);
  std::string console;
  for (const std::string &l : launcher_->console("devclient"))
    console += l + "\n";
  ASSERT_EQ(0, status) << console;

  // The client's log lines reached the TZ_log program byte for byte.
  const std::string cut = "[E]" + std::string(196, 'x');
  wait_line("tzlog", "TZ_log line 199 " + hex(cut));
  std::string dump = "0x";
  char b[3];
  for (int i = 0; i < 96; ++i) {
    std::snprintf(b, sizeof b, "%02x", i);
    dump += b;
  }
  dump += "...\n";
  wait_line("tzlog", "TZ_log line 198 " + hex(dump));
}

} // namespace
