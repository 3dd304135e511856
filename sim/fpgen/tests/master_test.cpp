// Masters follow the field they were grown from: the ridge direction and
// spacing measured on the rendered ridges match the orientation and
// frequency maps, for every pattern class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "fpgen/master.h"

namespace fpgen {
namespace {

constexpr double kPi = std::numbers::pi;

double angle_diff(double a, double b) {
  double d = std::fabs(a - b);
  d = std::fmod(d, kPi);
  return std::min(d, kPi - d);
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

bool far_from_singular_points(const MasterPrint& m, double x, double y, double dist) {
  for (const auto& s : m.pattern.singular_points())
    if (std::hypot(s.x - x, s.y - y) < dist) return false;
  return true;
}

// Ridge direction of a block by the gradient structure tensor (an
// estimate independent of how the ridges were made).
double measured_orientation(const MasterPrint& m, int cx, int cy, int half) {
  double gxx = 0, gyy = 0, gxy = 0;
  for (int y = cy - half; y <= cy + half; ++y) {
    for (int x = cx - half; x <= cx + half; ++x) {
      const double gx = m.ridge.at(x + 1, y) - m.ridge.at(x - 1, y);
      const double gy = m.ridge.at(x, y + 1) - m.ridge.at(x, y - 1);
      gxx += gx * gx;
      gyy += gy * gy;
      gxy += gx * gy;
    }
  }
  // Gradient direction, turned by 90 degrees to run along the ridges.
  const double grad = 0.5 * std::atan2(2 * gxy, gxx - gyy);
  double a = grad + kPi / 2;
  a = std::fmod(a, kPi);
  return a < 0 ? a + kPi : a;
}

// Ridge period of the disc around a point: the frequency whose plane wave
// across the ridges carries the most power (a discrete Fourier probe).
double measured_period(const MasterPrint& m, int cx, int cy, double theta) {
  const double nx = -std::sin(theta), ny = std::cos(theta);
  constexpr int kR = 14;
  double mean = 0;
  int n = 0;
  for (int y = -kR; y <= kR; ++y)
    for (int x = -kR; x <= kR; ++x)
      if (x * x + y * y <= kR * kR) mean += m.ridge.at(cx + x, cy + y), ++n;
  mean /= n;
  std::vector<double> v, t;  // centred values and their positions across the ridges
  for (int y = -kR; y <= kR; ++y)
    for (int x = -kR; x <= kR; ++x)
      if (x * x + y * y <= kR * kR) {
        v.push_back(m.ridge.at(cx + x, cy + y) - mean);
        t.push_back(x * nx + y * ny);
      }
  const auto power = [&](double f) {
    double re = 0, im = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      re += v[i] * std::cos(2 * kPi * f * t[i]);
      im += v[i] * std::sin(2 * kPi * f * t[i]);
    }
    return re * re + im * im;
  };
  // Coarse scan, then a fine one around the best coarse frequency.
  double best_f = 0, best_p = -1;
  for (double f = 1.0 / 14; f <= 1.0 / 5; f += 0.002)
    if (const double p = power(f); p > best_p) best_p = p, best_f = f;
  const double centre = best_f;
  for (double f = centre - 0.002; f <= centre + 0.002; f += 0.0002)
    if (const double p = power(f); p > best_p) best_p = p, best_f = f;
  return 1.0 / best_f;
}

struct FieldCheck {
  std::vector<double> angle_errors;   // degrees
  std::vector<double> period_errors;  // relative
  std::vector<double> period_bias;    // signed, relative
};

FieldCheck check_field(const MasterPrint& m) {
  FieldCheck out;
  for (int y = 24; y < m.height() - 24; y += 14) {
    for (int x = 24; x < m.width() - 24; x += 14) {
      if (m.mask.at(x, y) < 0.999f || m.mask.at(x - 16, y) < 0.999f || m.mask.at(x + 16, y) < 0.999f ||
          m.mask.at(x, y - 16) < 0.999f || m.mask.at(x, y + 16) < 0.999f)
        continue;
      if (!far_from_singular_points(m, x, y, 30)) continue;
      const double want = m.pattern.orientation(x, y);
      out.angle_errors.push_back(angle_diff(measured_orientation(m, x, y, 7), want) * 180 / kPi);
      const double p = measured_period(m, x, y, want);
      out.period_errors.push_back(std::fabs(p - m.pattern.period(x, y)) / m.pattern.period(x, y));
      out.period_bias.push_back((p - m.pattern.period(x, y)) / m.pattern.period(x, y));
    }
  }
  return out;
}

class FpgenMasterFieldTest : public ::testing::TestWithParam<PatternClass> {};

TEST_P(FpgenMasterFieldTest, RidgesFollowTheOrientationAndFrequencyMaps) {
  MasterParams params;
  params.pattern = GetParam();
  for (uint64_t seed : {11u}) {
    const MasterPrint m = make_master(seed, params);
    ASSERT_EQ(m.pattern.pattern_class(), GetParam());
    const FieldCheck c = check_field(m);
    ASSERT_GT(c.angle_errors.size(), 80u) << "too few blocks inside the pad";
    EXPECT_LT(quantile(c.angle_errors, 0.5), 5.0) << pattern_name(GetParam()) << " seed " << seed;
    EXPECT_LT(quantile(c.angle_errors, 0.9), 12.0) << pattern_name(GetParam()) << " seed " << seed;
    // Minutiae and curvature disturb the local spacing a little; a wrong
    // frequency map would be off by a quarter or more everywhere.
    EXPECT_LT(quantile(c.period_errors, 0.5), 0.08) << pattern_name(GetParam()) << " seed " << seed;
    EXPECT_LT(quantile(c.period_errors, 0.8), 0.16) << pattern_name(GetParam()) << " seed " << seed;
    EXPECT_LT(std::fabs(quantile(c.period_bias, 0.5)), 0.05) << pattern_name(GetParam()) << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, FpgenMasterFieldTest,
                         ::testing::Values(PatternClass::Arch, PatternClass::TentedArch, PatternClass::LeftLoop,
                                           PatternClass::RightLoop, PatternClass::Whorl, PatternClass::DoubleLoop),
                         [](const auto& info) {
                           std::string n = pattern_name(info.param);
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(FpgenMasterTest, SingularPointsMatchTheClass) {
  struct Case {
    PatternClass cls;
    int cores, deltas;
  };
  for (const Case& c : {Case{PatternClass::Arch, 0, 0}, Case{PatternClass::TentedArch, 1, 1},
                        Case{PatternClass::LeftLoop, 1, 1}, Case{PatternClass::Whorl, 2, 2},
                        Case{PatternClass::DoubleLoop, 2, 2}}) {
    Rng rng(5);
    const auto p = FingerPattern::random(c.cls, 256, 320, rng);
    int cores = 0, deltas = 0;
    for (const auto& s : p.singular_points()) (s.kind == SingularPoint::Kind::Core ? cores : deltas)++;
    EXPECT_EQ(cores, c.cores) << pattern_name(c.cls);
    EXPECT_EQ(deltas, c.deltas) << pattern_name(c.cls);
  }
  // A loop's ridge flow turns by half a turn around its core: the
  // orientation on a small circle around it winds by pi.
  Rng rng(9);
  const auto loop = FingerPattern::random(PatternClass::RightLoop, 256, 320, rng);
  const auto core = loop.singular_points()[0];
  double wind = 0, prev = loop.orientation(core.x + 6, core.y);
  for (int i = 1; i <= 72; ++i) {
    const double a = 2 * kPi * i / 72;
    const double cur = loop.orientation(core.x + 6 * std::cos(a), core.y + 6 * std::sin(a));
    double d = cur - prev;
    if (d > kPi / 2) d -= kPi;
    if (d < -kPi / 2) d += kPi;
    wind += d;
    prev = cur;
  }
  EXPECT_NEAR(wind, kPi, 0.05);
}

// Ridge endings and bifurcations by the crossing number on a thinned ridge
// map (Zhang-Suen thinning), away from the pad's edge.
int count_minutiae(const MasterPrint& m) {
  const int w = m.width(), h = m.height();
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<size_t>(y) * w + x] = m.ridge.at(x, y) > 0.5f && m.mask.at(x, y) > 0.5f;
  auto px = [&](int x, int y) -> int { return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : img[static_cast<size_t>(y) * w + x]; };
  for (bool changed = true; changed;) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<size_t> clear;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (!px(x, y)) continue;
          const int n[8] = {px(x, y - 1), px(x + 1, y - 1), px(x + 1, y), px(x + 1, y + 1),
                            px(x, y + 1), px(x - 1, y + 1), px(x - 1, y), px(x - 1, y - 1)};
          int b = 0, a = 0;
          for (int i = 0; i < 8; ++i) b += n[i], a += !n[i] && n[(i + 1) % 8];
          if (b < 2 || b > 6 || a != 1) continue;
          if (pass == 0 ? (n[0] * n[2] * n[4] == 0 && n[2] * n[4] * n[6] == 0)
                        : (n[0] * n[2] * n[6] == 0 && n[0] * n[4] * n[6] == 0))
            clear.push_back(static_cast<size_t>(y) * w + x);
        }
      for (size_t i : clear) img[i] = 0;
      changed = changed || !clear.empty();
    }
  }
  int minutiae = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      if (!px(x, y) || m.mask.at(x, y) < 0.999f) continue;
      // Skip the pad's rim, where every ridge ends.
      bool inner = true;
      for (int d = -12; d <= 12 && inner; d += 4) inner = m.mask.at(std::clamp(x + d, 0, w - 1), y) >= 0.999f &&
                                                          m.mask.at(x, std::clamp(y + d, 0, h - 1)) >= 0.999f;
      if (!inner) continue;
      const int n[8] = {px(x, y - 1), px(x + 1, y - 1), px(x + 1, y), px(x + 1, y + 1),
                        px(x, y + 1), px(x - 1, y + 1), px(x - 1, y), px(x - 1, y - 1)};
      int cn = 0;
      for (int i = 0; i < 8; ++i) cn += std::abs(n[i] - n[(i + 1) % 8]);
      cn /= 2;
      if (cn == 1 || cn == 3) ++minutiae;
    }
  return minutiae;
}

