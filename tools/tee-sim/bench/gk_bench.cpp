/*
 * Times gatekeeper enrolments and verifies in turn by handing two closures to interleaved_figures.
 * The enrolment leaves its reply in a shared variable and the verify takes its handle from there,
 * so the enrolment must come first. A refusal in either throws and ends the measurement.
 */
#include "gk_bench.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "nw_client.h"
#include "round_trip_floor.h"

namespace teesim::bench {

GkFigures gk_figures(nwsim::NormalWorld &nw, int rounds, int per_round) {
  constexpr uint32_t kUid = 4711;
  const std::string password = "bench-password";
  NwClient gk(nw);
  GkEnrollResult e;
  // Counts up so that no two verifies carry the same challenge.
  uint64_t challenge = 1;
  const PairFigures f = interleaved_figures(
      [&] {
        e = gk.gk_enroll(kUid, password);
        if (e.error != kGkOk)
          throw std::runtime_error("gatekeeper enrol failed: error " + std::to_string(e.error) + " " + e.refused +
                                   gk.last_failure());
      },
      [&] {
        const GkVerifyResult v = gk.gk_verify(kUid, challenge++, e.handle, password);
        if (v.error != kGkOk)
          throw std::runtime_error("gatekeeper verify failed: error " + std::to_string(v.error) + " " + v.refused +
                                   gk.last_failure());
      },
      rounds, per_round);
  return {f.first, f.second};
}

} // namespace teesim::bench
