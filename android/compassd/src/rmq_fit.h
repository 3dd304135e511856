// Sphere and ellipsoid fits of a magnetometer data set, and the validation of
// a fitted calibration. A set is three rows of RMQ_SET_CAPACITY floats
// (x row, y row, z row) of which the first n columns are used.
#pragma once

namespace rmq {

enum FitStatus { kFitOk = 0, kFitEmpty = 1, kFitSingular = 2, kFitNotPositive = 3 };

// Least-squares sphere: centre and radius. False when the normal matrix is
// singular or the squared radius is not positive.
bool sphere_fit(const float* set, int n, float centre[3], float* radius);

// Least-squares ellipsoid: centre and the lower-triangular soft-iron matrix
// of determinant 1 (row-major 3 x 3). Returns a FitStatus.
int ellipsoid_fit(const float* set, int n, float centre[3], float soft_iron[9]);

// Checks a fitted soft-iron matrix, centre and radius against the limits and
// against the set's corrected radii; logs into rmq_cali_log.
bool validate_calibration(const float soft_iron[9], const float centre[3], float radius,
                          const float* set, int n);

// Float to int16 by truncation, saturating (NaN gives 0).
short trunc_i16(float v);

}  // namespace rmq
