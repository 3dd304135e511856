// Agent notices and named semaphores against the TZ_msg and TZ_sem stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "served_gates.h"
#include "standins/tz_msg_server.h"
#include "standins/tz_sem_server.h"
#include "zqmsg/agent_msg.h"
#include "zqmsg/named_sem.h"

namespace {

using l4h::testing::TestTask;

// Runs the client calls inside test tasks against one message server and one semaphore server,
// both static and so shared by the tests of this suite. SetUp gives platform_ and client_ to the
// gate helper and leaves bare_ out, so bare_ stands for a program without the two capabilities.
// The tests then compare return values with what the servers recorded.
class MsgSem : public ::testing::Test {
protected:
  void SetUp() override {
    // At this scale a 10 ms poll sleep takes about 100 microseconds.
    l4h_set_time_scale(0.01);
    standins::testing::serve_named_gates(platform_, client_, {"TZ_msg", "TZ_sem"},
                                         [](L4Re::Util::Object_registry *registry) {
                                           registry->register_obj(&msg_, "TZ_msg");
                                           registry->register_obj(&sem_, "TZ_sem");
                                         });
  }
  static standins::Tz_msg_server msg_;
  static standins::Tz_sem_server sem_;
  TestTask platform_{"platform"};
  TestTask client_{"client"};
  TestTask bare_{"bare"};
};

standins::Tz_msg_server MsgSem::msg_;
standins::Tz_sem_server MsgSem::sem_;

TEST_F(MsgSem, NoticesCarryCodeAndValue) {
  client_.run([] {
    const uint32_t v = 0x1234;
    EXPECT_EQ(0, send_msg_2_reeagent(1, nullptr));
    EXPECT_EQ(0, send_msg_2_reeagent(2, &v));
    EXPECT_EQ(0, send_msg_2_reeagent(3, &v));
    EXPECT_EQ(-1, send_msg_2_reeagent(4, &v));
    EXPECT_EQ(-1, send_msg_2_reeagent(0, nullptr));
  });
  const auto n = msg_.notices();
  // Types 4 and 0 are refused before the IPC call, so three of the five calls arrive. The absolute
  // count holds because no other test here gets a notice through.
  ASSERT_EQ(3u, n.size());
  // The code is 64 plus the type, here 64 + 1.
  EXPECT_EQ(65u, n[0].code);
  EXPECT_EQ(0u, n[0].value);
  EXPECT_EQ(66u, n[1].code);
  EXPECT_EQ(0x1234u, n[1].value);
  EXPECT_EQ(67u, n[2].code);
}

TEST_F(MsgSem, SemaphoreLifecycleAndPolling) {
  client_.run([] {
    unsigned long id = 0, again = 0;
    ASSERT_EQ(0, zq_cre_sem(&id, 1, 1, "harware_crypto"));
    ASSERT_EQ(0, zq_cre_sem(&again, 1, 1, "harware_crypto")); // opens the same one
    EXPECT_EQ(id, again);
    EXPECT_EQ(-1, zq_cre_sem(&id, 1, 1, nullptr));
    EXPECT_EQ(-1, zq_cre_sem(nullptr, 1, 1, "x"));
    unsigned long long_id = 0;
    // 236 name bytes fill 59 words behind the 4 header words, 63 in all; one more byte is refused
    // without a request.
    EXPECT_EQ(0, zq_cre_sem(&long_id, 1, 1, std::string(236, 'n').c_str()));
    EXPECT_EQ(-1, zq_cre_sem(&long_id, 1, 1, std::string(237, 'n').c_str()));
    EXPECT_EQ(0, zq_wai_sem(id, 1, ZQ_SEM_WAIT_FOREVER));
    EXPECT_EQ(0, zq_sig_sem(id, 1));
    // This second wait keeps the only count, which the timed wait below depends on.
    EXPECT_EQ(0, zq_wai_sem(id, 1, 100));
  });
  const size_t before = sem_.log().size();
  // The lambda captures nothing, so it names the semaphore by the literal id 1 that the first
  // create is expected to have given out.
  client_.run([] { EXPECT_EQ(1, zq_wai_sem(1, 1, 100)); }); // stays taken
  const auto log = sem_.log();
  ASSERT_EQ(before + 10, log.size()); // 100 ms in 10-ms polls: ten requests
  // Starts at the second request of this wait, because a gap needs two of them; 90 leaves some
  // slack below 100 microseconds.
  for (size_t i = before + 1; i < log.size(); ++i)
    EXPECT_GE(log[i].time_us - log[i - 1].time_us, 90); // 10 ms scaled by 0.01
  client_.run([] {
    EXPECT_EQ(0, zq_del_sem(1));
    EXPECT_EQ(3, zq_wai_sem(1, 1, ZQ_SEM_WAIT_FOREVER)); // 3 ends the wait
  });
}

TEST_F(MsgSem, WithoutTheCapabilitiesEveryCallFails) {
  // The capability lookup fails first in each of these calls, so the id and count values play no
  // part.
  bare_.run([] {
    unsigned long id = 0;
    EXPECT_EQ(-1, send_msg_2_reeagent(1, nullptr));
    EXPECT_EQ(-1, zq_cre_sem(&id, 1, 1, "sem_vfs"));
    EXPECT_EQ(-1, zq_wai_sem(1, 1, 100));
    EXPECT_EQ(-1, zq_sig_sem(1, 1));
    EXPECT_EQ(-1, zq_del_sem(1));
  });
}

} // namespace
