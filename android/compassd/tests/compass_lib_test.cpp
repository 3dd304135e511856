// Unit tests of the compass library on its own: rate setting and
// initialisation values, the calibration file, the collector's set handling,
// validation limits, the interference check and the smoothing filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compass/rmq_data.h"
#include "compass/rmq_lib.h"
#include "rmq_calibration.h"
#include "rmq_fit.h"
#include "rmq_math.h"
#include "rmq_orient.h"

namespace {

constexpr int kCap = RMQ_SET_CAPACITY;

// The library keeps its state in globals, so a test starts by resetting them. The order matters:
// the file path is set before rmq_init, which loads that file, and the fresh directory holds none,
// so the identity matrix and zero offset are in force. The rate comes last; at 10 Hz a set holds
// 20 samples.
class CompassLib : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/compass_lib_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/rmq_cali";
    rmq::set_calibration_file_for_testing(file_.c_str());
    rmq_init();
    ASSERT_EQ(rmq_set_rate(10), 0);
  }
  void TearDown() override {
    rmq::set_calibration_file_for_testing(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  void write_file(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string dir_, file_;
};

// Points on a sphere of the given radius about c, spread by a golden-angle
// spiral, written into a set.
void sphere_set(float* set, int n, float radius, const float c[3], bool flat = false,
                float noise = 0.0f) {
  for (int i = 0; i < n; ++i) {
    // (i * 7) % 5 - 2 runs through -2, 0, 2, -1, 1, so the radius error repeats without randomness
    // and averages to zero over five points. With radius 45 and noise 0.3 the radii lie between
    // 44.7 and 45.3.
    const float r = radius + noise * static_cast<float>((i * 7) % 5 - 2) / 2.0f;
    // The half step keeps points off the poles: with n = 20, z runs from 0.95 down to -0.95. A
    // flat set stays at z = 0 with full radius, which makes a circle.
    const float z = flat ? 0.0f : 1.0f - 2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
    const float rr = flat ? 1.0f : std::sqrt(1.0f - z * z);
    const float phi = 2.39996323f * static_cast<float>(i);
    // A set stores its axes in blocks of kCap floats, x first, then y, then z, however few samples
    // it holds.
    set[i] = c[0] + r * rr * std::cos(phi);
    set[kCap + i] = c[1] + r * rr * std::sin(phi);
    set[2 * kCap + i] = c[2] + r * z;
  }
}

TEST_F(CompassLib, RateSettingSizesWeightsAndThresholds) {
  struct Case {
    int rate;
    int size, discard, fss_discard;
  };
  // 2R, capped at the 300 samples a set holds (166 and 200 Hz).
  const Case cases[] = {{10, 20, 4, 5}, {50, 100, 20, 25}, {150, 300, 60, 75},
                        {166, 300, 60, 75}, {200, 300, 60, 75}, {5, 10, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Nonzero counts beforehand, so that the zeros checked at the end of the pass prove a restart.
    dsc_data_num = 7;
    fss_data_num = 3;
    ASSERT_EQ(rmq_set_rate(c.rate), 0);
    EXPECT_EQ(rmq_algo_odr, c.rate);
    EXPECT_EQ(dsc_data_size, c.size);
    EXPECT_EQ(ctn_data_size, c.size);
    EXPECT_EQ(fss_data_size, c.size);
    EXPECT_EQ(dsc_data_discard_size, c.discard);
    EXPECT_EQ(ctn_data_discard_size, c.discard);
    EXPECT_EQ(fss_data_discard_size, c.fss_discard);
    EXPECT_EQ(fusion_start_delay_time, 3 * c.rate);
    EXPECT_EQ(fusion_start_delay_counter, 3 * c.rate);
    EXPECT_EQ(m_interf_enviro_threshold_1, 3 * c.rate);
    EXPECT_EQ(m_interf_enviro_threshold_2, 3 * c.rate);
    EXPECT_FLOAT_EQ(m_mvavg_weight_slow, 1.0f / c.rate);
    EXPECT_FLOAT_EQ(o_mvavg_weight_fast, 10.0f / c.rate);
    EXPECT_FLOAT_EQ(dsc_pitch_roll_threshold, 4.0f);
    // The least distance between stored fields shrinks as the rate grows: about 1.9 at 10 Hz and
    // 0.49 at 150 Hz.
    EXPECT_FLOAT_EQ(dsc_mag_distance, 6.0f / std::sqrt(static_cast<float>(c.rate)));
    EXPECT_EQ(dsc_data_num, 0);  // collection restarts
    EXPECT_EQ(fss_data_num, 0);
  }
  // R = 10: weights 0.1 and 1.
  rmq_set_rate(10);
  EXPECT_FLOAT_EQ(o_mvavg_weight_slow, 0.1f);
  EXPECT_FLOAT_EQ(m_mvavg_weight_fast, 1.0f);
  // A rate below 1 changes nothing.
  for (int bad : {0, -1, -1000}) {
    EXPECT_EQ(rmq_set_rate(bad), -1);
    EXPECT_EQ(rmq_algo_odr, 10);
    EXPECT_EQ(dsc_data_size, 20);
  }
}

TEST_F(CompassLib, InitialisationValuesWhateverTheValuesAtLoad) {
  struct Value {
    float* object;
    float want;
  };
  const Value values[] = {
      {&m_interf_mag_threshold, 500},  {&mag_radius_max, 60},        {&mag_radius_min, 25},
      {&mag_radius_wide, 15},          {&m_interf_enviro_range1, 30}, {&m_interf_enviro_range2, 20},
      {&sfi_xx_threshold_min, 0.9f},   {&sfi_xx_threshold_max, 1.1f}, {&sfi_yy_threshold_max, 1.1f},
      {&sfi_zz_threshold_min, 0.9f},   {&sfi_zz_threshold_max, 1.1f}, {&sfi_yx_threshold_min, -0.085f},
      {&sfi_yx_threshold_max, 0.085f}, {&sfi_zx_threshold_min, -0.3f}, {&sfi_zy_threshold_max, 0.3f},
      {&o_mvavg_weight_switch_angle, 2}, {&fss_gyr_effective_ratio, 0.6f},
      {&fss_mag_effective_stdev, 10},  {&fss_mag_threshold, 8},      {&fss_ori_threshold, 30},
      {&fss_gyr_threshold, 30},        {&mag_field_range, 2200},
  };
  // Spoiling the values first shows that rmq_init writes them itself and does not lean on what the
  // variables held when the program was loaded.
  for (const Value& v : values) *v.object = 12345.0f;
  rmq_ori[0] = rmq_mag[2] = 9;
  std::memset(trap_compensation_table, 0, sizeof trap_compensation_table);
  mag_axis[1] = -3;
  rmq_init();
  for (const Value& v : values) EXPECT_FLOAT_EQ(*v.object, v.want);
  EXPECT_EQ(m_kmf_start_delay, 10);
  EXPECT_EQ(rmq_ori[0], 0.0f);
  EXPECT_EQ(rmq_mag[2], 0.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mag_axis[i], i + 1);
    EXPECT_EQ(acc_axis[i], i + 1);
    EXPECT_EQ(gyr_axis[i], i + 1);
  }
  EXPECT_EQ(Qfusion[0], 1.0f);
  // Table 7 is the one in use after initialisation; the trap test below takes its expected factors
  // from it.
  EXPECT_EQ(0, std::memcmp(trap_compensation_table, trap_compensation_table_7, sizeof trap_compensation_table));
}

TEST_F(CompassLib, CompensationTableSelection) {
  const float* stored[] = {trap_compensation_table_7, trap_compensation_table_8,
                           trap_compensation_table_10, trap_compensation_table_16};
  for (int k = 1; k <= 4; ++k) {
    rmq::select_compensation_table(k);
    EXPECT_EQ(0, std::memcmp(trap_compensation_table, stored[k - 1], 23 * sizeof(float))) << k;
  }
  // The loop ended with k = 4, so the table to be left in place is the last stored one, stored[3].
  rmq::select_compensation_table(5);  // unknown: unchanged
  EXPECT_EQ(0, std::memcmp(trap_compensation_table, stored[3], 23 * sizeof(float)));
  rmq::select_compensation_table(0);
  for (float f : trap_compensation_table) EXPECT_EQ(f, 0.0f);
  EXPECT_FLOAT_EQ(trap_compensation_table_8[8], 0.375f);
  EXPECT_FLOAT_EQ(trap_compensation_table_8[9], 0.311f);
  EXPECT_FLOAT_EQ(trap_compensation_table_10[10], 0.5f);
  EXPECT_FLOAT_EQ(trap_compensation_table_10[22], 0.017f);
  EXPECT_FLOAT_EQ(trap_compensation_table_16[0], 0.0f);
  EXPECT_FLOAT_EQ(trap_compensation_table_16[16], 0.38f);
  EXPECT_FLOAT_EQ(trap_compensation_table_16[22], 0.04f);
}

std::string record(const int16_t v[13]) {
  char text[128] = {};
  std::snprintf(text, sizeof text, "%hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd", v[0], v[1],
                v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
  // The explicit length keeps the zero bytes after the text, so the string is the full 128 byte
  // record and not just its printed part.
  return std::string(text, sizeof text);
}

TEST_F(CompassLib, CalibrationFileLoad) {
  int16_t good[13] = {1010, 0, 0, 50, 980, 0, -20, 30, 1010, 123, -456, 789, 0};
  uint16_t sum = 0;
  // The checksum is the sum of the twelve values in 16-bit unsigned arithmetic, where a negative
  // value wraps and still cancels correctly. For this record it is 3516, stored as the thirteenth
  // number.
  for (int i = 0; i < 12; ++i) sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(good[i]));
  good[12] = static_cast<int16_t>(sum);
  int16_t off_by_one[13];
  std::memcpy(off_by_one, good, sizeof good);
  off_by_one[12] = static_cast<int16_t>(good[12] + 1);
  std::string good_text = record(good);
  // 200 spaces push the otherwise good record past the first 128 bytes, so a loader that reads no
  // further finds no numbers.
  const std::string padding(200, ' ');

  struct Case {
    const char* what;
    std::string content;
    bool present;
    bool accepted;
  };
  // The rejected rows fail for different reasons: a wrong sum, no file, too few numbers, a letter
  // among them, or a number that does not fit in 16 bits. In the 40000 row the sum 43000 agrees
  // with the values, so the sum alone would not expose it.
  const std::vector<Case> cases = {
      {"good", good_text, true, true},
      {"good without padding", good_text.substr(0, good_text.find('\0')), true, true},
      {"checksum off by one", record(off_by_one), true, false},
      {"missing", "", false, false},
      {"empty", "", true, false},
      {"short: twelve values", "1000 0 0 0 1000 0 0 0 1000 0 0 0", true, false},
      {"non-numeric", "1000 0 0 x 1000 0 0 0 1000 0 0 0 3000", true, false},
      {"value beyond int16", "1000 0 0 0 1000 0 0 0 1000 0 0 40000 43000", true, false},
      {"long: checksum past 128 bytes", padding + good_text, true, false},
      {"binary junk", std::string("\xff\x01\x80\x00\x7f", 5), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file_.c_str());
    if (c.present) write_file(c.content);
    // Stale values that a rejected file must not leave behind: the fallback has to write the
    // identity and the zero offset.
    sfi_array[0] = 7.0f;
    hdi_array[1] = 7.0f;
    rmq_init();
    if (c.accepted) {
      // Matrix entries are stored in thousandths and offsets in tenths: 1010 reads back as 1.01
      // and 123 as 12.3.
      const float want_s[9] = {1.01f, 0, 0, 0.05f, 0.98f, 0, -0.02f, 0.03f, 1.01f};
      for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(sfi_array[i], want_s[i]);
      EXPECT_FLOAT_EQ(hdi_array[0], 12.3f);
      EXPECT_FLOAT_EQ(hdi_array[1], -45.6f);
      EXPECT_FLOAT_EQ(hdi_array[2], 78.9f);
    } else {
      const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      for (int i = 0; i < 9; ++i) EXPECT_EQ(sfi_array[i], identity[i]);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(hdi_array[i], 0.0f);
    }
  }
}

TEST_F(CompassLib, CalibrationFileSaveIs128BytesWithChecksumAndMode0644) {
  // These values have more digits than the file keeps, so the expected text shows how they are
  // cut: towards zero, not rounded. -0.0456 becomes -45 and -5.67 becomes -56.
  const float s[9] = {1.0123f, 0, 0, -0.0456f, 0.9876f, 0, 0.2999f, -0.1f, 1.0001f};
  std::memcpy(sfi_array, s, sizeof s);
  hdi_array[0] = 12.34f;
  hdi_array[1] = -5.67f;
  hdi_array[2] = 0.0f;
  rmq::save_calibration_file();
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 128);
  // umask returns the mask that was in force while the file was written, which is the one that
  // limits its mode, and leaves 022 set from here on.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
  // No file with the suffix .tmp may remain beside the saved one.
  EXPECT_NE(::access((file_ + ".tmp").c_str(), F_OK), 0);
  std::ifstream in(file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // c_str() ends the comparison at the first zero byte. The last number is the checksum: 1012 - 45
  // + 987 + 299 - 100 + 1000 + 123 - 56 = 3220.
  EXPECT_EQ(std::string(text.c_str()), "1012 0 0 -45 987 0 299 -100 1000 123 -56 0 3220");
  for (size_t i = std::strlen(text.c_str()); i < text.size(); ++i) EXPECT_EQ(text[i], '\0');
  // A restart loads it back.
  rmq_init();
  // The reload returns the cut values, 1.012 for the 1.0123 that was saved, so a save and load
  // costs up to 0.001 in the matrix and 0.1 in the offset.
  EXPECT_FLOAT_EQ(sfi_array[0], 1.012f);
  EXPECT_FLOAT_EQ(sfi_array[3], -0.045f);
  EXPECT_FLOAT_EQ(hdi_array[1], -5.6f);
}

TEST_F(CompassLib, SaveIntoMissingDirectoryIsSkipped) {
  rmq::set_calibration_file_for_testing((dir_ + "/absent/rmq_cali").c_str());
  rmq::save_calibration_file();
  // The save gives up without creating the directory.
  EXPECT_NE(::access((dir_ + "/absent").c_str(), F_OK), 0);
}

TEST_F(CompassLib, ValidationLimits) {
  static float set[3 * kCap];
  const float centre[3] = {10, -20, 30};
  sphere_set(set, 40, 45.0f, centre);
  struct Case {
    int index;
    float value;
    bool pass;
  };
  // The first row, index -1, leaves the identity alone and must pass; the others change one entry.
  // Entries 3, 6 and 7 lie below the diagonal and have ranges, so 0.084 passes under the 0.085
  // limit and 0.09 does not. Entries 1, 2 and 5 lie above it and must be exactly 0, so even 0.001
  // fails.
  const Case cases[] = {
      {-1, 0, true},     {3, 0.09f, false}, {3, 0.084f, true}, {3, -0.09f, false},
      {0, 1.11f, false}, {4, 0.89f, false}, {6, 0.31f, false}, {7, -0.31f, false},
      {1, 0.001f, false}, {2, -0.001f, false}, {5, 0.001f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " = " << c.value);
    float s[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (c.index >= 0) s[c.index] = c.value;
    // The off-diagonal limits barely change radii on a 45 unit sphere: the
    // radius test alone would pass them.
    EXPECT_EQ(rmq::validate_calibration(s, centre, 45.0f, set, 40), c.pass);
  }
  const float s1[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(rmq::validate_calibration(s1, centre, 45.0f, set, 0));        // empty set
  // The points lie 45 from the centre, so a claimed radius of 50 is larger than the distance of
  // any sample and cannot belong to this set.
  EXPECT_FALSE(rmq::validate_calibration(s1, centre, 50.0f, set, 40));       // r above largest
  // The limit is mag_field_range, 2200, so one unit more on a single axis is enough. The set is
  // moved along with the centre so that the radii stay good and the centre alone decides.
  const float far[3] = {2201, 0, 0};
  sphere_set(set, 40, 45.0f, far);
  EXPECT_FALSE(rmq::validate_calibration(s1, far, 45.0f, set, 40));          // centre out of range
  sphere_set(set, 40, 61.0f, centre);
  EXPECT_FALSE(rmq::validate_calibration(s1, centre, 61.0f, set, 40));       // beyond mag_radius_max
  // The radius is logged for a rejected set too, as 61 here.
  EXPECT_EQ(rmq_cali_log[13], 61);
}

TEST_F(CompassLib, SingularSetsFailTheFits) {
  static float set[3 * kCap];
  // Thirty copies of one point have no spread on any axis, which leaves the equations of both fits
  // without a unique solution.
  for (int i = 0; i < 30; ++i) {
    set[i] = 12.5f;
    set[kCap + i] = -3.25f;
    set[2 * kCap + i] = 40.0f;
  }
  float c[3], r, s[9];
  EXPECT_FALSE(rmq::sphere_fit(set, 30, c, &r));
  // Which failure the ellipsoid fit reports for such a set is left open; an empty set has its own
  // status.
  EXPECT_NE(rmq::ellipsoid_fit(set, 30, c, s), rmq::kFitOk);
  EXPECT_EQ(rmq::ellipsoid_fit(set, 0, c, s), rmq::kFitEmpty);
  // A flat circle has no sphere.
  const float centre[3] = {0, 0, 0};
  // With the points in one plane, spheres of many sizes pass through the circle and the height of
  // the centre is undetermined.
  sphere_set(set, 30, 45.0f, centre, true);
  EXPECT_FALSE(rmq::sphere_fit(set, 30, c, &r));
}

// Feeds the collector the set's points with pitch and roll spread enough to
// pass the selection test.
int feed(const float* set, int from, int to, int* last) {
  int accepted = 0;
  for (int i = from; i < to; ++i) {
    const float m[3] = {set[i], set[kCap + i], set[2 * kCap + i]};
    // Pitch and roll swap between 0 and 10, a combined change of 20 against the threshold of 4.
    // The sample that completes a set returns the fit's result and so is not counted as accepted.
    const float ori[3] = {0, static_cast<float>(10 * (i % 2)), static_cast<float>(10 * ((i + 1) % 2))};
    float s[9], c[3], sc[3];
    *last = rmq::collect_sample(1, m, ori, s, c, sc);
    if (*last == rmq::kCollectAccepted) ++accepted;
  }
  return accepted;
}

TEST_F(CompassLib, CollectorSetSizesAndDiscardsAt10Hz) {
  static float set[3 * kCap];
  const float centre[3] = {5, 5, 5};
  struct Case {
    const char* what;
    float radius;
    bool flat;
    float noise;
    int result;
    int left;
  };
  // At 10 Hz the twentieth sample completes the set and triggers the fits. What remains depends on
  // the outcome: 20 / 2 = 10 after a failed sphere, 20 - 4 = 16 after a failed validation, 0 after
  // success. The radius of 70 fits well but exceeds mag_radius_max, 60.
  const Case cases[] = {
      {"sphere fails: oldest half dropped", 45.0f, true, 0.0f, rmq::kCollectSphereFailed, 10},
      {"validation fails: discard size dropped", 70.0f, false, 0.0f, rmq::kCollectInvalid, 16},
      {"calibrates: set restarted", 45.0f, false, 0.3f, rmq::kCollectCalibrated, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rmq_set_rate(10);
    // Far from the first sample's angles, so that it passes the spread test whatever the previous
    // case left here.
    dsc_pitch = dsc_roll = -100;
    sphere_set(set, 20, c.radius, centre, c.flat, c.noise);
    int last = -1;
    EXPECT_EQ(feed(set, 0, 19, &last), 19);
    EXPECT_EQ(dsc_data_num, 19);
    feed(set, 19, 20, &last);
    EXPECT_EQ(last, c.result);
    EXPECT_EQ(dsc_data_num, c.left);
    EXPECT_EQ(rmq_cali_log[1], 20);
  }
}

TEST_F(CompassLib, CollectorSelectionRules) {
  // Too little pitch and roll change, and a repeated field, are rejected.
  float s[9], c[3], sc[3];
  const float m[3] = {10, 20, 30};
  const float ori0[3] = {0, 0, 0};
  const float ori1[3] = {0, 2, 1.9f};   // 3.9 < 4
  const float ori2[3] = {0, 2, 2};      // 4: enough spread
  // The first sample is compared with these values, a change of 100, and is accepted; its own
  // angles then become the reference for the next two.
  dsc_pitch = dsc_roll = 50;
  EXPECT_EQ(rmq::collect_sample(1, m, ori0, s, c, sc), rmq::kCollectAccepted);
  EXPECT_EQ(rmq::collect_sample(1, m, ori1, s, c, sc), rmq::kCollectRejected);
  EXPECT_EQ(rmq::collect_sample(1, m, ori2, s, c, sc), rmq::kCollectRejected);  // too close
  // Both kinds of rejection count towards the restart, and the next accepted sample clears the
  // count.
  EXPECT_EQ(dsc_reset_count, 2);
  // 5 units from the stored field, above the least distance of 6 / sqrt(10), about 1.9.
  const float m2[3] = {15, 20, 30};
  const float ori3[3] = {0, 5, 5};
  EXPECT_EQ(rmq::collect_sample(1, m2, ori3, s, c, sc), rmq::kCollectAccepted);
  EXPECT_EQ(dsc_reset_count, 0);
  EXPECT_EQ(dsc_data_num, 2);
  // Mode 0 has no spread test.
  const float m3[3] = {25, 20, 30};
  EXPECT_EQ(rmq::collect_sample(0, m3, ori0, s, c, sc), rmq::kCollectAccepted);
  // Rejections in a row past the set size restart the set.
  for (int i = 0; i <= 21; ++i) rmq::collect_sample(1, m3, ori0, s, c, sc);
  // The loop offers the already stored field 22 times, which takes the count past the set size of
  // 20.
  EXPECT_EQ(dsc_data_num, 0);
}

// A field of 45 turning at a body rate w (rad/s) whose axis wanders, sampled
// every dt seconds, plus an offset h: the samples a gyroscope-assisted mode
// sees. Between two samples the field turns by the mean of their rates.
struct Turning {
  // Rate per axis in rad/s, before the slow variation that rate() puts on it. At least one must be
  // nonzero, because next() divides by the length of the mean rate.
  float scale[3];
  float dt;
  float h[3];
  // The field without the offset, about 43.9 long. It is only turned, so its length stays while m
  // shifts by h.
  float b[3] = {20.0f, 25.0f, -30.0f};
  int i = 0;
  float w[3] = {};
  // The rate depends on the sample's index alone, so next() can ask for the following sample's
  // rate in advance without changing any state.
  void rate(int k, float out[3]) const {
    const float t = static_cast<float>(k);
    out[0] = scale[0] * (1.0f + 0.4f * std::sin(0.5f * t));
    out[1] = scale[1] * (0.8f + 0.3f * std::cos(0.7f * t));
    out[2] = scale[2] * (1.1f + 0.5f * std::sin(0.3f * t + 1.0f));
  }
  // The next sample's field into m; its rate is then in w.
  void next(float m[3]) {
    rate(i, w);
    // m is taken before b is turned, so the field handed out and the rate left in w belong to the
    // same moment.
    for (int k = 0; k < 3; ++k) m[k] = b[k] + h[k];
    float w1[3], mean[3];
    rate(i + 1, w1);
    for (int k = 0; k < 3; ++k) mean[k] = (w[k] + w1[k]) / 2;
    ++i;
    // db/dt = -w x b: an exact turn by |w| dt about -w.
    const float len = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
    const float a = -len * dt, k[3] = {mean[0] / len, mean[1] / len, mean[2] / len};
    // The cross and dot products are formed before the loop below overwrites b one component at a
    // time; computed inside it, they would mix old and new components.
    const float kxb[3] = {k[1] * b[2] - k[2] * b[1], k[2] * b[0] - k[0] * b[2], k[0] * b[1] - k[1] * b[0]};
    const float kb = k[0] * b[0] + k[1] * b[1] + k[2] * b[2];
    for (int c = 0; c < 3; ++c)
      b[c] = b[c] * std::cos(a) + kxb[c] * std::sin(a) + k[c] * kb * (1 - std::cos(a));
  }
};

TEST_F(CompassLib, GyroscopeAssistedModes) {
  float s[9], c[3], sc[3];
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Mode 2: the offset from the field's change against the rate.
  {
    Turning t{{0.9f, -0.7f, 1.1f}, 0.1f, {12, -8, 20}};
    int last = -1;
    for (int i = 0; i < 20; ++i) {
      float m[3];
      t.next(m);
      std::memcpy(s, identity, sizeof s);
      const float ori[3] = {0, 0, 0};
      last = rmq::collect_for_mode(2, m, ori, t.w, 0.1f, false, 0, s, c, sc);
      // The first 19 samples only fill the set; the twentieth completes it and returns the result.
      if (i < 19) {
        ASSERT_EQ(last, rmq::kCollectAccepted) << i;
      }
    }
    ASSERT_EQ(last, rmq::kCollectCalibrated);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], t.h[i], 0.3f) << i;
    EXPECT_EQ(ctn_data_num, 0);
    // Too slow a turn: the set is not used and loses its discard size.
    Turning slow{{0.01f, 0.01f, 0.01f}, 0.1f, {12, -8, 20}};
    for (int i = 0; i < 20; ++i) {
      float m[3];
      slow.next(m);
      const float ori[3] = {0, 0, 0};
      last = rmq::collect_for_mode(2, m, ori, slow.w, 0.1f, false, 0, s, c, sc);
    }
    EXPECT_EQ(last, rmq::kCollectInvalid);
    EXPECT_EQ(ctn_data_num, 16);
  }
  // Mode 4: hard iron only, the soft-iron matrix stays.
  {
    // Setting the rate again empties the sets, which the slow turn above left partly filled.
    rmq_set_rate(10);
    std::memcpy(sfi_array, identity, sizeof sfi_array);
    static float set[3 * kCap];
    const float centre[3] = {10, -20, 5};
    sphere_set(set, 20, 45.0f, centre, false, 0.3f);
    int last = -1;
    for (int i = 0; i < 20; ++i) {
      const float m[3] = {set[i], set[kCap + i], set[2 * kCap + i]};
      // The angles never change here, yet the set fills: this mode does not ask for a spread of
      // pitch and roll.
      const float ori[3] = {0, 0, 0};
      std::memcpy(s, identity, sizeof s);
      last = rmq::collect_for_mode(4, m, ori, ori, 0.1f, false, 0, s, c, sc);
    }
    ASSERT_EQ(last, rmq::kCollectCalibrated);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], centre[i], 0.3f);
    EXPECT_EQ(0, std::memcmp(s, identity, sizeof s));
  }
  // Mode 3: samples the spread test rejects fill the second set, whose
  // sphere gives the offset; too wide a span is interference.
  for (float radius : {45.0f, 70.0f}) {
    SCOPED_TRACE(radius);
    rmq_set_rate(10);
    dsc_pitch = dsc_roll = -100;  // the first sample enters the main set
    std::memcpy(sfi_array, identity, sizeof sfi_array);
    fss_radius = 40.0f;
    static float set[3 * kCap];
    const float h[3] = {5, 6, -7};
    // 21 points: one goes to the main set and the other twenty fill the second set exactly.
    sphere_set(set, 21, radius, h, false, 0.2f);
    int last = -1;
    for (int i = 0; i < 21; ++i) {
      const float m[3] = {set[i], set[kCap + i], set[2 * kCap + i]};
      // Pitch and roll stay at 10, so after the first sample the spread test keeps rejecting,
      // while the azimuth moves on by 17 degrees a sample.
      const float ori[3] = {static_cast<float>(17 * i % 360), 10, 10};
      std::memcpy(s, identity, sizeof s);
      last = rmq::collect_for_mode(3, m, ori, ori, 0.1f, false, 0, s, c, sc);
    }
    if (radius == 45.0f) {
      ASSERT_EQ(last, rmq::kCollectCalibrated);  // the first sample went into the main set
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], h[i], 0.3f);
      // The fit replaces the starting value of 40 with the radius it found.
      EXPECT_NEAR(fss_radius, 45.0f, 0.5f);
    } else {
      EXPECT_EQ(last, rmq::kCollectSphereFailed);
      // The radius of 70 fails, and the fss set loses its own discard size: 20 - 5 = 15.
      EXPECT_EQ(fss_data_num, 15);
    }
  }
  // Mode 5: while the soft iron is fitted and the accuracy below 3, the
  // rotation set gives the offset, checked on the main set.
  for (int16_t accuracy : {1, 3}) {
    SCOPED_TRACE(accuracy);
    rmq_set_rate(10);
    // With room for 100 the main set cannot finish within 20 samples, so a calibration here can
    // only come from the rotation set.
    dsc_data_size = 100;  // the main set does not fill here
    std::memcpy(sfi_array, identity, sizeof sfi_array);
    fss_radius = 40.0f;
    Turning t{{1.2f, 0.8f, -1.0f}, 0.1f, {-9, 14, 3}};
    int last = -1;
    for (int i = 0; i < 20; ++i) {
      float m[3];
      t.next(m);
      const float ori[3] = {static_cast<float>(9 * i), static_cast<float>(3 * i), 0};
      std::memcpy(s, identity, sizeof s);
      last = rmq::collect_for_mode(5, m, ori, t.w, 0.1f, true, accuracy, s, c, sc);
    }
    if (accuracy == 1) {
      ASSERT_EQ(last, rmq::kCollectCalibrated);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], t.h[i], 0.3f);
    } else {
      EXPECT_NE(last, rmq::kCollectCalibrated);
      // At accuracy 3 the rotation set is not even filled.
      EXPECT_EQ(fss_data_num, 0);
    }
  }
}

