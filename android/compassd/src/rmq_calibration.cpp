// The calibration half of the compass library and its entry points:
// initialisation, rate setting and the per-sample step.
#include "rmq_calibration.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "compass/rmq_data.h"
#include "compass/rmq_lib.h"
#include "rmq_collectors.h"
#include "rmq_fit.h"
#include "rmq_math.h"
#include "rmq_orient.h"

namespace rmq {

namespace {

constexpr float kEarthField = 45.0f;
constexpr int kMaxRate = 1000;  // one sample per millisecond

// State of the library that has no exported name.
int16_t g_accuracy = 0;
int16_t g_mode = 1;
bool g_gyro_fusion = false;
// Set when a fit of this run has supplied the matrix; one loaded from the file does not count.
// Mode 5 waits for it before using its second set.
bool g_soft_iron_flag = false;
int64_t g_prev_time_us = 0;

// A set stores one axis after the other, each with room for 300 samples: the y value of sample 4
// is at index 304.
inline float& set_at(float* set, int axis, int i) { return set[axis * RMQ_SET_CAPACITY + i]; }

// Rate 10 gives 20 samples; rate 200 would give 400 and is held at 300.
int16_t capped_size(int rate) {
  const int size = 2 * rate;
  return static_cast<int16_t>(size > RMQ_SET_CAPACITY ? RMQ_SET_CAPACITY : size);
}

void set_radius_limits(float max, float min, float wide) {
  // The three limits are taken together or not at all, and the maximum and minimum must enclose
  // the earth field of 45.
  if (max >= kEarthField && min > 0.0f && min < kEarthField && wide >= 5.0f) {
    mag_radius_max = max;
    mag_radius_min = min;
    mag_radius_wide = wide;
  }
}

void empty_gyroscope_set() { fss_data_num = 0; }

// Computes S(m - h): the hard-iron offset comes off first, so offsets are kept in raw units and
// the matrix acts on the centred vector.
void corrected(const float m[3], float c[3]) {
  const float d[3] = {m[0] - hdi_array[0], m[1] - hdi_array[1], m[2] - hdi_array[2]};
  for (int r = 0; r < 3; ++r)
    c[r] = sfi_array[r * 3 + 0] * d[0] + sfi_array[r * 3 + 1] * d[1] + sfi_array[r * 3 + 2] * d[2];
}

// Restarts the smoothing at a field corrected with the new calibration, so that values from the
// old one do not linger in the output.
void restart_filters(const float c[3]) {
  std::memcpy(m_kmf_output, c, sizeof m_kmf_output);
  std::memcpy(magnet_pre, c, sizeof magnet_pre);
}

// A counter must exceed its threshold, so at rate 10 (threshold 30) the 31st counted sample lowers
// the accuracy. The second counter is tested first because it leads to the lower accuracy.
int16_t decide(int16_t accuracy) {
  if (m_interf_enviro_counter2 > m_interf_enviro_threshold_2) {
    m_interf_enviro_counter2 = 0;
    return 1;
  }
  if (m_interf_enviro_counter1 > m_interf_enviro_threshold_1) {
    m_interf_enviro_counter1 = 0;
    return 2;
  }
  return accuracy;
}

// With range 20 the band is 25 to 65. It is clipped at zero below and at the interference
// threshold above.
bool outside_band(float e, float range) {
  const float lo = kEarthField - range > 0.0f ? kEarthField - range : 0.0f;
  const float hi = kEarthField + range < m_interf_mag_threshold ? kEarthField + range
                                                                : m_interf_mag_threshold;
  return e < lo || e > hi;
}

}  // namespace

int16_t accuracy() { return g_accuracy; }

void restart_data_set() {
  dsc_data_num = 0;
  dsc_reset_count = 0;
  ctn_data_num = 0;  // the data set of mode 2
}

void drop_oldest(int k) {
  if (k <= 0) return;
  if (k >= dsc_data_num) {
    dsc_data_num = 0;
    return;
  }
  const int rest = dsc_data_num - k;
  // Each axis is shifted on its own because the rows lie a full capacity apart. The ranges can
  // overlap, hence memmove.
  for (int axis = 0; axis < 3; ++axis)
    std::memmove(&set_at(dsc_data_mag, axis, 0), &set_at(dsc_data_mag, axis, k),
                 static_cast<size_t>(rest) * sizeof(float));
  dsc_data_num = static_cast<int16_t>(rest);
}

// A sample must pass an orientation test and a distance test to join the main set. When the set is
// full it is fitted in three stages: sphere, ellipsoid, validation. A failed stage drops only the
// oldest samples, so the next attempt reuses the rest.
int collect_sample(int mode, const float m[3], const float ori[3], float soft_iron[9],
                   float centre[3], float sphere_centre[3]) {
  const float pitch = ori[1], roll = ori[2];
  bool accept = true;
  // The device must have tilted since the last accepted sample: changes of 2.5 and 1 degrees add
  // up to 3.5, below the 4 required. The reference angles survive a restart of the set, so its
  // first sample is tested too.
  if ((mode == 1 || mode == 3) &&
      std::fabs(pitch - dsc_pitch) + std::fabs(roll - dsc_roll) < dsc_pitch_roll_threshold) {
    accept = false;
  } else if (dsc_data_num == 0) {
    std::memcpy(dsc_pre_mag, m, sizeof dsc_pre_mag);
  } else {
    // The distance test uses a smoothed vector that moves 80% of the way to the sample, from 10 to
    // 18 for a new value of 20. The set itself stores the unsmoothed m.
    for (int i = 0; i < 3; ++i) dsc_pre_mag[i] += 0.8f * (m[i] - dsc_pre_mag[i]);
    for (int s = 0; s < dsc_data_num && accept; ++s) {
      float d2 = 0.0f;
      for (int i = 0; i < 3; ++i) {
        const float d = set_at(dsc_data_mag, i, s) - dsc_pre_mag[i];
        d2 += d * d;
      }
      // At rate 10 the least distance is 6 / sqrt(10), about 1.9. One stored neighbour that is too
      // close rejects the sample, which keeps the set spread out.
      if (sqrt_f(d2) < dsc_mag_distance) accept = false;
    }
  }

  int result;
  if (!accept) {
    // A zero threshold falls back to the set size. The count is compared before it is raised, so
    // with a limit of 20 the 22nd rejection in a row empties the set and lets collection start
    // afresh.
    const int limit = dsc_reset_threshold != 0 ? dsc_reset_threshold : dsc_data_size;
    const int before = dsc_reset_count++;
    if (before > limit) restart_data_set();
    result = kCollectRejected;
  } else if (dsc_data_num >= RMQ_SET_CAPACITY) {
    // Only reachable when the set size was raised by name past the capacity.
    restart_data_set();
    result = kCollectRejected;
  } else {
    dsc_reset_count = 0;
    for (int i = 0; i < 3; ++i) set_at(dsc_data_mag, i, dsc_data_num) = m[i];
    ++dsc_data_num;
    dsc_pitch = pitch;
    dsc_roll = roll;
    result = kCollectAccepted;
    if (dsc_data_num >= dsc_data_size) {
      ++rmq_cali_log[3];
      float c1[3], r;
      if (!sphere_fit(dsc_data_mag, dsc_data_num, c1, &r)) {
        // A failed sphere fit discards half the set, 10 of 20 samples, while the later stages
        // discard 20%, here 4.
        drop_oldest(dsc_data_num / 2);
        result = kCollectSphereFailed;
      } else {
        std::memcpy(sphere_centre, c1, 3 * sizeof(float));
        // The ellipsoid is fitted to samples centred on the sphere, so c2 is only the remaining
        // shift and is added to c1 below.
        for (int s = 0; s < dsc_data_num; ++s)
          for (int i = 0; i < 3; ++i) set_at(mag_data_tmp, i, s) = set_at(dsc_data_mag, i, s) - c1[i];
        float c2[3] = {0, 0, 0}, fitted[9];
        std::memcpy(fitted, soft_iron, sizeof fitted);  // mode 4 keeps the soft-iron matrix
        if (mode != 4 && ellipsoid_fit(mag_data_tmp, dsc_data_num, c2, fitted) != kFitOk) {
          drop_oldest(dsc_data_discard_size);
          result = kCollectEllipsoidFailed;
        } else {
          if (mode != 4) ++rmq_cali_log[4];
          const float c[3] = {c1[0] + c2[0], c1[1] + c2[1], c1[2] + c2[2]};
          // Validation sees the uncentred samples with the complete centre. The caller's matrix
          // and centre are written only when it succeeds.
          if (validate_calibration(fitted, c, r, dsc_data_mag, dsc_data_num)) {
            std::memcpy(centre, c, sizeof c);
            std::memcpy(soft_iron, fitted, sizeof fitted);
            cali_radius = r;
            ++rmq_cali_log[5];
            restart_data_set();
            result = kCollectCalibrated;
          } else {
            drop_oldest(dsc_data_discard_size);
            result = kCollectInvalid;
          }
        }
      }
    }
  }
  // Logged after any restart or drop, so the sample count reads 0 after a calibration.
  rmq_cali_log[0] = dsc_reset_count;
  rmq_cali_log[1] = dsc_data_size;
  rmq_cali_log[2] = dsc_data_num;
  return result;
}

// Runs the main set first and lets a second set step in where it did not calibrate. Mode 2
// bypasses the main set altogether.
int collect_for_mode(int mode, const float m[3], const float ori[3], const float g[3], float dt,
                     bool soft_iron_fitted, int16_t accuracy, float soft_iron[9], float centre[3],
                     float sphere_centre[3]) {
  if (mode == 2) return collect_continuous(m, g, dt, centre);
  const int result = collect_sample(mode, m, ori, soft_iron, centre, sphere_centre);
  if (result == kCollectCalibrated) return result;
  // Mode 3 feeds its second set with just the samples the main set turned away. That set's plain
  // rejection is not passed on, so the main result stands.
  if (mode == 3 && result == kCollectRejected) {
    const int second = collect_rejected(m, ori, centre);
    if (second == kCollectCalibrated || second == kCollectSphereFailed) return second;
  }
  // Mode 5 tries its second set after the main set has taken its turn, because the final radius
  // test there uses the main set's samples. At accuracy 3 it stops collecting.
  if (mode == 5 && soft_iron_fitted && accuracy < 3 &&
      collect_rotation(m, ori, g, dt, centre) == kCollectCalibrated)
    return kCollectCalibrated;
  return result;
}

// A field above the hard limit drops the accuracy to 0 at once, while a milder deviation must
// persist. At accuracy 3 a magnitude of 70 lies outside 25 to 65 and is counted; one magnitude
// inside the bands clears both counters, so only unbroken runs add up.
int16_t interference_check(float e, int16_t s) {
  if (e > m_interf_mag_threshold) {
    m_interf_enviro_counter1 = 0;
    m_interf_enviro_counter2 = 0;
    return 0;
  }
  if (s >= 2 && outside_band(e, m_interf_enviro_range2)) {
    ++m_interf_enviro_counter2;
    return decide(s);
  }
  if (s == 3 && outside_band(e, m_interf_enviro_range1)) {
    ++m_interf_enviro_counter1;
    return decide(s);
  }
  m_interf_enviro_counter1 = 0;
  m_interf_enviro_counter2 = 0;
  return s;
}

}  // namespace rmq

