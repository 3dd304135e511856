// Gestures: the expected code of a swipe in navigation-frame coordinates for
// each chip's line layout, the finger entering at one side and leaving at
// the other, a still tap, and a press whose ridge contrast rises then falls.
#include <gtest/gtest.h>

#include <algorithm>

#include "fpgen/gesture.h"
#include "fpgen/master.h"

using namespace fpgen;

namespace {

// Mean finger signal (base minus frame) along a line position and a line index.
struct Centre {
  double along, across, signal;
};

Centre centreOf(const Frame& f, const Frame& base) {
  double s = 0, sa = 0, sx = 0;
  for (int l = 0; l < f.rows; ++l)
    for (int k = 0; k < f.cols; ++k) {
      const double d = std::max(0, base.at(l, k) - f.at(l, k) - 150);
      s += d;
      sa += d * k;
      sx += d * l;
    }
  return {s > 0 ? sa / s : 0, s > 0 ? sx / s : 0, s / (f.rows * f.cols)};
}

}  // namespace

TEST(FpgenGestureTest, SwipeCodesFollowTheLineLayout) {
  struct Case {
    int chip;
    DieDirection dir;
    uint32_t code;
  };
  // Chip 7's lines are image columns (positions run down the die); chip 9's are image rows.
  for (const Case& c : {Case{7, DieDirection::East, kNavCodeDown}, Case{7, DieDirection::South, kNavCodeRight},
                        Case{7, DieDirection::North, kNavCodeLeft}, Case{9, DieDirection::East, kNavCodeRight},
                        Case{9, DieDirection::North, kNavCodeUp}, Case{8, DieDirection::West, kNavCodeLeft},
                        Case{11, DieDirection::South, kNavCodeDown}})
    EXPECT_EQ(swipe_code(*chip_geometry(c.chip), c.dir), c.code) << c.chip;
}

TEST(FpgenGestureTest, SwipeCarriesTheFingerAcross) {
  const MasterPrint m = make_master(21, {200, 240, 6, std::nullopt});
  for (int chip : {7, 9}) {
    const auto g = *chip_geometry(chip);
    const SensorModel s(g, 4);
    GestureParams p;
    p.direction = DieDirection::East;
    p.speed = 4;
    p.seed = 2;
    const Gesture gs = make_gesture(m, s, p);
    ASSERT_GE(gs.frames.size(), 7u);
    EXPECT_GE(gs.die_travel, 25.0);
    EXPECT_EQ(gs.frames.front().pixels.size(), static_cast<size_t>(g.nav_pixels()));
    const Centre first = centreOf(gs.frames.front(), gs.base), last = centreOf(gs.frames.back(), gs.base);
    // East on the die: along the lines on chip 9, across them on chip 7.
    const double moved = g.nav_transposed ? (last.across - first.across) * g.nav_gap : last.along - first.along;
    EXPECT_GT(moved, 10.0) << chip;
  }
}

TEST(FpgenGestureTest, TapIsStillAndPressFlattens) {
  const MasterPrint m = make_master(22, {200, 240, 6, std::nullopt});
  const auto g = *chip_geometry(10);
  const SensorModel s(g, 4);
  GestureParams tap;
  tap.kind = GestureKind::Tap;
  const Gesture t = make_gesture(m, s, tap);
  ASSERT_EQ(t.frames.size(), 5u);
  EXPECT_EQ(t.expected_code, kNavCodeClick);
  const Centre a = centreOf(t.frames.front(), t.base), b = centreOf(t.frames.back(), t.base);
  EXPECT_NEAR(a.along, b.along, 0.5);
  EXPECT_NEAR(a.across, b.across, 0.5);

  GestureParams press;
  press.kind = GestureKind::Press;
  const Gesture p = make_gesture(m, s, press);
  EXPECT_EQ(p.expected_code, kNavCodeHeavy);
  // Ridge contrast: spread of the signal along the middle line.
  const auto contrast = [&](const Frame& f) {
    const int l = f.rows / 2;
    int lo = 1 << 20, hi = -(1 << 20);
    for (int k = 4; k + 4 < f.cols; ++k) {
      const int d = p.base.at(l, k) - f.at(l, k);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    return hi - lo;
  };
  const int start = contrast(p.frames[0]), settled = contrast(p.frames[4]), flat = contrast(p.frames.back());
  EXPECT_GT(settled, start);
  EXPECT_LT(flat, settled / 2);
}
