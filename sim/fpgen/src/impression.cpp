// Rendering of one touch: each sensor pixel is mapped through the pose and
// a smooth elastic displacement onto the master, the ridge profile there is
// reshaped for pressure, broken up for dryness and masked by the contact
// area. Dry spots belong to the skin: they are drawn once per master, in
// master coordinates, so they move and turn with the finger; the touch's
// dryness decides how much of that skin breaks.
#include "fpgen/impression.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "value_noise.h"

namespace fpgen {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The finger's dry-skin field: one per master, from a fork of the master's
// own seed, so every touch of the finger meets the same dry patches. The
// lattice is sampled turned off the master's axes (see dry_break) so that
// the gaps look round; this size covers the turned master.
ValueNoise dry_skin(const MasterPrint& m) {
  const Rng rng(m.seed);
  Rng dry_rng = rng.fork(4);
  return ValueNoise(m.width() + m.height(), m.width() + m.height(), 3.0, dry_rng);
}

// The field at master point (x, y).
double dry_break(const ValueNoise& field, const MasterPrint& m, double x, double y) {
  return field.at(0.8 * x - 0.6 * y + m.height(), 0.6 * x + 0.8 * y);
}

}  // namespace

std::pair<double, double> sensor_to_master(const Pose& p, const MasterPrint& m, int rows, int cols, double row,
                                           double col) {
  const double u = col - (cols - 1) * 0.5, v = row - (rows - 1) * 0.5;
  const double c = std::cos(p.rotation_deg * kDeg), s = std::sin(p.rotation_deg * kDeg);
  // Counter-clockwise on the image (y down) is a negative turn in y-up terms.
  const double x = m.centre_x() + p.dx + c * u + s * v;
  const double y = m.centre_y() + p.dy - s * u + c * v;
  return {x, y};
}

std::pair<double, double> map_between(const Pose& a, const Pose& b, int rows, int cols, double row, double col) {
  const double u = col - (cols - 1) * 0.5, v = row - (rows - 1) * 0.5;
  const double ca = std::cos(a.rotation_deg * kDeg), sa = std::sin(a.rotation_deg * kDeg);
  // Master offsets relative to the master centre.
  const double x = a.dx + ca * u + sa * v - b.dx;
  const double y = a.dy - sa * u + ca * v - b.dy;
  const double cb = std::cos(b.rotation_deg * kDeg), sb = std::sin(b.rotation_deg * kDeg);
  // Inverse of b's rotation.
  const double ub = cb * x - sb * y, vb = sb * x + cb * y;
  return {vb + (rows - 1) * 0.5, ub + (cols - 1) * 0.5};
}

double window_overlap(const Pose& a, const Pose& b, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return 0.0;
  long inside = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const auto [rb, cb] = map_between(a, b, rows, cols, r, c);
      if (rb >= -0.5 && rb < rows - 0.5 && cb >= -0.5 && cb < cols - 0.5) ++inside;
    }
  }
  return static_cast<double>(inside) / (static_cast<double>(rows) * cols);
}

ImpressionParams random_impression(const MasterPrint& m, int rows, int cols, Rng& rng, const Pose& around,
                                   double spread) {
  ImpressionParams p;
  const double lim_x = m.width() * 0.3, lim_y = m.height() * 0.3;
  p.pose.dx = std::clamp(around.dx + rng.uniform(-spread, spread) * cols, -lim_x, lim_x);
  p.pose.dy = std::clamp(around.dy + rng.uniform(-spread, spread) * rows, -lim_y, lim_y);
  p.pose.rotation_deg = around.rotation_deg + rng.uniform(-20, 20);
  p.distortion = rng.uniform(0.3, 1.5);
  p.pressure = rng.uniform(0.3, 0.7);
  p.dryness = rng.uniform(0.0, 0.35);
  if (rng.uniform() < 0.25) {
    // The finger touches only part of the sensor.
    p.contact_scale = rng.uniform(0.6, 0.9);
    p.contact_dx = rng.uniform(-0.4, 0.4) * cols;
    p.contact_dy = rng.uniform(-0.4, 0.4) * rows;
  }
  p.seed = rng.next();
  return p;
}

double Impression::contact_area() const {
  double s = 0;
  for (float v : contact.values()) s += v;
  return contact.size() ? s / static_cast<double>(contact.size()) : 0.0;
}