TEST_F(CompassLib, OutOfRangeSampleChangesNothing) {
  const float acc[3] = {0, 0, 9.8f};
  const float gyr[3] = {0, 0, 0};
  const float ok[3] = {20, 5, -30};
  // One good step first, so that the outputs and counters hold real values that a bad sample could
  // disturb.
  rmq_step(acc, ok, gyr, 1000);
  const int16_t num = dsc_data_num;
  const int16_t delay = m_kmf_start_delay;
  float mag[3], ori[3];
  std::memcpy(mag, rmq_mag, sizeof mag);
  std::memcpy(ori, rmq_ori, sizeof ori);
  // NaN makes ordinary comparisons false, so a range check that looks only for values too large
  // would let it through.
  for (float bad : {2201.0f, -2201.0f, NAN, INFINITY}) {
    for (int axis = 0; axis < 3; ++axis) {
      float m[3] = {20, 5, -30};
      m[axis] = bad;
      rmq_step(acc, m, gyr, 2000);
      EXPECT_EQ(dsc_data_num, num);
      EXPECT_EQ(m_kmf_start_delay, delay);
      EXPECT_EQ(0, std::memcmp(mag, rmq_mag, sizeof mag));
      EXPECT_EQ(0, std::memcmp(ori, rmq_ori, sizeof ori));
    }
  }
  // The range includes 2200 itself. The start delay falls by one for a sample that is taken, which
  // shows that this one was.
  const float edge[3] = {2200, 0, 0};
  rmq_step(acc, edge, gyr, 3000);
  EXPECT_EQ(m_kmf_start_delay, delay - 1);
}

