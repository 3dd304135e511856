// The synthetic sensor source with known truth: a device pose per sample
// along the configured trajectory, the earth's field and gravity in the
// device frame, and the field as a distorted magnetometer reports it.
#pragma once

#include <cstdint>
#include <random>

#include "sim_config.h"

namespace compass_sim {

struct Sample {
  int index = 0;
  double heading = 0, pitch = 0, roll = 0;  // degrees, the pose's truth
  double mag[3] = {};  // field as the compass library must see it: S^-1 B + h + noise, scaled units
  double acc[3] = {};  // gravity in the device frame, mm/s^2
};

class FieldGenerator {
 public:
  explicit FieldGenerator(const Config& config);

  // The sample at the next index.
  Sample next();

  const double* soft_iron() const { return s_; }
  const double* hard_iron() const { return h_; }

 private:
  void pose(int index, double* heading, double* pitch, double* roll);

  const Config& config_;
  std::mt19937_64 rng_;
  double s_[9];
  double s_inv_[9];
  double h_[3];
  int index_ = 0;
};

}  // namespace compass_sim
