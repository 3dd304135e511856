// Orientation field by the zero-pole model of singular points (each core
// turns the ridge flow by +pi, each delta by -pi around it), plus a bump
// model for plain arches and small smooth perturbations for variety.
#include "fpgen/pattern.h"

#include <cmath>
#include <numbers>

namespace fpgen {

namespace {
constexpr double kPi = std::numbers::pi;

// Folds an angle into the half turn from 0 to pi, because a ridge direction and its opposite are
// the same. fmod keeps the sign of its input, hence the added kPi: -0.5 becomes about 2.64.
double wrap_pi(double a) {
  a = std::fmod(a, kPi);
  if (a < 0) a += kPi;
  return a;
}
}  // namespace

const char* pattern_name(PatternClass c) {
  switch (c) {
    case PatternClass::Arch: return "arch";
    case PatternClass::TentedArch: return "tented-arch";
    case PatternClass::LeftLoop: return "left-loop";
    case PatternClass::RightLoop: return "right-loop";
    case PatternClass::Whorl: return "whorl";
    case PatternClass::DoubleLoop: return "double-loop";
  }
  return "unknown";
}

double Wave::at(double x, double y) const { return amplitude * std::sin(kx * x + ky * y + phase); }

FingerPattern FingerPattern::random(int width, int height, Rng& rng) {
  // Loops are the most common class, then whorls, then arches.
  const double u = rng.uniform();
  // The thresholds are cumulative, so each class's share is the gap to the one before: whorls take
  // 0.84 - 0.62 = 0.22. A draw of 0.7 fails the first two tests and gives a whorl.
  PatternClass cls = u < 0.32   ? PatternClass::RightLoop
                     : u < 0.62 ? PatternClass::LeftLoop
                     : u < 0.84 ? PatternClass::Whorl
                     : u < 0.90 ? PatternClass::DoubleLoop
                     : u < 0.95 ? PatternClass::TentedArch
                                : PatternClass::Arch;
  // The class draw has already advanced rng, so naming the same class directly with a fresh
  // generator of that seed gives a different finger.
  return random(cls, width, height, rng);
}

// Draws all the geometry in a fixed order from one generator. Adding, removing or moving a draw
// changes every later value, and with it the finger a seed stands for.
FingerPattern FingerPattern::random(PatternClass cls, int width, int height, Rng& rng) {
  FingerPattern p;
  p.cls_ = cls;
  const double cx = width * 0.5 + rng.uniform(-0.06, 0.06) * width;
  const double cy = height * 0.42 + rng.uniform(-0.05, 0.05) * height;
  using K = SingularPoint::Kind;
  switch (cls) {
    // The plain arch is the one class with no singular points; orientation() reads the arch_
    // fields for it instead of points_.
    case PatternClass::Arch:
      p.arch_x_ = cx;
      p.arch_y_ = cy + height * 0.08;
      p.arch_height_ = rng.uniform(0.20, 0.28) * height;
      p.arch_width_ = rng.uniform(0.17, 0.23) * width;
      p.arch_reach_ = rng.uniform(0.25, 0.35) * height;
      break;
    case PatternClass::TentedArch:
      p.points_.push_back({K::Core, cx, cy});
      p.points_.push_back({K::Delta, cx + rng.uniform(-4, 4), cy + rng.uniform(28, 40)});
      break;
    case PatternClass::LeftLoop:
    case PatternClass::RightLoop: {
      // Image x grows to the right, so a left loop has its delta to the left of the core and a
      // right loop to the right.
      const double side = cls == PatternClass::LeftLoop ? -1.0 : 1.0;
      p.points_.push_back({K::Core, cx, cy});
      p.points_.push_back({K::Delta, cx + side * rng.uniform(0.22, 0.32) * width, cy + rng.uniform(0.22, 0.30) * height});
      break;
    }
    // Two cores sit either side of (cx, cy) on a tilted line; with sep 16 and tilt 0 they lie at
    // cx - 8 and cx + 8. Two deltas balance the two cores, so the turns cancel far from the
    // centre.
    case PatternClass::Whorl: {
      const double sep = rng.uniform(10, 20);
      const double tilt = rng.uniform(-0.6, 0.6);
      p.points_.push_back({K::Core, cx - sep * std::cos(tilt) * 0.5, cy - sep * std::sin(tilt) * 0.5});
      p.points_.push_back({K::Core, cx + sep * std::cos(tilt) * 0.5, cy + sep * std::sin(tilt) * 0.5});
      const double dy = rng.uniform(0.22, 0.30) * height;
      p.points_.push_back({K::Delta, cx - rng.uniform(0.26, 0.34) * width, cy + dy});
      p.points_.push_back({K::Delta, cx + rng.uniform(0.26, 0.34) * width, cy + dy + rng.uniform(-8, 8)});
      break;
    }
    case PatternClass::DoubleLoop: {
      // Unlike the whorl's close pair, these cores are at least 12 pixels apart across and 28
      // down, about 30 in all, which leaves room for two separate loops.
      p.points_.push_back({K::Core, cx - rng.uniform(6, 12), cy - rng.uniform(14, 22)});
      p.points_.push_back({K::Core, cx + rng.uniform(6, 12), cy + rng.uniform(14, 22)});
      const double dy = rng.uniform(0.24, 0.30) * height;
      p.points_.push_back({K::Delta, cx - rng.uniform(0.26, 0.34) * width, cy + dy});
      p.points_.push_back({K::Delta, cx + rng.uniform(0.26, 0.34) * width, cy + dy});
      break;
    }
  }
  p.base_angle_ = rng.uniform(-0.08, 0.08);
  for (int i = 0; i < 3; ++i) {
    // k is in radians per pixel, so these waves are roughly 314 to 1047 pixels long and bend the
    // flow gently without adding singular points.
    const double k = rng.uniform(0.006, 0.02);
    const double dir = rng.uniform(0, 2 * kPi);
    p.angle_waves_.push_back({rng.uniform(0.02, 0.06), k * std::cos(dir), k * std::sin(dir), rng.uniform(0, 2 * kPi)});
  }
  // About 0.45 mm between ridges at a 50 um pixel pitch.
  p.base_period_ = rng.uniform(8.2, 9.6);
  for (int i = 0; i < 2; ++i) {
    const double k = rng.uniform(0.008, 0.02);
    const double dir = rng.uniform(0, 2 * kPi);
    // Two waves of at most 0.06 each keep the scale in frequency() between 0.88 and 1.12. The
    // ridge period thus stays between about 7.2 and 10.8 pixels, and the divisor there cannot
    // reach zero.
    p.period_waves_.push_back({rng.uniform(0.03, 0.06), k * std::cos(dir), k * std::sin(dir), rng.uniform(0, 2 * kPi)});
  }
  return p;
}

double FingerPattern::orientation(double x, double y) const {
  double a = base_angle_;
  if (cls_ == PatternClass::Arch) {
    const double u = (x - arch_x_) / arch_width_;
    // The bump fades with vertical distance from arch_y_, so ridges far above and below run nearly
    // flat.
    const double h = arch_height_ * std::exp(-std::pow((y - arch_y_) / arch_reach_, 2));
    // Slope of y = y0 - h exp(-u^2 / 2) along x (image y points down).
    const double slope = h * u / arch_width_ * std::exp(-0.5 * u * u);
    a += std::atan(slope);
  } else {
    for (const auto& s : points_) {
      // Halving the angle makes a full circle around a point turn the ridge by pi. atan2 jumps by
      // 2 pi to the left of the point; halved, that is a jump of pi, which wrap_pi removes.
      const double t = std::atan2(y - s.y, x - s.x);
      a += s.kind == SingularPoint::Kind::Core ? 0.5 * t : -0.5 * t;
    }
  }
  for (const auto& w : angle_waves_) a += w.at(x, y);
  return wrap_pi(a);
}

double FingerPattern::frequency(double x, double y) const {
  double scale = 1.0;
  for (const auto& w : period_waves_) scale += w.at(x, y);
  return 1.0 / (base_period_ * scale);
}

}  // namespace fpgen
