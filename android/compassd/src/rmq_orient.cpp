/*
 * Computes azimuth, pitch and roll from sensor vectors and then refines the current azimuth and
 * field. orientation works from a single accelerometer and magnetometer pair, while
 * orientation_fused carries the quaternion Qfusion from call to call and corrects its gyroscope
 * integration with both. kalman_filter, moving_average and trap_compensation edit rmq_mag and
 * rmq_ori in place, so the order they are called in changes the result. Their history lives in
 * unlocked globals, so calls must not overlap.
 */
#include "rmq_orient.h"

#include <cstring>

#include "compass/rmq_data.h"
#include "compass/rmq_lib.h"
#include "rmq_math.h"

namespace rmq {

// Entry i names the source axis, 1 to 3, for output i, and its sign. The map {2, -1, 3} turns (10,
// 20, 30) into (20, -10, 30). One invalid entry makes the whole vector pass through unchanged.
void axis_remap(const int16_t map[3], const float in[3], float out[3]) {
  for (int i = 0; i < 3; ++i) {
    if (map[i] == 0 || map[i] > 3 || map[i] < -3) {
      if (out != in) std::memcpy(out, in, 3 * sizeof(float));
      return;
    }
  }
  // Built in a temporary because out may be the same array as in.
  float tmp[3];
  for (int i = 0; i < 3; ++i) {
    const int k = map[i] < 0 ? -map[i] : map[i];
    tmp[i] = map[i] < 0 ? -in[k - 1] : in[k - 1];
  }
  std::memcpy(out, tmp, sizeof tmp);
}

void orientation(const float acc[3], const float mag[3], float out[3]) {
  float n[3];
  float pitch = 0.0f;
  float roll = 0.0f;
  // Without a usable acceleration n is zero and both angles stay 0, so the azimuth is computed as
  // if the device lay level.
  const bool have_tilt = normalize3(acc, n);
  if (have_tilt) {
    roll = asin_f(n[0]);
    // For a face-down device the sign keeps both terms of the sum negative, so they add up instead
    // of cancelling and atan2 picks the right half turn.
    const float s = n[2] < 0.0f ? -1.0f : 1.0f;
    pitch = atan2_f(-n[1], s * n[0] * sin_f(roll) + n[2] * cos_f(roll));
  }
  const float sp = sin_f(pitch), cp = cos_f(pitch);
  const float sr = sin_f(roll), cr = cos_f(roll);
  const float mx = mag[0], my = mag[1], mz = mag[2];
  float x, y;
  // Rotates the field into the horizontal plane by undoing pitch and roll; the face-down case has
  // its own signs.
  if (n[2] < 0.0f) {
    y = -my * cp + mx * sp * sr - mz * sp * cr;
    x = -mx * cr - mz * sr;
  } else {
    y = my * cp + mx * sp * sr + mz * sp * cr;
    x = mx * cr - mz * sr;
  }
  float azimuth;
  // On the x axis the angle is set directly: 270 degrees for positive x, otherwise 90, which also
  // covers a field with no horizontal part.
  if (y == 0.0f) {
    azimuth = x > 0.0f ? 4.712389f : 1.5707964f;
  } else {
    azimuth = atan2_f(-x, y);
    if (azimuth < 0.0f) azimuth += 2.0f * kPi;
  }
  out[0] = azimuth;
  out[1] = pitch;
  out[2] = roll;
}

void orientation_deg(const float acc[3], const float mag[3], float out[3]) {
  orientation(acc, mag, out);
  for (int i = 0; i < 3; ++i) out[i] *= kRadToDeg;
  if (out[0] < 0.0f) out[0] += 360.0f;
}

namespace {

struct Quat {
  float w, x, y, z;
};

Quat mul(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// q v q* for a vector v.
void rotate(const Quat& q, const float v[3], float out[3]) {
  const Quat p = mul(mul(q, Quat{0, v[0], v[1], v[2]}), Quat{q.w, -q.x, -q.y, -q.z});
  out[0] = p.x;
  out[1] = p.y;
  out[2] = p.z;
}

// The correction weights follow the fusion start delay; the counter counts
// down, and a fast turn about z sets it back.
void fusion_weights(float rate[3]) {
  // k runs from 1 down to 0 as the counter drains. The accelerometer weight falls from 0.3 to 0.02
  // and the magnetometer weight from 0.3 to 0, after which the field no longer corrects the
  // azimuth.
  const float k = fusion_start_delay_time > 0
                      ? static_cast<float>(fusion_start_delay_counter) / static_cast<float>(fusion_start_delay_time)
                      : 0.0f;
  qacc_weight = 0.02f + 0.28f * k * k;
  qmag_weight = 0.3f * k * k;
  if (fusion_start_delay_counter > 0) --fusion_start_delay_counter;
  // Rates within 0.02 of zero are dropped in the caller's copy, so a small offset at rest is not
  // integrated into Qfusion.
  for (int i = 0; i < 3; ++i)
    if (rate[i] < 0.02f && rate[i] > -0.02f) rate[i] = 0.0f;
  // The counter is set after the weights are computed, so a turn takes effect on the next call.
  // With a delay time of 30, a rate above 0.6 sets 20, so k = 2/3 and the weights become about
  // 0.144 and 0.133.
  const float z = rate[2] < 0.0f ? -rate[2] : rate[2];
  if (z > 0.6f)
    fusion_start_delay_counter = static_cast<int16_t>(fusion_start_delay_time * 2 / 3);
  else if (z > 0.2f)
    fusion_start_delay_counter = static_cast<int16_t>(fusion_start_delay_time / 3);
}

}  // namespace

void orientation_fused(const float acc[3], const float mag[3], const float gyr[3], float dt, float out[3]) {
  float rate[3] = {gyr[0], gyr[1], gyr[2]};
  fusion_weights(rate);
  Quat q{Qfusion[0], Qfusion[1], Qfusion[2], Qfusion[3]};
  float na[3], nm[3], a[3], m[3];
  normalize3(acc, na);
  normalize3(mag, nm);
  // Brings both unit vectors into the world frame of the current estimate, where the errors can be
  // read off directly.
  rotate(q, na, a);
  rotate(q, nm, m);
  // A small world-frame turn: the x and y parts tilt the measured acceleration towards z, and the
  // z part turns the field's x component towards zero.
  const Quat q1 = mul(Quat{0, a[1] * qacc_weight, -a[0] * qacc_weight, m[0] * qmag_weight}, q);
  // First-order integration of the body rates over dt, which is why it multiplies from the right
  // and the correction from the left.
  const Quat q2 = mul(q, Quat{0, rate[0] * dt / 2, rate[1] * dt / 2, rate[2] * dt / 2});
  Quat n{q.w + q1.w + q2.w, q.x + q1.x + q2.x, q.y + q1.y + q2.y, q.z + q1.z + q2.z};
  const float len = sqrt_f(n.w * n.w + n.x * n.x + n.y * n.y + n.z * n.z);
  // Adding the steps changes the length, so the sum is normalised again. A zero or NaN length
  // restarts from the identity.
  n = len > 0.0f && len == len ? Quat{n.w / len, n.x / len, n.y / len, n.z / len} : Quat{1, 0, 0, 0};
  Qfusion[0] = n.w;
  Qfusion[1] = n.x;
  Qfusion[2] = n.y;
  Qfusion[3] = n.z;
  const float w = n.w, x = n.x, y = n.y, z = n.z;
  out[0] = -atan2_f(2 * (x * y + w * z), x * x - y * y - z * z + w * w) * kRadToDeg;
  out[1] = -atan2_f(2 * (y * z + x * w), -x * x - y * y + z * z + w * w) * kRadToDeg;
  out[2] = -asin_f(-2 * (x * z - y * w) / (x * x + y * y + z * z + w * w)) * kRadToDeg;
  if (out[0] < 0.0f) out[0] += 360.0f;
}

void kalman_filter() {
  // The prediction and gain do not depend on the sample, so one set of scalars serves all three
  // axes.
  m_kmf_pt = m_kmf_a * m_kmf_a * m_kmf_p + m_kmf_Q;
  m_kmf_g = m_kmf_pt / (m_kmf_pt + m_kmf_R);
  // While the delay runs, the output just follows the measurement and rmq_mag is left alone, so
  // filtering starts from a recent field. A delay of 3 passes two samples through and filters the
  // third.
  if (m_kmf_start_delay > 1) {
    --m_kmf_start_delay;
    std::memcpy(m_kmf_output, rmq_mag, sizeof m_kmf_output);
    m_kmf_p = (1.0f - m_kmf_g) * m_kmf_pt;
    return;
  }
  if (m_kmf_start_delay == 1) m_kmf_start_delay = 0;
  for (int i = 0; i < 3; ++i) {
    const float predicted = m_kmf_a * m_kmf_output[i];
    m_kmf_output[i] = predicted + m_kmf_g * (rmq_mag[i] - predicted);
    rmq_mag[i] = m_kmf_output[i];
  }
  m_kmf_p = (1.0f - m_kmf_g) * m_kmf_pt;
}

namespace {

void clamp_weight(float& w) {
  // Zero, negative, NaN and values above 1 become 1, which means no smoothing. The global itself
  // is corrected.
  if (!(w > 0.0f && w <= 1.0f)) w = 1.0f;
}

}  // namespace

void moving_average() {
  // The difference is taken the short way round: from 350 to 10 it is -340, wrapped to 20. A
  // weight of 0.5 then gives 360, which is wrapped to 0.
  float delta = rmq_ori[0] - orient_pre[0];
  while (delta > 180.0f) delta -= 360.0f;
  while (delta < -180.0f) delta += 360.0f;
  clamp_weight(m_mvavg_weight_slow);
  clamp_weight(m_mvavg_weight_fast);
  clamp_weight(o_mvavg_weight_slow);
  clamp_weight(o_mvavg_weight_fast);
  if (delta == 0.0f) return;
  // The azimuth step alone selects the weights for both azimuth and field, so the two switch
  // together.
  const bool slow = (delta < 0.0f ? -delta : delta) < o_mvavg_weight_switch_angle;
  const float ow = slow ? o_mvavg_weight_slow : o_mvavg_weight_fast;
  const float mw = slow ? m_mvavg_weight_slow : m_mvavg_weight_fast;
  float azimuth = orient_pre[0] + ow * delta;
  for (int i = 0; i < 3; ++i) rmq_mag[i] = magnet_pre[i] + mw * (rmq_mag[i] - magnet_pre[i]);
  while (azimuth >= 360.0f) azimuth -= 360.0f;
  while (azimuth < 0.0f) azimuth += 360.0f;
  rmq_ori[0] = azimuth;
  orient_pre[0] = azimuth;
  std::memcpy(magnet_pre, rmq_mag, sizeof magnet_pre);
}

void trap_compensation() {
  const float azimuth = rmq_ori[0];
  // Finds the nearest multiple of 45. For 350, n goes from 7 to 8, the target becomes 0, and e =
  // -350 wraps to 10.
  int n = static_cast<int>(azimuth / 45.0f);
  if (azimuth - 45.0f * static_cast<float>(n) > 22.5f) ++n;
  const float target = n > 7 ? 0.0f : 45.0f * static_cast<float>(n);
  float e = target - azimuth;
  if (e < -180.0f) e += 360.0f;
  const float abs_e = e < 0.0f ? -e : e;
  // Keeps the table index at 22 or below. An azimuth exactly halfway, such as 22.5, favours
  // neither multiple and is left alone.
  if (!(abs_e < 22.5f)) return;
  // With the load table, e = 10 takes entry 10, 0.163, so the azimuth moves 1.63 degrees, from 350
  // to 351.63.
  const float angle = trap_compensation_table[static_cast<int>(abs_e)] * e;
  rmq_ori[0] = azimuth + angle;

  // Into the level frame with the pitch and roll, turn the horizontal pair,
  // and back with the transposed (orthonormal) rotation.
  const float p = rmq_ori[1] * kDegToRad, r = rmq_ori[2] * kDegToRad;
  const float sp = sin_f(p), cp = cos_f(p), sr = sin_f(r), cr = cos_f(r);
  const float rot[3][3] = {{cr, 0.0f, -sr}, {sp * sr, cp, sp * cr}, {cp * sr, -sp, cp * cr}};
  float level[3];
  for (int i = 0; i < 3; ++i)
    level[i] = rot[i][0] * rmq_mag[0] + rot[i][1] * rmq_mag[1] + rot[i][2] * rmq_mag[2];
  // The field turns by the same angle as the azimuth, so a heading computed from rmq_mag still
  // agrees with rmq_ori.
  const float a = angle * kDegToRad;
  const float sa = sin_f(a), ca = cos_f(a);
  const float hx = level[0] * ca - level[1] * sa;
  const float hy = level[1] * ca + level[0] * sa;
  level[0] = hx;
  level[1] = hy;
  for (int i = 0; i < 3; ++i)
    rmq_mag[i] = rot[0][i] * level[0] + rot[1][i] * level[1] + rot[2][i] * level[2];
}

void select_compensation_table(int k) {
  const float* src = nullptr;
  switch (k) {
    // With all shares zero trap_compensation changes nothing, which switches the correction off.
    case 0: std::memset(trap_compensation_table, 0, sizeof trap_compensation_table); return;
    case 1: src = trap_compensation_table_7; break;
    case 2: src = trap_compensation_table_8; break;
    case 3: src = trap_compensation_table_10; break;
    case 4: src = trap_compensation_table_16; break;
    // An unknown number keeps the table already in use.
    default: return;
  }
  std::memcpy(trap_compensation_table, src, sizeof trap_compensation_table);
}

}  // namespace rmq

// Writes exactly 8 characters to each buffer with no terminating zero, so callers must not treat
// them as C strings.
void rmq_get_calibration_version(char name[8], char date[8]) {
  std::memcpy(name, "ECB10003", 8);
  std::memcpy(date, "20170303", 8);
}

void rmq_get_orientation_version(char name[8], char date[8]) {
  std::memcpy(name, "RMQSTD03", 8);
  std::memcpy(date, "20170306", 8);
}
