// The IPC rules the system relies on, through the real interface library
// with several tasks in one process.
#include <gtest/gtest.h>
#include <l4host/hooks.h>
#include <l4host/l4.h>
#include <l4host/testing.h>

#include "lib/port.h"

#include <atomic>
#include <chrono>
#include <vector>

using namespace std::chrono;
using l4h::testing::TestTask;

namespace {

// The two low bits are clear because the caller's rights arrive there: 0x1230 with both rights
// reads as 0x1233.
constexpr l4_umword_t kLabel = 0x1230;

// Waits until some thread of the task sits in a receive.
void wait_receiving(TestTask &t) {
  // 5000 rounds of at least 200 microseconds give the server a second or more. FAIL leaves only
  // this function, so the calling test runs on.
  for (int i = 0; i < 5000; ++i) {
    {
      // The kernel lock covers the thread list and recv. It is released before the sleep, or the
      // server could not enter its wait.
      std::lock_guard g(l4h::Kernel::instance().m);
      for (auto &w : t.kernel_task()->threads)
        if (auto th = w.lock(); th && th->recv != l4h::Thread::Recv::None)
          return;
    }
    std::this_thread::sleep_for(microseconds(200));
  }
  FAIL() << "server never waited";
}

// Two tasks holding capabilities to one gate. The gate has no receiver until a server thread calls
// bind_here.
struct Pair {
  TestTask server{"server"};
  TestTask client{"client"};
  l4h::KobjRef gate = l4h::testing::make_gate("svc");
  l4_cap_idx_t srv_cap, cli_cap;
  explicit Pair(unsigned client_rights = L4_CAP_FPAGE_RWS) {
    srv_cap = server.add_cap("svc", gate, L4_CAP_FPAGE_RWSD);
    cli_cap = client.add_cap("svc", gate, client_rights);
  }
  // Binds the gate to the calling thread, so it must run inside the server task, where srv_cap is
  // valid. A failed assertion leaves only this method.
  void bind_here() {
    l4_msgtag_t t = l4_ipc_gate_bind_thread(srv_cap, pthread_l4_cap(pthread_self()), kLabel);
    // Two separate results: the error flag tells whether the IPC itself worked, the label whether
    // the kernel object accepted the request.
    ASSERT_FALSE(l4_msgtag_has_error(t));
    ASSERT_EQ(l4_msgtag_label(t), 0);
  }
};

// Reads the error from the calling thread's UTCB, so call it on the thread that did the IPC and
// before its next one.
long ipc_err(l4_msgtag_t t) { return l4_ipc_error(t, l4_utcb()); }

TEST(IpcRules, S1_CallToUnboundGateFailsAtOnce) {
  Pair p;
  p.client.run([&] {
    auto t0 = steady_clock::now();
    // With no time-out, a kernel that queued this call would hang here instead of returning an
    // error.
    l4_msgtag_t t = l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(ipc_err(t), L4_IPC_ENOT_EXISTENT);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
    // An empty slot and the invalid selector fail the same way.
    EXPECT_EQ(ipc_err(l4_ipc_call(0x7777000, l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER)), 1);
    EXPECT_EQ(ipc_err(l4_ipc_call(L4_INVALID_CAP, l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER)), 1);
  });
}

TEST(IpcRules, S2_ReceiveTimeoutRunsFromTakeOver) {
  Pair p;
  std::atomic<bool> bound{false};
  auto srv = p.server.spawn([&] {
    p.bind_here();
    // Set only after the bind; an earlier call would fail as in S1.
    bound = true;
    // Longer than the caller's 200 ms receive time-out, so the first call succeeds only if
    // queueing is not counted.
    std::this_thread::sleep_for(milliseconds(300)); // busy: the caller queues
    l4_umword_t label;
    l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    ASSERT_FALSE(l4_msgtag_has_error(t));
    l4_utcb_mr()->mr[0] = 77;
    l4_ipc_reply(l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_SEND_TIMEOUT_0);
    // Second request: taken, never answered -> the caller's time-out.
    t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    // Outlasts the caller's 100 ms time-out. A server that ended sooner would cancel the call and
    // produce another error, as S10 shows.
    std::this_thread::sleep_for(milliseconds(300));
  });
  while (!bound)
    std::this_thread::yield();
  p.client.run([&] {
    // Unscaled: 200 ms receive time-out, yet the 300 ms queueing does not count.
    l4_msgtag_t t = l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 200000));
    ASSERT_FALSE(l4_msgtag_has_error(t)) << ipc_err(t);
    EXPECT_EQ(l4_utcb_mr()->mr[0], 77u);
    auto t0 = steady_clock::now();
    t = l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 100000));
    EXPECT_EQ(ipc_err(t), L4_IPC_RETIMEOUT);
    auto took = steady_clock::now() - t0;
    // The 5 ms of slack allow for rounding, as L4 time-outs are stored as mantissa and exponent.
    EXPECT_GE(took, milliseconds(95));
    // Below the server's 300 ms sleep, so the call was ended by its time-out and not by the
    // server's exit.
    EXPECT_LT(took, milliseconds(290));
  });
  srv.join();
}

