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
};

std::vector<uint16_t> heart_beat_samples(const HeartBeatParams& params, uint64_t seed);

// One detection call takes entries 1-5 of an array of at least 12 entries.
using HeartBeatCall = std::array<uint16_t, 12>;
std::vector<HeartBeatCall> heart_beat_calls(const std::vector<uint16_t>& samples);

}  // namespace fpgen
