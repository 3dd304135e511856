// Log lines as they arrive at a TZ_log stand-in, and the console twins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "standins/tz_log_server.h"
#include "zqcommon/log.h"

namespace {

using l4h::testing::TestTask;

class Log : public ::testing::Test {
protected:
  // Serves the stand-in on the log task, gives the client task "TZ_log".
  void serve(bool silent = false) {
    auto gate = l4h::testing::make_gate("TZ_log");
    log_task_.add_cap("TZ_log", gate);
    client_.add_cap("TZ_log", gate);
    std::atomic<bool> ready{false};
    // The thread is detached and outlives serve. It reads silent after setting ready, when this
    // frame may be gone, so silent is captured by value.
    log_task_
        .spawn([&, silent] {
          static L4Re::Util::Registry_server<> srv;
          // Registered before ready is set, so the client's first line already finds a bound gate.
          if (!silent)
            srv.registry()->register_obj(&server_, "TZ_log");
          ready = true;
          if (silent) {
            // Bound but never answering: the gate is served by a thread that
            // does not wait.
            srv.registry()->register_obj(&server_, "TZ_log");
            for (;;)
              l4_sleep(1000);
          }
          srv.loop();
        })
        .detach();
    while (!ready)
      std::this_thread::yield();
  }

  std::string console(std::function<void()> fn) {
    ::testing::internal::CaptureStdout();
    client_.run(std::move(fn));
    // Text still in the stdio buffer would be missing from the capture.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Static because the detached log thread may still use it when the fixture is gone. The fixture
  // does not clear it, so the exact line counts assume that it starts empty.
  static standins::Tz_log_server server_;
  TestTask log_task_{"log_server"};
  TestTask client_{"log_client"};
};

standins::Tz_log_server Log::server_;

std::string hex(const unsigned char *p, int n) {
  std::string s;
  // Two hex digits and the terminator.
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST_F(Log, LevelledLinesAreCutTo196CharactersBehindThePrefix) {
  serve();
  const std::string long_text(300, 'x');
  client_.run([&] {
    log_error("%s", long_text.c_str());
    log_debug("d%d", 1);
    log_info("i");
    log_warn("w");
    log_trace("t");
    // Without a prefix the whole 199 characters are free for text, so 250 are cut to 199, not to
    // 196.
    log_print("%s", std::string(250, 'p').c_str());
    const char *empty = "";
    log_print("%s", empty);
    write_log_2_server("raw %s", "line");
  });
  const auto lines = server_.lines();
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("[E]" + std::string(196, 'x'), lines[0]);
  // 3 characters of prefix and 196 of text.
  EXPECT_EQ(199u, lines[0].size());
  EXPECT_EQ("[D]d1", lines[1]);
  EXPECT_EQ("[I]i", lines[2]);
  EXPECT_EQ("[W]w", lines[3]);
  EXPECT_EQ("[T]t", lines[4]);
  EXPECT_EQ(std::string(199, 'p'), lines[5]);
  EXPECT_EQ("", lines[6]);
  const auto words = server_.words();
  EXPECT_EQ(1u, words[6]);  // {0x51, 0}: one word
  // 201 bytes rounded up to 4-byte words: 50 full words hold 200 bytes, and the last byte needs a
  // 51st.
  EXPECT_EQ(51u, words[0]); // 2 + 199 bytes
  EXPECT_EQ("raw line", lines[7]);
}

TEST_F(Log, HexDumpsCutAfter98Bytes) {
  serve();
  unsigned char bytes[99];
  // The values wrap: index 95 gives 0xff and index 96 gives 0x00.
  for (int i = 0; i < 99; ++i)
    bytes[i] = static_cast<unsigned char>(0xA0 + i);
  std::string dt;
  client_.run([&] {
    log_print_buf(bytes, 99);
    log_print_buf(bytes, 98);
    log_print_buf(bytes, 0);
    log_print_buf(bytes, -5);
  });
  dt = console([&] { dt_log_print_buf(bytes, 99); });
  const auto lines = server_.lines();
  ASSERT_EQ(4u, lines.size());
  // 99 bytes are too many, so 96 are shown to make room for the dots: 2 + 192 + 3 + 1 = 198
  // characters.
  EXPECT_EQ("0x" + hex(bytes, 96) + "...\n", lines[0]);
  EXPECT_EQ(198u, lines[0].size());
  // 98 bytes are the most that fit uncut: 2 + 196 + 1 = 199 characters.
  EXPECT_EQ("0x" + hex(bytes, 98) + "\n", lines[1]);
  EXPECT_EQ(199u, lines[1].size());
  EXPECT_EQ("0x\n", lines[2]);
  EXPECT_EQ("0x\n", lines[3]);
  // The console form stops one byte earlier, at 95, and adds nothing to the four lines the server
  // holds.
  EXPECT_EQ("0x" + hex(bytes, 95) + "...\n", dt);
}

TEST_F(Log, ConsoleTwinsPrintTheSameLine) {
  const std::string out = console([] {
    dt_log_error("[%s:%d/%s]boom %d\n", "f", 1, "fn", 7);
    dt_log_info("%s", std::string(300, 'y').c_str());
  });
  // No newline is added: the first line ends with the one in its format, and the second has none.
  EXPECT_EQ("[E][f:1/fn]boom 7\n[I]" + std::string(196, 'y'), out);
}

TEST_F(Log, MissingTzLogIsReportedOnTheConsoleOnly) {
  const std::string out = console([] {
    log_error("lost");
    log_info("lost too");
  });
  // Each call reports the missing capability anew, as an error even for log_info, and the lost
  // text itself is not printed.
  EXPECT_EQ("[E]Could not get 'TZ_log' capability!\n[E]Could not get 'TZ_log' capability!\n", out);
}

TEST_F(Log, SilentServerCostsTheTimeOutAndOneConsoleLine) {
  l4h_set_time_scale(0.01);
  serve(true);
  const std::string out = console([] { log_error("nobody listens"); });
  // Matches any code from -2000 to -2009; the unscaled test below pins it to -2002.
  EXPECT_NE(std::string::npos, out.find("[E]Cannot send log data to server. result = -200")) << out;
}

// The one-second time-out itself, on the unscaled clock.
TEST_F(Log, SilentServerCostsOneRealSecond) {
  l4h_set_time_scale(1.0);
  serve(true);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = console([] { log_error("nobody listens"); });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound leaves a little slack for the clock, the upper one for a slow machine.
  EXPECT_GE(s, 0.95);
  EXPECT_LT(s, 2.5);
  EXPECT_NE(std::string::npos, out.find("[E]Cannot send log data to server. result = -2002")) << out;
}

} // namespace
