// Capability transfer, unmap with and without the delete right, the slot
// allocator, and the validity query.
#include <gtest/gtest.h>
#include <l4host/hooks.h>
#include <l4host/l4.h>
#include <l4host/testing.h>

#include <atomic>
#include <thread>

#include "lib/port.h"

using l4h::testing::TestTask;

namespace {

// Polls until some thread of the task is blocked in a receive, for at least two seconds (10000
// rounds of 200 microseconds). ItemServer's thread binds its gate before it waits, so once this
// returns a client can call the gate. FAIL leaves only this helper; the calling test still runs
// on.
void wait_receiving(TestTask &t) {
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard g(l4h::Kernel::instance().m);
      // The task holds its threads weakly, so an entry whose thread has gone fails to lock and is
      // skipped.
      for (auto &w : t.kernel_task()->threads)
        if (auto th = w.lock(); th && th->recv != l4h::Thread::Recv::None)
          return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  FAIL() << "never waited";
}

// A server that answers one request with map items for the given selectors.
struct ItemServer {
  TestTask srv{"items-srv"};
  TestTask cli{"items-cli"};
  l4h::KobjRef gate = l4h::testing::make_gate("items");
  l4h::KobjRef x = l4h::testing::make_gate("x"), y = l4h::testing::make_gate("y");
  l4_cap_idx_t s_gate, c_gate, s_x, s_y;
  ItemServer() {
    s_gate = srv.add_cap("items", gate, L4_CAP_FPAGE_RWSD);
    c_gate = cli.add_cap("items", gate, L4_CAP_FPAGE_RWS);
    // x is held without the delete right on purpose: a later offer of x with RWSD can then show
    // that a sender passes on no more than its own slot has.
    s_x = srv.add_cap("x", x, L4_CAP_FPAGE_RWS);
    s_y = srv.add_cap("y", y, L4_CAP_FPAGE_RWSD);
  }
  // Starts the one-shot server thread. The caller must join it, and must make one call to the
  // gate, because the wait inside has no timeout.
  std::thread serve(std::vector<std::pair<l4_cap_idx_t, unsigned>> items) {
    return srv.spawn([this, items] {
      l4_ipc_gate_bind_thread(s_gate, pthread_l4_cap(pthread_self()), 0x40);
      l4_umword_t label;
      l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
      // The reply is built only after the wait, since the incoming request and the outgoing items
      // use the same UTCB registers.
      L4::Ipc::Iostream ios(l4_utcb());
      // One plain word goes ahead of the items, so a client has to read a word before it extracts
      // the first item.
      ios << l4_uint32_t{0};
      for (auto [sel, rights] : items)
        ios << L4::Ipc::Snd_fpage::obj(sel, rights);
      // A zero send timeout is enough, because a client that used call is already waiting for its
      // answer.
      l4_ipc_reply(l4_utcb(), ios.prepare_send(0), L4_IPC_SEND_TIMEOUT_0);
    });
  }
};

TEST(CapTransfer, ItemsLandInOrderWithIntersectedRightsAndSurplusIsDropped) {
  ItemServer s;
  // Each item is cut down to the rights of the server's slot: x is held as RWS and offered as
  // RWSD, giving RWS; y is held as RWSD and offered as RW, giving RW. The third item is a valid
  // one, so only the lack of a buffer can drop it.
  auto t = s.serve({{s.s_x, L4_CAP_FPAGE_RWSD}, {s.s_y, L4_CAP_FPAGE_RW}, {s.s_x, L4_CAP_FPAGE_RWS}});
  wait_receiving(s.srv);
  s.cli.run([&] {
    l4_cap_idx_t a = l4re_util_cap_alloc(), b = l4re_util_cap_alloc();
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{0};
    // Buffers are filled in the order they are given, so a receives x and b receives y.
    ios >> L4::Ipc::Small_buf(a) >> L4::Ipc::Small_buf(b);
    l4_msgtag_t tag = ios.call(s.c_gate);
    ASSERT_FALSE(l4_msgtag_has_error(tag));
    EXPECT_EQ(l4_msgtag_items(tag), 2u); // the third item had no receive slot
    L4::Ipc::Snd_fpage f1, f2;
    l4_uint32_t w;
    ios >> w >> f1 >> f2;
    EXPECT_TRUE(f1.cap_received());
    EXPECT_EQ(f1.cap(), a);
    EXPECT_EQ(l4_fpage_rights(f1.fpage()), unsigned{L4_CAP_FPAGE_RWS}); // slot RWS ∩ RWSD
    EXPECT_EQ(l4_fpage_rights(f2.fpage()), unsigned{L4_CAP_FPAGE_RW});
    EXPECT_TRUE(l4_msgtag_label(l4_task_cap_equal(L4_BASE_TASK_CAP, a, a)));
    auto dump = s.cli.dump_caps();
    EXPECT_NE(dump.find(" x\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" y\n"), std::string::npos) << dump;
  });
  t.join();
}

TEST(CapTransfer, EmptySourceMapsNothing) {
  ItemServer s;
  // This selector was never filled in the server's table. The transfer as a whole still succeeds,
  // and the client can tell only by finding its slot empty.
  auto t = s.serve({{0x7770000, L4_CAP_FPAGE_RWS}});
  wait_receiving(s.srv);
  s.cli.run([&] {
    l4_cap_idx_t a = l4re_util_cap_alloc();
    L4::Ipc::Iostream ios(l4_utcb());
    ios >> L4::Ipc::Small_buf(a);
    l4_msgtag_t tag = ios.call(s.c_gate);
    ASSERT_FALSE(l4_msgtag_has_error(tag));
    EXPECT_EQ(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, a)), 0);
  });
  t.join();
}

TEST(CapTransfer, LocalIdNamesTheReceiversOwnCapability) {
  ItemServer s;
  // The client already holds x: a local-id receive item names its own slot.
  l4_cap_idx_t own = s.cli.add_cap("x", s.x, L4_CAP_FPAGE_RWS);
  auto t = s.serve({{s.s_x, L4_CAP_FPAGE_RWS}});
  wait_receiving(s.srv);
  s.cli.run([&] {
    l4_cap_idx_t a = l4re_util_cap_alloc();
    L4::Ipc::Iostream ios(l4_utcb());
    // The flag asks for the receiver's existing selector where it already holds the object. The
    // item therefore reports own, and the offered slot a stays unused.
    ios >> L4::Ipc::Small_buf(a, L4_RCV_ITEM_LOCAL_ID);
    l4_msgtag_t tag = ios.call(s.c_gate);
    ASSERT_FALSE(l4_msgtag_has_error(tag));
    L4::Ipc::Snd_fpage f;
    l4_uint32_t w;
    ios >> w >> f;
    EXPECT_EQ(f.cap(), own);
    EXPECT_EQ(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, a)), 0); // nothing mapped
  });
  t.join();
}

