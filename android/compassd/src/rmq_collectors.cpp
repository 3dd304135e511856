/*
 * Finds a hard-iron offset from sample sets kept beside the main one, either by fitting a sphere
 * or by matching field changes to the gyroscope's rates. Each collector appends a sample, waits
 * until its set is full, checks that the device moved enough and then solves. Success empties the
 * set, while failure drops the oldest samples so that the window slides on. The two second-set
 * collectors share the same arrays and their reference radius, and work in the shared buffer
 * mag_data_tmp, whose contents do not outlast a call.
 */
#include "rmq_collectors.h"

#include <cmath>
#include <cstring>

#include "compass/rmq_data.h"
#include "rmq_calibration.h"
#include "rmq_fit.h"
#include "rmq_math.h"

namespace rmq {

namespace {

constexpr int kCap = RMQ_SET_CAPACITY;
constexpr float kMaxPlanarStdev = 40.0f;  // mode 2: x and y field deviations at most this

inline float& at(float* set, int axis, int i) { return set[axis * kCap + i]; }

// Drops the k oldest columns of rows (each kCap long) holding n samples.
int drop_rows(float* const* rows, int count, int n, int k) {
  // Returns the new count: nothing to drop keeps n, and dropping n or more empties the set without
  // moving data.
  if (k <= 0) return n;
  if (k >= n) return 0;
  for (int r = 0; r < count; ++r)
    std::memmove(rows[r], rows[r] + k, static_cast<size_t>(n - k) * sizeof(float));
  return n - k;
}

void drop_ctn(int k) {
  // The list must name each row of the set; one left out would no longer line up with the other
  // rows after a drop.
  float* rows[] = {ctn_data_mag, ctn_data_mag + kCap, ctn_data_mag + 2 * kCap, ctn_data_gyr,
                   ctn_data_gyr + kCap, ctn_data_gyr + 2 * kCap, ctn_data_gdt};
  ctn_data_num = static_cast<int16_t>(drop_rows(rows, 7, ctn_data_num, k));
}

void drop_fss(int k) {
  // As above, with three rows each for field, orientation and rate and one for the time steps.
  float* rows[] = {fss_data_mag, fss_data_mag + kCap, fss_data_mag + 2 * kCap, fss_data_ori,
                   fss_data_ori + kCap, fss_data_ori + 2 * kCap, fss_data_gyr, fss_data_gyr + kCap,
                   fss_data_gyr + 2 * kCap, fss_data_gdt};
  fss_data_num = static_cast<int16_t>(drop_rows(rows, 10, fss_data_num, k));
}

// S m for every sample of a set into out.
void soft_iron_times(const float* set, int n, float* out) {
  for (int i = 0; i < n; ++i) {
    const float m[3] = {set[i], set[kCap + i], set[2 * kCap + i]};
    // The offset is not subtracted here, so a centre found in the result lies in corrected space
    // and must go through raw_offset.
    for (int r = 0; r < 3; ++r)
      out[r * kCap + i] = sfi_array[r * 3] * m[0] + sfi_array[r * 3 + 1] * m[1] + sfi_array[r * 3 + 2] * m[2];
  }
}

// h = S^-1 c: an offset found in the soft-iron-corrected space.
bool raw_offset(const float c[3], float h[3]) {
  // The matrix is laid out in rows nine wide for invert, hence the index r * 9 here and in the
  // result.
  float s[27] = {}, inv[27];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) s[r * 9 + k] = sfi_array[r * 3 + k];
  if (!invert(s, inv, 3)) return false;
  for (int r = 0; r < 3; ++r) h[r] = inv[r * 9] * c[0] + inv[r * 9 + 1] * c[1] + inv[r * 9 + 2] * c[2];
  return true;
}

// Mean, largest and smallest distance of a set's samples from a centre.
void radii(const float* set, int n, const float c[3], float* mean, float* largest, float* smallest) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d[3] = {set[i] - c[0], set[kCap + i] - c[1], set[2 * kCap + i] - c[2]};
    const float len = sqrt_f(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    sum += len;
    // The first sample seeds both extremes. An empty set leaves them as the caller set them.
    if (i == 0 || len > *largest) *largest = len;
    if (i == 0 || len < *smallest) *smallest = len;
  }
  *mean = n > 0 ? sum / static_cast<float>(n) : 0.0f;
}