TEST_F(CompassLib, InterferenceCheck) {
  // At accuracy 3 and 10 Hz a magnitude of 80 lowers the accuracy to 1 on
  // the 31st sample in a row.
  int16_t acc = 3;
  // The threshold is 3 * 10 = 30 samples and has to be exceeded, so the thirtieth still leaves 3.
  // The counter starts again once the accuracy has been lowered.
  for (int i = 1; i <= 31; ++i) {
    acc = rmq::interference_check(80.0f, acc);
    EXPECT_EQ(acc, i < 31 ? 3 : 1) << i;
  }
  EXPECT_EQ(m_interf_enviro_counter2, 0);
  struct Case {
    float magnitude;
    int16_t accuracy, want;
  };
  // 501 is above the 500 limit and drops the accuracy to 0 at once, without any counting; 500
  // itself is not above it.
  const Case cases[] = {
      {501, 3, 0}, {501, 1, 0}, {500, 3, 3}, {45, 3, 3}, {80, 1, 1}, {66, 2, 2}, {64, 3, 3},
  };
  for (const Case& c : cases) {
    rmq_set_rate(10);
    // Counts of 5 stay well below 30 after one more call, so a change of accuracy in these rows
    // cannot come from the counters.
    m_interf_enviro_counter1 = m_interf_enviro_counter2 = 5;
    EXPECT_EQ(rmq::interference_check(c.magnitude, c.accuracy), c.want) << c.magnitude;
  }
  // Inside the bands both counters clear.
  m_interf_enviro_counter1 = m_interf_enviro_counter2 = 5;
  rmq::interference_check(45.0f, 3);
  EXPECT_EQ(m_interf_enviro_counter1, 0);
  EXPECT_EQ(m_interf_enviro_counter2, 0);
}

