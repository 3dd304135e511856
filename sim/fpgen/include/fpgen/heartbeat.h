// Heart-beat sample sequences: the 16-bit readings a sensor delivers in its
// heart-beat mode (50 samples a second), a pulse wave on a wandering
// baseline with noise, and their grouping into the 5-sample calls of the
// heart-beat detection.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fpgen {

inline constexpr int kHeartBeatRate = 50;  // samples a second

struct HeartBeatParams {
  double bpm = 72;
  double seconds = 10;
  double level = 2000;
  double amplitude = 120;  // peak of the systolic wave, counts
  double wander = 25;      // breathing baseline, counts
  double noise = 3;
  double jitter = 0.03;    // beat-to-beat interval variation, relative
  // A wave that rises as long as it falls (one symmetric bump a beat), in
  // place of the sharp systolic rise and slow fall of a pulse.
  bool symmetric = false;
};

std::vector<uint16_t> heart_beat_samples(const HeartBeatParams& params, uint64_t seed);

// The samples with the sample index of each beat's start.
struct HeartBeatSequence {
  std::vector<uint16_t> samples;
  std::vector<int> beat_starts;
  double period_samples = 0;  // mean beat period, in samples
};
HeartBeatSequence heart_beat_sequence(const HeartBeatParams& params, uint64_t seed);

// One detection call takes entries 1-5 of an array of at least 12 entries.
using HeartBeatCall = std::array<uint16_t, 12>;
std::vector<HeartBeatCall> heart_beat_calls(const std::vector<uint16_t>& samples);

}  // namespace fpgen