// The radius test of the second sets: the mean within fss_radius times
// 1 +- fss_radius_ratio, the extremes within half of mag_radius_wide of it.
bool radius_test(float mean, float largest, float smallest) {
  // With mag_radius_wide at 15, a mean of 45 allows distances from 37.5 to 52.5.
  return mean >= fss_radius * (1.0f - fss_radius_ratio) && mean <= fss_radius * (1.0f + fss_radius_ratio) &&
         largest - mean <= mag_radius_wide / 2.0f && mean - smallest <= mag_radius_wide / 2.0f;
}

float axis_stdev(const float* set, int axis, int n) { return stdev(set + axis * kCap, n); }

// A second set's result: its offset and radius are taken, the set emptied.
int adopt(const float h[3], float radius, float offset[3]) {
  std::memcpy(offset, h, 3 * sizeof(float));
  // The accepted radius becomes the reference against which the next second set is tested.
  fss_radius = radius;
  fss_data_num = 0;
  return kCollectCalibrated;
}

}  // namespace

// Least squares on a steady field seen from a turning device: dm/dt = -w x (m - h), which
// rearranges to w x h = dm/dt + w x m. Each step adds three equations to the normal equations,
// which are then solved for h. The offset comes out in the same space as the field passed in.
bool solve_rate_offset(const float* mag, const float* gyr, const float* gdt, int n, float h[3]) {
  double ata[3][3] = {}, aty[3] = {};
  int used = 0;
  for (int k = 0; k + 1 < n; ++k) {
    // A sample's time step leads up to it, so the interval from k to k + 1 is stored at k + 1 and
    // the first entry is not used.
    const double dt = gdt[k + 1];
    if (!(dt > 0.0)) continue;
    // Field and rate at the middle of the step, against the step's change.
    const double prev[3] = {mag[k], mag[kCap + k], mag[2 * kCap + k]};
    const double next[3] = {mag[k + 1], mag[kCap + k + 1], mag[2 * kCap + k + 1]};
    double m[3], w[3];
    for (int i = 0; i < 3; ++i) {
      m[i] = (prev[i] + next[i]) / 2;
      w[i] = (static_cast<double>(gyr[i * kCap + k]) + gyr[i * kCap + k + 1]) / 2;
    }
    // w x h = [w]x h.
    const double a[3][3] = {{0, -w[2], w[1]}, {w[2], 0, -w[0]}, {-w[1], w[0], 0}};
    const double wxm[3] = {w[1] * m[2] - w[2] * m[1], w[2] * m[0] - w[0] * m[2], w[0] * m[1] - w[1] * m[0]};
    double y[3];
    for (int i = 0; i < 3; ++i) y[i] = (next[i] - prev[i]) / dt + wxm[i];
    for (int r = 0; r < 3; ++r) {
      // The products are summed in double, since many small terms add up here, and narrowed to
      // float only for the inversion.
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) ata[r][c] += a[i][r] * a[i][c];
      for (int i = 0; i < 3; ++i) aty[r] += a[i][r] * y[i];
    }
    ++used;
  }
  if (used < 3) return false;
  float m9[27] = {}, inv[27];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m9[r * 9 + c] = static_cast<float>(ata[r][c]);
  if (!invert(m9, inv, 3)) return false;
  for (int r = 0; r < 3; ++r) {
    h[r] = static_cast<float>(inv[r * 9] * aty[0] + inv[r * 9 + 1] * aty[1] + inv[r * 9 + 2] * aty[2]);
    // A non-finite component fails the solution, so it cannot reach the calibration.
    if (!std::isfinite(h[r])) return false;
  }
  return true;
}

