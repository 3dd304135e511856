// The service frame and the gate's client stand-in in tasks of one process:
// a whole 4 KiB session per request as the gate runs it, and the
// connection protocol's edge cases. The keymaster is the core fakes' one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <l4host/testing.h>

#include "gatekeeper/gk_bytes.h"
#include "gk_client.h"
#include "gk_fakes.h"
#include "gk_server_frame.h"
#include "gk_test_util.h"

namespace {

using l4h::testing::TestTask;
using gatekeeper::get_u32le;
using gatekeeper::put_u32le;

using reply = l4h::testing::Reply;
// One raw request on a gate; a receive slot is offered when `want_cap`.
reply call(l4_cap_idx_t gate, const std::vector<uint8_t> &request, bool want_cap) {
  return l4h::testing::raw_call(gate, request, want_cap);
}

std::vector<uint8_t> word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class GkFrame : public gktest::FakePlatform {
 protected:
  void SetUp() override {
    gktest::FakePlatform::SetUp();
    auto gate = l4h::testing::make_gate("gk");
    service_.add_cap("gk_server", gate, L4_CAP_FPAGE_RWSD);
    admin_ = gate_.add_cap("gk_client", gate);
    std::atomic<bool> ready{false};
    service_
        .spawn([&] {
          static L4Re::Util::Registry_server<> srv;
          static gksvc::gatekeeper_server gk;
          static gksvc::admin_server admin(&gk);
          srv.registry()->register_obj(&admin, "gk_server");
          ready = true;
          srv.loop();
        })
        .detach();
    while (!ready) std::this_thread::yield();
  }
  TestTask service_{"gk_service"};
  TestTask gate_{"zqgate"};
  l4_cap_idx_t admin_ = L4_INVALID_CAP;
};

TEST_F(GkFrame, EnrolAndVerifyThroughWholeSessions) {
  std::vector<uint8_t> buf(GK_CLIENT_EXCHANGE, 0);
  gate_.run([&] {
    put_u32le(&buf[0], 1);
    put_u32le(&buf[4], 10);
    put_u32le(&buf[16], 4);
    memcpy(&buf[24], "1234", 4);
    ASSERT_EQ(0, gk_ipc_InvokeCommand(buf.data()));
  });
  ASSERT_EQ(58u, get_u32le(&buf[0]));
  std::vector<uint8_t> handle(buf.begin() + 12, buf.begin() + 70);
  EXPECT_EQ(0u, gksvc::state().connected);

  std::fill(buf.begin(), buf.end(), 0);
  gate_.run([&] {
    put_u32le(&buf[0], 2);
    put_u32le(&buf[4], 10);
    put_u32le(&buf[8], 99);
    put_u32le(&buf[16], 58);
    put_u32le(&buf[20], 4);
    memcpy(&buf[24], handle.data(), 58);
    memcpy(&buf[82], "1234", 4);
    ASSERT_EQ(0, gk_ipc_InvokeCommand(buf.data()));
  });
  ASSERT_EQ(69u, get_u32le(&buf[0]));
  EXPECT_EQ(99u, get_u32le(&buf[17]));
  EXPECT_EQ(gktest::openssl_hmac(gkfake::token_key(), std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 53), dir_),
            gktest::hex(&buf[53], 32));
}

TEST_F(GkFrame, ConnectionEdgeCases) {
  l4_cap_idx_t admin = admin_;
  gate_.run([admin] {
    EXPECT_EQ(gksvc::GK_LABEL_REFUSED, call(admin, word(5), true).label);
    reply open = call(admin, {}, true);  // no word reads as open
    ASSERT_EQ(0, open.label);
    ASSERT_TRUE(l4_is_valid_cap(open.cap));
    EXPECT_EQ(gksvc::GK_LABEL_REFUSED, call(admin, word(0), true).label);
    l4_cap_idx_t pipe = open.cap;
    EXPECT_EQ(gksvc::GK_LABEL_NO_DS, call(pipe, {1, 1, 198}, true).label);
    EXPECT_EQ(gksvc::GK_LABEL_NO_DS, call(pipe, {1, 0}, true).label);
    reply ds = call(pipe, {1, 1, 199}, true);
    ASSERT_EQ(0, ds.label);
    EXPECT_TRUE(l4_is_valid_cap(ds.cap));
    // An invoke with a command that does not exist still answers, echoing.
    auto *shared = static_cast<uint8_t *>(gksvc::state().ds_addr);
    ASSERT_NE(nullptr, shared);
    shared[0] = 9;
    reply inv = call(pipe, {0, 2, 0, 0}, false);
    EXPECT_EQ(0, inv.label);
    EXPECT_EQ((std::vector<uint8_t>{0, 2, 0, 0}), inv.bytes);
    EXPECT_EQ(0, call(admin, word(2), false).label);
    EXPECT_EQ(nullptr, gksvc::state().ds_addr);
    reply again = call(admin, word(0), true);
    EXPECT_EQ(0, again.label);
    // A fresh connection sees a cleared buffer.
    EXPECT_EQ(0, static_cast<uint8_t *>(gksvc::state().ds_addr)[0]);
    EXPECT_EQ(0, call(admin, word(2), false).label);
  });
}

}  // namespace
