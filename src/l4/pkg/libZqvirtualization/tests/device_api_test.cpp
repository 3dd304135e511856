// The device API against an in-process device service: open, messages with
// capabilities handed back, close, and the ways a reply can go wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "test_device.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/device.h"

namespace {

using l4h::testing::TestTask;

// One device service per test process (each test case runs in its own).
struct Service {
  testdev::Ping ping;
  testdev::Notify_sink sink;
  // Starts with an invalid capability because the ping object has none until the serving thread
  // registers it; SetUp then builds the session anew.
  testdev::Session session{L4::Cap<void>::invalid()};
  testdev::Admin admin{&session};
};

using testdev::request;

// Puts a device service and its client into two tasks of one process, joined by a gate both know
// as "test_dev". Since the service objects live in the same process, tests can read their counters
// and set their failure switches directly, while the API calls themselves still go through the
// gate.
class DeviceApi : public ::testing::Test {
protected:
  void SetUp() override {
    // Time runs at a hundredth of its length, so a five second timeout takes about 50 ms.
    l4h_set_time_scale(0.01);
    auto gate = l4h::testing::make_gate("test_dev");
    server_.add_cap("test_dev", gate);
    client_.add_cap("test_dev", gate);
    std::atomic<bool> ready{false};
    server_
        .spawn([&] {
          // Static, so the server and its registry outlive the lambda and the fixture, as the
          // detached thread keeps using them.
          static L4Re::Util::Registry_server<> srv;
          const L4::Cap<void> ping = srv.registry()->register_obj(&svc_.ping);
          // Rebuilds the session in place with the real ping capability. The address stays the
          // same, so the pointer that admin took at construction still refers to the live session.
          svc_.session.~Session();
          new (&svc_.session) testdev::Session(ping);
          svc_.admin.set_register_caps(srv.registry()->register_obj(&svc_.sink), ping);
          // Registered under the public name last, after the session and the capabilities that
          // admin hands out are in place.
          srv.registry()->register_obj(&svc_.admin, "test_dev");
          ready = true;
          srv.loop();
        })
        .detach();
    // ready is a local captured by reference, so SetUp must not return before the thread has
    // stored to it. That store is the thread's last use of the flag. The wait also keeps a client
    // from calling a gate that has no server yet.
    while (!ready)
      std::this_thread::yield();
  }

  // Runs fn as the client task and returns.
  void client(std::function<void()> fn) { client_.run(std::move(fn)); }

  // Static because the detached serving thread goes on using these objects after the fixture is
  // destroyed.
  static Service svc_;
  TestTask server_{"dev_server"};
  TestTask client_{"dev_client"};
};

Service DeviceApi::svc_;

TEST_F(DeviceApi, OpenOpWithHandedBackCapabilityClose) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    // Counted after tvm_get and before the open, so the session and the received capability must
    // both be given back for the numbers to match at the end.
    const unsigned before = l4h_cap_alloc_used();
    ASSERT_EQ(0, tvm_open_dev(dev, &session));

    d_msg m = request(1, {testdev::kCaps, 1});
    ASSERT_EQ(0, tvm_op_dev(session, &m, 1));
    EXPECT_EQ(0x11, m.data[0]);
    const uint32_t ping = d_msg_get_cap(&m, 0);
    ASSERT_EQ(0, tvm_lookup(ping, 0));

    d_msg p = request(0, {'P'});
    ASSERT_EQ(0, tvm_op_dev(ping, &p, 1)); // the handed-back capability works
    EXPECT_EQ(0x10, p.data[0]);
    ASSERT_EQ(4, p.data[1]);
    EXPECT_EQ(0, std::memcmp(&p.data[2], "pong", 4));

    unsigned long caps[1] = {ping};
    // Drop the mapping first and free the slot second; the other order would offer a slot for
    // reuse that still refers to the ping object.
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(ping, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES);
    release_src(1, caps);
    EXPECT_EQ(0, tvm_close_dev(dev, session));
    EXPECT_EQ(before, l4h_cap_alloc_used());
    // The closed session's number no longer names a valid capability.
    EXPECT_NE(0, tvm_lookup(session, 0));
  });
  EXPECT_EQ(1u, svc_.admin.closes.load());
  EXPECT_FALSE(svc_.admin.open.load());
}

