/*
 * Supplies the float maths, vector normalising, spread and matrix inversion that the fits and
 * orientation code build on. It keeps no state; results go to the caller's arrays or the return
 * value. Failure is reported by false, and callers have to check it before using an inverse.
 */
#include "rmq_math.h"

#include <cmath>
#include <cstring>

namespace rmq {

float sqrt_f(float x) { return std::sqrt(x); }
float sin_f(float x) { return std::sin(x); }
float cos_f(float x) { return std::cos(x); }
float asin_f(float x) { return std::asin(x); }
float atan2_f(float y, float x) { return std::atan2(y, x); }
// x must not be negative: pow with a fractional exponent then gives NaN.
float cbrt_f(float x) { return std::pow(x, 1.0f / 3.0f); }

bool normalize3(const float v[3], float out[3]) {
  const float len = sqrt_f(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The negated test sends a NaN length down the same path as a zero vector.
  if (!(len > 0.0f)) {
    out[0] = out[1] = out[2] = 0.0f;
    return false;
  }
  for (int i = 0; i < 3; ++i) out[i] = v[i] / len;
  return true;
}

float stdev(const float* values, int n) {
  if (n < 1) return 0.0f;
  float mean = 0.0f;
  for (int i = 0; i < n; ++i) mean += values[i];
  mean /= static_cast<float>(n);
  float var = 0.0f;
  for (int i = 0; i < n; ++i) var += (values[i] - mean) * (values[i] - mean);
  return sqrt_f(var / static_cast<float>(n));
}

bool invert(const float* a, float* inv, int n) {
  if (n < 2 || n > 9) return false;
  // The matrix with an identity block appended.
  float w[9][18];
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      w[r][c] = a[r * 9 + c];
      w[r][n + c] = (r == c) ? 1.0f : 0.0f;
    }
  }
  for (int col = 0; col < n; ++col) {
    // Only an exact zero is exchanged; a tiny pivot is used as it stands.
    if (w[col][col] == 0.0f) {
      int swap = -1;
      for (int r = col + 1; r < n; ++r) {
        if (w[r][col] != 0.0f) {
          swap = r;
          break;
        }
      }
      if (swap < 0) return false;
      float tmp[18];
      std::memcpy(tmp, w[col], sizeof tmp);
      std::memcpy(w[col], w[swap], sizeof tmp);
      std::memcpy(w[swap], tmp, sizeof tmp);
    }
    // Copied first, because the division loop overwrites w[col][col] on its way.
    const float pivot = w[col][col];
    for (int c = 0; c < 2 * n; ++c) w[col][c] /= pivot;
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const float f = w[r][col];
      if (f == 0.0f) continue;
      for (int c = 0; c < 2 * n; ++c) w[r][c] -= f * w[col][c];
    }
  }
  for (int r = 0; r < n; ++r) {
    if (w[r][r] == 0.0f) return false;
    for (int c = 0; c < n; ++c) {
      const float v = w[r][n + c];
      if (!std::isfinite(v)) return false;
      inv[r * 9 + c] = v;
    }
  }
  return true;
}

}  // namespace rmq