TEST_F(CompassLib, KalmanPassesNineSamplesThenFilters) {
  for (int i = 1; i <= 10; ++i) {
    const float in = 10.0f * static_cast<float>(i);
    rmq_mag[0] = in;
    rmq_mag[1] = -in;
    rmq_mag[2] = 0.5f * in;
    rmq::kalman_filter();
    if (i < 10) {
      EXPECT_EQ(rmq_mag[0], in) << i;
      // While it passes samples through, the filter still stores them as its output, so it starts
      // from the ninth sample and not from zero.
      EXPECT_EQ(m_kmf_output[1], -in) << i;
    } else {
      EXPECT_LT(rmq_mag[0], in);
      EXPECT_GT(rmq_mag[0], 90.0f);
      // The previous output is 90 and the input 100, so the result is 90 plus the gain times 10.
      // The two checks above place the gain between 0 and 1.
      EXPECT_NEAR(rmq_mag[0], 90.0f + m_kmf_g * 10.0f, 1e-4);
      EXPECT_EQ(m_kmf_start_delay, 0);
    }
  }
}

TEST_F(CompassLib, MovingAverage) {
  rmq_set_rate(10);
  orient_pre[0] = 100;
  magnet_pre[0] = 10;
  // A change of exactly 0 leaves the field unsmoothed.
  rmq_ori[0] = 100;
  rmq_mag[0] = 30;
  rmq::moving_average();
  EXPECT_EQ(rmq_mag[0], 30.0f);
  // The stored previous field is not updated either, so the next call still averages against 10.
  EXPECT_EQ(magnet_pre[0], 10.0f);
  // Below the 2 degree switch angle: the slow weights (0.1).
  rmq_ori[0] = 101;
  rmq::moving_average();
  // The azimuth moves a tenth of the way from 100 to 101, and the field, still 30 from above, a
  // tenth of the way from 10: 10 + 0.1 * 20 = 12.
  EXPECT_FLOAT_EQ(rmq_ori[0], 100.1f);
  EXPECT_FLOAT_EQ(rmq_mag[0], 12.0f);
  // Across north the change wraps: 359 -> 1 is +2 (fast weight 1).
  orient_pre[0] = 359;
  rmq_ori[0] = 1;
  rmq::moving_average();
  EXPECT_FLOAT_EQ(rmq_ori[0], 1.0f);
  // A weight outside (0, 1] is stored as 1.
  o_mvavg_weight_slow = 0;
  m_mvavg_weight_fast = 3;
  rmq::moving_average();
  EXPECT_EQ(o_mvavg_weight_slow, 1.0f);
  EXPECT_EQ(m_mvavg_weight_fast, 1.0f);
}

