// Settings of the compass device stand-in, read from the file named by
// COMPASS_SIM_CONFIG: one "key=value" per line, '#' starts a comment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace compass_sim {

// One part of the trajectory: a calibration motion (heading turning, pitch
// and roll swinging) or a still pose at a heading, pitch and roll.
struct Segment {
  enum Kind { kMotion, kHold } kind = kHold;
  int samples = 0;
  double heading = 0, pitch = 0, roll = 0;  // degrees, for holds
};

// A value that takes effect from a sample index on.
struct Scheduled {
  int from_sample = 0;
  std::string value;
};

struct Config {
  uint64_t seed = 1;
  int postures = 1000;  // the run ends after this many posture writes
  double field = 45.0;  // scaled units
  double inclination = 60.0;
  double noise = 0.2;        // sigma of the magnetometer, scaled units
  double accel_noise = 0.0;  // sigma of the accelerometer, mm/s^2
  bool random_distortion = true;
  double soft_iron[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // lower-triangular, det 1
  double hard_iron[3] = {0, 0, 0};
  int32_t layout = 7;
  std::map<int32_t, int32_t> registers{{0, 96}, {60, 0}, {61, 0}, {62, 0}};
  std::string chip_info = "KX4608E";
  std::vector<Segment> segments;
  std::vector<Scheduled> periods{{0, "20"}};
  std::vector<int> not_opened;     // open-status calls (1-based) that answer 0
  std::vector<Scheduled> chargers;  // "ac=1 usb=0", "ac=missing"
  std::map<int, int> pauses_ms;     // extra time passing during a sample
  std::map<unsigned long, std::vector<int>> failures;  // request -> failing call numbers (1-based)
  std::map<int, std::string> mag_texts;  // replaced magnetometer text by sample
  std::map<int, std::string> acc_texts;  // replaced accelerometer text by sample
  std::string posture_file;              // COMPASS_SIM_POSTURE
  std::string truth_file;                // COMPASS_SIM_TRUTH
};

// Reads the settings; on an unreadable file or a bad line, prints the reason
// to stderr and returns false.
bool load_config(const char* path, Config* out);

// The latest scheduled value that applies at the sample index.
const std::string* scheduled_at(const std::vector<Scheduled>& list, int sample);

}  // namespace compass_sim
