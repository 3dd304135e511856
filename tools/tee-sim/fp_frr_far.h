// `tee-sim fp frr-far`: the fingerprint application's own accuracy run. Over
// a set written by `fpgen-tool dataset` it plays every finger's frames into
// the application's FRR/FAR harness through its test commands (a phone
// booted with the engineering switch) and prints, per safe class, the
// genuine and impostor counts, FRR, FAR with its 95 % upper bound and the
// harness's mean timings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace teesim {

class DriverPort;

// One frame of the set: its file, finger, impression and 16-bit pixels.
struct FrrFarFrame {
  std::string file;
  int finger = 0;
  int impression = 0;
  std::vector<uint16_t> pixels;
};

// A set as `fpgen-tool dataset` writes it: base.raw, truth.csv and the
// frames it names, fingers in order, each finger's impressions in order.
struct FrrFarSet {
  int chip_type = 0;
  int rows = 0;
  int cols = 0;
  std::vector<uint16_t> base;
  std::vector<std::vector<FrrFarFrame>> fingers;
};

// Reads DIR; false with the reason for a missing or malformed file, frames
// of another size than their row, or rows naming different chips.
bool load_frr_far_set(const std::filesystem::path &dir, FrrFarSet &out, std::string &why);

// The one-sided 95 % upper bound of a rate of `events` in `trials`
// (Clopper-Pearson; 3/N when there are none). 1 for no trials.
double rate_upper_bound_95(uint64_t events, uint64_t trials);

// Runs the command on the verb's words (--dataset DIR, --safe-class N
// repeated, --enroll-impressions K). `data_dir` keeps the sensor's OTP copy
// for the bring-up. Exit codes: 0 run complete, 1 a failed request, a
// refusal or an unusable set, 2 usage.
int run_fp_frr_far(DriverPort &port, const std::vector<std::string> &words, const std::filesystem::path &data_dir);

} // namespace teesim
