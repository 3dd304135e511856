/*
 * Times the keymaster path with a message that is only a header, so hardly any keymaster work is
 * in the figure. The closure that sends it runs once untimed, then request_figures repeats it
 * beside the floor.
 */
#include "km_request_bench.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmcore/km_message.h"
#include "nw/normal_world.h"

namespace teesim::bench {

namespace {
constexpr uint32_t kDriverKeymaster = 101;
} // namespace

RequestFigures km_request_figures(nwsim::NormalWorld &nw, int rounds, int per_round) {
  // All zero but for the command in the first byte.
  std::vector<uint8_t> nop(KM_TCI_HEADER_SIZE, 0);
  nop[0] = KM_CMD_NOP;
  auto request = [&] {
    const nwsim::DriverReply r =
        nw.driver_request(kDriverKeymaster, nop, static_cast<uint32_t>(nop.size()), nwsim::kReplyAsAnnounced);
    if (r.status != nwsim::NwStatus::Ok)
      throw std::runtime_error(std::string("keymaster driver request not answered: ") + nwsim::to_string(r.status));
  };
  request(); // opens the gate's session
  return request_figures(request, rounds, per_round);
}

} // namespace teesim::bench