TEST_F(DeviceApi, EmptyRequestIsOneWordAndComesBackAsHeader0x10) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    d_msg m = request(0, {});
    ASSERT_EQ(0, tvm_op_dev(session, &m, 0));
    EXPECT_EQ(0x10, m.data[0]);
    EXPECT_EQ(0, m.data[1]);
  });
  // The header byte and a zero length byte make two bytes, which round up to one 32-bit message
  // word.
  EXPECT_EQ(1u, svc_.session.last_words.load());
}

TEST_F(DeviceApi, TwoHundredBytesGoOutTwoHundredOneAreRefusedBeforeAnyIpc) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    d_msg ok{};
    ok.data[0] = 2; // 4*2 + 2 + 190 = 200
    ok.data[9] = 190;
    ok.data[10] = testdev::kEcho;
    d_msg big = ok;
    big.data[9] = 191;
    // The service's own request counter is the proof that nothing was sent: a refusal made by the
    // server would return an error too, but would raise this count.
    const unsigned seen = svc_.session.requests;
    const unsigned used = l4h_cap_alloc_used();
    // 4*2 + 2 + 191 = 201, one byte over the limit. The slot count is compared as well, since
    // receive slots must not stay reserved after this early exit.
    EXPECT_EQ(-4, tvm_op_dev(session, &big, 0));
    EXPECT_EQ(seen, svc_.session.requests.load());
    EXPECT_EQ(used, l4h_cap_alloc_used());
    ASSERT_EQ(0, tvm_op_dev(session, &ok, 0));
    EXPECT_EQ(0x10, ok.data[0]); // no capabilities came back: n drops to 0
    EXPECT_EQ(190, ok.data[1]);
    EXPECT_EQ(used, l4h_cap_alloc_used());
  });
}

TEST_F(DeviceApi, FewerCapabilitiesThanExpectedReleaseTheRest) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    const unsigned used = l4h_cap_alloc_used();
    // The request declares two capabilities, so its length byte is at 4*2 + 1 = 9; the reply
    // carries one and is packed anew with the length at 4*1 + 1 = 5.
    d_msg m = request(2, {testdev::kCaps, 1, 0xAB});
    ASSERT_EQ(0, tvm_op_dev(session, &m, 0));
    EXPECT_EQ(0x11, m.data[0]);
    EXPECT_EQ(3, m.data[5]);             // length right after one capability word
    EXPECT_EQ(0xAB, m.data[8]);          // payload after it
    EXPECT_EQ(used + 1, l4h_cap_alloc_used()); // one slot kept, one released
    EXPECT_EQ(0, tvm_lookup(d_msg_get_cap(&m, 0), 0));

    // The opposite case: the service is told to send three capabilities while the caller made room
    // for one.
    d_msg more = request(1, {testdev::kCaps, 3});
    ASSERT_EQ(0, tvm_op_dev(session, &more, 0));
    EXPECT_EQ(0x11, more.data[0]); // more caps than asked: n stays 1
  });
}

TEST_F(DeviceApi, SilentServerTimesOutWithMinusOne) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    const unsigned used = l4h_cap_alloc_used();
    d_msg m = request(1, {testdev::kSilent});
    EXPECT_EQ(-1, tvm_op_dev(session, &m, 1));
    // The slot reserved for the capability that never came must be released on the timeout path
    // too.
    EXPECT_EQ(used, l4h_cap_alloc_used());
  });
}

TEST_F(DeviceApi, SilentServerTimesOutAfterFiveRealSeconds) {
  // Undoes the scaling from SetUp, because this test measures the timeout on the real clock.
  l4h_set_time_scale(1.0);
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    d_msg m = request(0, {testdev::kSilent});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, tvm_op_dev(session, &m, 1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound leaves 0.1 s for timer inaccuracy, and the upper one leaves 2 s for a busy
    // machine.
    EXPECT_GE(s, 4.9);
    EXPECT_LT(s, 7.0);
  });
}