TEST(CapTransfer, DeleteObjectNeedsTheDeleteRight) {
  TestTask owner("owner"), user("user");
  auto g = l4h::testing::make_gate("session");
  l4_cap_idx_t in_owner = owner.add_cap("s", g, L4_CAP_FPAGE_RWSD);
  l4_cap_idx_t in_user = user.add_cap("s", g, L4_CAP_FPAGE_RWS);
  user.run([&] {
    // Unmap with deletion from a slot without D: only the slot goes.
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(in_user, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
    EXPECT_EQ(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, in_user)), 0);
  });
  // The two slots were filled separately from the same gate, so removing the user's leaves both
  // the owner's slot and the object alone. The owner's slot has D, and the same call from there
  // deletes the gate itself.
  EXPECT_TRUE(owner.cap_valid(in_owner));
  EXPECT_FALSE(g->deleted());
  owner.run([&] {
    l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(in_owner, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  });
  EXPECT_TRUE(g->deleted());
}

TEST(CapTransfer, AllSpacesRevokesDerivedCopies) {
  TestTask a("a"), b("b");
  auto g = l4h::testing::make_gate("g");
  l4_cap_idx_t in_a = a.add_cap("g", g, L4_CAP_FPAGE_RWSD);
  // This starts a chain of mappings: in_a is the parent of 0x500000, which below becomes the
  // parent of the slot in task b.
  a.run([&] { l4_task_map(L4_BASE_TASK_CAP, in_a, L4_CAP_FPAGE_RWS, 0x500000); });
  {
    std::lock_guard k(l4h::Kernel::instance().m);
    auto *s = l4h::Kernel::instance().lookup(*a.kernel_task(), 0x500000);
    ASSERT_NE(s, nullptr);
    // The copy is made directly in the kernel, under its lock, which saves a full IPC between the
    // tasks. map_slot takes a slot index and not a selector: index 0x600 is selector 0x600000.
    l4h::Kernel::instance().map_slot(*b.kernel_task(), 0x600, *s, L4_CAP_FPAGE_RW);
  }
  EXPECT_TRUE(b.cap_valid(0x600000));
  // Revoking at the middle of the chain removes what was derived from it, in other tasks too, but
  // does not reach up to in_a.
  a.run([&] { l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(0x500000, 0, L4_CAP_FPAGE_RWSD), L4_FP_ALL_SPACES); });
  EXPECT_FALSE(b.cap_valid(0x600000));
  EXPECT_TRUE(a.cap_valid(in_a));
}