TEST_F(CompassLib, TrapCompensation) {
  struct Case {
    float azimuth, want;
  };
  // The factor is looked up by the distance in degrees to the nearest multiple of 45, then
  // multiplied by that distance. For 40 the distance is 5 and the factor 0.286, so the azimuth
  // moves 1.43 up to 41.43; for 20 it moves 0.38 down to 19.62. At 22.5 neither neighbour is
  // nearer.
  const Case cases[] = {
      {40, 40 + 0.286f * 5},    // 5 from 45
      {20, 20 - 0.019f * 20},   // 20 from 0
      {350, 350 + 0.163f * 10}, // pulled towards 0 (e = 10), not 315
      {45, 45},                 // on the mark
      {22.5f, 22.5f},           // exactly half way: left alone
      {22.4f, 22.4f - 0.006f * 22.4f},
      {67.6f, 67.6f + 0.006f * 22.4f},  // towards 90
      {200, 200 - 0.019f * 20},
  };
  for (const Case& c : cases) {
    rmq_ori[0] = c.azimuth;
    rmq_ori[1] = 12;
    rmq_ori[2] = -7;
    rmq_mag[0] = 10;
    rmq_mag[1] = 20;
    rmq_mag[2] = -35;
    rmq::trap_compensation();
    EXPECT_NEAR(rmq_ori[0], c.want, 1e-4) << c.azimuth;
    // The field is only turned: its length stays.
    EXPECT_NEAR(std::sqrt(rmq_mag[0] * rmq_mag[0] + rmq_mag[1] * rmq_mag[1] + rmq_mag[2] * rmq_mag[2]),
                std::sqrt(100.0f + 400.0f + 1225.0f), 1e-3);
  }
}