TEST_F(DeviceApi, RefusedOpenLeavesNoSlot) {
  client([&] {
    uint32_t dev = 0, first = 0, second = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &first));
    const unsigned used = l4h_cap_alloc_used();
    // The first session stays open on purpose. The slot set aside for the second has to be freed
    // when the service refuses.
    EXPECT_EQ(-341, tvm_open_dev(dev, &second)); // one session at a time
    EXPECT_EQ(used, l4h_cap_alloc_used());
    // The code tells the causes apart: -4 for a missing result pointer, -340 for a device
    // capability that is invalid or names an empty slot.
    EXPECT_EQ(-4, tvm_open_dev(dev, nullptr));
    EXPECT_EQ(-340, tvm_open_dev(L4_INVALID_CAP, &second));
    EXPECT_EQ(-340, tvm_open_dev(0x7FF000u, &second)); // empty slot
  });
}

TEST_F(DeviceApi, FailedCloseRequestStillReleasesTheSession) {
  // Set before the client task runs, so the service already sees it when the close request
  // arrives.
  svc_.admin.fail_close = true;
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    const unsigned before = l4h_cap_alloc_used();
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    // The service's refusal is not passed on: the caller gets 0 and the slot is freed, so a
    // failing service cannot make the client leak sessions.
    EXPECT_EQ(0, tvm_close_dev(dev, session));
    EXPECT_EQ(before, l4h_cap_alloc_used());
    // The first close gave up the session, so the same number is now rejected as an invalid
    // session.
    EXPECT_EQ(-342, tvm_close_dev(dev, session));
  });
}

// A refusal (label, no words) or a reply shorter than its length byte must
// not be read back as the caller's own request.
TEST_F(DeviceApi, RefusedOrTruncatedReplyIsAFailure) {
  client([&] {
    uint32_t dev = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    const unsigned used = l4h_cap_alloc_used();
    // The request has a capability and payload of its own, so returning it unchanged would look
    // like a plausible answer; the error code shows that it was not taken for one.
    d_msg refuse = request(1, {testdev::kRefuse, 7, 7});
    EXPECT_EQ(-2, tvm_op_dev(session, &refuse, 0));
    d_msg truncated = request(0, {testdev::kShortWords});
    EXPECT_EQ(-4, tvm_op_dev(session, &truncated, 0));
    // Covers both failures above, including the slot reserved for the refused request's
    // capability.
    EXPECT_EQ(used, l4h_cap_alloc_used());
    EXPECT_EQ(-4, tvm_op_dev(session, nullptr, 0));
    d_msg m = request(0, {});
    EXPECT_EQ(-342, tvm_op_dev(L4_INVALID_CAP, &m, 0));
  });
}

TEST_F(DeviceApi, RegisterAndUnregisterANotificationObject) {
  client([&] {
    uint32_t dev = 0, out = 0, session = 0;
    ASSERT_EQ(0, tvm_get(&dev, "test_dev"));
    const unsigned used = l4h_cap_alloc_used();
    ASSERT_EQ(0, tvm_reg_dev(dev, L4_BASE_TASK_CAP, &out));
    EXPECT_EQ(0, tvm_lookup(out, 0));
    EXPECT_EQ(used + 1, l4h_cap_alloc_used()); // A was returned, B is ours
    // The object to register is checked apart from the device: an empty slot there gives -36, an
    // invalid device -340.
    EXPECT_EQ(-36, tvm_reg_dev(dev, 0x7FF000u, &out));
    EXPECT_EQ(-4, tvm_reg_dev(dev, L4_BASE_TASK_CAP, nullptr));
    EXPECT_EQ(-340, tvm_reg_dev(L4_INVALID_CAP, L4_BASE_TASK_CAP, &out));
    // None of the three failed calls may keep a slot; the one extra belongs to the successful
    // registration.
    EXPECT_EQ(used + 1, l4h_cap_alloc_used());
    ASSERT_EQ(0, tvm_open_dev(dev, &session));
    EXPECT_EQ(0, tvm_unreg_dev(dev, session));
    EXPECT_EQ(-342, tvm_unreg_dev(dev, L4_INVALID_CAP));
  });
  // Set on the service side, which shows that the object passed by the client really arrived as a
  // capability.
  EXPECT_TRUE(svc_.sink.got_item.load());
}

} // namespace
