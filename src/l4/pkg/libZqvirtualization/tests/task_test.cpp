// Sub tasks through the loader stand-in: the child's named capability from
// its parent's Cap_provider_server, the quota edges of the provider and of
// Simple_malloc, the scheduler proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "provider_requests.h"
#include "task_loader_standin.h"
#include "task_threads.h"
#include "vmbridge/cap_lookup.h"
#include "vmbridge/tasks.h"
#include "zqcommon/task_loader.h"

namespace {

using l4h::testing::TestTask;
using testcaps::entry;
using testcaps::factory_ds;

// Starts a child task and checks what it was granted. SetUp binds the loader gate to a platform
// thread; the parent then asks for a task, the loader runs the registered child_image body, and
// that body stores its results in the global g_seen. wait_child polls g_seen.done before the
// checks read them. The sizes hang together: of a 16 MiB quota the child first takes 4, which
// leaves 12 MiB for the requests at the edge.
constexpr uint32_t kMiB = 1024 * 1024;

// What the child image saw, for the test to check.
struct Seen {
  std::atomic<bool> done{false};
  std::atomic<int> get{99}, alloc_4m{99}, alloc_over{99}, factory_over{99}, factory_page{99};
  std::atomic<long> factory_over_size{0}, factory_page_size{0};
  std::atomic<int> factory_sched{99}, factory_log{99}, run_thread{99};
};
Seen g_seen;

// Sends the protocol word alone, with no size and no receive slot set up, because the tests expect
// -22 for these requests and nothing to arrive. -9999 marks a failed IPC, as in factory_ds.
long factory_other(int32_t proto) {
  l4_utcb_t *u = l4_utcb();
  u->mr.mr[0] = static_cast<uint32_t>(proto);
  const l4_msgtag_t t = l4_ipc_call(L4_BASE_MEM_ALLOC_CAP, u, l4_msgtag(L4_PROTO_FACTORY, 1, 0, 0), L4_IPC_NEVER);
  return l4_ipc_error(t, u) != 0 ? -9999 : l4_msgtag_label(t);
}

// The body of "rom/example_hello" (and of the Simple_malloc image).
void child_image(bool named) {
  uint32_t cap = 0;
  g_seen.get = named ? tvm_get(&cap, "shared_obj") : 0;
  const l4_cap_idx_t a = l4re_util_cap_alloc();
  g_seen.alloc_4m = static_cast<int>(l4re_ma_alloc(4 * kMiB, a, 0));
  const l4_cap_idx_t b = l4re_util_cap_alloc();
  // One byte more than the 12 MiB left. Here the request must fail with -22 and use up no quota,
  // because the same size through the factory below is expected to succeed with a dataspace cut to
  // the full 12 MiB.
  g_seen.alloc_over = static_cast<int>(l4re_ma_alloc(12 * kMiB + 1, b, 0));
  long got = 0;
  g_seen.factory_over = static_cast<int>(factory_ds(12 * kMiB + 1, &got));
  g_seen.factory_over_size = got;
  g_seen.factory_page = static_cast<int>(factory_ds(1, &got)); // quota exhausted: cut to 0
  g_seen.factory_page_size = got;
  g_seen.factory_sched = static_cast<int>(factory_other(L4_PROTO_SCHEDULER));
  g_seen.factory_log = static_cast<int>(factory_other(L4_PROTO_LOG));
  if (named) {
    l4_sched_param_t sp = l4_sched_param(200, 0);
    const l4_msgtag_t t = l4_scheduler_run_thread(L4_BASE_SCHEDULER_CAP, l4re_env()->main_thread, &sp);
    g_seen.run_thread = l4_ipc_error(t, l4_utcb()) != 0 ? -9999 : static_cast<int>(l4_msgtag_label(t));
  }
  // Stored last: once wait_child sees it true, the results above are visible to the test thread as
  // well.
  g_seen.done = true;
}


class SubTask : public ::testing::Test {
protected:
  void SetUp() override {
    l4h_set_time_scale(0.01);
    auto loader_gate = l4h::testing::make_gate("zel_task_loader");
    platform_.add_cap("zel_task_loader", loader_gate);
    parent_.add_cap("zel_task_loader", loader_gate);
    shared_ = parent_.add_cap("shared_obj", l4h::testing::make_gate("shared"));
    loader_.register_image("rom/example_hello", [] { child_image(true); });
    loader_.register_image("rom/example_malloc", [] { child_image(false); });
    // A local that a detached thread captures by reference. This holds because SetUp does not
    // return before it is true and the thread leaves it alone after setting it. The gate is bound
    // before the store, so no test body runs against an unbound gate.
    std::atomic<bool> ready{false};
    platform_
        .spawn([&] {
          static L4Re::Util::Registry_server<> srv;
          l4_cap_idx_t self = pthread_l4_cap(pthread_self());
          l4_ipc_gate_bind_thread(l4re_env_get_cap("zel_task_loader"), self, 0x10);
          ready = true;
          loader_.serve(platform_);
        })
        .detach();
    while (!ready)
      std::this_thread::yield();
  }
  void wait_child() {
    for (int i = 0; i < 2000 && !g_seen.done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_seen.done.load());
  }
  static standins::testing::Task_loader_standin loader_;
  TestTask platform_{"platform"};
  TestTask parent_{"parent"};
  l4_cap_idx_t shared_ = L4_INVALID_CAP;
};

standins::testing::Task_loader_standin SubTask::loader_;

TEST_F(SubTask, ChildGetsANamedCapabilityAndMeetsTheQuota) {
  const l4_cap_idx_t shared = shared_;
  parent_.run([&] {
    standins::testing::adopt_task(&parent_);
    cap_info list[] = {entry("quota", CAP_INFO_QUOTA, 0, 16 * kMiB), entry("provided", CAP_INFO_PROVIDED, shared, 0),
                       entry("shared_obj", CAP_INFO_NAMED, shared, 2)};
    uint32_t task = 0;
    ASSERT_EQ(0, tvm_create_pd(&task, 0, list, 3));
    EXPECT_EQ(1, l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, task)));
  });
  wait_child();
  EXPECT_EQ(1u, loader_.started());
  EXPECT_EQ(0, g_seen.get.load());
  EXPECT_GE(g_seen.alloc_4m.load(), 0);
  EXPECT_EQ(-22, g_seen.alloc_over.load());
  EXPECT_EQ(0, g_seen.factory_over.load());
  EXPECT_EQ(static_cast<long>(12 * kMiB), g_seen.factory_over_size.load());
  EXPECT_EQ(-22, g_seen.factory_sched.load());
  EXPECT_EQ(-22, g_seen.factory_log.load());
  EXPECT_EQ(0, g_seen.run_thread.load()); // forwarded through the proxy
}

