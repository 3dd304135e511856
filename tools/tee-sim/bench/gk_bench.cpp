#include "gk_bench.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "nw_client.h"

namespace teesim::bench {

GkFigures gk_figures(nwsim::NormalWorld &nw, int rounds, int per_round) {
  constexpr uint32_t kUid = 4711;
  const std::string password = "bench-password";
  NwClient gk(nw);
  std::vector<double> enrols, verifies;
  uint64_t challenge = 1;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b;
    for (int i = 0; i < per_round; ++i) {
      const double t0 = now_us();
      const GkEnrollResult e = gk.gk_enroll(kUid, password);
      const double t1 = now_us();
      if (e.error != kGkOk)
        throw std::runtime_error("gatekeeper enrol failed: error " + std::to_string(e.error) + " " + e.refused +
                                 gk.last_failure());
      const GkVerifyResult v = gk.gk_verify(kUid, challenge++, e.handle, password);
      const double t2 = now_us();
      if (v.error != kGkOk)
        throw std::runtime_error("gatekeeper verify failed: error " + std::to_string(v.error) + " " + v.refused +
                                 gk.last_failure());
      a.push_back(t1 - t0);
      b.push_back(t2 - t1);
    }
    enrols.push_back(summarise(a).median_us);
    verifies.push_back(summarise(b).median_us);
  }
  return {summarise(enrols), summarise(verifies)};
}

} // namespace teesim::bench