TEST(IpcRules, S3_SendTimeoutZeroNeedsAWaitingReceiver) {
  TestTask a("a"), b("b");
  // Doubles as a signal: the main thread spins until the receiver has stored a valid selector
  // here.
  std::atomic<l4_cap_idx_t> bcap{L4_INVALID_CAP};
  std::atomic<bool> go{false};
  std::atomic<int> received{0};
  auto rt = b.spawn([&] {
    bcap = pthread_l4_cap(pthread_self());
    // Keeps the receiver out of any wait until the first send has failed.
    while (!go)
      std::this_thread::yield();
    // Starts at 1 so that a 0 afterwards proves the kernel wrote it.
    l4_umword_t label = 1;
    l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    if (!l4_msgtag_has_error(t) && label == 0) // direct thread IPC: label 0
      received = static_cast<int>(l4_utcb_mr()->mr[0]);
  });
  while (bcap == L4_INVALID_CAP)
    std::this_thread::yield();
  // The thread cap must be in the sender's space: map it over.
  l4_cap_idx_t in_a = 0x300000;
  {
    // Held across both lookup and map_slot, so the slot cannot change between finding and copying
    // it.
    std::lock_guard g(l4h::Kernel::instance().m);
    auto *s = l4h::Kernel::instance().lookup(*b.kernel_task(), bcap);
    ASSERT_NE(s, nullptr);
    l4h::Kernel::instance().map_slot(*a.kernel_task(), l4_cap_index(in_a), *s, L4_CAP_FPAGE_RWS);
  }
  a.run([&] {
    l4_utcb_mr()->mr[0] = 5;
    l4_msgtag_t t = l4_ipc_send(in_a, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_BOTH_TIMEOUT_0);
    EXPECT_EQ(ipc_err(t), L4_IPC_SETIMEOUT); // not waiting now: lost
  });
  go = true;
  // Setting go does not mean the receiver waits yet, and a send with time-out zero would fail in
  // that gap.
  wait_receiving(b);
  a.run([&] {
    l4_utcb_mr()->mr[0] = 6;
    l4_msgtag_t t = l4_ipc_send(in_a, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_BOTH_TIMEOUT_0);
    EXPECT_FALSE(l4_msgtag_has_error(t));
  });
  rt.join();
  // The value 6 shows that the first message, 5, was dropped and not delivered late.
  EXPECT_EQ(received, 6);
}

TEST(IpcRules, S4_LabelCarriesInvokerRights) {
  // Each row pairs the client's rights with the expected low label bits: W adds 1 and S adds 2,
  // while R alone adds nothing.
  for (auto [rights, low] : std::vector<std::pair<unsigned, unsigned>>{
           {L4_CAP_FPAGE_RWS, 3}, {L4_CAP_FPAGE_RW, 1}, {L4_CAP_FPAGE_RS, 2}, {L4_CAP_FPAGE_RO, 0}}) {
    Pair p(rights);
    l4_umword_t got = 0;
    auto srv = p.server.spawn([&] {
      p.bind_here();
      l4_ipc_wait(l4_utcb(), &got, L4_IPC_NEVER);
      l4_ipc_reply(l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_SEND_TIMEOUT_0);
    });
    // The server binds before it waits, so this also guarantees a bound gate.
    wait_receiving(p.server);
    p.client.run([&] { l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER); });
    srv.join();
    // For example, RS must arrive as 0x1230 | 2 = 0x1232. Reading got is free of races because the
    // server was joined first.
    EXPECT_EQ(got, kLabel | low) << "rights " << rights;
  }
}

