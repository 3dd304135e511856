// Impressions of one master agree with each other where their poses say
// they overlap, and the window geometry is what the poses imply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fpgen/impression.h"

namespace fpgen {
namespace {

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

ImpressionParams clean(Pose pose) {
  ImpressionParams p;
  p.pose = pose;
  p.distortion = 0;
  p.dryness = 0;
  p.ridge_noise = 0;
  return p;
}

// Pairs (A pixel, B pixel) that the poses place on the same skin, with B's
// position shifted by `shift` pixels along its columns.
double agreement(const Impression& a, const Impression& b, int rows, int cols, double shift,
                 size_t* count) {
  std::vector<double> va, vb;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const auto [rb, cb] = map_between(a.pose, b.pose, rows, cols, r, c);
      const double cs = cb + shift;
      if (rb < 1 || cs < 1 || rb > rows - 2 || cs > cols - 2) continue;
      if (a.contact.at(c, r) < 0.99f) continue;
      va.push_back(a.ridge.at(c, r));
      vb.push_back(b.ridge.sample(cs, rb));
    }
  }
  *count = va.size();
  return va.size() > 10 ? correlation(va, vb) : 0.0;
}

// Pairs of touches of one master that share part of their windows.
struct PosePair {
  Pose a, b;
};
constexpr PosePair kOverlapping[] = {{{0, 0, 0}, {30, 20, 0}}, {{-10, 5, 5}, {25, -15, -12}}, {{5, -30, 18}, {-20, 0, -6}}};

TEST(FpgenImpressionTest, TwoImpressionsAgreeWhereTheirPosesOverlap) {
  const MasterPrint m = make_master(21);
  constexpr int rows = 88, cols = 108;
  for (const PosePair& k : kOverlapping) {
    const Impression a = render_impression(m, rows, cols, clean(k.a));
    const Impression b = render_impression(m, rows, cols, clean(k.b));
    size_t n = 0;
    const double same = agreement(a, b, rows, cols, 0.0, &n);
    EXPECT_GT(static_cast<double>(n), 0.15 * rows * cols);
    EXPECT_GT(same, 0.97);
    // Half a ridge period off the true correspondence the ridges no longer agree.
    const double off = agreement(a, b, rows, cols, 4.5, &n);
    EXPECT_LT(off, 0.3);
    // The overlap the poses give is what the windows share.
    const double ov = window_overlap(k.a, k.b, rows, cols);
    EXPECT_GT(ov, 0.2);
  }
}

TEST(FpgenImpressionTest, DistortionAndDrynessKeepTheCorrespondence) {
  const MasterPrint m = make_master(22);
  constexpr int rows = 80, cols = 80;
  ImpressionParams pa = clean({0, 0, 0}), pb = clean({12, -8, 10});
  pa.distortion = pb.distortion = 1.0;
  pa.dryness = pb.dryness = 0.2;
  pa.ridge_noise = pb.ridge_noise = 0.04;
  pa.seed = 1;
  pb.seed = 2;
  const Impression a = render_impression(m, rows, cols, pa), b = render_impression(m, rows, cols, pb);
  size_t n = 0;
  EXPECT_GT(agreement(a, b, rows, cols, 0.0, &n), 0.7);
}

