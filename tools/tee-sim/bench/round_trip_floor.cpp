/*
 * Times a caller's operation against a reference operation in the same loop, so both meet the same
 * machine load. The reference is a pair of 64-byte round trips to an echo thread over a
 * socketpair, set up once per measurement. Medians are taken twice: within a round, then over the
 * rounds.
 */
#include "round_trip_floor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace teesim::bench {

namespace {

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
  // The shutdown ends the peer's blocking read, so the join can return. The descriptors are closed
  // only after that, while no thread can still be using them.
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

PairFigures interleaved_figures(const std::function<void()> &first, const std::function<void()> &second, int rounds,
                                int per_round) {
  std::vector<double> firsts, seconds;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b;
    for (int i = 0; i < per_round; ++i) {
      double t0 = now_us();
      first();
      // Ends the first interval and starts the second: stamps 10, 14 and 17 give 4 for `first` and
      // 3 for `second`.
      double t1 = now_us();
      second();
      double t2 = now_us();
      a.push_back(t1 - t0);
      b.push_back(t2 - t1);
    }
    // One slow call moves a round's median little.
    firsts.push_back(summarise(a).median_us);
    seconds.push_back(summarise(b).median_us);
  }
  return {summarise(firsts), summarise(seconds)};
}

RequestFigures request_figures(const std::function<void()> &request, int rounds, int per_round) {
  RawEcho raw;
  const PairFigures f = interleaved_figures(
      request,
      [&] {
        raw.round_trip();
        raw.round_trip();
      },
      rounds, per_round);
  return {f.first, f.second};
}

} // namespace teesim::bench