TEST(IpcRules, S5_ReplyToATimedOutCallerFails) {
  Pair p;
  // Starts at a value that is not the expected error, so a reply that never ran fails the test.
  long reply_err = -1;
  auto srv = p.server.spawn([&] {
    p.bind_here();
    l4_umword_t label;
    l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    // Far longer than the caller's 20 ms time-out, so the caller has given up before the reply is
    // tried.
    std::this_thread::sleep_for(milliseconds(150));
    reply_err = ipc_err(l4_ipc_reply(l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_SEND_TIMEOUT_0));
  });
  wait_receiving(p.server);
  auto cli = p.client.spawn([&] {
    l4_msgtag_t t = l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 0, 0, 0), l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 20000));
    EXPECT_EQ(ipc_err(t), L4_IPC_RETIMEOUT);
    srv.join(); // the caller lives on while the late reply is tried
  });
  cli.join();
  EXPECT_EQ(reply_err, L4_IPC_SETIMEOUT);
}

TEST(IpcRules, S6_RegistersPastTheReceivedWordsKeepTheirContents) {
  Pair p;
  auto srv = p.server.spawn([&] {
    p.bind_here();
    l4_umword_t label;
    l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    l4_utcb_mr()->mr[0] = 0xAAAA;
    l4_ipc_reply(l4_utcb(), l4_msgtag(12, 1, 0, 0), L4_IPC_SEND_TIMEOUT_0);
  });
  wait_receiving(p.server);
  p.client.run([&] {
    // Fills ten registers with 100 to 109. The one-word reply may replace only the first, so 101
    // to 109 must survive.
    for (unsigned i = 0; i < 10; ++i)
      l4_utcb_mr()->mr[i] = 100 + i;
    l4_msgtag_t t = l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 10, 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(l4_msgtag_label(t), 12);
    EXPECT_EQ(l4_msgtag_words(t), 1u);
    EXPECT_EQ(l4_utcb_mr()->mr[0], 0xAAAAu);
    for (unsigned i = 1; i < 10; ++i)
      EXPECT_EQ(l4_utcb_mr()->mr[i], 100 + i);
  });
  srv.join();
}

TEST(IpcRules, S7_SendersQueueInOrderOneRequestAtATime) {
  Pair p;
  std::vector<uint32_t> order;
  std::atomic<bool> bound{false};
  auto srv = p.server.spawn([&] {
    p.bind_here();
    bound = true;
    // Receiving earlier would take callers one by one as they come, and nothing would be shown
    // about queue order.
    for (;;) { // until all four callers queue
      {
        std::lock_guard g(l4h::Kernel::instance().m);
        if (l4h::ctx().kthread->senders.size() == 4)
          break;
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    l4_umword_t label;
    l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    for (int i = 0; i < 4 && !l4_msgtag_has_error(t); ++i) {
      order.push_back(l4_utcb_mr()->mr[0]);
      // Answers one caller and takes the next in a single step. After the fourth reply nobody is
      // left, so the receive time-out is 0 there and the loop can end.
      t = l4_ipc_reply_and_wait(l4_utcb(), l4_msgtag(0, 0, 0, 0), &label, l4_ipc_timeout_us(0, i == 3 ? 0 : L4_TIMEOUT_US_NEVER));
    }
  });
  while (!bound)
    std::this_thread::yield();
  std::vector<std::thread> clients;
  for (uint32_t i = 0; i < 4; ++i) {
    // i is captured by value because the loop moves on while this client is still running.
    clients.push_back(p.client.spawn([&, i] {
      l4_utcb_mr()->mr[0] = i;
      l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
    }));
    // Each client is queued before the next starts.
    for (int k = 0; k < 4000; ++k) {
      size_t queued = 0;
      {
        std::lock_guard g(l4h::Kernel::instance().m);
        for (auto &w : p.server.kernel_task()->threads)
          if (auto th = w.lock())
            queued = th->senders.size();
      }
      // The server drains the queue as soon as it sees four callers, so this check can miss the
      // last count. The bounded loop then gives up after about a second, which does no harm since
      // no further client follows.
      if (queued == i + 1)
        break;
      std::this_thread::sleep_for(microseconds(250));
    }
  }
  for (auto &c : clients)
    c.join();
  srv.join();
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(IpcRules, S8_OversizedMessagesAreRefused) {
  Pair p;
  // Binding first rules out the unbound-gate error, so the calls below can fail on size alone.
  p.server.run([&] { p.bind_here(); });
  p.client.run([&] {
    // An item takes two registers, so 62 words and one item need 64, one more than the 63 message
    // registers. No server is waiting, so the refusal has to come before any queueing.
    EXPECT_EQ(ipc_err(l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 62, 1, 0), L4_IPC_NEVER)), L4_IPC_SEMSGCUT);
    EXPECT_EQ(ipc_err(l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 63, 1, 0), L4_IPC_NEVER)), L4_IPC_SEMSGCUT);
  });
}

