// The orientation half of the compass library: axis maps, orientation from
// acceleration and field, Kalman filter, moving average and trap
// compensation.
#pragma once

#include <cstdint>

namespace rmq {

// out[i] = sign(map[i]) * in[|map[i]| - 1]; a map with an entry 0 or of
// magnitude above 3 leaves the vector unchanged.
void axis_remap(const int16_t map[3], const float in[3], float out[3]);

// Azimuth (0 to 2 pi), pitch and roll in radians from an acceleration and a
// calibrated magnetic vector.
void orientation(const float acc[3], const float mag[3], float out[3]);

// The same in degrees, azimuth made non-negative.
void orientation_deg(const float acc[3], const float mag[3], float out[3]);

// The quaternion fusion path (unused while gyroscope fusion is off): one
// step of Qfusion from the normalised acceleration and field, the angular
// rate (rad/s) and the time step dt (s), with the correction weights of the
// fusion start delay; the angles as orientation_deg gives them.
void orientation_fused(const float acc[3], const float mag[3], const float gyr[3], float dt,
                       float out[3]);

// Kalman filter on rmq_mag, in place.
void kalman_filter();

// Moving average of the azimuth of rmq_ori and of rmq_mag.
void moving_average();

// Pulls the azimuth of rmq_ori towards the nearest multiple of 45 degrees
// and turns rmq_mag about the vertical by the same angle.
void trap_compensation();

// 0 clears the table in use; 1 to 4 copy the stored tables 7, 8, 10 and 16;
// other values leave it as it was.
void select_compensation_table(int k);

}  // namespace rmq