using namespace rmq;

void rmq_init() {
  // The index is held inside the seven-entry table.
  mag_field_range = mag_field_range_array[kRmqChipKind < 7 ? kRmqChipKind : 6];
  load_calibration_file();
  std::memset(rmq_mag, 0, sizeof rmq_mag);
  std::memset(rmq_ori, 0, sizeof rmq_ori);
  g_mode = 1;
  g_gyro_fusion = false;
  g_soft_iron_flag = false;
  g_accuracy = 0;
  for (int16_t* map : {acc_axis, mag_axis, gyr_axis}) {
    map[0] = 1;
    map[1] = 2;
    map[2] = 3;
  }
  const float q[4] = {1, 0, 0, 0};
  std::memcpy(Qfusion, q, sizeof Qfusion);
  m_interf_enviro_range1 = 30.0f;
  m_interf_enviro_range2 = 20.0f;
  m_interf_mag_threshold = 500.0f;
  m_kmf_start_delay = 10;
  o_mvavg_weight_switch_angle = 2.0f;
  // The diagonal limits surround 1 and the off-diagonal ones surround 0, so the identity matrix
  // lies within them.
  sfi_xx_threshold_min = sfi_yy_threshold_min = sfi_zz_threshold_min = 0.9f;
  sfi_xx_threshold_max = sfi_yy_threshold_max = sfi_zz_threshold_max = 1.1f;
  sfi_zx_threshold_min = sfi_zy_threshold_min = -0.3f;
  sfi_zx_threshold_max = sfi_zy_threshold_max = 0.3f;
  sfi_yx_threshold_min = -0.085f;
  sfi_yx_threshold_max = 0.085f;
  set_radius_limits(60.0f, 25.0f, 15.0f);
  fss_gyr_effective_ratio = 0.6f;
  fss_mag_effective_stdev = 10.0f;
  fss_mag_threshold = 8.0f;
  fss_ori_threshold = 30.0f;
  fss_gyr_threshold = 30.0f;
  select_compensation_table(1);
}

