// PIO throughput of the card driver through the controller and card
// models: 4 MiB written and read back in multi-block transfers, in MB/s and
// register accesses per byte, beside a memcpy of the same bytes.
//   msdc_bench [--brief]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <l4host/hooks.h>
#include <l4host/testing.h>

#include "msdc/blkdev.h"
#include "msdc_model.h"

namespace {

// Steady clock, so a change of the wall clock cannot distort a run; only differences between two
// calls mean anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  if (argc > 1 && !brief) {
    std::fprintf(stderr, "usage: msdc_bench [--brief]\n");
    // Asking for help is a success; any other unknown argument exits with 2.
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const int runs = brief ? 1 : 5;
  // 4 MiB in 512-byte blocks is 8192 blocks.
  constexpr uint32_t kBytes = 4u << 20, kBlocks = kBytes / 512;
  l4h::testing::TestTask task("sst_service");
  task.join_current_thread();
  l4h_set_time_scale(0.001);
  sim::msdc::Models m = sim::msdc::install(sim::msdc::CardKind::Emmc, 1u << 22);
  const blkdev_ops *ops = blkdev_lookup("MTK6795_MMC0");
  std::vector<uint8_t> data(kBytes), back(kBytes), copy(kBytes);
  // i * 7 alone repeats every 256 bytes; the i >> 11 term moves the pattern on by one every 2048
  // bytes, so data landing in the wrong 2 KiB group nearby shows up in the comparison.
  for (uint32_t i = 0; i < kBytes; ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  // From here on stdout is discarded, which is why all results and errors go to stderr.
  std::FILE *console = std::freopen("/dev/null", "w", stdout); // the driver's console lines
  if (ops == nullptr || console == nullptr || ops->init(0) != 0) {
    std::fprintf(stderr, "msdc_bench: the driver did not initialise\n");
    return 1;
  }
  // Start values far above a real run's time, so the first run replaces them.
  double best_w = 1e9, best_r = 1e9, best_c = 1e9;
  uint64_t acc_w = 0, acc_r = 0;
  for (int i = 0; i < runs; ++i) {
    uint64_t a0 = m.controller->accesses();
    double t0 = now_s();
    if (ops->write(0, 0, kBlocks, data.data()) != 0)
      return 1;
    double t1 = now_s();
    uint64_t a1 = m.controller->accesses();
    if (ops->read(0, 0, kBlocks, back.data()) != 0 || back != data)
      return 1;
    double t2 = now_s();
    uint64_t a2 = m.controller->accesses();
    std::memcpy(copy.data(), data.data(), kBytes);
    double t3 = now_s();
    best_w = std::min(best_w, t1 - t0);
    best_r = std::min(best_r, t2 - t1);
    // The added nanosecond keeps the divisor above zero when the clock does not advance during the
    // copy.
    best_c = std::min(best_c, t3 - t2 + 1e-9);
    // Access counts are kept from the last run, unlike the times, which are the best of all runs.
    acc_w = a1 - a0;
    acc_r = a2 - a1;
  }
  std::fprintf(stderr, "msdc PIO through the models, 4 MiB, best of %d:\n", runs);
  // MB here is 10^6 bytes: 4194304 bytes in 0.5 s print as 8.4 MB/s.
  std::fprintf(stderr, "  write %8.1f MB/s  %.3f register accesses per byte\n", kBytes / best_w / 1e6,
               static_cast<double>(acc_w) / kBytes);
  std::fprintf(stderr, "  read  %8.1f MB/s  %.3f register accesses per byte\n", kBytes / best_r / 1e6,
               static_cast<double>(acc_r) / kBytes);
  std::fprintf(stderr, "  memcpy %7.1f MB/s\n", kBytes / best_c / 1e6);
  // These are quotients of times, so 10.0 means the driver took ten times as long as memcpy.
  std::fprintf(stderr, "ratio memcpy / write: %.1f, memcpy / read: %.1f\n", best_w / best_c, best_r / best_c);
  return 0;
}
