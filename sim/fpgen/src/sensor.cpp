// Raw frame formation: raw = offset + drift - gain x contact x drop(ridge)
// + noise, clamped to 12 bits, with bad pixels applied last.
#include "fpgen/sensor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace fpgen {

SensorModel::SensorModel(const ChipGeometry& g, uint64_t seed, const SensorParams& params)
    : SensorModel(g, seed, params, nullptr) {}

SensorModel::SensorModel(const ChipGeometry& g, uint64_t seed, const SensorParams& params, const DefectPlan& plan)
    : SensorModel(g, seed, params, &plan) {}

// Both public constructors end here; a null plan means the bad pixels are drawn at random. Those
// draws have their own stream, so using a plan leaves the offsets and band gains of a seed
// unchanged.
SensorModel::SensorModel(const ChipGeometry& g, uint64_t seed, const SensorParams& params, const DefectPlan* plan)
    : geo_(g), params_(params), offset_(g.cols, g.rows), gain_(g.cols, g.rows) {
  Rng rng(seed);
  Rng pat = rng.fork(1), band = rng.fork(2), bad = rng.fork(3);
  std::vector<double> row_off(g.rows), col_off(g.cols), row_gain(g.rows), col_gain(g.cols);
  // The four band lists share one stream, so their order is part of what a seed means.
  for (auto& v : row_off) v = band.normal(0, params.band_sigma);
  for (auto& v : col_off) v = band.normal(0, params.band_sigma);
  for (auto& v : row_gain) v = band.normal(0, params.gain_sigma * 0.5);
  for (auto& v : col_gain) v = band.normal(0, params.gain_sigma * 0.5);
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < g.cols; ++c) {
      double off = params.level + row_off[r] + col_off[c] + pat.normal(0, params.pattern_sigma);
      // A gentle vignetting across the die.
      const double u = (c - (g.cols - 1) * 0.5) / g.cols, v = (r - (g.rows - 1) * 0.5) / g.rows;
      // u and v stay within half a unit of the centre, so a corner loses almost half of
      // params.vignetting and the centre nothing.
      off -= params.vignetting * (u * u + v * v);
      offset_.at(c, r) = static_cast<float>(off);
      // The gain varies around 1 and scales only the finger's signal in render(), not the offset.
      gain_.at(c, r) = static_cast<float>(1.0 + row_gain[r] + col_gain[c] + pat.normal(0, params.gain_sigma));
    }
  }
  if (plan != nullptr) {
    // Must come after the loop above, because plant() multiplies weak pixels into a finished
    // gain_.
    plant(*plan);
    return;
  }
  // Positions are drawn without a check for repeats, so fewer distinct pixels than n_bad may be
  // hit.
  const long n_bad = std::lround(params.bad_pixel_fraction * g.pixels());
  for (long i = 0; i < n_bad; ++i) {
    const auto kind = static_cast<BadPixel::Kind>(bad.range(0, 2));
    bad_.push_back({static_cast<int>(bad.range(0, g.rows - 1)), static_cast<int>(bad.range(0, g.cols - 1)), kind});
  }
}

void SensorModel::plant(const DefectPlan& plan) {
  // Keeps one entry per pixel, the latest in the plan winning: a weak pixel added after a dead
  // column through it ends up weak. It also means a weak gain is multiplied in just once per
  // pixel.
  std::vector<int> index(static_cast<size_t>(geo_.pixels()), -1);  // pixel -> entry of bad_
  auto put = [&](int r, int c, const BadPixel& d) {
    if (r < 0 || c < 0 || r >= geo_.rows || c >= geo_.cols) return;
    int& slot = index[static_cast<size_t>(r) * geo_.cols + c];
    if (slot < 0) {
      slot = static_cast<int>(bad_.size());
      bad_.push_back({r, c, d.kind, d.gain});
    } else {
      bad_[static_cast<size_t>(slot)] = {r, c, d.kind, d.gain};
    }
  };
  for (const BadPixel& d : plan.entries_) {
    // kWholeLine as the row means every row of one column, and the other way round below.
    if (d.row == DefectPlan::kWholeLine) {
      for (int r = 0; r < geo_.rows; ++r) put(r, d.col, d);
    } else if (d.col == DefectPlan::kWholeLine) {
      for (int c = 0; c < geo_.cols; ++c) put(d.row, c, d);
    } else {
      put(d.row, d.col, d);
    }
  }
  // A weak pixel's gain is part of the fixed pattern.
  for (const BadPixel& b : bad_)
    if (b.kind == BadPixel::Kind::Weak) gain_.at(b.col, b.row) = static_cast<float>(gain_.at(b.col, b.row) * b.gain);
}

// Takes any position, since a plan does not know the sensor's size; plant() drops what falls
// outside. Returning the plan lets calls be chained.
DefectPlan& DefectPlan::add(int row, int col, Kind kind, double gain) {
  entries_.push_back({row, col, kind, gain});
  return *this;
}

// (row, col) is the top left corner, and a size of 3 adds nine entries.
DefectPlan& DefectPlan::cluster(int row, int col, Kind kind, int size) {
  for (int r = row; r < row + size; ++r)
    for (int c = col; c < col + size; ++c) add(r, c, kind, 1.0);
  return *this;
}