// Ridge pixels that dryness turned to valley: where the moist touch of the
// same pose shows a ridge and the dry touch does not.
Plane<uint8_t> broken_skin(const MasterPrint& m, int rows, int cols, ImpressionParams p) {
  const Impression dry = render_impression(m, rows, cols, p);
  p.dryness = 0;
  const Impression moist = render_impression(m, rows, cols, p);
  Plane<uint8_t> out(cols, rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      out.at(c, r) = moist.ridge.at(c, r) > 0.6f && dry.ridge.at(c, r) < 0.3f;
  return out;
}

TEST(FpgenImpressionTest, DrySpotsBelongToTheSkin) {
  const MasterPrint m = make_master(24);
  constexpr int rows = 88, cols = 108;
  for (const PosePair& k : kOverlapping) {
    ImpressionParams pa = clean(k.a), pb = clean(k.b);
    pa.dryness = pb.dryness = 0.3;
    pa.seed = 1;  // the touch's own seed does not place the spots
    pb.seed = 2;
    const Plane<uint8_t> ba = broken_skin(m, rows, cols, pa), bb = broken_skin(m, rows, cols, pb);
    long b_broken = 0;
    for (uint8_t v : bb.values()) b_broken += v;
    // Of A's broken pixels that B's window also holds, how many B breaks too.
    long shared = 0, both = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        if (!ba.at(c, r)) continue;
        const auto [rb, cb] = map_between(k.a, k.b, rows, cols, r, c);
        const int ri = static_cast<int>(std::lround(rb)), ci = static_cast<int>(std::lround(cb));
        if (ri < 0 || ci < 0 || ri >= rows || ci >= cols) continue;
        ++shared;
        both += bb.at(ci, ri);
      }
    }
    const double chance = static_cast<double>(b_broken) / (rows * cols);
    ASSERT_GT(shared, 50);
    EXPECT_GT(chance, 0.01);
    EXPECT_GT(static_cast<double>(both) / shared, std::max(0.6, 5 * chance))
        << both << " of " << shared << ", chance " << chance;
  }
  // A drier touch of the same pose breaks more of the same skin: what a
  // less dry touch breaks, it breaks too.
  ImpressionParams p = clean({8, -6, 12});
  p.dryness = 0.15;
  const Plane<uint8_t> light = broken_skin(m, rows, cols, p);
  p.dryness = 0.35;
  const Plane<uint8_t> heavy = broken_skin(m, rows, cols, p);
  long n_light = 0, n_heavy = 0, kept = 0;
  for (size_t i = 0; i < light.size(); ++i) {
    n_light += light.values()[i];
    n_heavy += heavy.values()[i];
    kept += light.values()[i] && heavy.values()[i];
  }
  EXPECT_GT(n_light, 0);
  EXPECT_GT(n_heavy, 2 * n_light);
  EXPECT_GT(kept, 0.9 * n_light);
}

TEST(FpgenImpressionTest, WindowOverlapOfKnownPoses) {
  constexpr int rows = 88, cols = 108;
  struct Case {
    Pose a, b;
    double want;
  };
  for (const Case& c : {Case{{0, 0, 0}, {0, 0, 0}, 1.0}, Case{{0, 0, 0}, {54, 0, 0}, 0.5},
                        Case{{0, 0, 0}, {0, 44, 0}, 0.5}, Case{{0, 0, 0}, {54, 44, 0}, 0.25},
                        Case{{0, 0, 0}, {200, 0, 0}, 0.0}, Case{{10, 10, 180}, {10, 10, 0}, 1.0}}) {
    EXPECT_NEAR(window_overlap(c.a, c.b, rows, cols), c.want, 0.011)
        << c.b.dx << "," << c.b.dy << "," << c.b.rotation_deg;
  }
  // Turning a square window by 45 degrees about its centre keeps the
  // inscribed octagon: 2 (sqrt 2 - 1) of the square.
  EXPECT_NEAR(window_overlap({0, 0, 45}, {0, 0, 0}, 100, 100), 2 * (std::sqrt(2.0) - 1), 0.01);
}

TEST(FpgenImpressionTest, RotationIsCounterClockwiseOnTheImage) {
  const MasterPrint m = make_master(1, {64, 64, 1, std::nullopt});
  // Right-hand edge of a 90-degree turned window lies above its centre.
  const auto [x, y] = sensor_to_master({0, 0, 90}, m, 11, 11, 5, 10);
  EXPECT_NEAR(x, m.centre_x(), 1e-9);
  EXPECT_NEAR(y, m.centre_y() - 5, 1e-9);
  const auto back = map_between({3, 4, 30}, {3, 4, 30}, 11, 11, 2, 7);
  EXPECT_NEAR(back.first, 2, 1e-9);
  EXPECT_NEAR(back.second, 7, 1e-9);
}

TEST(FpgenImpressionTest, PartialContactAndPressure) {
  const MasterPrint m = make_master(23);
  ImpressionParams p = clean({0, 0, 0});
  const double full = render_impression(m, 88, 108, p).contact_area();
  EXPECT_GT(full, 0.99);
  p.contact_scale = 0.6;
  p.contact_dx = 40;
  const double part = render_impression(m, 88, 108, p).contact_area();
  EXPECT_LT(part, 0.7 * full);
  EXPECT_GT(part, 0.1);
  // Off the edge of the finger there is no skin at all.
  EXPECT_LT(render_impression(m, 88, 108, clean({300, 0, 0})).contact_area(), 1e-6);
  // Heavier pressure: wider ridges.
  auto ridge_share = [&](double pressure) {
    ImpressionParams q = clean({0, 0, 0});
    q.pressure = pressure;
    const Impression imp = render_impression(m, 88, 108, q);
    double s = 0;
    for (float v : imp.ridge.values()) s += v > 0.5f;
    return s / static_cast<double>(imp.ridge.size());
  };
  EXPECT_GT(ridge_share(0.9), ridge_share(0.1) + 0.1);
}

}  // namespace
}  // namespace fpgen