Impression render_impression(const MasterPrint& m, int rows, int cols, const ImpressionParams& p) {
  Impression imp;
  imp.pose = p.pose;
  imp.ridge = Plane<float>(cols, rows);
  imp.contact = Plane<float>(cols, rows);
  Rng rng(p.seed);
  Rng warp_rng = rng.fork(1), noise_rng = rng.fork(3);

  // Elastic distortion: a few long waves whose amplitude grows away from the
  // centre of the touch, where the skin is held still by friction.
  struct Term { double kx, ky, phase, ax, ay; };
  Term terms[3];
  for (auto& t : terms) {
    const double k = warp_rng.uniform(0.015, 0.035), dir = warp_rng.uniform(0, 2 * std::numbers::pi);
    t = {k * std::cos(dir), k * std::sin(dir), warp_rng.uniform(0, 2 * std::numbers::pi), warp_rng.normal(),
         warp_rng.normal()};
  }
  const double half_diag = 0.5 * std::hypot(rows, cols);

  // Each wave sin(kx u + ky v + phase) splits into per-column and per-row
  // factors, so the distortion costs no trigonometry per pixel.
  std::vector<double> su[3], cu[3], sv[3], cv[3];
  for (int t = 0; t < 3; ++t) {
    su[t].resize(cols);
    cu[t].resize(cols);
    sv[t].resize(rows);
    cv[t].resize(rows);
    for (int c = 0; c < cols; ++c) {
      const double a = terms[t].kx * (c - (cols - 1) * 0.5) + terms[t].phase;
      su[t][c] = std::sin(a);
      cu[t][c] = std::cos(a);
    }
    for (int r = 0; r < rows; ++r) {
      const double b = terms[t].ky * (r - (rows - 1) * 0.5);
      sv[t][r] = std::sin(b);
      cv[t][r] = std::cos(b);
    }
  }
  const double rc = std::cos(p.pose.rotation_deg * kDeg), rs = std::sin(p.pose.rotation_deg * kDeg);
  const double ox = m.centre_x() + p.pose.dx, oy = m.centre_y() + p.pose.dy;

  // Pressure moves the level at which skin meets the plate: a light touch
  // shows thin ridges, a heavy one wide ridges.
  const double level = 0.5 - 0.35 * (p.pressure - 0.5);
  std::optional<ValueNoise> breaks;
  if (p.dryness > 0) breaks.emplace(dry_skin(m));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double u = c - (cols - 1) * 0.5, v = r - (rows - 1) * 0.5;
      double x = ox + rc * u + rs * v;
      double y = oy - rs * u + rc * v;
      if (p.distortion != 0) {
        double wx = 0, wy = 0;
        for (int t = 0; t < 3; ++t) {
          const double sw = su[t][c] * cv[t][r] + cu[t][c] * sv[t][r];
          wx += terms[t].ax * sw;
          wy += terms[t].ay * sw;
        }
        const double amp = p.distortion * std::min(1.0, std::sqrt(u * u + v * v) / half_diag) / 1.7;
        x += amp * wx;
        y += amp * wy;
      }

      double ridge = smoothstep(level - 0.32, level + 0.32, m.ridge.sample(x, y, 0.0));
      if (p.dryness > 0) {
        // Dry skin loses contact in spots along the ridges; the spots are
        // the finger's own, at the skin point this pixel touches.
        const double b = dry_break(*breaks, m, x, y);
        ridge *= 1.0 - smoothstep(1.0 - p.dryness * 0.9, 1.12 - p.dryness * 0.9, b);
      }
      if (p.ridge_noise > 0) ridge = std::clamp(ridge + p.ridge_noise * noise_rng.noise(), 0.0, 1.0);

      double contact = m.mask.sample(x, y, 0.0);
      if (p.contact_scale > 0) {
        const double ex = (u - p.contact_dx) / (p.contact_scale * cols), ey = (v - p.contact_dy) / (p.contact_scale * rows);
        contact *= smoothstep(1.0, 0.85, std::sqrt(ex * ex + ey * ey));
      }
      imp.ridge.at(c, r) = static_cast<float>(ridge);
      imp.contact.at(c, r) = static_cast<float>(contact);
    }
  }
  return imp;
}

}  // namespace fpgen
