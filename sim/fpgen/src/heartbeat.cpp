// Pulse wave: per beat a quick systolic upstroke and a slow decline to the
// next beat, beat intervals jittered around 60 / bpm seconds.
#include "fpgen/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fpgen/rng.h"

namespace fpgen {

namespace {
constexpr double kUpstroke = 0.15;  // share of a beat spent rising
}  // namespace

std::vector<uint16_t> heart_beat_samples(const HeartBeatParams& p, uint64_t seed) {
  return heart_beat_sequence(p, seed).samples;
}

// Walks the samples in time order and keeps one running beat, its start and length, moving to the
// next beat once the sample time passes its end. Noise and jitter share one generator, so the same
// parameters and seed repeat the same record.
HeartBeatSequence heart_beat_sequence(const HeartBeatParams& p, uint64_t seed) {
  Rng rng(seed);
  const int n = std::max(0, static_cast<int>(std::lround(p.seconds * kHeartBeatRate)));
  HeartBeatSequence seq;
  seq.samples.resize(static_cast<size_t>(n));
  std::vector<uint16_t>& out = seq.samples;
  const double period = 60.0 / std::max(1.0, p.bpm);
  // Starting up to one period before time zero puts sample 0 at a random phase. That first beat
  // began before the record, so beat_starts gets no entry for it.
  double beat_start = -rng.uniform(0, period), beat_len = period;
  const double breath = rng.uniform(0.2, 0.3), breath_phase = rng.uniform(0, 2 * std::numbers::pi);
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kHeartBeatRate;
    while (t >= beat_start + beat_len) {
      beat_start += beat_len;
      beat_len = period * (1.0 + p.jitter * rng.normal());
      // Rounding up gives the first sample at or after the beat's start: a start at 41.3 samples
      // is stored as 42.
      seq.beat_starts.push_back(static_cast<int>(std::ceil(beat_start * kHeartBeatRate)));
    }
    const double ph = (t - beat_start) / beat_len;
    // The two asymmetric branches meet at 1 where ph equals kUpstroke, so the peak has no step.
    // Halfway up, at ph 0.075, the wave is 0.5.
    const double wave = p.symmetric ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * ph)
                                    : ph < kUpstroke ? std::pow(std::sin(0.5 * std::numbers::pi * ph / kUpstroke), 2)
                                                     : std::pow((1.0 - ph) / (1.0 - kUpstroke), 1.3);
    const double v = p.level + p.amplitude * wave + p.wander * std::sin(2 * std::numbers::pi * breath * t + breath_phase) +
                     p.noise * rng.normal();
    out[static_cast<size_t>(i)] = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
  }
  // The nominal period, without jitter; single beats differ from it.
  seq.period_samples = 60.0 / std::max(1.0, p.bpm) * kHeartBeatRate;
  return seq;
}

std::vector<HeartBeatCall> heart_beat_calls(const std::vector<uint16_t>& samples) {
  std::vector<HeartBeatCall> calls;
  // Only full groups of five become calls, so 12 samples give two calls and the last two are
  // dropped. Slot 0 keeps its initial value.
  for (size_t i = 0; i + 5 <= samples.size(); i += 5) {
    HeartBeatCall c{};
    for (size_t k = 0; k < 5; ++k) c[k + 1] = samples[i + k];
    calls.push_back(c);
  }
  return calls;
}

}  // namespace fpgen