TEST_F(CompassLib, TrapTurnsTheFieldWithTheAzimuth) {
  // Flat device: after compensation the field's own azimuth moves as far as
  // the reported one.
  rmq::select_compensation_table(4);
  // Gravity along z alone makes the device level, so the azimuth comes from x and y only. This
  // field gives 0.3 rad, about 17.2 degrees, off the marks at 0 and 45.
  const float acc[3] = {0, 0, 9.8f};
  const float field[3] = {-45 * std::sin(0.3f), 45 * std::cos(0.3f), -20};
  float before[3];
  rmq::orientation_deg(acc, field, before);
  rmq_ori[0] = before[0];
  rmq_ori[1] = before[1];
  rmq_ori[2] = before[2];
  std::memcpy(rmq_mag, field, sizeof field);
  rmq::trap_compensation();
  float after[3];
  rmq::orientation_deg(acc, rmq_mag, after);
  // Without a real pull the next check would hold trivially, since neither the azimuth nor the
  // field would have moved.
  EXPECT_NE(rmq_ori[0], before[0]);
  EXPECT_NEAR(after[0], rmq_ori[0], 1e-3);
}

TEST_F(CompassLib, PitchBetween90And140TurnsTheAzimuth) {
  rmq::select_compensation_table(0);  // no trap pull
  const float gyr[3] = {0, 0, 0};
  const float mag[3] = {-10, 30, -25};
  struct Case {
    float pitch_deg;
    bool turned;
  };
  // The sign of the pitch does not matter. 91 and 139 lie just inside the band and 141 just
  // outside it; 60 and 150 are clear of it on either side.
  const Case cases[] = {{120, true}, {150, false}, {60, false}, {-120, true}, {-91, true}, {139, true}, {141, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch_deg);
    rmq_init();
    rmq_set_rate(10);
    // Needed again in the loop: rmq_init has just put table 7 back, and its pull would shift the
    // azimuth.
    rmq::select_compensation_table(0);
    // roll 0: the acceleration lies in the y-z plane at the pitch.
    const float p = c.pitch_deg * rmq::kDegToRad;
    const float acc[3] = {0, -std::sin(p) * 9.8f, std::cos(p) * 9.8f};
    float ori[3];
    rmq::orientation_deg(acc, mag, ori);
    // Confirms that the acceleration above really gives the wanted pitch before the turn is
    // judged.
    ASSERT_NEAR(ori[1], c.pitch_deg, 1e-3);
    rmq_step(acc, mag, gyr, 1000);
    // The expected azimuth is the plain one less 180, brought back to 0 or more: 30 would become
    // -150 and then 210.
    float want = ori[0] - (c.turned ? 180.0f : 0.0f);
    if (want < 0) want += 360.0f;
    EXPECT_NEAR(rmq_ori[0], want, 1e-3);
  }
}

