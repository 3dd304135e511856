/*
 * Produces a repeatable series of synthetic magnetometer and accelerometer samples. The
 * constructor settles the distortion and its inverse; each call to next() then derives a pose from
 * the running index, rotates the world field and gravity into the device frame, and adds
 * distortion, offset and noise. Poses, noise and random distortion draw from one seeded generator,
 * so adding or reordering a draw changes the values that follow it.
 */
#include "field_generator.h"

#include <cmath>

namespace compass_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGravity = 9807.0;  // mm/s^2

double rad(double deg) { return deg * kPi / 180.0; }

// Adjugate over determinant, row by row. a must not be singular, and out must be a separate array
// because a is still read while out is filled.
void invert3(const double* a, double* out) {
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  out[0] = (a[4] * a[8] - a[5] * a[7]) / det;
  out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  out[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
  out[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  out[6] = (a[3] * a[7] - a[4] * a[6]) / det;
  out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

void mul(const double* a, const double* b, double* out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

// Rotations about x, y and z by an angle in radians.
void rot(int axis, double a, double* out) {
  const double c = std::cos(a), s = std::sin(a);
  const double x[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  const double y[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  const double z[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  const double* src = axis == 0 ? x : axis == 1 ? y : z;
  for (int i = 0; i < 9; ++i) out[i] = src[i];
}

// v_device = R^T v_world.
void to_device(const double* r, const double* w, double* out) {
  // Indexing r by column applies the transpose, which for a rotation is the inverse.
  for (int i = 0; i < 3; ++i) out[i] = r[i] * w[0] + r[3 + i] * w[1] + r[6 + i] * w[2];
}

}  // namespace

FieldGenerator::FieldGenerator(const Config& config) : config_(config), rng_(config.seed) {
  for (int i = 0; i < 9; ++i) s_[i] = config.soft_iron[i];
  for (int i = 0; i < 3; ++i) h_[i] = config.hard_iron[i];
  if (config.random_distortion) {
    // Lower-triangular, determinant 1, inside the library's limits.
    std::uniform_real_distribution<double> diag(0.96, 1.04), yx(-0.06, 0.06), zxy(-0.2, 0.2),
        offset(-30.0, 30.0);
    const double s00 = diag(rng_), s11 = diag(rng_);
    const double s10 = yx(rng_), s20 = zxy(rng_), s21 = zxy(rng_);
    // The last entry cancels the other two on the diagonal: 1.04 and 0.96 give 1 / 0.9984, about
    // 1.0016.
    const double s[9] = {s00, 0, 0, s10, s11, 0, s20, s21, 1.0 / (s00 * s11)};
    for (int i = 0; i < 9; ++i) s_[i] = s[i];
    for (double& h : h_) h = offset(rng_);
  }
  invert3(s_, s_inv_);
}

void FieldGenerator::pose(int index, double* heading, double* pitch, double* roll) {
  // k ends as the position inside the chosen segment: with segments of 100 and 50 samples, index
  // 120 gives k = 20 in the second. Past the end the last segment is used with k counted from the
  // total, so index 160 gives 10. The list must not be empty, since back() is taken first.
  int k = index;
  const Segment* seg = &config_.segments.back();
  for (const Segment& s : config_.segments) {
    if (k < s.samples) {
      seg = &s;
      break;
    }
    k -= s.samples;
  }
  if (seg->kind == Segment::kHold) {
    *heading = seg->heading;
    *pitch = seg->pitch;
    *roll = seg->roll;
    return;
  }
  // A turning, swinging motion that spreads the field over the sphere.
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  const double t = static_cast<double>(k);
  *heading = std::fmod(360.0 * t / 100.0 + jitter(rng_), 360.0);
  // fmod keeps the sign of its first argument, so a jitter of -0.3 at k = 0 becomes 359.7.
  if (*heading < 0) *heading += 360.0;
  *pitch = 70.0 * std::sin(2 * kPi * t / 37.0) + jitter(rng_);
  *roll = 65.0 * std::sin(2 * kPi * t / 53.0 + 1.0) + jitter(rng_);
}

Sample FieldGenerator::next() {
  Sample out;
  out.index = index_++;
  pose(out.index, &out.heading, &out.pitch, &out.roll);

  // Device to world (east, north, up): heading turns clockwise seen from
  // above, then pitch about the device's x axis, then roll about its y axis.
  double rz[9], rx[9], ry[9], t[9], r[9];
  rot(2, -rad(out.heading), rz);
  rot(0, -rad(out.pitch), rx);
  rot(1, -rad(out.roll), ry);
  mul(rz, rx, t);
  mul(t, ry, r);

  const double inc = rad(config_.inclination);
  // Positive inclination points the field downward: 50 at 60 degrees gives 25 north and -43.3 up.
  const double field_w[3] = {0.0, config_.field * std::cos(inc), -config_.field * std::sin(inc)};
  const double up_w[3] = {0.0, 0.0, kGravity};
  double b[3], g[3];
  to_device(r, field_w, b);
  to_device(r, up_w, g);

  // The distribution needs a positive deviation, so 1.0 is passed when noise is off; the loop then
  // draws nothing from it.
  std::normal_distribution<double> noise(0.0, config_.noise > 0 ? config_.noise : 1.0);
  std::normal_distribution<double> acc_noise(0.0, config_.accel_noise > 0 ? config_.accel_noise : 1.0);
  for (int i = 0; i < 3; ++i) {
    // The inverse of the soft iron is applied before the hard iron is added, so s_ * (mag - h_)
    // gives back the true field, apart from noise.
    const double distorted = s_inv_[i * 3] * b[0] + s_inv_[i * 3 + 1] * b[1] + s_inv_[i * 3 + 2] * b[2];
    out.mag[i] = distorted + h_[i] + (config_.noise > 0 ? noise(rng_) : 0.0);
    out.acc[i] = g[i] + (config_.accel_noise > 0 ? acc_noise(rng_) : 0.0);
  }
  return out;
}

}  // namespace compass_sim
