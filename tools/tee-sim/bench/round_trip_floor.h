// A request through the phone timed beside its floor in the same run: two
// blocking round trips over a raw socketpair (normal world to gate, gate to
// the service). Rounds interleave the two, so a machine that slows down
// slows both.
#pragma once

#include <functional>

#include "bench_stats.h"

namespace teesim::bench {

struct RequestFigures {
  Summary request; // the request (µs)
  Summary floor;   // two raw blocking round trips (µs)
};

// `rounds` rounds of `per_round` calls of `request` and as many floor pairs;
// each round's median is one sample. `request` throws when not answered.
RequestFigures request_figures(const std::function<void()> &request, int rounds, int per_round);

// Two operations timed in turn, so that a machine that slows down slows
// both: `rounds` rounds of `per_round` calls of `first` each followed by one
// of `second`; each round's median of each is one sample.
struct PairFigures {
  Summary first, second; // µs
};
PairFigures interleaved_figures(const std::function<void()> &first, const std::function<void()> &second, int rounds,
                                int per_round);

} // namespace teesim::bench
