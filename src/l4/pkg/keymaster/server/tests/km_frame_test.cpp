// The service frame and the keymaster client in tasks of one process: the
// connection protocol and its edge cases, and command 29 from a secure-world
// client (refused to the normal world's gate).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <l4host/testing.h>

#include "km_client.h"
#include "km_fakes.h"
#include "km_server_frame.h"
#include "kmcore/km_defs.h"

namespace {

using l4h::testing::TestTask;

using reply = l4h::testing::Reply;
// One raw request on a gate; a receive slot is offered when `want_cap`.
reply call(l4_cap_idx_t gate, const std::vector<uint8_t> &request, bool want_cap) {
  return l4h::testing::raw_call(gate, request, want_cap);
}

std::vector<uint8_t> word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class KmFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    kmfake::reset();
    // A new service task each test: no dataspace kept from the last one.
    kmsvc::state(KM_CLIENT_NORMAL_WORLD) = kmsvc::frame_state{};
    kmsvc::state(KM_CLIENT_SECURE_WORLD) = kmsvc::frame_state{};
    auto normal = l4h::testing::make_gate("km");
    auto secure = l4h::testing::make_gate("km_sec");
    service_.add_cap("keymaster_server", normal, L4_CAP_FPAGE_RWSD);
    service_.add_cap("keymaster_secure", secure, L4_CAP_FPAGE_RWSD);
    normal_gate_ = gate_client_.add_cap("keymaster_client", normal);
    secure_gate_ = fp_client_.add_cap("keymaster_client", secure);
    std::atomic<bool> ready{false};
    service_
        .spawn([&] {
          static L4Re::Util::Registry_server<> srv;
          static kmsvc::keymaster_server normal_km(KM_CLIENT_NORMAL_WORLD);
          static kmsvc::keymaster_server secure_km(KM_CLIENT_SECURE_WORLD);
          static kmsvc::admin_server normal_admin(&normal_km);
          static kmsvc::admin_server secure_admin(&secure_km);
          srv.registry()->register_obj(&normal_admin, "keymaster_server");
          srv.registry()->register_obj(&secure_admin, "keymaster_secure");
          ready = true;
          srv.loop();
        })
        .detach();
    while (!ready) std::this_thread::yield();
  }
  TestTask service_{"km_service"};
  TestTask fp_client_{"fp_ta"};
  TestTask gate_client_{"zqgate"};
  l4_cap_idx_t normal_gate_ = L4_INVALID_CAP;
  l4_cap_idx_t secure_gate_ = L4_INVALID_CAP;
};

TEST_F(KmFrame, SecureClientGetsThePerBootKey) {
  fp_client_.run([] {
    unsigned char key1[32] = {}, key2[32] = {};
    uint32_t len1 = 0, len2 = 0;
    ASSERT_EQ(0, get_hmac_key(key1, &len1));
    EXPECT_EQ(32u, len1);
    ASSERT_EQ(0, get_hmac_key(key2, &len2));
    EXPECT_EQ(0, memcmp(key1, key2, 32));
    EXPECT_NE(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(key1, key1 + 32));
    EXPECT_EQ(-1, get_hmac_key(nullptr, &len1));
  });
  EXPECT_EQ(0u, kmsvc::state(KM_CLIENT_SECURE_WORLD).ds_created);
}

TEST_F(KmFrame, NormalWorldGateIsRefusedTheKey) {
  gate_client_.run([] {
    unsigned char key[32];
    memset(key, 0xAB, sizeof(key));
    uint32_t len = 7;
    EXPECT_EQ(KM_ERROR_UNIMPLEMENTED, get_hmac_key(key, &len));
    EXPECT_EQ(std::vector<uint8_t>(32, 0xAB), std::vector<uint8_t>(key, key + 32));
    // Other commands still run for it.
    uint8_t msg[104] = {};
    msg[0] = 24;
    uint32_t n = sizeof(msg);
    EXPECT_EQ(0, km_ipc_InvokeCommand(msg, &n));
    uint32_t big = 1025;
    EXPECT_EQ(-1, km_ipc_InvokeCommand(msg, &big));
  });
}

// Each gate keeps its own connection: while the normal world's session is
// open, a secure service is still served, and both sessions close cleanly.
TEST_F(KmFrame, ASecureClientIsServedWhileTheNormalWorldHoldsItsSession) {
  l4_cap_idx_t normal_admin = normal_gate_;
  reply held{};
  gate_client_.run([&] {
    held = call(normal_admin, {}, true);
    ASSERT_EQ(0, held.label);
    EXPECT_EQ(1u, kmsvc::state(KM_CLIENT_NORMAL_WORLD).ds_created);
  });
  fp_client_.run([] {
    unsigned char key[32] = {};
    uint32_t len = 0;
    EXPECT_EQ(0, get_hmac_key(key, &len));
    EXPECT_EQ(32u, len);
  });
  EXPECT_EQ(0u, kmsvc::state(KM_CLIENT_SECURE_WORLD).ds_created);
  EXPECT_EQ(1u, kmsvc::state(KM_CLIENT_NORMAL_WORLD).ds_created);
  gate_client_.run([&] {
    // The normal world's gate still refuses a second open of its own.
    EXPECT_EQ(kmsvc::KM_LABEL_REFUSED, call(normal_admin, word(0), true).label);
    EXPECT_EQ(0, call(normal_admin, word(2), false).label);
  });
  EXPECT_EQ(0u, kmsvc::state(KM_CLIENT_NORMAL_WORLD).ds_created);
}

