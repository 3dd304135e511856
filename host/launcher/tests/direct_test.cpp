// Direct channels end to end: a program calling another program's gate
// again and again does so over a channel between the two threads, and the
// kernel still decides: revoking the slot, or the server ending, answers
// the caller as a call through the kernel is answered.
#include <gtest/gtest.h>
#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kernel/kernel.h"

namespace {

using namespace std::chrono;

// svcC calls svcA's gate through its "other" slot. No trace: a traced
// kernel carries every IPC itself.
std::string config(const std::string &log_dir) {
  return std::string(R"({
    "log_dir": ")") + log_dir + R"(",
    "echo_console": false,
    "programs": [
      {"name": "svcA", "executable": ")" TEST_SERVER_EXE R"(", "phase": 1,
       "caps": [{"name": "svc", "gate": "A", "server": true}]},
      {"name": "svcC", "executable": ")" TEST_SERVER_EXE R"(", "phase": 1,
       "caps": [{"name": "svc", "gate": "C", "server": true}, {"name": "other", "gate": "A"}]},
      {"name": "tester", "caps": [{"name": "a", "gate": "A"}, {"name": "c", "gate": "C"}]}
    ]})";
}

struct Calls {
  l4_uint32_t failures = 0, error = 0, descriptors = 0;
};

struct Direct : ::testing::Test {
  std::string dir;
  std::unique_ptr<l4h::Launcher> l;
  void SetUp() override {
    char tmpl[] = "/tmp/l4h-direct-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    l = std::make_unique<l4h::Launcher>(l4h::parse_launch_config(config(dir)));
    l->boot();
    wait_line("svcA", "svc ready");
    wait_line("svcC", "svc ready");
    l->join("tester");
  }
  void TearDown() override {
    l.reset();
    std::filesystem::remove_all(dir);
  }
  void wait_line(const std::string &prog, const std::string &text) {
    for (int i = 0; i < 400; ++i) {
      for (auto &line : l->console(prog))
        if (line.find(text) != std::string::npos)
          return;
      std::this_thread::sleep_for(milliseconds(10));
    }
    FAIL() << prog << " never printed " << text;
  }
  static l4_uint32_t op(const char *cap, l4_uint32_t code, l4_uint32_t arg = 0) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << code << arg;
    l4_msgtag_t t = ios.call(l4re_env_get_cap(cap));
    EXPECT_FALSE(l4_msgtag_has_error(t)) << "IPC error " << l4_ipc_error(t, l4_utcb());
    l4_uint32_t v = 0;
    ios >> v;
    return v;
  }
  // svcC makes n calls to svcA.
  static Calls calls(l4_uint32_t n) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{12} << n;
    l4_msgtag_t t = ios.call(l4re_env_get_cap("c"));
    EXPECT_FALSE(l4_msgtag_has_error(t)) << "IPC error " << l4_ipc_error(t, l4_utcb());
    Calls c;
    ios >> c.failures >> c.error >> c.descriptors;
    return c;
  }
  // Kernel operations of n calls from svcC to svcA (and the one that asks).
  static uint64_t operations_of(l4_uint32_t n) {
    l4h::Kernel &k = l4h::Kernel::instance();
    const uint64_t before = k.operations();
    EXPECT_EQ(calls(n).failures, 0u);
    return k.operations() - before;
  }
  // Waits until svcA's descriptors are back to `expected`.
  l4_uint32_t server_descriptors_settle(l4_uint32_t expected) {
    l4_uint32_t now = 0;
    for (int i = 0; i < 100; ++i) {
      now = op("a", 14);
      if (now == expected)
        break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return now;
  }
  // Revokes svcC's "other" slot, as unmapping it would.
  void revoke_other() {
    auto task = l->task("svcC");
    ASSERT_TRUE(task);
    l4h::Kernel &k = l4h::Kernel::instance();
    std::lock_guard g(k.m);
    for (auto &ic : task->initial)
      if (ic.name == "other")
        k.unmap(*task, l4_cap_index(ic.cap), false, false);
  }
};

