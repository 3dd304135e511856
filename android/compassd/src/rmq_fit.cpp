/*
 * Fits a sphere or an ellipsoid to magnetometer samples and decides whether the result is usable
 * as a calibration. Both fits are linear least squares: normal_equations sums the products of the
 * chosen terms into DM, and solve_normal inverts DM into invDM and multiplies by the right-hand
 * side. The ellipsoid fit runs this twice, first for the centre and then for the shape about it.
 * validate_calibration is separate and has to be called on the result. DM, invDM and rmq_cali_log
 * are shared globals, so calls must not overlap.
 */
#include "rmq_fit.h"

#include <cmath>
#include <cstring>

#include "compass/rmq_data.h"
#include "rmq_math.h"

namespace rmq {

namespace {

inline float at(const float* set, int axis, int i) { return set[axis * RMQ_SET_CAPACITY + i]; }

// Solves the k x k normal equations held in DM (rows of 9) for rhs through
// invDM; false when DM is singular.
bool solve_normal(const double* rhs, int k, float* out) {
  // DM must have been filled for the same k by normal_equations just before; a later fill replaces
  // it.
  if (!invert(DM, invDM, k)) return false;
  for (int r = 0; r < k; ++r) {
    double s = 0.0;
    for (int c = 0; c < k; ++c) s += static_cast<double>(invDM[r * 9 + c]) * rhs[c];
    out[r] = static_cast<float>(s);
    // A near-singular matrix can pass invert and still overflow here, so the result is checked as
    // well.
    if (!std::isfinite(out[r])) return false;
  }
  return true;
}

// Fills DM with sum(v v^T) and rhs with sum(v * target) over the samples,
// where v has k terms built by terms(x, y, z, v).
template <typename Terms>
void normal_equations(const float* set, int n, const float offset[3], int k, Terms terms,
                      double* rhs) {
  // The sums are kept in double because fourth powers of the samples are added up over the whole
  // set; they are narrowed to float only once complete.
  double m[9][9] = {};
  for (int c = 0; c < k; ++c) rhs[c] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = at(set, 0, i) - offset[0];
    const double y = at(set, 1, i) - offset[1];
    const double z = at(set, 2, i) - offset[2];
    double v[9];
    const double target = terms(x, y, z, v);
    for (int r = 0; r < k; ++r) {
      rhs[r] += v[r] * target;
      for (int c = 0; c < k; ++c) m[r][c] += v[r] * v[c];
    }
  }
  // The smaller fits fill only the top left k x k block, so the rest is cleared of an earlier,
  // larger fit.
  std::memset(DM, 0, sizeof DM);
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < k; ++c) DM[r * 9 + c] = static_cast<float>(m[r][c]);
}

// The quadric terms x^2, y^2, z^2, 2xy, 2xz, 2yz.
void quadric_terms(double x, double y, double z, double* v) {
  v[0] = x * x;
  v[1] = y * y;
  v[2] = z * z;
  v[3] = 2 * x * y;
  v[4] = 2 * x * z;
  v[5] = 2 * y * z;
}

}  // namespace

