// Value noise on a coarse lattice with smooth (fade-curve) interpolation,
// so that thresholding it gives round blobs rather than boxes. The
// generator's skin fields (dry patches, rough ridge edges) are drawn from it.
#pragma once

#include <algorithm>

#include "fpgen/plane.h"
#include "fpgen/rng.h"

namespace fpgen {

class ValueNoise {
 public:
  // A field over [0, w) x [0, h) with one lattice value in [0, 1) every
  // `cell` pixels.
  ValueNoise(int w, int h, double cell, Rng& rng)
      : cell_(cell), grid_(static_cast<int>(w / cell) + 3, static_cast<int>(h / cell) + 3) {
    for (auto& v : grid_.values()) v = static_cast<float>(rng.uniform());
  }
  double at(double x, double y) const {
    const double gx = x / cell_ + 1, gy = y / cell_ + 1;
    const int x0 = std::clamp(static_cast<int>(gx), 0, grid_.width() - 2);
    const int y0 = std::clamp(static_cast<int>(gy), 0, grid_.height() - 2);
    const double fx = fade(gx - x0), fy = fade(gy - y0);
    const double a = grid_.at(x0, y0), b = grid_.at(x0 + 1, y0), c = grid_.at(x0, y0 + 1), d = grid_.at(x0 + 1, y0 + 1);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
  }

 private:
  static double fade(double t) { t = std::clamp(t, 0.0, 1.0); return t * t * t * (t * (t * 6 - 15) + 10); }
  double cell_;
  Plane<float> grid_;
};

}  // namespace fpgen