TEST_F(CompassLib, ZeroAccelerationGivesLevelOrientation) {
  // A zero vector has no direction to normalise, so the device is taken as level. The azimuth then
  // follows from x = -20 and y = 20, which is 45 degrees.
  const float acc[3] = {0, 0, 0};
  const float mag[3] = {-20, 20, -30};
  float ori[3];
  rmq::orientation_deg(acc, mag, ori);
  EXPECT_EQ(ori[1], 0.0f);
  EXPECT_EQ(ori[2], 0.0f);
  EXPECT_NEAR(ori[0], 45.0f, 1e-4);
  const float gyr[3] = {0, 0, 0};
  rmq_step(acc, mag, gyr, 5);
  // A division by the zero length would show up here as NaN.
  EXPECT_TRUE(std::isfinite(rmq_ori[0]));
}

TEST_F(CompassLib, QuaternionFusion) {
  const float flat[3] = {0, 0, 9.8f};
  const float north[3] = {0, 22.5f, -39.0f};
  const float still[3] = {0, 0, 0};
  float out[3];
  // Level, facing north, no rate: the identity stays.
  fusion_start_delay_time = 30;
  fusion_start_delay_counter = 0;
  rmq::orientation_fused(flat, north, still, 0.1f, out);
  EXPECT_EQ(Qfusion[0], 1.0f);
  EXPECT_NEAR(out[0], 0.0f, 1e-4);
  EXPECT_NEAR(out[1], 0.0f, 1e-4);
  EXPECT_NEAR(out[2], 0.0f, 1e-4);
  // A turn about z of 1 rad/s for 0.1 s: the azimuth is -2 atan(0.05).
  const float turn[3] = {0, 0, 1.0f};
  rmq::orientation_fused(flat, north, turn, 0.1f, out);
  // The step adds half of rate times dt, 0.05, to the z part of the identity, and normalising
  // makes the half angle atan(0.05). The azimuth falls by about 5.73 degrees, to 354.27.
  EXPECT_NEAR(out[0], 360.0f - 2.0f * std::atan(0.05f) * rmq::kRadToDeg, 1e-3);
  EXPECT_EQ(fusion_start_delay_counter, 20);  // above 0.6: two thirds of the delay
  // The weights follow the start delay: k = counter / time.
  struct Case {
    int16_t counter;
    float rate_z;
    float acc_w, mag_w;
    int16_t next;
  };
  // The weights are 0.02 + 0.28 k * k for the acceleration and 0.3 k * k for the field: k = 0.5
  // gives 0.09 and 0.075. They use the counter as it stood before the step. Afterwards it drops by
  // one, not below 0, unless the rate raises it: 0.3 rad/s to a third of the delay, 0.7 to two
  // thirds, whatever the sign.
  const Case cases[] = {{30, 0, 0.3f, 0.3f, 29}, {15, 0, 0.09f, 0.075f, 14}, {0, 0, 0.02f, 0, 0},
                        {0, 0.3f, 0.02f, 0, 10}, {5, -0.7f, 0.02f + 0.28f / 36, 0.3f / 36, 20},
                        {7, 0.01f, 0.02f + 0.28f * 49 / 900, 0.3f * 49 / 900, 6}};
  for (const Case& c : cases) {
    fusion_start_delay_counter = c.counter;
    const float rate[3] = {0.01f, -0.015f, c.rate_z};
    rmq::orientation_fused(flat, north, rate, 0.1f, out);
    EXPECT_NEAR(qacc_weight, c.acc_w, 1e-6) << c.counter;
    EXPECT_NEAR(qmag_weight, c.mag_w, 1e-6) << c.counter;
    EXPECT_EQ(fusion_start_delay_counter, c.next) << c.counter;
  }
  // A zero quaternion becomes the identity.
  for (float& q : Qfusion) q = 0.0f;
  rmq::orientation_fused(flat, north, still, 0.1f, out);
  EXPECT_EQ(Qfusion[0], 1.0f);
  EXPECT_EQ(Qfusion[3], 0.0f);
}

