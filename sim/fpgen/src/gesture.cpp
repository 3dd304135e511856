// Gesture rendering. A swipe moves the print and its contact patch (a
// fingertip ellipse smaller than the die along the way) together across the
// die, so the finger enters at one side and leaves at the other; a tap is a
// still, partial touch; a press is a still, full touch whose ridge contrast
// rises while contact settles and then falls as pressure flattens the ridges.
#include "fpgen/gesture.h"

#include <algorithm>
#include <cmath>

#include "fpgen/impression.h"
#include "fpgen/rng.h"

namespace fpgen {

namespace {

struct Step {
  double east, south;  // unit move on the die
};

Step unit(DieDirection d) {
  switch (d) {
    case DieDirection::East: return {1, 0};
    case DieDirection::West: return {-1, 0};
    case DieDirection::South: return {0, 1};
    case DieDirection::North: return {0, -1};
  }
  return {0, 0};
}

Frame navOf(const SensorModel& sensor, const Impression* imp, const FrameConditions& cond) {
  // Whole-image navigation frames are the image itself.
  const ChipGeometry& g = sensor.geometry();
  const bool whole = g.nav_lines == g.rows && g.nav_stride == g.cols;
  if (whole) return imp ? sensor.finger_frame(*imp, cond) : sensor.base_frame(cond);
  return imp ? sensor.nav_frame(*imp, cond) : sensor.nav_base_frame(cond);
}

}  // namespace

uint32_t swipe_code(const ChipGeometry& g, DieDirection d) {
  // Along a line runs an image row (columns of the die) unless the lines are
  // image columns, whose positions run down the die's rows.
  const bool along_columns_of_die = !g.nav_transposed;
  switch (d) {
    case DieDirection::East: return along_columns_of_die ? kNavCodeRight : kNavCodeDown;
    case DieDirection::West: return along_columns_of_die ? kNavCodeLeft : kNavCodeUp;
    case DieDirection::South: return along_columns_of_die ? kNavCodeDown : kNavCodeRight;
    case DieDirection::North: return along_columns_of_die ? kNavCodeUp : kNavCodeLeft;
  }
  return 0;
}

Gesture make_gesture(const MasterPrint& master, const SensorModel& sensor, const GestureParams& p) {
  const ChipGeometry& g = sensor.geometry();
  Rng rng(p.seed);
  Rng pose_rng = rng.fork(1);
  Gesture out;
  out.base = navOf(sensor, nullptr, FrameConditions{rng.next()});

  ImpressionParams ip;
  ip.pose.dx = pose_rng.uniform(-0.1, 0.1) * master.width();
  ip.pose.dy = pose_rng.uniform(-0.1, 0.1) * master.height();
  ip.distortion = 0;
  ip.pressure = 0.5;
  ip.dryness = 0.05;
  ip.seed = pose_rng.next();

  if (p.kind == GestureKind::Swipe) {
    const Step s = unit(p.direction);
    const double size = s.east != 0 ? g.cols : g.rows;
    const double travel = p.travel > 0 ? p.travel : std::max(25.0, 0.5 * size);
    const double speed = std::clamp(p.speed, 0.5, 8.0);
    const int n = static_cast<int>(std::ceil(travel / speed)) + 1;
    out.die_travel = speed * (n - 1);
    for (int i = 0; i < n; ++i) {
      const double moved = -0.5 * out.die_travel + speed * i;
      ImpressionParams fp = ip;
      // The finger moving east shows the print further west on the sensor.
      fp.pose.dx = ip.pose.dx - s.east * speed * i;
      fp.pose.dy = ip.pose.dy - s.south * speed * i;
      // A fingertip about as wide as the die is long each way, smaller
      // than the die: radii 0.45 of the die's sides.
      fp.contact_scale = 0.45;
      fp.contact_dx = s.east * moved;
      fp.contact_dy = s.south * moved;
      const Impression imp = render_impression(master, g.rows, g.cols, fp);
      out.frames.push_back(navOf(sensor, &imp, FrameConditions{rng.next()}));
    }
    out.expected_code = swipe_code(g, p.direction);
    return out;
  }

  const bool press = p.kind == GestureKind::Press;
  const int n = p.frames > 0 ? p.frames : (press ? 28 : 5);
  ImpressionParams fp = ip;
  if (press) {
    // Full contact: the pad's middle on the die, moist skin, firm pressure.
    fp.pose.dx *= 0.3;
    fp.pose.dy *= 0.3;
    fp.dryness = 0;
    fp.pressure = 0.7;
  }
  if (!press) {
    // A tap touches part of the die, off its centre.
    fp.contact_scale = 0.55;
    fp.contact_dx = pose_rng.uniform(-0.1, 0.1) * g.cols;
    fp.contact_dy = pose_rng.uniform(-0.1, 0.1) * g.rows;
  }
  const Impression imp = render_impression(master, g.rows, g.cols, fp);
  for (int i = 0; i < n; ++i) {
    FrameConditions cond{rng.next()};
    if (press) {
      // Contact settles over the first frames, then pressure flattens the
      // ridges: the valleys come down to the ridges' reading.
      cond.ridge_contrast = std::min(1.0, 0.65 + 0.35 * i / 3.0);
      cond.valley_fill = i <= 5 ? 0.0 : std::min(0.7, 0.06 * (i - 5));
    }
    out.frames.push_back(navOf(sensor, &imp, cond));
  }
  out.expected_code = press ? kNavCodeHeavy : kNavCodeClick;
  return out;
}

}  // namespace fpgen
