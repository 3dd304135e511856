// Numeric utilities of the compass library.
#pragma once

namespace rmq {

constexpr float kPi = 3.14159265359f;
constexpr float kRadToDeg = 180.0f / kPi;
constexpr float kDegToRad = kPi / 180.0f;

float sqrt_f(float x);
float sin_f(float x);
float cos_f(float x);
float asin_f(float x);
float atan2_f(float y, float x);
float cbrt_f(float x);  // x to the power 1/3

// Unit vector of v into out; a zero vector gives zeros and false.
bool normalize3(const float v[3], float out[3]);

// Population standard deviation of n values; 0 for n below 1.
float stdev(const float* values, int n);

// Gauss-Jordan inversion of the n x n matrix (n from 2 to 9) held in rows of
// 9 floats. A zero pivot is exchanged with the first later row that has a
// nonzero entry in its column. False when the matrix is singular or the
// result is not finite; then inv is unspecified.
bool invert(const float* a, float* inv, int n);

}  // namespace rmq