// Fills a sliding window with each sample it is given, without a spread test, because the solver
// needs consecutive steps.
int collect_continuous(const float m[3], const float g[3], float dt, float offset[3]) {
  // Makes room before storing. At least one sample goes, even when the discard size is zero.
  if (ctn_data_num >= kCap) drop_ctn(ctn_data_discard_size > 0 ? ctn_data_discard_size : 1);
  const int n = ctn_data_num;
  for (int i = 0; i < 3; ++i) {
    at(ctn_data_mag, i, n) = m[i];
    at(ctn_data_gyr, i, n) = g[i];
  }
  ctn_data_gdt[n] = dt;
  ctn_data_num = static_cast<int16_t>(n + 1);
  if (ctn_data_num < ctn_data_size) return kCollectAccepted;

  const int full = ctn_data_num;
  // The rate limits scale with the sample rate, so they bound the rotation per sample rather than
  // per second.
  const float lo = gyr_filter_min * static_cast<float>(rmq_algo_odr);
  const float hi = gyr_filter_max * static_cast<float>(rmq_algo_odr);
  bool usable = true;
  for (int axis = 0; axis < 3 && usable; ++axis) {
    int useful = 0;
    for (int i = 0; i < full; ++i) {
      const float w = std::fabs(at(ctn_data_gyr, axis, i));
      if (w > lo && w < hi) ++useful;
    }
    // With a ratio of 0.6, 12 of 20 samples must turn at a useful rate, and that on each axis
    // separately.
    usable = static_cast<float>(useful) >= fss_gyr_effective_ratio * static_cast<float>(full);
  }
  for (int axis = 0; axis < 3 && usable; ++axis) {
    const float sd = axis_stdev(ctn_data_mag, axis, full);
    // With the deviation limit at 10, x and y must vary by 10 to 40, while z has no upper bound.
    usable = sd >= fss_mag_effective_stdev && (axis == 2 || sd <= kMaxPlanarStdev);
  }
  float h[3];
  if (usable && solve_rate_offset(ctn_data_mag, ctn_data_gyr, ctn_data_gdt, full, h)) {
    std::memcpy(offset, h, sizeof h);
    ctn_data_num = 0;
    return kCollectCalibrated;
  }
  // Dropping 4 of 20 samples means the next attempt comes after 4 new ones.
  drop_ctn(ctn_data_discard_size);
  return kCollectInvalid;
}

int collect_rejected(const float m[3], const float ori[3], float offset[3]) {
  // A set already at capacity has its last sample overwritten, which keeps the index inside the
  // arrays.
  const int n = fss_data_num < kCap ? fss_data_num : kCap - 1;
  for (int i = 0; i < 3; ++i) {
    at(fss_data_mag, i, n) = m[i];
    at(fss_data_ori, i, n) = ori[i];
  }
  fss_data_num = static_cast<int16_t>(n + 1);
  if (fss_data_num < fss_data_size) return kCollectRejected;

  const int full = fss_data_num;
  for (int axis = 0; axis < 3; ++axis) {
    float lo = at(fss_data_mag, axis, 0), hi = lo;
    for (int i = 1; i < full; ++i) {
      lo = std::fmin(lo, at(fss_data_mag, axis, i));
      hi = std::fmax(hi, at(fss_data_mag, axis, i));
    }
    // A field range this wide on one axis is taken as interference. The distinct result lets
    // collect_for_mode pass it on in place of the main set's.
    if (hi - lo > fss_mag_interf_threshold) {
      drop_fss(fss_data_discard_size);
      return kCollectSphereFailed;
    }
  }
  const float sd[3] = {axis_stdev(fss_data_mag, 0, full), axis_stdev(fss_data_mag, 1, full),
                       axis_stdev(fss_data_mag, 2, full)};
  bool moved = false;
  // One axis must deviate by more than 8 and the other two by more than 24 together: 9, 10 and 15
  // pass, since 9 > 8 and 25 > 24.
  for (int i = 0; i < 3; ++i)
    moved |= sd[i] > fss_mag_threshold && sd[(i + 1) % 3] + sd[(i + 2) % 3] > 3.0f * fss_mag_threshold;
  // Only azimuth and pitch, the first two angles, are counted.
  const bool turned = axis_stdev(fss_data_ori, 0, full) + axis_stdev(fss_data_ori, 1, full) > fss_ori_threshold;
  if (moved && turned) {
    soft_iron_times(fss_data_mag, full, mag_data_tmp);
    float c[3], r, mean = 0, largest = 0, smallest = 0, h[3];
    if (sphere_fit(mag_data_tmp, full, c, &r)) {
      radii(mag_data_tmp, full, c, &mean, &largest, &smallest);
      // The sphere is accepted only when its radius fits the reference and its centre can be
      // carried back to raw units.
      if (radius_test(mean, largest, smallest) && raw_offset(c, h)) return adopt(h, r, offset);
    }
  }
  drop_fss(fss_data_discard_size);
  return kCollectRejected;
}