// A uniform touch with full contact everywhere. Its planes must have the sensor's rows and
// columns, or render() throws.
Impression flat_stamp(int rows, int cols, double ridge_level) {
  Impression imp;
  imp.ridge = Plane<float>(cols, rows, static_cast<float>(ridge_level));
  imp.contact = Plane<float>(cols, rows, 1.0f);
  return imp;
}

// Builds a frame from the fixed offset, the conditions and, if imp is not null, the finger. Noise
// starts from cond.noise_seed on each call, so equal inputs give equal frames.
Frame SensorModel::render(const Impression* imp, const FrameConditions& cond) const {
  const int rows = geo_.rows, cols = geo_.cols;
  if (imp && (imp->ridge.width() != cols || imp->ridge.height() != rows))
    throw std::invalid_argument("impression does not match the sensor geometry");
  Rng noise(cond.noise_seed);
  // A negative noise_sigma selects the sensor's own value, while zero turns noise off.
  const double sigma = cond.noise_sigma >= 0 ? cond.noise_sigma : params_.noise_sigma;
  const double stripe = geo_.centre_stripe ? params_.stripe + cond.stripe_shift : 0.0;
  Frame f;
  f.rows = rows;
  f.cols = cols;
  f.pixels.resize(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double v = offset_.at(c, r) + cond.drift + cond.drift_slope * c + cond.drift_slope_rows * r;
      // The stripe is one row and three columns; on a 160 x 160 sensor, row 79 and columns 78 to
      // 80. The single test adds it once where they cross.
      if (stripe != 0 && (r == rows / 2 - 1 || (c >= cols / 2 - 2 && c <= cols / 2))) v += stripe;
      if (imp) {
        // valley_fill lifts the valley signal towards the ridge signal. With drops of 100 and 500,
        // a fill of 0.25 gives a valley of 200; at contrast 1 and ridge 0.5 the drop is 200 + 300
        // * 0.5 = 350.
        const double valley = params_.valley_drop + cond.valley_fill * (params_.ridge_drop - params_.valley_drop);
        const double drop = valley + cond.ridge_contrast * (params_.ridge_drop - valley) * imp->ridge.at(c, r);
        v -= cond.finger_scale * gain_.at(c, r) * imp->contact.at(c, r) * drop;
      }
      if (sigma > 0) v += sigma * noise.noise();
      f.pixels[static_cast<size_t>(r) * cols + c] = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, long{kRawMax}));
    }
  }
  // Runs after the pixel loop so that noise and finger cannot alter a stuck value. A dead pixel
  // shows its bare offset, without drift or stripe.
  for (const auto& b : bad_) {
    uint16_t& px = f.pixels[static_cast<size_t>(b.row) * cols + b.col];
    switch (b.kind) {
      case BadPixel::Kind::StuckLow: px = 0; break;
      case BadPixel::Kind::StuckHigh: px = kRawMax; break;
      case BadPixel::Kind::Dead: px = static_cast<uint16_t>(std::clamp(std::lround(offset_.at(b.col, b.row)), 0L, long{kRawMax})); break;
      case BadPixel::Kind::Weak: break;  // in the gain already
    }
  }
  return f;
}

// Copies evenly spaced lines out of a full frame, one per output row; when transposed, each line
// is a sensor column. A sensor without navigation lines gives an empty frame.
Frame SensorModel::cut_nav(const Frame& img) const {
  Frame n;
  if (geo_.nav_lines <= 0) return n;
  n.rows = geo_.nav_lines;
  n.cols = geo_.nav_stride;
  n.pixels.resize(static_cast<size_t>(n.rows) * n.cols);
  for (int l = 0; l < n.rows; ++l) {
    const int at = nav_line_position(l);
    for (int k = 0; k < n.cols; ++k)
      n.pixels[static_cast<size_t>(l) * n.cols + k] = geo_.nav_transposed ? img.at(k, at) : img.at(at, k);
  }
  return n;
}

// Centres the group of lines across the sensor. Eight lines with a gap of 4 span 29, so on 160
// rows they start at (160 - 29) / 2 = 65 and end at 93. A span wider than the sensor starts at 0.
int SensorModel::nav_line_position(int l) const {
  const int across = geo_.nav_transposed ? geo_.cols : geo_.rows;
  const int span = (geo_.nav_lines - 1) * geo_.nav_gap + 1;
  return std::max(0, (across - span) / 2) + l * geo_.nav_gap;
}

Frame SensorModel::base_frame(const FrameConditions& cond) const { return render(nullptr, cond); }
Frame SensorModel::finger_frame(const Impression& imp, const FrameConditions& cond) const { return render(&imp, cond); }
// Renders the whole frame before cutting, so the lines match finger_frame() for the same
// conditions, noise and bad pixels included.
Frame SensorModel::nav_frame(const Impression& imp, const FrameConditions& cond) const { return cut_nav(render(&imp, cond)); }
Frame SensorModel::nav_base_frame(const FrameConditions& cond) const { return cut_nav(render(nullptr, cond)); }

}  // namespace fpgen
