// Two programs contend for one named semaphore of the TZ_sem stand-in (its
// own process); the stand-in's request log shows one holder at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <l4host/hooks.h>
#include <l4host/launcher.h>

#include "console_lines.h"

namespace {

// Boots both servers and two copies of the semaphore user as separate programs, then replays the
// semaphore server's console to check mutual exclusion. The servers run in phase 1 and the users
// are started by hand once both servers have printed their ready lines. The log is read after both
// users have exited, so it covers their full run.
std::string config(const std::string &dir) {
  return std::string(R"({"log_dir": ")") + dir + R"(", "echo_console": false, "programs": [
    {"name": "tzsem", "executable": ")" STANDIN_EXE R"(", "args": ["tz_sem"], "phase": 1,
     "caps": [{"name": "TZ_sem", "gate": "S", "server": true}]},
    {"name": "tzmsg", "executable": ")" STANDIN_EXE R"(", "args": ["tz_msg"], "phase": 1,
     "caps": [{"name": "TZ_msg", "gate": "M", "server": true}]},
    {"name": "userA", "executable": ")" SEMUSER_EXE R"(", "phase": 2, "on_demand": true,
     "caps": [{"name": "TZ_sem", "gate": "S"}, {"name": "TZ_msg", "gate": "M"}]},
    {"name": "userB", "executable": ")" SEMUSER_EXE R"(", "phase": 2, "on_demand": true,
     "caps": [{"name": "TZ_sem", "gate": "S"}, {"name": "TZ_msg", "gate": "M"}]}
  ]})";
}

TEST(SemaphoreEndToEnd, TwoProgramsTakeTurns) {
  // mkdtemp replaces the X characters in place, so this must be a writable array, and dir is
  // copied from it afterwards.
  char tmpl[] = "/tmp/zqmsg-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The variable is set before the launcher starts any program; the call below sets the scale in
  // this process.
  setenv("L4H_TIME_SCALE", "0.1", 1);
  l4h_set_time_scale(0.1);
  {
    // The inner scope destroys the launcher before its log directory is removed.
    l4h::Launcher l(l4h::parse_launch_config(config(dir)));
    l.boot();
    auto wait_line = [&](const std::string &prog, const std::string &text) {
      return standins::testing::wait_console(l, prog, text);
    };
    ASSERT_TRUE(wait_line("tzsem", "tz_sem ready"));
    ASSERT_TRUE(wait_line("tzmsg", "tz_msg ready"));
    ASSERT_TRUE(l.start_program("userA"));
    ASSERT_TRUE(l.start_program("userB"));
    // Exit code 0 means all five rounds succeeded; 10 to 13 tell which call failed.
    EXPECT_EQ(0, l.wait_exit("userA", 20000));
    EXPECT_EQ(0, l.wait_exit("userB", 20000));

    // Acquisitions (wait answered 0) and signals must alternate: no second
    // grant before the holder signalled.
    int holders = 0, grants = 0, busy = 0;
    for (const std::string &line : l.console("tzsem")) {
      if (line.find("op=3") != std::string::npos && line.find("result=0") != std::string::npos) {
        EXPECT_EQ(0, holders) << line;
        ++holders;
        ++grants;
      } else if (line.find("op=3") != std::string::npos) {
        // A wait with another result is a poll that found the semaphore taken.
        ++busy;
      } else if (line.find("op=2") != std::string::npos) {
        EXPECT_EQ(1, holders) << line;
        --holders;
      }
    }
    // Two programs with five rounds each.
    EXPECT_EQ(10, grants);
    EXPECT_GT(busy, 0); // the two really contended
    // Each user sends type 1 with a null value once, which gives code 64 + 1 and value 0.
    EXPECT_EQ(2, standins::testing::console_count(l, "tzmsg", "TZ_msg code=65 value=0"));
  }
  std::filesystem::remove_all(dir);
}

} // namespace