TEST(CapAlloc, ExhaustionAndReleaseWithTheTestLimit) {
  TestTask t("alloc");
  t.run([&] {
    l4h_cap_alloc_set_limit(3);
    l4_cap_idx_t c[3];
    for (auto &x : c) {
      x = l4re_util_cap_alloc();
      EXPECT_TRUE(l4_is_valid_cap(x));
      EXPECT_GE(l4_cap_index(x), unsigned{L4_CAP_ALLOC_FIRST_INDEX});
    }
    EXPECT_EQ(l4re_util_cap_alloc(), L4_INVALID_CAP);
    EXPECT_EQ(l4h_cap_alloc_used(), 3u);
    l4re_util_cap_free(L4_BASE_THREAD_CAP); // outside the range: ignored
    l4re_util_cap_free(L4_INVALID_CAP);
    EXPECT_EQ(l4h_cap_alloc_used(), 3u);
    // With all three slots in use, freeing the middle one leaves it as the sole free slot under
    // the limit, so the next allocation has to return it.
    l4re_util_cap_free(c[1]);
    EXPECT_EQ(l4h_cap_alloc_used(), 2u);
    EXPECT_EQ(l4re_util_cap_alloc(), c[1]); // the hint went back
    // Zero lifts the test limit. Three slots are still held at this point, so exactly
    // L4_CAP_ALLOC_COUNT - 3 more allocations must succeed before the range is exhausted.
    l4h_cap_alloc_set_limit(0);
    for (int i = 0; i < L4_CAP_ALLOC_COUNT - 3; ++i)
      ASSERT_TRUE(l4_is_valid_cap(l4re_util_cap_alloc()));
    EXPECT_EQ(l4re_util_cap_alloc(), L4_INVALID_CAP);
  });
}

