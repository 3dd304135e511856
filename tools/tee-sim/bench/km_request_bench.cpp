#include "km_request_bench.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kmcore/km_message.h"
#include "nw/normal_world.h"

namespace teesim::bench {

namespace {

constexpr uint32_t kDriverKeymaster = 101;

// A peer thread echoing each 64-byte message on a blocking socketpair.
class RawEcho {
public:
  RawEcho() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fd) != 0)
      throw std::runtime_error("socketpair failed");
    _peer = std::thread([fd = _fd[1]] {
      uint8_t b[64];
      while (::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b))
        if (::write(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b))
          return;
    });
  }
  ~RawEcho() {
    ::shutdown(_fd[0], SHUT_RDWR);
    _peer.join();
    ::close(_fd[0]);
    ::close(_fd[1]);
  }
  RawEcho(const RawEcho &) = delete;
  RawEcho &operator=(const RawEcho &) = delete;
  void round_trip() {
    uint8_t b[64] = {};
    if (::write(_fd[0], b, sizeof b) != static_cast<ssize_t>(sizeof b) ||
        ::read(_fd[0], b, sizeof b) != static_cast<ssize_t>(sizeof b))
      throw std::runtime_error("raw round trip failed");
  }

private:
  int _fd[2] = {-1, -1};
  std::thread _peer;
};

} // namespace

RequestFigures km_request_figures(nwsim::NormalWorld &nw, int rounds, int per_round) {
  std::vector<uint8_t> nop(KM_TCI_HEADER_SIZE, 0);
  nop[0] = KM_CMD_NOP;
  auto request = [&] {
    const nwsim::DriverReply r =
        nw.driver_request(kDriverKeymaster, nop, static_cast<uint32_t>(nop.size()), nwsim::kReplyAsAnnounced);
    if (r.status != nwsim::NwStatus::Ok)
      throw std::runtime_error(std::string("keymaster driver request not answered: ") + nwsim::to_string(r.status));
  };
  RawEcho raw;
  request(); // opens the gate's session
  std::vector<double> requests, floors;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b;
    for (int i = 0; i < per_round; ++i) {
      double t0 = now_us();
      request();
      double t1 = now_us();
      raw.round_trip();
      raw.round_trip();
      double t2 = now_us();
      a.push_back(t1 - t0);
      b.push_back(t2 - t1);
    }
    requests.push_back(summarise(a).median_us);
    floors.push_back(summarise(b).median_us);
  }
  return {summarise(requests), summarise(floors)};
}

} // namespace teesim::bench
