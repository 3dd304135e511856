// Ridge growth: starting from white noise, each pass filters every pixel
// with the even Gabor kernel tuned to the local ridge direction and period
// and then saturates the result. After a few passes the noise has organised
// into ridges that follow the field; where two ridge phases meet, endings
// and bifurcations form on their own, as minutiae do in real skin. The
// skin's fine texture (pores, rough edges) is laid on the grown ridges.
#include "fpgen/master.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "skin_texture.h"

namespace fpgen {

namespace {

constexpr int kOrientations = 36;
constexpr double kMinPeriod = 6.0;
constexpr double kPeriodStep = 0.25;
constexpr int kPeriods = 33;  // 6.0 .. 14.0 pixels
constexpr int kRadius = 8;
constexpr int kSide = 2 * kRadius + 1;

using Kernel = std::array<float, kSide * kSide>;

// The kernel bank: kOrientations x kPeriods even Gabor kernels with zero
// mean (so flat regions decay) and unit energy.
class GaborBank {
 public:
  GaborBank() : k_(static_cast<size_t>(kOrientations) * kPeriods) {
    for (int o = 0; o < kOrientations; ++o) {
      const double theta = std::numbers::pi * o / kOrientations;
      // Unit vector across the ridges.
      const double nx = -std::sin(theta), ny = std::cos(theta);
      for (int f = 0; f < kPeriods; ++f) {
        const double period = kMinPeriod + kPeriodStep * f;
        const double su = 0.55 * period, sv = 0.55 * period;
        Kernel& k = k_[index(o, f)];
        double sum = 0, wsum = 0;
        std::array<double, kSide * kSide> env{};
        for (int dy = -kRadius; dy <= kRadius; ++dy) {
          for (int dx = -kRadius; dx <= kRadius; ++dx) {
            const double u = dx * nx + dy * ny;
            const double v = dx * ny - dy * nx;
            const double e = std::exp(-0.5 * (u * u / (su * su) + v * v / (sv * sv)));
            const int i = (dy + kRadius) * kSide + dx + kRadius;
            env[i] = e;
            k[i] = static_cast<float>(e * std::cos(2 * std::numbers::pi * u / period));
            sum += k[i];
            wsum += e;
          }
        }
        double energy = 0;
        for (int i = 0; i < kSide * kSide; ++i) {
          k[i] = static_cast<float>(k[i] - sum / wsum * env[i]);
          energy += double{k[i]} * k[i];
        }
        const double norm = 1.0 / std::sqrt(energy);
        for (auto& v : k) v = static_cast<float>(v * norm);
      }
    }
  }
  const Kernel& get(int o, int f) const { return k_[index(o, f)]; }

 private:
  static size_t index(int o, int f) { return static_cast<size_t>(o) * kPeriods + f; }
  std::vector<Kernel> k_;
};

const GaborBank& bank() {
  static const GaborBank b;
  return b;
}

// Soft elliptical finger pad.
Plane<float> pad_mask(int w, int h, Rng& rng) {
  Plane<float> m(w, h);
  const double cx = (w - 1) * 0.5 + rng.uniform(-3, 3);
  const double cy = (h - 1) * 0.5 + rng.uniform(0, 8);
  const double ax = w * rng.uniform(0.40, 0.45), ay = h * rng.uniform(0.44, 0.48);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = (x - cx) / ax, dy = (y - cy) / ay;
      // Flatter towards the tip (top) than a plain ellipse.
      const double r = std::sqrt(dx * dx + dy * dy * (dy < 0 ? 0.9 : 1.0));
      const double edge = (1.0 - r) * std::min(ax, ay) / 6.0;  // ~6 px soft edge
      m.at(x, y) = static_cast<float>(std::clamp(edge, 0.0, 1.0));
    }
  }
  return m;
}

}  // namespace

MasterPrint make_master(uint64_t seed, const MasterParams& params) {
  const int w = params.width, h = params.height;
  Rng rng(seed);
  Rng pattern_rng = rng.fork(1), mask_rng = rng.fork(2), noise_rng = rng.fork(3);

  MasterPrint m;
  m.seed = seed;
  m.pattern = params.pattern ? FingerPattern::random(*params.pattern, w, h, pattern_rng)
                             : FingerPattern::random(w, h, pattern_rng);
  m.mask = pad_mask(w, h, mask_rng);

  // Kernel choice per pixel, computed once.
  std::vector<uint16_t> kind(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double th = m.pattern.orientation(x, y);
      int o = static_cast<int>(std::lround(th / std::numbers::pi * kOrientations)) % kOrientations;
      int f = static_cast<int>(std::lround((m.pattern.period(x, y) - kMinPeriod) / kPeriodStep));
      f = std::clamp(f, 0, kPeriods - 1);
      kind[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(o * kPeriods + f);
    }
  }

  // Grow on a frame padded by the kernel radius so no pixel needs a bounds test.
  const int pw = w + 2 * kRadius, ph = h + 2 * kRadius;
  std::vector<float> cur(static_cast<size_t>(pw) * ph, 0.0f), next(cur.size(), 0.0f);
  // Noise only on the pad: pixels off it are never filtered and stay zero in
  // both buffers.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = static_cast<float>(noise_rng.uniform(-1, 1));
      if (m.mask.at(x, y) > 0.0f) cur[static_cast<size_t>(y + kRadius) * pw + x + kRadius] = v;
    }

  const GaborBank& gb = bank();
  for (int it = 0; it < params.iterations; ++it) {
    const bool last = it + 1 == params.iterations;
    double energy = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (m.mask.at(x, y) <= 0.0f) continue;  // off the pad: stays zero
        const uint16_t k = kind[static_cast<size_t>(y) * w + x];
        const Kernel& ker = gb.get(k / kPeriods, k % kPeriods);
        const float* src = &cur[static_cast<size_t>(y) * pw + x];
        float acc = 0;
        for (int dy = 0; dy < kSide; ++dy) {
          const float* row = src + static_cast<size_t>(dy) * pw;
          const float* kr = &ker[dy * kSide];
          for (int dx = 0; dx < kSide; ++dx) acc += row[dx] * kr[dx];
        }
        next[static_cast<size_t>(y + kRadius) * pw + x + kRadius] = acc;
        energy += double{acc} * acc;
      }
    }
    const double rms = std::sqrt(energy / (static_cast<double>(w) * h)) + 1e-12;
    const float gain = static_cast<float>((last ? 1.1 : 2.2) / rms);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float& v = next[static_cast<size_t>(y + kRadius) * pw + x + kRadius];
        v = last ? std::tanh(v * gain) : std::clamp(v * gain, -1.0f, 1.0f);
      }
    }
    std::swap(cur, next);
  }

  m.ridge = Plane<float>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.ridge.at(x, y) = 0.5f + 0.5f * cur[static_cast<size_t>(y + kRadius) * pw + x + kRadius];
  add_skin_texture(m, rng.fork(5));
  return m;
}

}  // namespace fpgen