TEST_F(Direct, RepeatedCallsTakeAChannelAndFewerKernelOperations) {
  l4h::Kernel &k = l4h::Kernel::instance();
  const l4_uint32_t server_fds = op("a", 14);
  // A slot called a few times only never gets a channel.
  const Calls few = calls(3);
  EXPECT_EQ(few.failures, 0u);
  EXPECT_EQ(k.direct_channels(), 0u);
  const uint64_t broker = operations_of(4); // still through the kernel: two operations a call
  EXPECT_GE(broker, 8u);
  calls(20);
  EXPECT_EQ(k.direct_channels(), 1u);
  // Through the channel a call costs at most the server's wait (none while
  // it lingers for the next call); through the kernel it costs two.
  EXPECT_LE(operations_of(200), 200u + 8u);
  EXPECT_EQ(server_descriptors_settle(server_fds + 1), server_fds + 1);
}

TEST_F(Direct, RevokingTheSlotCutsTheChannelBeforeTheNextCall) {
  l4h::Kernel &k = l4h::Kernel::instance();
  const l4_uint32_t server_fds = op("a", 14);
  const Calls before = calls(1);
  const Calls hot = calls(20);
  ASSERT_EQ(k.direct_channels(), 1u);
  EXPECT_EQ(hot.descriptors, before.descriptors + 1);
  revoke_other();
  EXPECT_EQ(k.direct_channels(), 0u);
  // The next call fails as one through an empty slot does, and both ends
  // of the channel are closed.
  const Calls after = calls(1);
  EXPECT_EQ(after.failures, 1u);
  EXPECT_EQ(after.error, static_cast<l4_uint32_t>(L4_IPC_ENOT_EXISTENT));
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(server_descriptors_settle(server_fds), server_fds);
}

// A thread that waits a while with channels closes them: an idle channel
// holds no descriptor in either program.
TEST_F(Direct, AnIdleChannelClosesWhileItsCallerWaits) {
  l4h::Kernel &k = l4h::Kernel::instance();
  const l4_uint32_t server_fds = op("a", 14);
  const Calls before = calls(1);
  calls(20);
  ASSERT_EQ(k.direct_channels(), 1u);
  for (int i = 0; i < 300 && k.direct_channels() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(k.direct_channels(), 0u);
  EXPECT_EQ(server_descriptors_settle(server_fds), server_fds);
  EXPECT_EQ(op("c", 14), before.descriptors);
  // Used again, the slot earns a channel again.
  EXPECT_EQ(calls(20).failures, 0u);
  EXPECT_EQ(k.direct_channels(), 1u);
}

// A call the server thread never took, when the server ends: error 1, as a
// sender queued on a thread that ends gets from the kernel.
TEST_F(Direct, AServerEndingWithAnUntakenCallAnswersItAsTheKernelDoes) {
  l4h::Kernel &k = l4h::Kernel::instance();
  calls(20);
  ASSERT_EQ(k.direct_channels(), 1u);
  std::thread busy([] {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{13} << l4_uint32_t{3000};
    ios.call(l4re_env_get_cap("a")); // fails when svcA is killed
  });
  std::this_thread::sleep_for(milliseconds(200)); // svcA's thread now holds the tester's call
  Calls pending;
  std::thread caller([&] { pending = calls(1); });
  std::this_thread::sleep_for(milliseconds(200)); // svcC's call sits in the channel
  ASSERT_EQ(kill(l->pid("svcA"), SIGKILL), 0);
  caller.join();
  busy.join();
  EXPECT_EQ(pending.failures, 1u);
  EXPECT_EQ(pending.error, static_cast<l4_uint32_t>(L4_IPC_ENOT_EXISTENT));
  EXPECT_EQ(k.direct_channels(), 0u);
}

} // namespace
