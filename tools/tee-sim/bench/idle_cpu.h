// What an idle phone costs: the CPU time of this process (the broker and
// the normal world) and of every program it started, over a quiet period,
// as a share of one core.
#pragma once

namespace teesim::bench {

// Share of one core (1.0 = one core busy) used during `seconds` of nothing
// asked of the phone.
double idle_cpu_share(double seconds);

} // namespace teesim::bench
