// End to end through the broker: programs in their own processes.
#include <gtest/gtest.h>
#include <l4host/hooks.h>
#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono;

std::string config(const std::string &log_dir) {
  return std::string(R"({
    "log_dir": ")") + log_dir + R"(",
    "echo_console": false,
    "trace": true,
    "programs": [
      {"name": "svcA", "executable": ")" TEST_SERVER_EXE R"(", "phase": 1,
       "caps": [{"name": "svc", "gate": "A", "server": true}, {"name": "other", "gate": "P"}]},
      {"name": "svcB", "executable": ")" TEST_SERVER_EXE R"(", "phase": 1,
       "caps": [{"name": "svc", "gate": "B", "server": true}]},
      {"name": "client", "executable": ")" TEST_CLIENT_EXE R"(", "phase": 2, "on_demand": true,
       "caps": [{"name": "peer", "gate": "A"}]},
      {"name": "tester", "caps": [{"name": "a", "gate": "A"}, {"name": "b", "gate": "B"},
                                  {"name": "plat", "gate": "P"}]}
    ]})";
}

// A launched configuration the test joins as "tester".
struct Launched : ::testing::Test {
  std::string dir;
  std::unique_ptr<l4h::Launcher> l;
  void start(std::string (*make)(const std::string &), std::initializer_list<const char *> ready) {
    char tmpl[] = "/tmp/l4h-launch-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    l = std::make_unique<l4h::Launcher>(l4h::parse_launch_config(make(dir)));
    l->boot();
    for (const char *prog : ready)
      wait_line(prog, "svc ready");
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
  static l4_uint32_t op(const char *cap, l4_uint32_t code, l4_uint32_t arg = 0, long *label = nullptr) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << code << arg;
    l4_msgtag_t t = ios.call(l4re_env_get_cap(cap));
    EXPECT_FALSE(l4_msgtag_has_error(t)) << "IPC error " << l4_ipc_error(t, l4_utcb());
    if (label)
      *label = l4_msgtag_label(t);
    l4_uint32_t v = 0;
    ios >> v;
    return v;
  }
};

struct Booted : Launched {
  void SetUp() override { start(config, {"svcA", "svcB"}); }
};

TEST_F(Booted, ProgramsKeepSeparateStatics) {
  EXPECT_TRUE(l->wait_receiving("svcA", 2000)); // its server loop waits
  EXPECT_EQ(op("a", 1), 1u);
  EXPECT_EQ(op("a", 1), 2u);
  EXPECT_EQ(op("a", 1), 3u);
  EXPECT_EQ(op("b", 1), 1u); // the same program, another process: its own counter
  // The static constructor already saw the initial capability table.
  EXPECT_TRUE(l4_is_valid_cap(op("a", 5)));
  EXPECT_NE(l->dump_caps("svcA").find("gate"), std::string::npos);
  // Cache-maintenance records go one way: no kernel operation waits.
  uint64_t before = l->kernel_operations();
  op("a", 1);
  const uint64_t plain = l->kernel_operations() - before;
  before = l->kernel_operations();
  op("a", 7);
  EXPECT_EQ(l->kernel_operations() - before, plain);
  std::vector<int> ops;
  for (auto &c : l->cache_ops())
    if (c.task == "svcA" && c.start == 0x1000 && c.end == 0x2000)
      ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<int>{L4_CACHE_OP_INV, L4_CACHE_OP_FLUSH}));
  bool traced = false; // the server's waits appear in the IPC trace
  for (auto &e : l->trace())
    traced |= e.task == "svcA" && e.op == l4h::IpcOp::ReplyWait;
  EXPECT_TRUE(traced);
}

TEST_F(Booted, ClientProgramCallsServerProgram) {
  EXPECT_EQ(op("a", 1), 1u);
  ASSERT_TRUE(l->start_program("client"));
  EXPECT_EQ(l->wait_exit("client", 5000), 0);
  auto lines = l->console("client");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "client got 2 err 0");
  EXPECT_EQ(lines[2], "client got 4 err 0");
}

