// Threads, portals and device messages over them (tvm_call / tvm_reply).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "task_threads.h"
#include "vmbridge/device.h"
#include "vmbridge/tasks.h"

namespace {

// Sends device messages from the test thread to a second thread that answers through a portal,
// then tries signal objects and scheduling contexts. The handler replaces each request with a
// reply chosen by the first payload byte. The two threads share these globals, which are atomic
// for that reason; g_give must be set before a 'K' request is sent.
std::atomic<l4_umword_t> g_label{0};
std::atomic<uint32_t> g_give{L4_INVALID_CAP};

// Echoes the payload; opcode 'K' hands one capability back, 'Z' a reply
// that breaks the 200-byte bound.
void handler(l4_umword_t label, d_msg *msg) {
  g_label = label;
  const unsigned n = msg->data[0] & 0x0F;
  // The length byte follows the capability words: index 1 without any, index 5 after one.
  const unsigned len = msg->data[4 * n + 1];
  uint8_t payload[200];
  std::memcpy(payload, &msg->data[4 * n + 2], len);
  // Built apart from the request and zeroed, so no byte of the request leaks into the reply unless
  // copied.
  d_msg reply{};
  if (len > 0 && payload[0] == 'K') {
    reply.data[0] = 1;
    d_msg_set_cap(&reply, 0, g_give);
    // One capability fills indexes 1 to 4, which leaves 5 for the length and 6 for the payload.
    reply.data[5] = static_cast<uint8_t>(len);
    std::memcpy(&reply.data[6], payload, len);
  } else if (len > 0 && payload[0] == 'Z') {
    // 15 capabilities and 200 bytes would need 60 + 2 + 200 = 262 bytes.
    reply.data[0] = 15;
    reply.data[61] = 200;
  } else {
    reply.data[1] = static_cast<uint8_t>(len);
    std::memcpy(&reply.data[2], payload, len);
  }
  *msg = reply;
}

std::atomic<uint32_t> g_server_thread{0};

void *server_entry(void *) {
  tvm_reply(handler);
  return nullptr;
}

TEST(Portal, CallAndReplyCarryPayloadAndCapabilities) {
  l4h_set_time_scale(0.01);
  l4h::testing::TestTask task("portals");
  task.run([&] {
    standins::testing::adopt_task(&task);
    // The handler hands out the task's own capability, so the test can later compare what it
    // received with a known object.
    g_give = L4_BASE_TASK_CAP;
    uint32_t thread = 0;
    ASSERT_EQ(0, tvm_create_ec(&thread, 0, server_entry, nullptr, 0));
    ASSERT_EQ(0, tvm_lookup(thread, 0));
    uint32_t portal = 0;
    // The portal is bound to the serving thread, so that thread has to exist first; 0x55 comes
    // back as the handler's label.
    ASSERT_EQ(0, tvm_create_pt(&portal, 0, thread, 0x55));
    EXPECT_EQ(-3, tvm_create_pt(&portal, 0, L4_INVALID_CAP, 1));

    d_msg m{};
    m.data[0] = 1;
    m.data[5] = 3;
    std::memcpy(&m.data[6], "Kab", 3);
    ASSERT_EQ(0, tvm_call(portal, &m, 1));
    EXPECT_EQ(0x55u, g_label.load()); // the gate label >> 2
    EXPECT_EQ(0x11, m.data[0]);
    EXPECT_EQ(3, m.data[5]);
    EXPECT_EQ(0, std::memcmp(&m.data[6], "Kab", 3));
    const uint32_t got = d_msg_get_cap(&m, 0);
    EXPECT_EQ(0, tvm_lookup(got, 0));
    // A label of 1 means both slots refer to the same object, a stronger check than the lookup,
    // which only shows the slot is not empty.
    EXPECT_EQ(1, l4_msgtag_label(l4_task_cap_equal(L4_BASE_TASK_CAP, got, L4_BASE_TASK_CAP)));

    d_msg z{};
    z.data[1] = 1;
    z.data[2] = 'Z';
    ASSERT_EQ(0, tvm_call(portal, &z, 1));
    EXPECT_EQ(0x10, z.data[0] & 0xF0); // the serving loop answered 0x0A with length 0
    EXPECT_EQ(0, z.data[1]);

    d_msg big{};
    // 2 + 199 = 201 bytes, one too many. tvm_call reports this as -2, while tvm_op_dev uses -4 for
    // the same limit.
    big.data[1] = 199;
    EXPECT_EQ(-2, tvm_call(portal, &big, 0));
    EXPECT_EQ(-34, tvm_call(L4_INVALID_CAP, &big, 0));
    // The label is passed already shifted by two bits here, whereas tvm_create_pt took it
    // unshifted.
    EXPECT_EQ(0, tvm_pt_ctrl(portal, thread, 0x77 << 2));
    EXPECT_EQ(-32, tvm_pt_ctrl(portal, L4_INVALID_CAP, 0));
    EXPECT_EQ(0, tvm_revoke(portal, 0));
  });
}

TEST(Portal, SignalObjectsAndSchedulingContexts) {
  l4h::testing::TestTask task("signals");
  task.run([&] {
    uint32_t sg = 0;
    // The test's own main thread receives the signal, so it can trigger and then collect it
    // without a second thread.
    const uint32_t self = l4re_env()->main_thread;
    ASSERT_EQ(0, tvm_create_sg(&sg, L4_BASE_TASK_CAP, self));
    EXPECT_EQ(-31, tvm_create_sg(&sg, L4_INVALID_CAP, self));
    EXPECT_EQ(-32, tvm_create_sg(&sg, L4_BASE_TASK_CAP, L4_INVALID_CAP));
    EXPECT_EQ(-4, tvm_create_sg(nullptr, L4_BASE_TASK_CAP, self));
    l4_irq_trigger(sg);
    EXPECT_EQ(0, tvm_ec_ctrl(0)); // the signal arrives as a message
    EXPECT_EQ(0, tvm_sc_ctrl(l4re_env()->scheduler, self, (3u << 12) | 7u));
    // A valid capability that is not a scheduler is refused too.
    EXPECT_EQ(-33, tvm_sc_ctrl(L4_BASE_TASK_CAP, self, 7));
  });
}

} // namespace
