// Null IPC round trip between two program processes through the broker,
// beside a raw socketpair ping-pong between two processes, and their ratio.
//
// The same executable plays three roles: the benchmark driver (no
// arguments), and, when the launcher starts it, "--server" (answers every
// call with an empty reply) or "--caller" (on request, makes N null calls to
// the server and reports how long they took).
#include <benchmark/benchmark.h>
#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void run_server() {
  l4_cap_idx_t gate = l4re_env_get_cap("bench");
  l4_ipc_gate_bind_thread(gate, pthread_l4_cap(pthread_self()), 0x10);
  l4_umword_t label;
  for (;;) {
    l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
    while (!l4_msgtag_has_error(t))
      t = l4_ipc_reply_and_wait(l4_utcb(), l4_msgtag(0, 0, 0, 0), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

[[noreturn]] void run_caller() {
  l4_cap_idx_t drive = l4re_env_get_cap("drive");
  l4_cap_idx_t bench = l4re_env_get_cap("bench");
  l4_ipc_gate_bind_thread(drive, pthread_l4_cap(pthread_self()), 0x10);
  l4_umword_t label;
  l4_msgtag_t t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(t)) {
      t = l4_ipc_wait(l4_utcb(), &label, L4_IPC_NEVER);
      continue;
    }
    uint32_t n = l4_utcb_mr()->mr[0];
    uint32_t failures = 0;
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i)
      if (l4_msgtag_has_error(l4_ipc_call(bench, l4_utcb(), l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER)))
        ++failures;
    uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    l4_utcb_mr()->mr[0] = static_cast<uint32_t>(ns);
    l4_utcb_mr()->mr[1] = static_cast<uint32_t>(ns >> 32);
    l4_utcb_mr()->mr[2] = failures;
    t = l4_ipc_reply_and_wait(l4_utcb(), l4_msgtag(0, 3, 0, 0), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

double g_raw_ns = 0, g_broker_ns = 0;

void BM_RawSocketpairPingPong(benchmark::State &state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[64];
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sv[1], buf, static_cast<size_t>(n), 0) != n)
        _exit(0);
    }
  }
  close(sv[1]);
  char msg[32] = {1}, buf[64];
  auto t0 = Clock::now();
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    recv(sv[0], buf, sizeof buf, 0);
  }
  g_raw_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
             static_cast<double>(state.iterations());
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RawSocketpairPingPong);

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void BM_BrokerNullIpc(benchmark::State &state) {
  const std::string exe = self_exe();
  std::string json = R"({"echo_console": false, "programs": [
    {"name": "server", "executable": ")" + exe + R"(", "args": ["--server"],
     "caps": [{"name": "bench", "gate": "bench", "server": true}]},
    {"name": "caller", "executable": ")" + exe + R"(", "args": ["--caller"], "phase": 1,
     "caps": [{"name": "bench", "gate": "bench"}, {"name": "drive", "gate": "drive", "server": true}]},
    {"name": "harness", "caps": [{"name": "drive", "gate": "drive"}]}]})";
  l4h::Launcher launcher(l4h::parse_launch_config(json));
  launcher.boot();
  std::thread th([&] {
    launcher.join("harness");
    l4_cap_idx_t drive = l4re_env_get_cap("drive");
    // Wait until both programs have bound their gates.
    for (int i = 0; i < 2000; ++i) {
      l4_utcb_mr()->mr[0] = 1;
      if (!l4_msgtag_has_error(l4_ipc_call(drive, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER)) &&
          l4_utcb_mr()->mr[2] == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    constexpr uint32_t kBatch = 100;
    double total = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
      l4_utcb_mr()->mr[0] = kBatch;
      l4_msgtag_t t = l4_ipc_call(drive, l4_utcb(), l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
      if (l4_msgtag_has_error(t) || l4_utcb_mr()->mr[2] != 0) {
        state.SkipWithError("null IPC failed");
        break;
      }
      uint64_t ns = l4_utcb_mr()->mr[0] | (static_cast<uint64_t>(l4_utcb_mr()->mr[1]) << 32);
      state.SetIterationTime(static_cast<double>(ns) / 1e9 / kBatch);
      total += static_cast<double>(ns);
      calls += kBatch;
    }
    if (calls)
      g_broker_ns = total / static_cast<double>(calls);
  });
  th.join();
  launcher.stop();
}
BENCHMARK(BM_BrokerNullIpc)->UseManualTime();

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--server"))
    run_server();
  if (argc > 1 && !std::strcmp(argv[1], "--caller"))
    run_caller();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_raw_ns > 0 && g_broker_ns > 0)
    std::printf("null IPC round trip through the broker: %.2f us; raw socketpair round trip: %.2f us; ratio %.2f\n",
                g_broker_ns / 1000, g_raw_ns / 1000, g_broker_ns / g_raw_ns);
  return 0;
}
