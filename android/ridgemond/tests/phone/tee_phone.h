// The phone under the daemon's end-to-end tests: `tee-sim run` on the test's
// data directory (with the fingerprint application), its sensor driven as a
// finger would, and tee-sim's client commands (gatekeeper, keymaster).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nw_fingerprint.h"
#include "nw_fingerprint_irq.h"

namespace teesim {
class SocketDriverPort;
}

namespace teephone {

class TeeSimRun {
public:
  explicit TeeSimRun(std::string dataDir);
  ~TeeSimRun();
  // Boots the phone and waits until it serves its socket.
  bool start();
  // SIGINT, and waits for the phone to stop.
  void stop();
  std::string console() const;

  // The sensor, through a connection of the test's own.
  bool touch(uint64_t finger, uint64_t impression);
  bool lift();
  // A scene change of no effect: the sensor's finger detector looks again,
  // as a real one does at every detection period.
  bool nudge();
  // Waits at most timeout_ms for the interrupt line; true when raised.
  bool waitIrq(uint32_t timeoutMs);
  // A fingerprint request (driver 100) sent directly, as a HAL sends it.
  std::optional<teesim::fp::Reply> fingerprint(const teesim::fp::Request &request);
  // The same connection as a driver port (for the interrupt loop).
  teesim::DriverPort &port();

  // Fixes the die seed in the data directory's sensor record (a stopped
  // phone's), so that the sensor's frames are the same on every run.
  bool pinDieSeed(uint64_t seed);

  // tee-sim's client command (`tee-sim ARGS --data DIR`): its exit code and output.
  int command(const std::vector<std::string> &args, std::string &out) const;

private:
  teesim::SocketDriverPort &sensor();
  std::string mDir;
  pid_t mPid = -1;
  std::unique_ptr<teesim::SocketDriverPort> mSensor;
};

std::vector<uint8_t> readFile(const std::string &path);
void writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
// A shell command's exit code and its output (stdout and stderr).
int shell(const std::string &command, std::string &out);

}  // namespace teephone