int rmq_set_rate(int rate) {
  // Rates above 1000 are refused as well. The derived values then stay within int16: three times
  // 1000 is 3000.
  if (rate < 1 || rate > kMaxRate) return -1;
  rmq_algo_odr = static_cast<int16_t>(rate);
  dsc_data_size = ctn_data_size = fss_data_size = capped_size(rate);
  // Rate 10 gives sets of 20, discards of 4, 4 and 5 samples, a fusion delay of 30 and smoothing
  // weights of 0.1 and 1.
  dsc_data_discard_size = static_cast<int16_t>(dsc_data_size * 20 / 100);
  ctn_data_discard_size = static_cast<int16_t>(ctn_data_size * 20 / 100);
  fss_data_discard_size = static_cast<int16_t>(fss_data_size * 25 / 100);
  fusion_start_delay_time = fusion_start_delay_counter = static_cast<int16_t>(3 * rate);
  const float r = static_cast<float>(rate);
  m_mvavg_weight_slow = o_mvavg_weight_slow = 1.0f / r;
  m_mvavg_weight_fast = o_mvavg_weight_fast = 10.0f / r;
  dsc_pitch_roll_threshold = 4.0f;
  dsc_mag_distance = 6.0f / sqrt_f(r);
  m_interf_enviro_threshold_1 = m_interf_enviro_threshold_2 = static_cast<int16_t>(3 * rate);
  // The sets are emptied because samples gathered at another rate do not suit the new sizes and
  // spacing.
  restart_data_set();
  empty_gyroscope_set();
  return 0;
}

