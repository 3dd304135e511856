// One keymaster driver request with an empty command (no operation), normal
// world to km_service and back, beside its floor measured in the same run:
// two blocking round trips over a raw socketpair (normal world to gate,
// gate to keymaster). Rounds interleave the two, so a machine that slows
// down slows both.
#pragma once

#include "round_trip_floor.h"

namespace nwsim {
class NormalWorld;
}

namespace teesim::bench {

// `rounds` rounds of `per_round` requests and as many floor pairs; each
// round's median is one sample. Throws std::runtime_error when a request is
// not answered.
RequestFigures km_request_figures(nwsim::NormalWorld &nw, int rounds, int per_round);

} // namespace teesim::bench
