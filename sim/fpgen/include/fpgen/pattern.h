// The ridge-flow model of a master finger: its pattern class, singular
// points (cores and deltas), the orientation field they induce and the
// ridge-frequency map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fpgen/rng.h"

namespace fpgen {

enum class PatternClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl, DoubleLoop };

const char* pattern_name(PatternClass c);

struct SingularPoint {
  enum class Kind { Core, Delta };
  Kind kind;
  double x;  // master pixels
  double y;
};

// A smooth additive term: amplitude x sin(kx x + ky y + phase).
struct Wave {
  double amplitude;
  double kx;
  double ky;
  double phase;
  double at(double x, double y) const;
};

class FingerPattern {
 public:
  // A random pattern of the given class for a master of width x height.
  static FingerPattern random(PatternClass cls, int width, int height, Rng& rng);
  // A pattern with a class drawn by the usual relative frequencies.
  static FingerPattern random(int width, int height, Rng& rng);

  PatternClass pattern_class() const { return cls_; }
  const std::vector<SingularPoint>& singular_points() const { return points_; }

  // Ridge direction at a master position, in radians in [0, pi), measured
  // from the +x axis with y pointing down the image.
  double orientation(double x, double y) const;
  // Ridges per pixel at a master position.
  double frequency(double x, double y) const;
  double period(double x, double y) const { return 1.0 / frequency(x, y); }

 private:
  PatternClass cls_ = PatternClass::Arch;
  std::vector<SingularPoint> points_;
  double base_angle_ = 0.0;
  // Arch model: ridges follow bumps y = y0 - h(y0) g(x) centred on arch_x_.
  double arch_x_ = 0, arch_y_ = 0, arch_height_ = 0, arch_width_ = 1, arch_reach_ = 1;
  std::vector<Wave> angle_waves_;
  double base_period_ = 9.0;
  std::vector<Wave> period_waves_;
};

}  // namespace fpgen
