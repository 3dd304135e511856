// The time client against the time_client and TZ_reetime stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "served_gates.h"
#include "standins/time_servers.h"
#include "zqtime/time_client.h"

namespace {

using l4h::testing::TestTask;

// Checks the client's time calls from inside host tasks against two test servers that SetUp
// registers under their gate names. ree_ answers with a preset time, while device_ counts opens
// and closes. The calls run inside client_.run, since client_ is the task handed to
// serve_named_gates, and the counts are compared after run returns.
class TimeClient : public ::testing::Test {
protected:
  void SetUp() override {
    l4h_set_time_scale(0.01);
    standins::testing::serve_named_gates(platform_, client_, {"time_client", "TZ_reetime"},
                                         [](L4Re::Util::Object_registry *registry) {
                                           // Static, so the object outlives the lambda and device_
                                           // stays valid in the test bodies.
                                           static standins::Time_device device(registry);
                                           device_ = &device;
                                           // 999999 must come back as 999 ms: dividing by 1000
                                           // truncates, where rounding would give an impossible
                                           // 1000.
                                           ree_.set_fixed(1700000000u, 999999u);
                                           registry->register_obj(&device, "time_client");
                                           registry->register_obj(&ree_, "TZ_reetime");
                                         });
  }
  static standins::Time_device *device_;
  static standins::Ree_time_server ree_;
  TestTask platform_{"time_platform"};
  TestTask client_{"time_user"};
};

standins::Time_device *TimeClient::device_ = nullptr;
standins::Ree_time_server TimeClient::ree_;

TEST_F(TimeClient, NormalWorldTimeInMilliseconds) {
  client_.run([] {
    // Preset to values that differ from the expected ones, so a call that writes nothing is
    // noticed.
    TEE_Time t{1, 1};
    ASSERT_EQ(0, GetREETime(&t));
    EXPECT_EQ(1700000000u, t.seconds);
    EXPECT_EQ(999u, t.millis);
    EXPECT_EQ(0, GetREETime(nullptr));
    TEE_Time s{};
    ASSERT_EQ(0, GetSystemTime(&s));
    EXPECT_EQ(999u, s.millis);
  });
  // No gates were served to this task, so the lookup has to fail.
  TestTask bare("bare");
  bare.run([] {
    TEE_Time t{7, 7};
    EXPECT_EQ(-1, GetREETime(&t));
    EXPECT_EQ(7u, t.seconds); // untouched on failure
  });
}

TEST_F(TimeClient, QuickTimeOpensAndClosesPerCall) {
  client_.run([] {
    TEE_Time t{};
    ASSERT_EQ(0, GetSystemTimeQuick(&t));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Compared with the host clock, not ree_'s preset time; the 2 s tolerance covers the time
    // between the two readings.
    EXPECT_NEAR(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                static_cast<double>(t.seconds), 2.0);
    EXPECT_LT(t.millis, 1000u);
    ASSERT_EQ(0, GetSystemTimeQuick(&t));
    EXPECT_EQ(0, SetSystemSwitchFlag());
    EXPECT_EQ(0, TimeWait(1));
    EXPECT_EQ(0, tvm_dev_ref_get_ref(&tvm_ref_time));
  });
  // Two quick reads, the switch flag and the wait make four calls, each with its own connection.
  EXPECT_EQ(4u, device_->opens());
  EXPECT_EQ(4u, device_->closes());
}

TEST_F(TimeClient, TwoThreadsUseTwoConnections) {
  client_.run([this] {
    // Each thread holds its connection open while the other opens its own.
    std::atomic<int> opened{0};
    auto user = [&] {
      client_.join_current_thread();
      ASSERT_EQ(0, Lib_timeOpen());
      ++opened;
      while (opened < 2)
        std::this_thread::yield();
      TEE_Time t{};
      EXPECT_EQ(0, GetSystemTimeQuick(&t)); // nested: counts, no new connection
      EXPECT_EQ(0, Lib_timeClose());
    };
    std::thread a(user), b(user);
    a.join();
    b.join();
  });
  // One per thread: the nested quick read reuses its thread's connection, otherwise this would be
  // 4.
  EXPECT_EQ(2u, device_->opens());
  EXPECT_EQ(2u, device_->closes());
}

int g_ms_waits = 0;
void count_ms() { ++g_ms_waits; }
uint32_t fixed_read() { return 2500000; }

TEST_F(TimeClient, ShortSleepsBusyWaitOnTheTimer) {
  client_.run([] {
    uint32_t s = 0, us = 0;
    zq_exact_time = nullptr;
    EXPECT_EQ(-1, GetExactTime(&s, &us));
    EXPECT_EQ(0, zq_msleep(3)); // not set up: returns at once
    static secure_timer_ops ops{nullptr, nullptr, nullptr, nullptr, count_ms, fixed_read};
    zq_exact_time = &ops;
    // Five is the longest sleep here that calls count_ms, once per millisecond; the 6 below leaves
    // the counter at 5.
    EXPECT_EQ(0, zq_msleep(5));
    EXPECT_EQ(5, g_ms_waits);
    EXPECT_EQ(0, zq_msleep(0));
    EXPECT_EQ(5, g_ms_waits);
    EXPECT_EQ(0, zq_msleep(6)); // through the platform
    EXPECT_EQ(5, g_ms_waits);
    ASSERT_EQ(0, GetExactTime(&s, &us));
    // 2500000 us splits into 2 s to carry and 500000 us.
    EXPECT_LT(us, 1000000u); // the timer's 2.5 s are carried into the seconds
    EXPECT_EQ(0, mt_msleep(1));
  });
}

} // namespace
