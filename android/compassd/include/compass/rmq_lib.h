// The compass library: calibration of the magnetometer for soft and hard iron,
// orientation from the calibrated field and the acceleration, smoothing, and
// the calibration file. Single-threaded; all state is the named data of
// rmq_data.h.
#pragma once

#include <cstdint>

// Chip kind whose magnetic range the daemon's sensor has.
constexpr int kRmqChipKind = 6;

// Once, before the first rate setting: limits, filters, axis maps, and the
// calibration loaded from the calibration file (identity when it is missing
// or bad).
void rmq_init();

// Output data rate R in samples per second: sizes the data sets (2R, at most
// the capacity of a set), weights and thresholds, and restarts collection.
// A rate below 1 is refused (-1) and changes nothing.
int rmq_set_rate(int rate);

// One sample: acceleration, magnetic vector (scaled units), angular rate and
// the time in microseconds.
void rmq_step(const float acc[3], const float mag[3], const float gyr[3], int64_t time_us);

// The calibrated magnetic vector and the orientation (azimuth, pitch, roll in
// degrees); each returns the current accuracy 0-3.
int16_t rmq_get_mag(float out[3]);
int16_t rmq_get_ori(float out[3]);

// Version stamps: an 8-character name and an 8-character date each, not
// terminated.
void rmq_get_calibration_version(char name[8], char date[8]);
void rmq_get_orientation_version(char name[8], char date[8]);

// The calibration file the library loads and saves.
extern const char* const kRmqCaliFile;