// Each gate keeps one dataspace for all its connections; nothing a client
// left in it survives the close, nor reaches the next connection.
TEST_F(KmFrame, TheDataspaceIsKeptAndZeroedAtOpenAndClose) {
  l4_cap_idx_t admin = secure_gate_;
  fp_client_.run([admin] {
    kmsvc::frame_state &st = kmsvc::state(KM_CLIENT_SECURE_WORLD);
    ASSERT_EQ(0, call(admin, word(0), true).label);
    auto *first = static_cast<uint8_t *>(st.ds_addr);
    ASSERT_NE(first, nullptr);
    memset(first, 0xA5, kmsvc::KM_SHARED_DS_SIZE);
    ASSERT_EQ(0, call(admin, word(2), false).label);
    EXPECT_EQ(first, st.ds_addr);
    const std::vector<uint8_t> zero(kmsvc::KM_SHARED_DS_SIZE, 0);
    EXPECT_EQ(0, memcmp(first, zero.data(), zero.size()));
    ASSERT_EQ(0, call(admin, word(0), true).label);
    EXPECT_EQ(first, st.ds_addr);
    // A client that writes without closing: the next open still finds zeros.
    memset(first + 0x1000, 0x5A, 64);
    EXPECT_EQ(0, call(admin, word(2), false).label);
    EXPECT_EQ(0, call(admin, word(0), true).label);
    EXPECT_EQ(0, memcmp(first, zero.data(), zero.size()));
    EXPECT_EQ(0, call(admin, word(2), false).label);
  });
}

TEST_F(KmFrame, ConnectionEdgeCases) {
  l4_cap_idx_t admin = secure_gate_;
  fp_client_.run([admin] {
    // An administration message without a word opens.
    reply open = call(admin, {}, true);
    ASSERT_EQ(0, open.label);
    ASSERT_TRUE(l4_is_valid_cap(open.cap));
    EXPECT_EQ(1u, kmsvc::state(KM_CLIENT_SECURE_WORLD).ds_created);
    // A second open is refused and the first connection stays.
    EXPECT_EQ(kmsvc::KM_LABEL_REFUSED, call(admin, word(0), true).label);
    l4_cap_idx_t pipe = open.cap;

    EXPECT_EQ(kmsvc::KM_LABEL_NO_DS, call(pipe, {1, 1, 198}, true).label);
    EXPECT_EQ(kmsvc::KM_LABEL_NO_DS, call(pipe, {1, 0}, true).label);
    reply ds = call(pipe, {1, 1, 199}, true);
    ASSERT_EQ(0, ds.label);
    EXPECT_TRUE(l4_is_valid_cap(ds.cap));
    EXPECT_EQ(1, ds.bytes.at(0));
    EXPECT_EQ(199, ds.bytes.at(2));

    // Invokes with header bytes other than 1 run the command and echo bytes 0-1.
    auto *shared = static_cast<uint8_t *>(kmsvc::state(KM_CLIENT_SECURE_WORLD).ds_addr);
    for (uint8_t head : {0, 2, 16}) {
      memset(shared, 0, 104);
      shared[0] = 12;  // unknown command: the result word tells it ran
      std::vector<uint8_t> req(18, 0);
      req[0] = head;
      req[1] = 16;
      reply r = call(pipe, req, false);
      EXPECT_EQ(0, r.label);
      EXPECT_EQ(head, r.bytes.at(0));
      EXPECT_EQ(16, r.bytes.at(1));
      EXPECT_EQ(0x9C, shared[4]);  // -100
    }
    EXPECT_EQ(kmsvc::KM_LABEL_REFUSED, call(admin, word(1), true).label);
    EXPECT_EQ(kmsvc::KM_LABEL_REFUSED, call(admin, word(9), false).label);
    EXPECT_EQ(0, call(admin, word(2), false).label);
    EXPECT_EQ(0u, kmsvc::state(KM_CLIENT_SECURE_WORLD).ds_created);
    // Close without open: logged, still answered 0.
    kmfake::clear_log();
    EXPECT_EQ(0, call(admin, word(2), false).label);
    EXPECT_TRUE(kmfake::logged("detach is error \n"));
  });
}

}  // namespace