TEST(IpcRules, S9_ThreadSendBlocksUntilTheTargetWaits) {
  TestTask a("a"), b("b");
  std::atomic<l4_cap_idx_t> bcap{L4_INVALID_CAP};
  auto rt = b.spawn([&] {
    bcap = pthread_l4_cap(pthread_self());
    // The target stays out of its receive this long, and the sender must block meanwhile.
    std::this_thread::sleep_for(milliseconds(150));
    l4_umword_t label;
    l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
  });
  while (bcap == L4_INVALID_CAP)
    std::this_thread::yield();
  l4_cap_idx_t in_a = 0x300000;
  {
    std::lock_guard g(l4h::Kernel::instance().m);
    auto *s = l4h::Kernel::instance().lookup(*b.kernel_task(), bcap);
    l4h::Kernel::instance().map_slot(*a.kernel_task(), l4_cap_index(in_a), *s, L4_CAP_FPAGE_RWS);
  }
  a.run([&] {
    auto t0 = steady_clock::now();
    l4_msgtag_t t = l4_ipc_send(in_a, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
    EXPECT_FALSE(l4_msgtag_has_error(t));
    // Less than the target's 150 ms, because part of that sleep has passed before t0 is taken.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(120));
  });
  rt.join();
}

TEST(IpcRules, S10_ServerThatEndsFailsItsCallersAtOnce) {
  Pair p;
  std::atomic<bool> taken{false};
  auto srv = p.server.spawn([&] {
    p.bind_here();
    l4_umword_t label;
    l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    taken = true;
    // Ending sooner could let the second caller arrive after the thread is gone, and the queued
    // case would go untested.
    std::this_thread::sleep_for(milliseconds(100)); // a second caller queues meanwhile
  }); // ends without answering
  wait_receiving(p.server);
  long taken_err = 0, queued_err = 0;
  auto first = p.client.spawn([&] {
    taken_err = ipc_err(l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER));
  });
  // The second caller starts only once the first was taken, which fixes who sees which error.
  while (!taken)
    std::this_thread::yield();
  auto second = p.client.spawn([&] {
    queued_err = ipc_err(l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER));
  });
  // Both callers wait without a time-out, so these joins return only because the server's end
  // wakes them.
  first.join();
  second.join();
  srv.join();
  // The call the server had taken is cancelled; the one still queued, and
  // every later one, find no partner.
  EXPECT_EQ(taken_err, L4_IPC_RECANCELED);
  EXPECT_EQ(queued_err, L4_IPC_ENOT_EXISTENT);
  p.client.run([&] {
    // The gate was never bound to another thread, so a new call must fail at once instead of
    // waiting for one.
    EXPECT_EQ(ipc_err(l4_ipc_call(p.cli_cap, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER)), L4_IPC_ENOT_EXISTENT);
  });
}

TEST(IpcRules, TimeScaleShortensLongTimeouts) {
  TestTask a("a");
  double old = l4h_time_scale();
  // Set before the wait starts: 5 s times 0.01 gives 50 ms, which the bounds of 45 and 1000 ms
  // tell apart from the unscaled time.
  l4h_set_time_scale(0.01);
  a.run([&] {
    auto t0 = steady_clock::now();
    l4_umword_t label;
    l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 5000000));
    EXPECT_EQ(ipc_err(t), L4_IPC_RETIMEOUT);
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(45));
    EXPECT_LT(took, milliseconds(1000));
  });
  // Put back for the tests that follow, since cases such as S2 measure unscaled time.
  l4h_set_time_scale(old);
}

} // namespace