// Corrects the sample with the calibration in force, offers the raw one to the collector, applies
// any new calibration, then publishes and smooths the outputs. The interference check comes last,
// on the smoothed field, and only when the calibration did not change in this step.
void rmq_step(const float acc_in[3], const float mag_in[3], const float gyr_in[3], int64_t time_us) {
  for (int i = 0; i < 3; ++i)
    if (!(std::fabs(mag_in[i]) <= mag_field_range)) return;
  // These modes divide by the time step, and a repeated time would make it zero.
  if ((g_mode == 2 || g_mode == 5) && time_us == g_prev_time_us) return;
  const float dt = static_cast<float>(time_us - g_prev_time_us) / 1000000.0f;
  g_prev_time_us = time_us;

  float a[3], m[3], g[3];
  axis_remap(acc_axis, acc_in, a);
  axis_remap(mag_axis, mag_in, m);
  axis_remap(gyr_axis, gyr_in, g);

  float c[3];
  corrected(m, c);
  float ori[3];
  if (g_gyro_fusion)
    orientation_fused(a, c, g, dt, ori);
  else
    orientation_deg(a, c, ori);

  float fitted[9], centre[3], sphere_centre[3];
  // Starts from the current matrix, so a result that finds only an offset hands it back unchanged.
  std::memcpy(fitted, sfi_array, sizeof fitted);
  const int result =
      collect_for_mode(g_mode, m, ori, g, dt, g_soft_iron_flag, g_accuracy, fitted, centre, sphere_centre);
  bool filtered_path = false;
  if (result == kCollectCalibrated) {
    // Modes 2 and 4 determine only the offset and leave the matrix alone.
    if (g_mode != 2 && g_mode != 4) {
      std::memcpy(sfi_array, fitted, sizeof sfi_array);
      g_soft_iron_flag = true;
    }
    std::memcpy(hdi_array, centre, sizeof hdi_array);
    fusion_start_delay_counter = fusion_start_delay_time;
    g_accuracy = 3;
    save_calibration_file();
    // The sample was corrected with the old calibration above, so it is corrected again before the
    // filters restart from it.
    corrected(m, c);
    restart_filters(c);
  } else if ((result == kCollectEllipsoidFailed || result == kCollectInvalid) && g_accuracy == 0) {
    // With accuracy 0 the sphere's centre serves as a provisional offset. It raises the accuracy
    // to 1 but is not saved to the file.
    std::memcpy(hdi_array, sphere_centre, sizeof hdi_array);
    g_accuracy = 1;
    corrected(m, c);
    restart_filters(c);
  } else {
    filtered_path = true;
  }

  std::memcpy(rmq_mag, c, sizeof rmq_mag);
  std::memcpy(rmq_ori, ori, sizeof rmq_ori);
  if (!g_gyro_fusion) {
    // Between 90 and 140 degrees of pitch the azimuth is turned by half a circle, then wrapped: 30
    // becomes -150 and finally 210.
    const float p = std::fabs(rmq_ori[1]);
    if (p > 90.0f && p < 140.0f) rmq_ori[0] -= 180.0f;
  }
  if (rmq_ori[0] < 0.0f) rmq_ori[0] += 360.0f;

  kalman_filter();
  moving_average();
  trap_compensation();

  if (result == kCollectCalibrated) {
    // A calibration from a second set leaves samples in the main set, so it is emptied here as
    // well.
    restart_data_set();
  } else if (filtered_path) {
    const float e = sqrt_f(rmq_mag[0] * rmq_mag[0] + rmq_mag[1] * rmq_mag[1] + rmq_mag[2] * rmq_mag[2]);
    const int16_t next = interference_check(e, g_accuracy);
    // A change of accuracy empties the sets, so that one fit does not mix samples from before and
    // after the disturbance.
    if (next != g_accuracy) {
      g_accuracy = next;
      restart_data_set();
      empty_gyroscope_set();
    }
  }
}

int16_t rmq_get_mag(float out[3]) {
  std::memcpy(out, rmq_mag, 3 * sizeof(float));
  return g_accuracy;
}

int16_t rmq_get_ori(float out[3]) {
  std::memcpy(out, rmq_ori, 3 * sizeof(float));
  return g_accuracy;
}