TEST(FpgenMasterTest, MinutiaeArise) {
  // A full print carries a few dozen endings and bifurcations; neither none
  // (a perfect grating) nor hundreds (noise).
  for (uint64_t seed : {31u, 32u, 33u}) {
    const int n = count_minutiae(make_master(seed));
    EXPECT_GE(n, 20) << seed;
    EXPECT_LE(n, 150) << seed;
  }
}

TEST(FpgenMasterTest, SameSeedSameMasterOtherSeedOtherMaster) {
  MasterParams small;
  small.width = 128;
  small.height = 160;
  const MasterPrint a = make_master(77, small), b = make_master(77, small), c = make_master(78, small);
  EXPECT_EQ(a.ridge.values(), b.ridge.values());
  EXPECT_EQ(a.mask.values(), b.mask.values());
  EXPECT_NE(a.ridge.values(), c.ridge.values());
}

TEST(FpgenMasterTest, RidgesAreBalancedInsideThePad) {
  const MasterPrint m = make_master(3);
  double ridge = 0, n = 0;
  for (size_t i = 0; i < m.ridge.size(); ++i) {
    if (m.mask.values()[i] < 1.0f) continue;
    ridge += m.ridge.values()[i] > 0.5f;
    n += 1;
  }
  ASSERT_GT(n, 30000);
  EXPECT_NEAR(ridge / n, 0.5, 0.1);
}

}  // namespace
}  // namespace fpgen
