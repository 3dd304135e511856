// Skin texture at the sensor pitch (about 50 um a pixel).
//
// Pores: one candidate point per 6 x 6 pixel cell, kept where it falls on a
// ridge crest, which leaves a pore about every 0.5 mm (10-11 px) along a
// ridge. Each is a Gaussian dip of about 0.12 mm across. The dip takes at
// most 45 % of the crest, so a pore shows as a pale dot but never cuts the
// ridge in two: a binarised print keeps its own endings and bifurcations.
//
// Edges: a value-noise field with a 0.2 mm lattice moves the ridge profile
// up or down by up to 0.15, so a ridge widens and narrows along its length.
#include "skin_texture.h"

#include <algorithm>
#include <cmath>

#include "value_noise.h"

namespace fpgen {

namespace {

constexpr double kPoreCell = 6.0;   // pixels between pore candidates
constexpr double kPoreDepth = 0.45; // the deepest dip, as a share of the crest
constexpr double kPoreSigma = 1.2;  // pixels
constexpr float kCrest = 0.8f;      // ridge value a pore needs at its centre
constexpr double kEdgeCell = 4.0;   // pixels
constexpr double kEdgeShift = 0.15;

void add_pores(MasterPrint& m, Rng& rng) {
  const Plane<float> grown = m.ridge;  // pores are placed by the crests before any pore
  const int r = static_cast<int>(std::ceil(3 * kPoreSigma));
  const double inv = 1.0 / (2 * kPoreSigma * kPoreSigma);
  for (double cy = 0; cy < m.height(); cy += kPoreCell) {
    for (double cx = 0; cx < m.width(); cx += kPoreCell) {
      // Every cell draws the same three numbers, kept or not, so one pore's
      // fate never shifts another's.
      const double x = cx + rng.uniform(0, kPoreCell), y = cy + rng.uniform(0, kPoreCell);
      const double depth = kPoreDepth * rng.uniform(0.6, 1.0);
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      if (!grown.contains(ix, iy) || grown.at(ix, iy) < kCrest || m.mask.at(ix, iy) < 0.5f) continue;
      for (int py = iy - r; py <= iy + r + 1; ++py) {
        for (int px = ix - r; px <= ix + r + 1; ++px) {
          if (!m.ridge.contains(px, py)) continue;
          const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
          float& v = m.ridge.at(px, py);
          v = static_cast<float>(v * (1.0 - depth * std::exp(-d2 * inv)));
        }
      }
    }
  }
}

void roughen_edges(MasterPrint& m, Rng& rng) {
  const ValueNoise field(m.width(), m.height(), kEdgeCell, rng);
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) {
      if (m.mask.at(x, y) <= 0.0f) continue;  // off the pad: no skin
      float& v = m.ridge.at(x, y);
      v = static_cast<float>(std::clamp(v + kEdgeShift * (2 * field.at(x, y) - 1), 0.0, 1.0));
    }
  }
}

}  // namespace

void add_skin_texture(MasterPrint& m, Rng rng) {
  Rng pores = rng.fork(1), edges = rng.fork(2);
  add_pores(m, pores);
  roughen_edges(m, edges);
}

}  // namespace fpgen
