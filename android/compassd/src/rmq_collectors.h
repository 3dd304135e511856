// The collectors of the gyroscope-assisted calibration modes: the
// continuous set of mode 2 and the second sets of modes 3 and 5. Each
// returns a CollectResult; on kCollectCalibrated, offset holds the new
// hard-iron offset (the soft-iron matrix stays).
#pragma once

namespace rmq {

// Mode 2: every sample with its angular rate (rad/s) and time step (s).
int collect_continuous(const float mag[3], const float gyr[3], float dt, float offset[3]);

// Mode 3: a sample the main set rejected, with its orientation (degrees).
int collect_rejected(const float mag[3], const float ori[3], float offset[3]);

// Mode 5: a sample while the soft-iron matrix is fitted and the accuracy
// below 3.
int collect_rotation(const float mag[3], const float ori[3], const float gyr[3], float dt,
                     float offset[3]);

// The offset h of a set of fields m with their rates w and time steps:
// least squares of dm/dt + w x m = w x h (the field is fixed in the world).
bool solve_rate_offset(const float* mag, const float* gyr, const float* gdt, int n, float h[3]);

}  // namespace rmq