TEST(Env, InitialTableEndsAtTheTerminatorAndKeepsSixteenCharacterNames) {
  TestTask t("env");
  t.add_cap("keymaster_server", l4h::testing::make_gate(), L4_CAP_FPAGE_RWS); // 16 characters
  t.add_cap("TZ_log", l4h::testing::make_gate(), L4_CAP_FPAGE_RWS);
  t.run([&] {
    const l4re_env_cap_entry_t *c = l4re_env()->caps;
    // A name of 16 characters fills the field and leaves no room for a terminating zero, so the
    // string is built with an explicit length; the shorter name below can be read as a C string.
    ASSERT_EQ(std::string(c[0].name, 16), "keymaster_server");
    EXPECT_EQ(std::string(c[1].name), "TZ_log");
    EXPECT_EQ(c[2].flags, L4RE_ENV_CAP_END);
    EXPECT_EQ(l4re_env_get_cap("keymaster_server"), c[0].cap);
    // A mere prefix of an entry's name must not match.
    EXPECT_EQ(l4re_env_get_cap("TZ_lo"), L4_INVALID_CAP);
    EXPECT_EQ(L4Re::Env::env()->get_cap<L4::Ipc_gate>("TZ_log").cap(), c[1].cap);
    EXPECT_EQ(l4re_env()->main_thread, pthread_l4_cap(pthread_self()));
  });
}

TEST(Server, LoopAnswersLabelZeroAndHonoursNoReply) {
  TestTask srv("loop-srv"), cli("loop-cli");
  auto g = l4h::testing::make_gate("loop");
  l4_cap_idx_t s = srv.add_cap("loop", g, L4_CAP_FPAGE_RWSD);
  l4_cap_idx_t c = cli.add_cap("loop", g, L4_CAP_FPAGE_RWS);
  struct Obj : L4::Server_object {
    std::atomic<int> calls{0};
    int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override {
      ++calls;
      l4_uint32_t op = 7, missing = 7;
      ios >> op >> missing; // a read past the received words gives 0
      if (op == 1)
        return -L4_ENOREPLY;
      if (op == 2)
        throw L4::Runtime_error(-L4_ENOMEM);
      ios << static_cast<l4_uint32_t>(label & 3) << missing;
      return 5;
    }
  } obj;
  std::atomic<bool> bound{false};
  std::thread loop = srv.spawn([&] {
    // Label 0 is bound first, so the loop's mask yields no object and it answers by itself without
    // calling dispatch.
    l4_ipc_gate_bind_thread(s, pthread_l4_cap(pthread_self()), 0);
    bound = true;
    L4Re::Util::server_loop(l4_utcb());
  });
  // The client must not call before the gate has a thread.
  while (!bound)
    std::this_thread::yield();
  cli.run([&] {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{0};
    EXPECT_EQ(l4_msgtag_label(ios.call(c)), -L4_ENOENT); // label 0: no such object
  });
  // Rebinding swaps label 0 for the object's address while the loop keeps running. This run uses a
  // second thread of the task, so the loop's thread has to be named through main_thread and not
  // pthread_self.
  srv.run([&] { l4_ipc_gate_bind_thread(s, l4re_env()->main_thread, reinterpret_cast<l4_umword_t>(&obj)); });
  cli.run([&] {
    L4::Ipc::Iostream ios(l4_utcb());
    // Operation 3 takes neither special path, so the object returns its label bits and the missing
    // word. The client's RWS capability shows up as 3 in those bits.
    ios << l4_uint32_t{3};
    l4_msgtag_t t = ios.call(c);
    EXPECT_EQ(l4_msgtag_label(t), 5);
    l4_uint32_t rights = 9, missing = 9;
    ios >> rights >> missing;
    EXPECT_EQ(rights, 3u);
    EXPECT_EQ(missing, 0u);
    ios.reset();
    ios << l4_uint32_t{2};
    EXPECT_EQ(l4_msgtag_label(ios.call(c)), -L4_ENOMEM);
    ios.reset();
    ios << l4_uint32_t{1};
    // The receive timeout of 30 milliseconds is what ends this call; with no reply coming, it
    // would otherwise block forever.
    t = ios.call(c, 0, l4_ipc_timeout_us(L4_TIMEOUT_US_NEVER, 30000));
    EXPECT_EQ(l4_ipc_error(t, l4_utcb()), L4_IPC_RETIMEOUT); // no reply was sent
  });
  // Operations 3, 2 and 1 reached the object; the first request, sent under label 0, did not.
  EXPECT_EQ(obj.calls, 3);
  loop.detach(); // stays blocked in its open wait until the process ends
}

} // namespace
