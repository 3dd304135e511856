// One driver request round trip (normal world -> gate -> service -> back)
// on a booted phone, beside the raw cost of copying the same bytes.
//   tee_sim_driver_bench PHONE_JSON
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "nw/normal_world.h"
#include "phone_boot.h"

namespace {

std::unique_ptr<teesim::PhoneBoot> g_phone;

void BM_GatekeeperRequest(benchmark::State &state) {
  std::vector<uint8_t> req(64, 3);
  for (auto _ : state) {
    auto r = g_phone->normal_world().driver_request(120, req, 64, 64);
    if (r.status != nwsim::NwStatus::Ok)
      state.SkipWithError("driver request failed");
  }
}
BENCHMARK(BM_GatekeeperRequest)->Unit(benchmark::kMicrosecond);

void BM_KeymasterRequest(benchmark::State &state) {
  std::vector<uint8_t> req(64, 3);
  for (auto _ : state) {
    auto r = g_phone->normal_world().driver_request(101, req, 64, 64);
    if (r.status != nwsim::NwStatus::Ok)
      state.SkipWithError("driver request failed");
  }
}
BENCHMARK(BM_KeymasterRequest)->Unit(benchmark::kMicrosecond);

// What the keymaster path copies per request (512 KiB each way), alone.
void BM_RawCopy512KiBTwice(benchmark::State &state) {
  std::vector<uint8_t> a(0x80000, 1), b(0x80000);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(a.data(), b.data(), b.size());
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_RawCopy512KiBTwice)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const std::string config = argc > 1 ? argv[1] : TEE_SIM_CONFIG;
  const auto data = std::filesystem::temp_directory_path() / ("tee-sim-bench-" + std::to_string(getpid()));
  teesim::PhoneOptions o;
  o.quiet = true;
  g_phone = std::make_unique<teesim::PhoneBoot>(config, data.string(), o);
  const teesim::BootResult r = g_phone->boot(std::chrono::seconds(90));
  if (!r.complete) {
    std::fprintf(stderr, "boot failed: %s\n", r.reason.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_phone.reset();
  std::filesystem::remove_all(data);
  return 0;
}