TEST_F(Booted, DataspaceHandedOverIsSharedBetweenProcesses) {
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  L4::Ipc::Iostream ios(l4_utcb());
  ios << l4_uint32_t{2} << l4_uint32_t{8192};
  ios >> L4::Ipc::Small_buf(ds);
  l4_msgtag_t t = ios.call(l4re_env_get_cap("a"));
  ASSERT_FALSE(l4_msgtag_has_error(t));
  ASSERT_EQ(l4_msgtag_label(t), 0);
  ASSERT_EQ(l4_msgtag_items(t), 1u);
  EXPECT_EQ(l4re_ds_size(ds), 8192);
  void *addr = nullptr;
  ASSERT_EQ(l4re_rm_attach(&addr, 8192, L4RE_RM_SEARCH_ADDR, ds, 0, 12), 0);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(addr) >> 32, 0u);
  auto *b = static_cast<unsigned char *>(addr);
  for (unsigned i = 0; i < 8192; i += 997)
    ASSERT_EQ(b[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  b[4100] = 0xEE; // written here, read there
  EXPECT_EQ(op("a", 3, 4100), 0xEEu);
  l4_cap_idx_t back = L4_INVALID_CAP;
  EXPECT_EQ(l4re_rm_detach_srv(l4re_env()->rm, reinterpret_cast<l4_addr_t>(addr), &back, L4_BASE_TASK_CAP), 0);
  EXPECT_EQ(back, ds);
}

// Memory of svcA (op 2: `size` bytes of a pattern) served by it as a
// dataspace of its own whose map answers follow `mode` (op 6, test_server's
// ServedDs): its capability here, or the invalid one.
l4_cap_idx_t served_by_a(l4_uint32_t size, l4_uint32_t mode) {
  l4_cap_idx_t memory = l4re_util_cap_alloc(), served = l4re_util_cap_alloc();
  L4::Ipc::Iostream ios(l4_utcb());
  ios << l4_uint32_t{2} << size;
  ios >> L4::Ipc::Small_buf(memory);
  if (l4_msgtag_label(ios.call(l4re_env_get_cap("a"))) != 0)
    return L4_INVALID_CAP;
  ios.reset();
  ios << l4_uint32_t{6} << mode;
  ios >> L4::Ipc::Small_buf(served);
  const l4_msgtag_t t = ios.call(l4re_env_get_cap("a"));
  return l4_msgtag_label(t) == 0 && l4_msgtag_items(t) == 1 ? served : L4_INVALID_CAP;
}

TEST_F(Booted, DataspaceServedFromProgramMemoryIsPagedIn) {
  // The server allocates memory, then serves it as a dataspace of its own,
  // answering map requests as the mode says (test_server's ServedDs).
  struct Case {
    l4_uint32_t mode;
    unsigned map_requests;
  } const cases[] = {
      {0, 3}, // a page an answer
      {1, 1}, // every page in one answer: one mapping
      {2, 3}, // the page after next placed next: not entered
      {3, 3}, // the next page placed a page too far: not entered
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const l4_cap_idx_t served = served_by_a(3 * 4096, c.mode);
    ASSERT_TRUE(l4_is_valid_cap(served));
    EXPECT_EQ(l4re_ds_size(served), 3 * 4096); // answered by the program
    void *addr = nullptr;
    const uint64_t before = l->kernel_operations();
    ASSERT_EQ(l4re_rm_attach(&addr, 0, L4RE_RM_SEARCH_ADDR, served, 0, 12), 0);
    // The size asked (call and answer), the attach, then per map request
    // the request and its answer: the kernel enters what each answer grants
    // as it delivers it.
    EXPECT_EQ(l->kernel_operations() - before, 2u + 1u + c.map_requests * 2u);
    auto *b = static_cast<unsigned char *>(addr);
    for (unsigned i = 0; i < 3 * 4096; i += 1021)
      ASSERT_EQ(b[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    // Each page is the server's page of the same offset (the pattern
    // repeats every 256 bytes, so a page entered at the wrong place would
    // read the same): what the client writes the server reads there.
    for (l4_uint32_t page = 0; page < 3; ++page) {
      b[page * 4096 + 100] = static_cast<unsigned char>(0x40 + page);
      EXPECT_EQ(op("a", 3, page * 4096 + 100), 0x40u + page) << "page " << page;
    }
    EXPECT_EQ(l4re_rm_detach(addr), 0);
  }
}

// A map answer may hold more than the client's region (here all four pages
// of a dataspace of which three are attached) and the receive window, a
// power of two, reaches past the region into the next one: what lies past
// the region is not entered, neither into the next region nor as part of
// the mapping the client enters.
TEST_F(Booted, AMapAnswerStaysInsideTheRegionItWasAskedFor) {
  const l4_cap_idx_t served = served_by_a(4 * 4096, 1); // every page from the asked one in one answer
  ASSERT_TRUE(l4_is_valid_cap(served));
  l4_addr_t area = 0;
  ASSERT_EQ(l4re_rm_reserve_area(&area, 8 * 4096, L4RE_RM_SEARCH_ADDR, 16), 0);
  // The next region first, all four pages, then three pages just before it.
  void *next = reinterpret_cast<void *>(area + 3 * 4096), *first = reinterpret_cast<void *>(area);
  ASSERT_EQ(l4re_rm_attach(&next, 4 * 4096, 0, served, 0, 12), 0);
  ASSERT_EQ(l4re_rm_attach(&first, 3 * 4096, 0, served, 0, 12), 0);
  ASSERT_EQ(reinterpret_cast<l4_addr_t>(first), area);
  ASSERT_EQ(reinterpret_cast<l4_addr_t>(next), area + 3 * 4096);
  // Each page of each region is the server's page of its own offset.
  for (auto [region, pages] : {std::pair{static_cast<unsigned char *>(first), 3u},
                               std::pair{static_cast<unsigned char *>(next), 4u}})
    for (l4_uint32_t page = 0; page < pages; ++page) {
      region[page * 4096 + 100] = static_cast<unsigned char>(0x40 + page + pages);
      EXPECT_EQ(op("a", 3, page * 4096 + 100), 0x40u + page + pages) << pages << " pages, page " << page;
    }
  EXPECT_EQ(l4re_rm_detach(first), 0);
  EXPECT_EQ(l4re_rm_detach(next), 0);
  EXPECT_EQ(l4re_rm_free_area(area), 0);
}

// A program answers validity queries about its own capabilities from the
// table the kernel keeps in it: no kernel operation, and it follows
// mappings, unmappings and objects destroyed elsewhere.
TEST_F(Booted, CapabilityValidityIsAnsweredInTheProgram) {
  l4h::Kernel &k = l4h::Kernel::instance();
  auto svc = l->task("svcA");
  ASSERT_NE(svc, nullptr);
  constexpr uint32_t kIndex = 0x300; // below the program's allocator
  const l4_uint32_t sel = l4_cap_from_index(kIndex);
  auto ops_of = [&](l4_uint32_t code, l4_uint32_t arg, l4_uint32_t *v) {
    const uint64_t before = l->kernel_operations();
    *v = op("a", code, arg);
    return l->kernel_operations() - before;
  };
  l4_uint32_t v = 0;
  const uint64_t plain = ops_of(1, 0, &v);
  EXPECT_EQ(ops_of(8, sel, &v), plain); // 50 queries cost nothing more
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(op("a", 8, op("a", 5)), 1u); // its own "svc"
  EXPECT_EQ(op("a", 8, L4_INVALID_CAP), 0u);

  auto gate = std::make_shared<l4h::Gate>();
  {
    std::lock_guard g(k.m);
    k.install(*svc, kIndex, gate, L4_CAP_FPAGE_RWSD);
  }
  EXPECT_EQ(ops_of(8, sel, &v), plain);
  EXPECT_EQ(v, 1u);
  {
    std::lock_guard g(k.m);
    gate->destroy(k); // by another task: every holder's slot goes invalid
  }
  EXPECT_EQ(op("a", 8, sel), 0u);
  {
    std::lock_guard g(k.m);
    k.install(*svc, kIndex, std::make_shared<l4h::Gate>(), L4_CAP_FPAGE_RWSD);
  }
  EXPECT_EQ(op("a", 8, sel), 1u);
  {
    std::lock_guard g(k.m);
    k.unmap(*svc, kIndex, false, false);
  }
  EXPECT_EQ(op("a", 8, sel), 0u);
}

TEST_F(Booted, MalformedRequestsAreRefusedAndServiceGoesOn) {
  // Oversized: more registers than the message area holds.
  l4_msgtag_t t = l4_ipc_call(l4re_env_get_cap("a"), l4_utcb(), l4_msgtag(0, 63, 1, 0), L4_IPC_NEVER);
  EXPECT_EQ(l4_ipc_error(t, l4_utcb()), L4_IPC_SEMSGCUT);
  // A peer speaking garbage on the broker socket is turned away.
  for (const std::string &junk : {std::string("x"), std::string(200, '\xff'), std::string(12, '\0')}) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, l->broker_socket().c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(s, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char buf[64];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    EXPECT_LE(n, 4); // a refusal, then the channel closes
    close(s);
  }
  long label = 0;
  EXPECT_EQ(op("a", 1), 1u);
  op("a", 99, 0, &label);
  EXPECT_EQ(label, -L4_ENOSYS);
}

TEST_F(Booted, ConsoleIsCapturedPerProgram) {
  op("a", 1);
  op("a", 4);
  wait_line("svcA", "svc says hello 1");
  std::ifstream f(dir + "/svcA.log");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(all.find("svc says hello 1"), std::string::npos);
  for (auto &line : l->console("svcB"))
    EXPECT_EQ(line.find("hello"), std::string::npos);
}

TEST_F(Booted, PlatformServedGateAnswersThroughTheSameInterface) {
  l->serve_gate("P", [](l4_umword_t, L4::Ipc::Iostream &ios) -> long {
    l4_uint32_t a = 0, b = 0;
    ios >> a >> b;
    ios << a + b;
    return 0;
  });
  EXPECT_EQ(op("plat", 40, 2), 42u);
}

// A program's wait with a finite receive time-out stays pending in the
// kernel like an infinite one: the kernel's timer ends it, its broker thread
// never blocks, a late answer is dropped and later calls get their own.
TEST_F(Booted, FiniteReceiveTimeoutsExpireOnTheKernelTimer) {
  std::atomic<int> served{0};
  l->serve_gate("P", [&](l4_umword_t, L4::Ipc::Iostream &ios) -> long {
    l4_uint32_t v = 0;
    ios >> v;
    if (served++ == 0)
      std::this_thread::sleep_for(milliseconds(500)); // answers too late
    ios << v + 1;
    return 0;
  });
  auto call_other = [](l4_uint32_t ms, l4_uint32_t value, l4_uint32_t *answer) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{10} << ms << value;
    EXPECT_FALSE(l4_msgtag_has_error(ios.call(l4re_env_get_cap("a"))));
    l4_uint32_t err = 0;
    ios >> err >> *answer;
    return err;
  };
  l4h::Kernel &k = l4h::Kernel::instance();
  const uint64_t blocked = k.blocked_receives();
  l4_uint32_t answer = 0;
  EXPECT_EQ(call_other(50, 1, &answer), static_cast<l4_uint32_t>(L4_IPC_RETIMEOUT));
  std::this_thread::sleep_for(milliseconds(600)); // the late answer is dropped meanwhile
  EXPECT_EQ(call_other(300, 7, &answer), 0u);
  EXPECT_EQ(answer, 8u);
  EXPECT_EQ(op("a", 11, 30), static_cast<l4_uint32_t>(L4_IPC_RETIMEOUT)); // a closed receive too
  // The answered call's time-out is void: past it, the program's next wait
  // still gets its own message.
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_EQ(op("a", 1), 1u);
  EXPECT_EQ(call_other(1000, 20, &answer), 0u);
  EXPECT_EQ(answer, 21u);
  EXPECT_EQ(k.blocked_receives(), blocked);
  // Waits that end in time leave the timer asleep: it looks again when the
  // first time-out it knows of would have run out, not at every wait.
  const uint64_t wakes = k.timer_wakes();
  for (l4_uint32_t v = 0; v < 100; ++v) {
    ASSERT_EQ(call_other(5000, v, &answer), 0u);
    ASSERT_EQ(answer, v + 1);
  }
  EXPECT_LE(k.timer_wakes() - wakes, 3u);
}

TEST(Launcher, StopLeavesNoProcessBehind) {
  char tmpl[] = "/tmp/l4h-launch-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  int pa, pb;
  {
    l4h::Launcher l(l4h::parse_launch_config(config(tmpl)));
    l.boot();
    pa = l.pid("svcA");
    pb = l.pid("svcB");
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    l.stop();
    EXPECT_FALSE(l.running("svcA"));
    // A loader that comes late starts nothing once the launcher has stopped.
    EXPECT_FALSE(l.start_program("client"));
    EXPECT_FALSE(l.running("client"));
  }
  EXPECT_NE(kill(pa, 0), 0);
  EXPECT_NE(kill(pb, 0), 0);
  std::filesystem::remove_all(tmpl);
}

TEST(Launcher, BadConfigurationsAreRefusedWithAReason) {
  for (const char *bad : {"[]", "{\"programs\": 3}", "{\"programs\": [{\"executable\": \"x\"}]}",
                          "{\"programs\": [{\"name\": \"p\", \"caps\": [{\"name\": \"12345678901234567\", \"gate\": \"g\"}]}]}",
                          "{\"programs\": [{\"name\": \"p\", \"caps\": [{\"name\": \"c\"}]}]}",
                          "{\"programs\": [{\"name\": \"p\", \"caps\": [{\"name\": \"c\", \"gate\": \"g\", \"rights\": \"rx\"}]}]}"}) {
    EXPECT_THROW(l4h::parse_launch_config(bad), std::runtime_error) << bad;
  }
}

// Direct channels end to end: a program calling another program's gate
// again and again does so over a channel between the two threads, and the
// kernel still decides: revoking the slot, or the server ending, answers
// the caller as a call through the kernel is answered.
// svcC calls svcA's gate through its "other" slot. No trace: a traced
// kernel carries every IPC itself.
std::string direct_config(const std::string &log_dir) {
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

struct Direct : Launched {
  void SetUp() override { start(direct_config, {"svcA", "svcC"}); }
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
  // Through the channel a call costs the kernel nothing: the server's wait
  // stays at the kernel while it answers on the channel. Through the kernel
  // a call costs two. (What is left: the tester's call to svcC and svcC's
  // next wait.)
  EXPECT_LE(operations_of(200), 8u);
  EXPECT_EQ(server_descriptors_settle(server_fds + 1), server_fds + 1);
}

// Between two awake threads a direct call and its reply go through the
// channel's rings: neither program sends a message on a socket for them
// (a sleeping partner costs a one-byte wake-up, counted apart).
TEST_F(Direct, HotCallsSendNoMessageOnASocket) {
  calls(20);
  ASSERT_EQ(l4h::Kernel::instance().direct_channels(), 1u);
  auto sends = [&](const char *cap) {
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{16};
    EXPECT_FALSE(l4_msgtag_has_error(ios.call(l4re_env_get_cap(cap))));
    l4_uint32_t messages = 0, wakes = 0;
    ios >> messages >> wakes;
    return messages;
  };
  const l4_uint32_t caller = sends("c"), server = sends("a");
  EXPECT_EQ(calls(200).failures, 0u);
  EXPECT_EQ(sends("c"), caller);
  EXPECT_EQ(sends("a"), server);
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

// A call through the kernel that comes while the server thread works on a
// direct call reaches the wait the thread left standing at the kernel: it
// is answered, after the direct one, and the channel stays.
TEST_F(Direct, AKernelCallComingWhileTheServerHoldsADirectCallIsAnsweredAfterIt) {
  l4h::Kernel &k = l4h::Kernel::instance();
  calls(20);
  ASSERT_EQ(k.direct_channels(), 1u);
  std::thread held([] {
    // svcC asks svcA, over the channel, to hold its call 300 ms.
    L4::Ipc::Iostream ios(l4_utcb());
    ios << l4_uint32_t{15} << l4_uint32_t{300};
    EXPECT_FALSE(l4_msgtag_has_error(ios.call(l4re_env_get_cap("c"))));
    l4_uint32_t err = 1, answer = 0;
    ios >> err >> answer;
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(answer, 300u);
  });
  std::this_thread::sleep_for(milliseconds(100)); // svcA's thread now holds svcC's call
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(op("a", 13, 1), 1u); // through the kernel
  const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 100); // served once the held call ended
  held.join();
  EXPECT_EQ(k.direct_channels(), 1u);
  EXPECT_EQ(calls(20).failures, 0u);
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
