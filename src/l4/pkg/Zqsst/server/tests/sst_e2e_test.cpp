// sst_service as its own program through the broker: its sixteen space
// capabilities, its start notice to TZ_msg, a harness connection on a space,
// and the start-up failure when a space capability is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <l4host/hooks.h>
#include <l4host/launcher.h>

#include "console_lines.h"
#include "zqsst/sst_client.h"

namespace {

// The names must match those in sst_space_table, since the service looks for its capabilities
// under them.
const char *const kSpaces[] = {"system",    "tee_00",    "tee_01",    "tee_02",    "tee_03",    "tee_04",
                               "tee_05",    "tee_06",    "l1_system", "l1_tee_01", "l1_tee_02", "l1_tee_03",
                               "l1_tee_04", "l1_tee_05", "l1_tee_km", "l1_tee_fp"};

// Builds the launcher's JSON. Each space name serves as both capability name and gate name;
// with_fp = false leaves out l1_tee_fp.
std::string config(const std::string &dir, bool with_fp) {
  std::string caps;
  for (const char *s : kSpaces) {
    if (!with_fp && std::string(s) == "l1_tee_fp")
      continue;
    // Every entry ends in a comma, which is valid only because the TZ_msg entry always follows the
    // list.
    caps += std::string(R"({"name": ")") + s + R"(", "gate": ")" + s + R"(", "server": true}, )";
  }
  return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 1,
     "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
    {"name": "sst", "executable": ")" SST_EXE R"(", "phase": 2, "on_demand": true,
     "caps": [)" + caps + R"({"name": "TZ_msg", "gate": "M"}]},
    {"name": "harness", "caps": [{"name": "sst_client", "gate": "tee_01"}]}
  ]})";
}

class SstProgram : public ::testing::Test {
protected:
  void boot(bool with_fp) {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/sst-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    l4h_set_time_scale(0.01);
    launcher_ = std::make_unique<l4h::Launcher>(l4h::parse_launch_config(config(dir_, with_fp)));
    launcher_->boot();
    // The message server must be up before sst starts, because sst sends its notice during
    // start-up.
    ASSERT_TRUE(wait_line("tzmsg", "tz_msg ready"));
    ASSERT_TRUE(launcher_->start_program("sst"));
  }
  void TearDown() override {
    // The programs log into dir_, so the launcher goes first and the directory after it.
    launcher_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool wait_line(const std::string &prog, const std::string &text) {
    return standins::testing::wait_console(*launcher_, prog, text);
  }
  std::string dir_;
  std::unique_ptr<l4h::Launcher> launcher_;
};

TEST_F(SstProgram, ServesItsSpacesAfterItsStartNotice) {
  boot(true);
  // The notice follows the binding of the spaces, so a connection can be opened once it has
  // arrived.
  ASSERT_TRUE(wait_line("tzmsg", "TZ_msg code=65 value=0"));
  EXPECT_TRUE(launcher_->running("sst"));
  // A thread of its own takes on the harness program's identity, because "sst_client" is a
  // capability of that program only.
  std::thread harness([&] {
    launcher_->join("harness");
    uint32_t dev = 0;
    int32_t handle = 0;
    ASSERT_EQ(0, Sst_Open("sst_client", &dev, &handle));
    sst_space_info_t none{};
    ASSERT_EQ(0, Sst_Open_Current_Cap_Space(handle, &none));
    char path[64];
    ASSERT_EQ(0, sst_l2_vfs_get_root_path(handle, path, sizeof path));
    // The harness's "sst_client" is the gate tee_01, hence this directory.
    EXPECT_STREQ("/data/kvb/tee_01", path);
    EXPECT_EQ(0, Sst_Close(dev, handle));
  });
  harness.join();
}

TEST_F(SstProgram, MissingSpaceCapabilityEndsStartUp) {
  boot(false);
  // An exit status keeps only the low eight bits: -2 & 0xFF = 254.
  EXPECT_EQ(254, launcher_->wait_exit("sst", 5000)); // main returned -2
}

} // namespace
