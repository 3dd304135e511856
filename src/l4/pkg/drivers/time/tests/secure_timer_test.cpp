// The secure timer driver on the counter model.
#include <gtest/gtest.h>

#include <l4host/testing.h>

#include "sec_time_model.h"
#include "sec_timer/secure_timer.h"

namespace {

class SecureTimer : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = sim::Sec_time_model::install();
    task_.run([] {
      secure_timer_ops *ops = arm_secure_timer_probe(nullptr);
      ASSERT_EQ(&arm_secure_time_ops, ops);
      ops->enable();
      ASSERT_NE(0u, timer_virt_base);
    });
    model_->reset_reads();
  }
  std::shared_ptr<sim::Sec_time_model> model_;
  l4h::testing::TestTask task_{"timer"};
};

TEST_F(SecureTimer, ReadsMicrosecondsOfThe13MHzCounter) {
  model_->set_mode(sim::Sec_time_model::Mode::Scripted);
  model_->script({1300, 12, 13000000});
  task_.run([] {
    EXPECT_EQ(100u, secure_timer_read());
    EXPECT_EQ(0u, secure_timer_read());
    EXPECT_EQ(1000000u, secure_timer_read());
    EXPECT_STREQ("MTK67xx_TIMER", arm_secure_timer_get_info());
  });
}

TEST_F(SecureTimer, OneMicrosecondWaitHandlesTheWrap) {
  model_->set_mode(sim::Sec_time_model::Mode::Scripted);
  // Start 5 below 13000; 12999 and 1 are too early, 2 gives 2 + 13000 - 12995 = 7.
  model_->script({12995, 12999, 1, 2, 50});
  task_.run([] { zq_timer_udelay_1us(); });
  EXPECT_EQ(4u, model_->counter_reads());
}

TEST_F(SecureTimer, OneMillisecondWaitCountsReads) {
  model_->set_mode(sim::Sec_time_model::Mode::Virtual);
  model_->set_virtual_start(1000);
  task_.run([] { zq_timer_udelay_1ms(); });
  EXPECT_EQ(1u + 6500u, model_->counter_reads()); // the start value, then 6500 reads

  // A counter that drops below its start keeps reading until it passes it.
  model_->set_mode(sim::Sec_time_model::Mode::Scripted);
  model_->reset_reads();
  model_->script({100, 200, 50, 60, 101, 5});
  task_.run([] { zq_timer_udelay_1ms(); });
  EXPECT_EQ(5u, model_->counter_reads());
}

} // namespace
