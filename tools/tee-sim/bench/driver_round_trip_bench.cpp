// One driver request round trip (normal world -> gate -> service -> back)
// on a booted phone, beside the raw cost of copying the same bytes.
//   tee_sim_driver_bench PHONE_JSON
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "nw/normal_world.h"
#include "nw_fingerprint.h"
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

// Query (1, 133), the fingerprint application's version: its shortest
// request, beside the gatekeeper request above.
const teesim::fp::Request &fp_version_query() {
  static const teesim::fp::Request q = teesim::fp::query(1, 133, 134);
  return q;
}

nwsim::DriverReply send_version_query() {
  const teesim::fp::Request &q = fp_version_query();
  return g_phone->normal_world().driver_request(teesim::fp::kDriverId, q.wire(), q.length_word(), q.length_word());
}

void BM_FingerprintQuery133(benchmark::State &state) {
  for (auto _ : state) {
    if (send_version_query().status != nwsim::NwStatus::Ok)
      state.SkipWithError("driver request failed");
  }
}
BENCHMARK(BM_FingerprintQuery133)->Unit(benchmark::kMicrosecond);

// The fingerprint application's largest command (the interrupt command:
// 16-byte header, 179,004 bytes of data), and its two copies alone (driver
// buffer to dataspace and back).
constexpr uint32_t kFpCommand = 179020;
constexpr uint32_t kFpHeader = 16;

std::vector<uint8_t> fp_command() {
  std::vector<uint8_t> req(kFpCommand, 3);
  const uint32_t data = kFpCommand - kFpHeader;
  std::memcpy(req.data() + 12, &data, 4);
  return req;
}

void BM_FingerprintCommand179020(benchmark::State &state) {
  const std::vector<uint8_t> req = fp_command();
  for (auto _ : state) {
    auto r = g_phone->normal_world().driver_request(100, req, kFpCommand, kFpCommand);
    if (r.status != nwsim::NwStatus::Ok)
      state.SkipWithError("driver request failed");
  }
}
BENCHMARK(BM_FingerprintCommand179020)->Unit(benchmark::kMicrosecond);

void BM_RawCopy179004Twice(benchmark::State &state) {
  std::vector<uint8_t> a(kFpCommand - kFpHeader, 1), b(kFpCommand - kFpHeader);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(a.data(), b.data(), b.size());
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_RawCopy179004Twice)->Unit(benchmark::kMicrosecond);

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

// The fingerprint command's round trip as a ratio to its two copies, both
// measured here, in this run.
void print_fingerprint_ratio() {
  using clock = std::chrono::steady_clock;
  constexpr int kRounds = 20;
  const std::vector<uint8_t> req = fp_command();
  const auto t0 = clock::now();
  for (int i = 0; i < kRounds; ++i)
    g_phone->normal_world().driver_request(100, req, kFpCommand, kFpCommand);
  const auto t1 = clock::now();
  std::vector<uint8_t> a(kFpCommand - kFpHeader, 1), b(kFpCommand - kFpHeader);
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(a.data(), b.data(), b.size());
    benchmark::DoNotOptimize(a.data());
  }
  const auto t2 = clock::now();
  const double trip = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
  const double copies = std::chrono::duration<double, std::micro>(t2 - t1).count() / kRounds;
  std::printf("fingerprint 179020-byte command: %.1f us round trip, %.1f us for its two copies, ratio %.1f\n", trip,
              copies, copies > 0 ? trip / copies : 0.0);
}

// The version query's round trip as a ratio to the gatekeeper request's,
// both measured here, in this run.
void print_query_ratio() {
  using clock = std::chrono::steady_clock;
  constexpr int kRounds = 200;
  std::vector<uint8_t> gk(64, 3);
  const auto t0 = clock::now();
  for (int i = 0; i < kRounds; ++i)
    send_version_query();
  const auto t1 = clock::now();
  for (int i = 0; i < kRounds; ++i)
    g_phone->normal_world().driver_request(120, gk, 64, 64);
  const auto t2 = clock::now();
  const double query = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
  const double floor = std::chrono::duration<double, std::micro>(t2 - t1).count() / kRounds;
  std::printf("fingerprint query (1, 133): %.1f us round trip, gatekeeper request %.1f us, ratio %.2f\n", query, floor,
              floor > 0 ? query / floor : 0.0);
}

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
  print_query_ratio();
  print_fingerprint_ratio();
  g_phone.reset();
  std::filesystem::remove_all(data);
  return 0;
}