// Solves the offset from rates as mode 2 does, but on the soft-iron-corrected field, and confirms
// it against the main set before adopting it.
int collect_rotation(const float m[3], const float ori[3], const float g[3], float dt, float offset[3]) {
  const int n = fss_data_num < kCap ? fss_data_num : kCap - 1;
  for (int i = 0; i < 3; ++i) {
    at(fss_data_mag, i, n) = m[i];
    at(fss_data_ori, i, n) = ori[i];
    at(fss_data_gyr, i, n) = g[i];
  }
  fss_data_gdt[n] = dt;
  fss_data_num = static_cast<int16_t>(n + 1);
  if (fss_data_num < fss_data_size) return kCollectAccepted;

  const int full = fss_data_num;
  const float field = axis_stdev(fss_data_mag, 0, full) + axis_stdev(fss_data_mag, 1, full) +
                      axis_stdev(fss_data_mag, 2, full);
  const float turned = axis_stdev(fss_data_ori, 0, full) + axis_stdev(fss_data_ori, 1, full);
  float rotation = 0.0f;  // degrees
  for (int i = 0; i < full; ++i) {
    const float w[3] = {at(fss_data_gyr, 0, i), at(fss_data_gyr, 1, i), at(fss_data_gyr, 2, i)};
    // Rate times time step, added up whatever the direction: 1 rad/s over 20 steps of 0.1 s is 2
    // rad, about 115 degrees, well over the 30 required.
    rotation += sqrt_f(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * fss_data_gdt[i] * kRadToDeg;
  }
  if (field >= fss_mag_threshold && turned >= fss_ori_threshold && rotation >= fss_gyr_threshold) {
    soft_iron_times(fss_data_mag, full, mag_data_tmp);
    float hc[3], h[3];
    // An empty main set leaves nothing to check the offset against, so it is not adopted.
    if (solve_rate_offset(mag_data_tmp, fss_data_gyr, fss_data_gdt, full, hc) && raw_offset(hc, h) &&
        dsc_data_num > 0) {
      // The radius test on the main set corrected with the new offset.
      for (int i = 0; i < dsc_data_num; ++i) {
        const float d[3] = {at(dsc_data_mag, 0, i) - h[0], at(dsc_data_mag, 1, i) - h[1],
                            at(dsc_data_mag, 2, i) - h[2]};
        for (int r = 0; r < 3; ++r)
          at(mag_data_tmp, r, i) = sfi_array[r * 3] * d[0] + sfi_array[r * 3 + 1] * d[1] + sfi_array[r * 3 + 2] * d[2];
      }
      // The offset has already been subtracted, so the distances are measured from the origin.
      const float zero[3] = {0, 0, 0};
      float mean = 0, largest = 0, smallest = 0;
      radii(mag_data_tmp, dsc_data_num, zero, &mean, &largest, &smallest);
      // No sphere was fitted here, so the mean distance serves as the new reference radius.
      if (radius_test(mean, largest, smallest)) return adopt(h, mean, offset);
    }
  }
  drop_fss(fss_data_discard_size);
  return kCollectAccepted;
}

}  // namespace rmq
