// A gatekeeper verify beside an enrolment of the same password, both from
// the normal world through driver 120 (gate, gk_service, and for the verify
// the keymaster's token key) and back. Rounds interleave the two, so a
// machine that slows down slows both.
#pragma once

#include "bench_stats.h"

namespace nwsim {
class NormalWorld;
}

namespace teesim::bench {

struct GkFigures {
  Summary enrol;  // a new enrolment of the password (µs)
  Summary verify; // a verify of it with the handle just made (µs)
};

// `rounds` rounds of `per_round` enrol and verify pairs; each round's
// median is one sample. Throws std::runtime_error when either fails.
GkFigures gk_figures(nwsim::NormalWorld &nw, int rounds, int per_round);

} // namespace teesim::bench
