// A capacitive sensor of one chip type: a fixed pattern of per-pixel
// offsets and gains (with row and column banding, a centre stripe and bad
// pixels) that turns impressions into the chip's 12-bit raw frames, where a
// finger lowers the reading.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "fpgen/chip.h"
#include "fpgen/impression.h"
#include "fpgen/plane.h"

namespace fpgen {

inline constexpr uint16_t kRawMax = 4095;

struct Frame {
  int rows = 0;
  int cols = 0;  // row stride in pixels
  std::vector<uint16_t> pixels;
  uint16_t at(int r, int c) const { return pixels[static_cast<size_t>(r) * cols + c]; }
};

struct SensorParams {
  double level = 3000;         // mean no-finger reading
  double pattern_sigma = 25;   // per-pixel offset spread
  double band_sigma = 12;      // per-row and per-column offset spread
  double gain_sigma = 0.04;    // per-pixel relative gain spread
  double stripe = 30;          // extra offset of the centre row and columns
  double valley_drop = 320;    // reading drop under skin between ridges
  double ridge_drop = 1150;    // reading drop under a ridge
  double noise_sigma = 3;      // temporal noise per frame
  double bad_pixel_fraction = 0.0008;
  double vignetting = 60;      // reading loss towards the die's corners, counts
};

// What differs from one captured frame to the next.
struct FrameConditions {
  uint64_t noise_seed = 0;
  double drift = 0;           // offset of every pixel (temperature), counts
  double drift_slope = 0;     // extra counts per column across the frame
  double stripe_shift = 0;    // change of the centre stripe since the base
  double finger_scale = 1.0;  // scale of the finger signal (negative: raises the reading)
  double noise_sigma = -1;    // < 0: the sensor's own noise
  double drift_slope_rows = 0;  // extra counts per row down the frame
  double ridge_contrast = 1.0;  // scale of the ridge-valley difference (contact settling)
  double valley_fill = 0.0;     // 0..1: pressure flattens ridges, valleys read like ridges
};

class DefectPlan;

class SensorModel {
 public:
  SensorModel(const ChipGeometry& geometry, uint64_t seed, const SensorParams& params = {});
  // The plan's defects replace the random bad pixels.
  SensorModel(const ChipGeometry& geometry, uint64_t seed, const SensorParams& params, const DefectPlan& plan);

  const ChipGeometry& geometry() const { return geo_; }
  const SensorParams& params() const { return params_; }
  const Plane<float>& offset() const { return offset_; }
  const Plane<float>& gain() const { return gain_; }

  struct BadPixel {
    // Dead: reads its own offset whatever lies on it or drifts; Weak: its
    // gain is scaled by `gain` (a finger moves it less, or more).
    enum class Kind { StuckLow, StuckHigh, Dead, Weak };
    int row, col;
    Kind kind;
    double gain = 1.0;
  };
  // With a defect plan, exactly its pixels; otherwise random ones.
  const std::vector<BadPixel>& bad_pixels() const { return bad_; }

  // No-finger frame.
  Frame base_frame(const FrameConditions& cond = {}) const;
  // A frame of the impression (rendered for this sensor's rows x cols).
  Frame finger_frame(const Impression& imp, const FrameConditions& cond = {}) const;
  // Navigation frames: nav_lines lines of nav_stride pixels, every
  // nav_gap-th image column (or row) across the centre of the die (see
  // ChipGeometry). Empty for chips without.
  Frame nav_frame(const Impression& imp, const FrameConditions& cond = {}) const;
  Frame nav_base_frame(const FrameConditions& cond = {}) const;
  // Image column (transposed chips) or row of navigation line l.
  int nav_line_position(int l) const;

 private:
  SensorModel(const ChipGeometry& geometry, uint64_t seed, const SensorParams& params, const DefectPlan* plan);
  void plant(const DefectPlan& plan);
  Frame render(const Impression* imp, const FrameConditions& cond) const;
  Frame cut_nav(const Frame& image) const;

  ChipGeometry geo_;
  SensorParams params_;
  Plane<float> offset_;
  Plane<float> gain_;
  std::vector<BadPixel> bad_;
};

// Defects to plant on a sensor. The model built with it reports the planted
// pixels as its bad_pixels(), the truth of a test. Positions outside the
// sensor are dropped; a pixel named twice keeps its last defect.
class DefectPlan {
 public:
  using Kind = SensorModel::BadPixel::Kind;
  DefectPlan& pixel(int row, int col, Kind kind) { return add(row, col, kind, 1.0); }
  DefectPlan& weak(int row, int col, double gain) { return add(row, col, Kind::Weak, gain); }
  // size x size pixels with (row, col) as the top-left corner.
  DefectPlan& cluster(int row, int col, Kind kind, int size = 5);
  DefectPlan& column(int col, Kind kind) { return add(kWholeLine, col, kind, 1.0); }  // every row
  DefectPlan& row(int row, Kind kind) { return add(row, kWholeLine, kind, 1.0); }     // every column

 private:
  friend class SensorModel;
  static constexpr int kWholeLine = std::numeric_limits<int>::min();
  DefectPlan& add(int row, int col, Kind kind, double gain);
  std::vector<SensorModel::BadPixel> entries_;  // in order; kWholeLine spans a line
};

// A flat stamp pressed on the whole window: full contact and one ridge level
// (0 valley .. 1 ridge) everywhere, the frame of the factory's pixel tests.
Impression flat_stamp(int rows, int cols, double ridge_level = 0.5);

}  // namespace fpgen