// startTask is given no quota, yet the figures are those of the explicit 16 MiB list: 4 MiB
// granted, then 12 MiB left.
TEST_F(SubTask, SimpleMallocServesTheChildUnderItsQuota) {
  parent_.run([&] {
    standins::testing::adopt_task(&parent_);
    const l4_cap_idx_t task = l4re_util_cap_alloc(), second = l4re_util_cap_alloc();
    ASSERT_EQ(0, startTask("rom/example_malloc", task, second));
  });
  wait_child();
  EXPECT_GE(g_seen.alloc_4m.load(), 0);
  EXPECT_EQ(-22, g_seen.alloc_over.load());
  EXPECT_EQ(static_cast<long>(12 * kMiB), g_seen.factory_over_size.load());
  EXPECT_EQ(-22, g_seen.factory_sched.load());
}

TEST_F(SubTask, BadListsAndMissingLoaderAreRefused) {
  parent_.run([&] {
    standins::testing::adopt_task(&parent_);
    cap_info no_provided[] = {entry("x", CAP_INFO_NAMED, shared_, 2)};
    uint32_t task = 0;
    // Taken just before the call: a refused creation must hand back every capability slot it took.
    const unsigned used = l4h_cap_alloc_used();
    EXPECT_EQ(-7, tvm_create_pd(&task, 0, no_provided, 1));
    EXPECT_EQ(used, l4h_cap_alloc_used());
    EXPECT_EQ(-4, tvm_create_pd(&task, 0, no_provided, 0));
    EXPECT_EQ(-4, tvm_create_pd(nullptr, 0, no_provided, 1));
  });
  TestTask lonely("lonely");
  // This task was given no "zel_task_loader" capability, so the start is expected to end with 1.
  lonely.run([] { EXPECT_EQ(1, startTask_with_quota("rom/x", L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP)); });
  EXPECT_EQ(0u, loader_.started());
}

TEST(SchedProxy, PriorityWindowAndCpuRestriction) {
  TestTask t("sched");
  t.run([] {
    Sched_proxy p;
    ASSERT_EQ(0, set_sched_par(&p, 2, 0, 1));
    EXPECT_EQ(2u, p.effective_prio(200));
    EXPECT_EQ(1u, p.effective_prio(1));
    EXPECT_EQ(1u, p.effective_cpus());
    EXPECT_EQ(1, set_sched_par(nullptr, 2, 0, 1));
    l4_umword_t cpu_max = 0;
    l4_sched_cpu_set_t set = l4_sched_cpu_set(0, 0, 0);
    EXPECT_EQ(0, p.info(&cpu_max, &set));
    EXPECT_EQ(1u, set.map);
    // The offset is the cpu_max that the first info call has just filled in, so that call must
    // come first. A set starting there is out of range and gives -34.
    l4_sched_cpu_set_t far = l4_sched_cpu_set(cpu_max, 0, 0);
    EXPECT_EQ(-34, p.info(&cpu_max, &far));
  });
}

} // namespace
