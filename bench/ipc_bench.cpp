// Null IPC round trip between two program processes through the host
// kernel, beside a raw socketpair ping-pong between two processes, and their
// ratio: once with every wait sleeping (the adaptive spin off, against a
// blocking ping-pong), once hot (the spin on, against a ping-pong whose two
// sides poll). Each figure is the median of interleaved rounds.
//
// The same executable plays three roles: the benchmark driver (no
// arguments), and, when the launcher starts it, "--server" (answers every
// call with an empty reply) or "--caller" (on request, makes N null calls to
// the server and reports how long they took).
#include <benchmark/benchmark.h>
#include <l4host/l4.h>
#include <l4host/launcher.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel.h"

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

// Per-run figures of each benchmark: iterations and ns per round trip. The
// library's first runs only size the iteration count; the rounds are the
// runs with the most iterations.
struct Runs {
  std::vector<std::pair<uint64_t, double>> runs;
  void add(uint64_t iterations, double ns) { runs.emplace_back(iterations, ns); }
  double median() const {
    uint64_t most = 0;
    for (auto &r : runs)
      most = std::max(most, r.first);
    std::vector<double> v;
    for (auto &r : runs)
      if (r.first == most)
        v.push_back(r.second);
    if (v.empty())
      return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};
Runs g_raw, g_raw_spin, g_broker, g_broker_spin;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// recv without sleeping: polls until a message is there.
ssize_t recv_polling(int s, char *buf, size_t n) {
  for (;;) {
    ssize_t r = recv(s, buf, n, MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      return r;
    cpu_relax();
  }
}

void raw_ping_pong(benchmark::State &state, bool spin, Runs &out) {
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
      ssize_t n = spin ? recv_polling(sv[1], buf, sizeof buf) : recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sv[1], buf, static_cast<size_t>(n), 0) != n)
        _exit(0);
    }
  }
  close(sv[1]);
  char msg[32] = {1}, buf[64];
  auto t0 = Clock::now();
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    if (spin)
      recv_polling(sv[0], buf, sizeof buf);
    else
      recv(sv[0], buf, sizeof buf, 0);
  }
  out.add(state.iterations(),
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
              static_cast<double>(state.iterations()));
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}

void BM_RawSocketpairPingPong(benchmark::State &state) { raw_ping_pong(state, false, g_raw); }
BENCHMARK(BM_RawSocketpairPingPong)->Repetitions(3);

void BM_RawSocketpairSpinning(benchmark::State &state) { raw_ping_pong(state, true, g_raw_spin); }
BENCHMARK(BM_RawSocketpairSpinning)->Repetitions(3);

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void broker_null_ipc(benchmark::State &state, bool spin, Runs &out) {
  const std::string exe = self_exe();
  // The programs read their budget from the environment, the broker's
  // threads from this process.
  const std::string env = spin ? std::string("{}") : std::string(R"({"L4H_SPIN_US": "0"})");
  std::string json = R"({"echo_console": false, "programs": [
    {"name": "server", "executable": ")" + exe + R"(", "args": ["--server"], "env": )" + env + R"(,
     "caps": [{"name": "bench", "gate": "bench", "server": true}]},
    {"name": "caller", "executable": ")" + exe + R"(", "args": ["--caller"], "phase": 1, "env": )" + env + R"(,
     "caps": [{"name": "bench", "gate": "bench"}, {"name": "drive", "gate": "drive", "server": true}]},
    {"name": "harness", "caps": [{"name": "drive", "gate": "drive"}]}]})";
  const unsigned budget = l4h::channel::spin_budget_us();
  if (!spin)
    l4h::channel::set_spin_budget_us(0);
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
      // One iteration is a batch: the library's time per iteration is that
      // of kBatch round trips (the summary lines give one).
      state.SetIterationTime(static_cast<double>(ns) / 1e9);
      total += static_cast<double>(ns);
      calls += kBatch;
    }
    if (calls) {
      out.add(state.iterations(), total / static_cast<double>(calls));
      state.counters["us_per_call"] = total / static_cast<double>(calls) / 1000;
    }
  });
  th.join();
  launcher.stop();
  l4h::channel::set_spin_budget_us(budget);
}

void BM_BrokerNullIpc(benchmark::State &state) { broker_null_ipc(state, false, g_broker); }
BENCHMARK(BM_BrokerNullIpc)->UseManualTime()->Repetitions(3);

void BM_BrokerNullIpcSpinning(benchmark::State &state) { broker_null_ipc(state, true, g_broker_spin); }
BENCHMARK(BM_BrokerNullIpcSpinning)->UseManualTime()->Repetitions(3);

void print_ratio(const char *what, const Runs &v, const char *floor_name, const Runs &floor) {
  const double a = v.median(), b = floor.median();
  if (a > 0 && b > 0)
    std::printf("%s: %.2f us; %s: %.2f us; ratio %.2f\n", what, a / 1000, floor_name, b / 1000, a / b);
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--server"))
    run_server();
  if (argc > 1 && !std::strcmp(argv[1], "--caller"))
    run_caller();
  // Rounds of the four benchmarks interleave, so a change in the machine's
  // load shifts figure and floor alike.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool asked = false;
  for (int i = 1; i < argc; ++i)
    asked |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  if (!asked)
    args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("null IPC round trip through the host kernel, every wait sleeping", g_broker,
              "raw blocking socketpair round trip", g_raw);
  print_ratio("null IPC round trip through the host kernel, hot (adaptive spin)", g_broker_spin,
              "raw spinning socketpair round trip", g_raw_spin);
  print_ratio("hot null IPC round trip through the host kernel", g_broker_spin, "raw blocking socketpair round trip",
              g_raw);
  return 0;
}
