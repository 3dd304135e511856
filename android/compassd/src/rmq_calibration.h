// Internals of the calibration half of the compass library, offered to the
// library's own modules and its unit tests.
#pragma once

#include <cstdint>

namespace rmq {

// Collector results.
enum CollectResult {
  kCollectCalibrated = 0,
  kCollectAccepted = 1,
  kCollectRejected = 2,
  kCollectSphereFailed = 4,
  kCollectEllipsoidFailed = 5,
  kCollectInvalid = 6,
};

// The main-set collector of calibration mode 1 (modes 0 and 4 without the
// spread test, mode 4 without the ellipsoid fit). On kCollectCalibrated, soft_iron and centre hold the new
// calibration; on the results 0, 5 and 6 sphere_centre holds the sphere
// fit's centre.
int collect_sample(int mode, const float mag[3], const float ori_deg[3], float soft_iron[9],
                   float centre[3], float sphere_centre[3]);

// The collector of a calibration mode: mode 2 collects the continuous set;
// modes 0, 1, 3 and 4 the main set (4 fits the hard-iron offset only), and
// modes 3 and 5 their second sets beside it. soft_iron holds the current
// matrix on entry.
int collect_for_mode(int mode, const float mag[3], const float ori_deg[3], const float gyr[3], float dt,
                     bool soft_iron_fitted, int16_t accuracy, float soft_iron[9], float centre[3],
                     float sphere_centre[3]);

// Drops the k oldest samples of the main set.
void drop_oldest(int k);

// Empties the main set.
void restart_data_set();

// Interference check of a field magnitude at accuracy s; returns the new
// accuracy and keeps its counters.
int16_t interference_check(float magnitude, int16_t accuracy);

// Current accuracy 0-3.
int16_t accuracy();

// The calibration file: load into sfi_array/hdi_array (identity and zero
// when missing or bad), and save them. The path is kRmqCaliFile unless a
// test points it elsewhere.
void load_calibration_file();
void save_calibration_file();
void set_calibration_file_for_testing(const char* path);

}  // namespace rmq