TEST_F(CompassLib, AxisRemap) {
  const float in[3] = {1, 2, 3};
  struct Case {
    int16_t map[3];
    float want[3];
  };
  // A bad entry spoils the whole map: in {1, 4, 3} the good entries are not applied either, and
  // the input comes back in order. A repeated axis is not an error, as {3, 3, -1} shows.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}}, {{2, 1, -3}, {2, 1, -3}}, {{-2, -1, -3}, {-2, -1, -3}},
      {{1, 4, 3}, {1, 2, 3}}, {{0, 2, 3}, {1, 2, 3}},   {{3, 3, -1}, {3, 3, -1}},
  };
  for (const Case& c : cases) {
    float out[3];
    rmq::axis_remap(c.map, in, out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.want[i]);
  }
}

TEST_F(CompassLib, VersionStamps) {
  // The stamps fill the eight bytes with no room for a terminator, so the strings are built with
  // an explicit length.
  char name[8], date[8];
  rmq_get_calibration_version(name, date);
  EXPECT_EQ(std::string(name, 8), "ECB10003");
  EXPECT_EQ(std::string(date, 8), "20170303");
  rmq_get_orientation_version(name, date);
  EXPECT_EQ(std::string(name, 8), "RMQSTD03");
  EXPECT_EQ(std::string(date, 8), "20170306");
}

TEST_F(CompassLib, NumericUtilities) {
  const float zero[3] = {0, 0, 0};
  float out[3] = {9, 9, 9};
  EXPECT_FALSE(rmq::normalize3(zero, out));
  // On failure the output is cleared and does not keep the 9s it held.
  EXPECT_EQ(out[0], 0.0f);
  const float v[4] = {2, 4, 4, 6};
  // The squared deviations from the mean of 4 add up to 8 and are divided by the count 4, not by
  // 3, which gives 2.
  EXPECT_FLOAT_EQ(rmq::stdev(v, 4), std::sqrt(2.0f));
  EXPECT_EQ(rmq::stdev(v, 0), 0.0f);
  EXPECT_NEAR(rmq::cbrt_f(27.0f), 3.0f, 1e-5);
  // A zero pivot is exchanged with a later row.
  const float a[18] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  float inv[18];
  ASSERT_TRUE(rmq::invert(a, inv, 2));
  EXPECT_FLOAT_EQ(inv[0], 0.0f);
  EXPECT_FLOAT_EQ(inv[1], 0.5f);
  EXPECT_FLOAT_EQ(inv[9], 1.0f);
  // The second row is twice the first, so no exchange of rows can give a second pivot.
  const float singular[18] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(rmq::invert(singular, inv, 2));
  // At order 1 only the leading 0 is left, with no later row to exchange. Order 10 would not fit
  // in rows of nine.
  EXPECT_FALSE(rmq::invert(a, inv, 1));
  EXPECT_FALSE(rmq::invert(a, inv, 10));
}

}  // namespace
