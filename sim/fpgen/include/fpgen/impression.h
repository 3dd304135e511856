// Impressions: what one touch of a master finger puts on a sensor window.
// A pose places the sensor grid on the master; distortion, pressure,
// dryness and partial contact make each touch different.
#pragma once

#include <cstdint>
#include <utility>

#include "fpgen/master.h"
#include "fpgen/plane.h"
#include "fpgen/rng.h"

namespace fpgen {

// Where the sensor lies on the master: its centre at master centre + (dx,
// dy), its grid turned by rotation_deg (counter-clockwise on the image).
struct Pose {
  double dx = 0;
  double dy = 0;
  double rotation_deg = 0;
};

// Master position of sensor pixel (row, col) under a pose (rigid part only).
std::pair<double, double> sensor_to_master(const Pose& pose, const MasterPrint& master, int rows, int cols,
                                           double row, double col);
// Sensor position (row, col) of pixel (row, col) of pose a in the frame of pose b.
std::pair<double, double> map_between(const Pose& a, const Pose& b, int rows, int cols, double row, double col);
// Fraction of the pixels of window a that fall inside window b.
double window_overlap(const Pose& a, const Pose& b, int rows, int cols);

struct ImpressionParams {
  Pose pose;
  double distortion = 1.0;  // peak elastic displacement in pixels
  double pressure = 0.5;    // 0 light (thin ridges) .. 1 heavy (wide ridges)
  double dryness = 0.15;    // 0 moist .. 1 dry (broken ridges)
  // Partial contact: the touching part is an ellipse centred at this sensor
  // offset (pixels from the centre) with radii scaled from the window size;
  // a scale of 0 means the whole window touches.
  double contact_dx = 0;
  double contact_dy = 0;
  double contact_scale = 0;
  double ridge_noise = 0.04;  // per-pixel noise on the ridge signal
  uint64_t seed = 0;
};

// A random but plausible touch of the master on a rows x cols window: the
// window centre within `spread` window sizes of `around` (kept on the pad),
// turned by up to 20 degrees from it.
ImpressionParams random_impression(const MasterPrint& master, int rows, int cols, Rng& rng, const Pose& around = {},
                                   double spread = 0.4);

struct Impression {
  Pose pose;
  Plane<float> ridge;    // 0 (valley) .. 1 (ridge) where the skin touches
  Plane<float> contact;  // 0 (no skin) .. 1 (full contact)
  double contact_area() const;  // mean contact over the window, 0..1
};

Impression render_impression(const MasterPrint& master, int rows, int cols, const ImpressionParams& params);

}  // namespace fpgen