short trunc_i16(float v) {
  // NaN and out-of-range values are dealt with before the cast, since converting them to short is
  // undefined. 40000 gives 32767 and -1.9 gives -1.
  if (!(v == v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<short>(v);
}

bool sphere_fit(const float* set, int n, float centre[3], float* radius) {
  // E = x^2 + y^2 + z^2 = p0 x + p1 y + p2 z - p3.
  const float zero[3] = {0, 0, 0};
  double rhs[4];
  normal_equations(set, n, zero, 4,
                   [](double x, double y, double z, double* v) {
                     v[0] = x;
                     v[1] = y;
                     v[2] = z;
                     v[3] = -1.0;
                     return x * x + y * y + z * z;
                   },
                   rhs);
  float p[4];
  if (!solve_normal(rhs, 4, p)) return false;
  // Expanding |m - c|^2 = r^2 gives p0..p2 = 2c and p3 = |c|^2 - r^2. For centre (10, 0, 0) and
  // radius 40, p0 is 20 and p3 is -1500, so r2 = 100 + 1500 = 1600.
  for (int i = 0; i < 3; ++i) centre[i] = p[i] / 2.0f;
  const float r2 = centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2] - p[3];
  // The centre has already been written at this point, so callers must not use it after false. The
  // negated test also catches NaN.
  if (!(r2 > 0.0f)) return false;
  *radius = sqrt_f(r2);
  return true;
}

int ellipsoid_fit(const float* set, int n, float centre[3], float soft_iron[9]) {
  if (n < 1) return kFitEmpty;
  const float zero[3] = {0, 0, 0};
  double rhs[9];
  // a x^2 + b y^2 + c z^2 + 2d xy + 2e xz + 2f yz + 2g x + 2h y + 2i z = 1.
  normal_equations(set, n, zero, 9,
                   [](double x, double y, double z, double* v) {
                     quadric_terms(x, y, z, v);
                     v[6] = 2 * x;
                     v[7] = 2 * y;
                     v[8] = 2 * z;
                     return 1.0;
                   },
                   rhs);
  float q[9];
  if (!solve_normal(rhs, 9, q)) return kFitSingular;

  // Centre = -A^-1 (g, h, i).
  float a3[27] = {};
  // The terms already carry the factor 2 for the mixed products, so q[3]..q[5] go in as they are,
  // without halving.
  const float quad[3][3] = {{q[0], q[3], q[4]}, {q[3], q[1], q[5]}, {q[4], q[5], q[2]}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a3[r * 9 + c] = quad[r][c];
  // invert works on rows of 9 floats, hence 27 floats for three rows.
  float inv3[27];
  if (!invert(a3, inv3, 3)) return kFitSingular;
  for (int r = 0; r < 3; ++r)
    centre[r] = -(inv3[r * 9 + 0] * q[6] + inv3[r * 9 + 1] * q[7] + inv3[r * 9 + 2] * q[8]);

  // The quadric alone, on the samples about that centre.
  normal_equations(set, n, centre, 6,
                   [](double x, double y, double z, double* v) {
                     quadric_terms(x, y, z, v);
                     return 1.0;
                   },
                   rhs);
  float s[6];
  if (!solve_normal(rhs, 6, s)) return kFitSingular;
  const float a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5];

  // Quadric = L^T L with L lower-triangular.
  if (!(c > 0.0f)) return kFitNotPositive;
  const float l22 = sqrt_f(c);
  const float l20 = e / l22;
  const float l21 = f / l22;
  const float t11 = b - f * f / c;
  if (!(t11 > 0.0f)) return kFitNotPositive;
  const float l11 = sqrt_f(t11);
  const float l10 = (d - e * f / c) / l11;
  const float t00 = a - e * e / c - l10 * l10;
  if (!(t00 > 0.0f)) return kFitNotPositive;
  const float l00 = sqrt_f(t00);

  // Scales the determinant to 1, so the matrix corrects shape and not overall size. Diagonal
  // factors 0.02, 0.025 and 0.02 have the product 0.00001, so k is about 46.4 and the diagonal
  // becomes about 0.93, 1.16, 0.93. Samples on the ellipsoid are mapped to length k.
  const float k = cbrt_f(1.0f / (l00 * l11 * l22));
  const float l[9] = {l00, 0, 0, l10, l11, 0, l20, l21, l22};
  for (int i = 0; i < 9; ++i) {
    soft_iron[i] = l[i] * k;
    if (!std::isfinite(soft_iron[i])) return kFitNotPositive;
  }
  return kFitOk;
}

bool validate_calibration(const float S[9], const float centre[3], float radius, const float* set,
                          int n) {
  // Logged before the checks, so a rejected matrix can be read back too, in thousandths: 1.05 is
  // stored as about 1050.
  rmq_cali_log[6] = trunc_i16(S[0] * 1000.0f);
  rmq_cali_log[7] = trunc_i16(S[4] * 1000.0f);
  rmq_cali_log[8] = trunc_i16(S[8] * 1000.0f);
  rmq_cali_log[9] = trunc_i16(S[3] * 1000.0f);
  rmq_cali_log[10] = trunc_i16(S[6] * 1000.0f);
  rmq_cali_log[11] = trunc_i16(S[7] * 1000.0f);
  if (n < 1) return false;
  struct Limit {
    int index;
    float lo, hi;
  };
  const Limit limits[] = {
      {0, sfi_xx_threshold_min, sfi_xx_threshold_max}, {4, sfi_yy_threshold_min, sfi_yy_threshold_max},
      {8, sfi_zz_threshold_min, sfi_zz_threshold_max}, {3, sfi_yx_threshold_min, sfi_yx_threshold_max},
      {6, sfi_zx_threshold_min, sfi_zx_threshold_max}, {7, sfi_zy_threshold_min, sfi_zy_threshold_max},
  };
  // Written as a negated in-range test so that a NaN element is rejected.
  for (const Limit& l : limits)
    if (!(S[l.index] >= l.lo && S[l.index] <= l.hi)) return false;
  // Only a lower-triangular matrix is accepted, the form ellipsoid_fit produces with exact zeros
  // above the diagonal.
  if (S[1] != 0.0f || S[2] != 0.0f || S[5] != 0.0f) return false;
  for (int i = 0; i < 3; ++i)
    if (!(std::fabs(centre[i]) <= mag_field_range)) return false;

  float largest = 0.0f, smallest = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d[3] = {at(set, 0, i) - centre[0], at(set, 1, i) - centre[1],
                        at(set, 2, i) - centre[2]};
    float len2 = 0.0f;
    for (int r = 0; r < 3; ++r) {
      const float v = S[r * 3 + 0] * d[0] + S[r * 3 + 1] * d[1] + S[r * 3 + 2] * d[2];
      len2 += v * v;
    }
    const float len = sqrt_f(len2);
    // The first sample sets both extremes, so the initial zeros never count as a length.
    if (i == 0 || len > largest) largest = len;
    if (i == 0 || len < smallest) smallest = len;
  }
  // Reached only once the matrix and centre have passed; after an earlier rejection entries 12 to
  // 14 keep their previous values.
  rmq_cali_log[12] = trunc_i16(radius);
  rmq_cali_log[13] = trunc_i16(largest);
  rmq_cali_log[14] = trunc_i16(smallest);
  // The radius must also lie within the measured lengths. Lengths from 36 to 48 with radius 42
  // pass under the load limits: the spread is 12.
  return largest <= mag_radius_max && smallest >= mag_radius_min &&
         largest - smallest <= mag_radius_wide && smallest <= radius && radius <= largest;
}

}  // namespace rmq
