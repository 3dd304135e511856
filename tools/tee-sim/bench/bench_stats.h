// Timing samples of the phone benchmarks: a steady clock in microseconds
// and the summary figures printed for each measured operation.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace teesim::bench {

inline double now_us() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Median and best of a set of per-operation times (µs); the median is the
// headline figure, the best shows what a quiet machine gives.
struct Summary {
  double median_us = 0;
  double best_us = 0;
  size_t count = 0;
};

inline Summary summarise(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty())
    return s;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  s.median_us = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.best_us = samples.front();
  return s;
}

// a / b, or 0 when the floor b did not run (or measured nothing).
inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// MiB/s for one MiB moved in `us` microseconds.
inline double mib_per_s(double us) { return us > 0 ? 1e6 / us : 0; }

// Keeps the compiler from dropping a copy whose result nobody reads.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

} // namespace teesim::bench
