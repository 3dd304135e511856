// Per-sample cost of the compass library's step beside the 5 ms period the
// daemon's loop must keep pace with: a typical step, and a step that
// completes a set of 300 at R = 150 and runs both fits.
//   compass_bench [--brief]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "compass/rmq_data.h"
#include "compass/rmq_lib.h"
#include "rmq_calibration.h"

namespace {

constexpr double kPeriodUs = 5000.0;

using Clock = std::chrono::steady_clock;

void sample(int i, float acc[3], float mag[3]) {
  const float a = 0.37f * static_cast<float>(i), b = 0.23f * static_cast<float>(i);
  mag[0] = 45.0f * std::cos(a) * std::cos(b) + 12.0f;
  mag[1] = 45.0f * std::sin(a) * std::cos(b) - 7.0f;
  mag[2] = 45.0f * std::sin(b) + 20.0f;
  acc[0] = 3.0f * std::sin(b);
  acc[1] = 3.0f * std::cos(a);
  acc[2] = 9.0f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  if (argc > 1 && !brief) {
    std::printf("Usage: compass_bench [--brief]\n");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const std::string file = "/tmp/compass_bench_rmq_cali." + std::to_string(::getpid());
  rmq::set_calibration_file_for_testing(file.c_str());
  rmq_init();
  rmq_set_rate(10);
  const float gyr[3] = {0, 0, 0};
  float acc[3], mag[3];

  const int steps = brief ? 2000 : 200000;
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    sample(i, acc, mag);
    rmq_step(acc, mag, gyr, static_cast<int64_t>(i) * 100000);
  }
  const double typical =
      std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(steps);

  // A full set: 299 samples already in it, the step adds the 300th.
  rmq_set_rate(150);
  const int trials = brief ? 10 : 200;
  double full = 0;
  int fits = 0;
  for (int t = 0; t < trials; ++t) {
    rmq::restart_data_set();
    for (int i = 0; i < RMQ_SET_CAPACITY - 1; ++i) {
      sample(i * 7 + t, acc, mag);
      for (int k = 0; k < 3; ++k) dsc_data_mag[k * RMQ_SET_CAPACITY + i] = mag[k];
    }
    dsc_data_num = RMQ_SET_CAPACITY - 1;
    dsc_pitch = dsc_roll = -1000.0f;  // the next sample is spread enough
    // Off the sphere of the set by 2 %: never too close to a stored sample.
    sample(5000 + t, acc, mag);
    for (float& m : mag) m *= 1.02f;
    std::memcpy(dsc_pre_mag, mag, sizeof dsc_pre_mag);
    const int16_t before = rmq_cali_log[3];
    const auto s0 = Clock::now();
    rmq_step(acc, mag, gyr, 1000000 + t);
    full += std::chrono::duration<double, std::micro>(Clock::now() - s0).count();
    fits += rmq_cali_log[3] - before;
  }
  full /= trials;
  std::remove(file.c_str());
  std::printf("compass step, typical: %.2f us per sample = %.4f of the 5 ms period\n", typical,
              typical / kPeriodUs);
  std::printf("compass step completing a set of 300 at R = 150 (both fits, %d of %d sets full): "
              "%.1f us = %.4f of the 5 ms period\n",
              fits, trials, full, full / kPeriodUs);
  return fits == trials ? 0 : 1;
}
