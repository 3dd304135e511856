// The compass daemon's sampling loop: paces itself on the sensor's period,
// reads both sensors, corrects the magnetometer, runs the compass library and
// writes the posture back to the magnetometer driver.
#pragma once

#include <cstdint>

namespace compassd {

class SamplingLoop {
 public:
  SamplingLoop(int msensor_fd, int gsensor_fd, int layout_type)
      : msensor_(msensor_fd), gsensor_(gsensor_fd), layout_type_(layout_type) {}

  // Runs until the process is ended.
  [[noreturn]] void run();

  // One sample, steps 1 to 4; false when a step failed and the sample was
  // dropped.
  bool sample(int64_t now_us);

 private:
  bool step_status();
  bool step_magnetometer(float mag[3]);
  bool step_accelerometer(float acc[3]);
  bool step_report(const float acc[3], const float mag[3], int64_t now_us);
  bool read_tilt_sines();
  int charger_state();

  int msensor_;
  int gsensor_;
  int layout_type_;
  int period_ms_ = 10;
  int rate_ = 10;
  bool tilt_read_ = false;
  float tilt_[4] = {0, 0, 0, 0};
  bool reported_nonzero_ = false;
};

// Microseconds since the epoch.
int64_t now_us();

}  // namespace compassd
