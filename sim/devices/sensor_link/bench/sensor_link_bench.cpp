// What the sensor's socket costs a transfer: a register access and a frame
// read through the socket, each beside the same transfer to the chip model
// in this process (the floor), with their ratio and the round-trip counts.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "kavro_chip_model.h"
#include "sensor_link.h"

namespace {

// Returns the mean over reps, which must be above zero. The call through std::function is part of
// the time on both sides of the comparison.
double seconds_per_op(int reps, const std::function<void()> &op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i)
    op();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// One transaction of `bytes` bytes: the command byte, then the data.
void transaction(sim::spi::SpiSlave &s, std::vector<uint8_t> &tx, std::vector<uint8_t> &rx) {
  s.exchange(tx.data(), rx.data(), tx.size());
  s.release();
}

} // namespace

int main(int argc, char **argv) {
  bool brief = false;
  for (int i = 1; i < argc; ++i) {
    // An argument other than --brief prints the usage and ends the run, with status 0 for --help
    // and 2 otherwise.
    if (!std::strcmp(argv[i], "--brief")) {
      brief = true;
    } else {
      std::printf("usage: sensor_link_bench [--brief]\n"
                  "  Times a register access and a frame read through the sensor's socket against the same\n"
                  "  transfer to the chip model in this process, and prints their ratio.\n"
                  "  --brief   few repetitions (for the test run)\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  char tmpl[] = "/tmp/sensor-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr)
    return 1;
  const std::filesystem::path dir = tmpl;
  const uint16_t h = 0x220D;
  auto served = std::make_shared<sim::kavro::KavroChipModel>(h);
  // A second model with the same id, so the in-process runs neither touch the served chip's state
  // nor wait for its bus.
  sim::kavro::KavroChipModel local(h);
  int rc = 0;
  {
    sim::sensor_link::SensorLinkServer server(sim::sensor_link::socket_path(dir), served, [](const std::string &) {});
    sim::sensor_link::RemoteSensorSlave remote(sim::sensor_link::socket_path(dir), [](const std::string &l) {
      std::fprintf(stderr, "%s\n", l.c_str());
    });
    const int reps = brief ? 50 : 5000;
    struct Case {
      const char *name;
      size_t bytes;
    } cases[] = {{"register access (3 bytes)", 3}, {"frame read (14260 bytes)", 14260}};
    for (const Case &c : cases) {
      std::vector<uint8_t> tx(c.bytes, 0), rx(c.bytes);
      tx[0] = c.bytes == 3 ? 0xF0 : 0xF1;
      // Left out of the timing, so the cost of connecting does not fall on the first measured
      // transfer.
      transaction(remote, tx, rx); // connects
      const uint64_t before = server.exchanges();
      const double t = seconds_per_op(reps, [&] { transaction(remote, tx, rx); });
      // The server counts an exchange before sending its reply, so the count is complete once the
      // client has the last reply.
      const uint64_t round_trips = server.exchanges() - before;
      const double floor = seconds_per_op(reps, [&] { transaction(local, tx, rx); });
      std::printf("%-28s %9.2f us  floor (in-process chip) %9.3f us  ratio %7.1f  round trips %llu for %d transfers\n",
                  c.name, t * 1e6, floor * 1e6, t / floor, static_cast<unsigned long long>(round_trips), reps);
      // Each transfer has to cost exactly one exchange, or the run fails. The timings themselves
      // do not affect the exit status.
      if (round_trips != static_cast<uint64_t>(reps))
        rc = 1;
    }
  }
  // The block above has ended, so client and server are already destroyed and no longer use the
  // socket in this directory.
  std::filesystem::remove_all(dir);
  return rc;
}
