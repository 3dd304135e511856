// What a user waits for at the fingerprint sensor, in the whole phone with
// the fingerprint application: the enrolment of one finger, and with five
// fingers enrolled, per authentication the IRQ command that carries the
// image and the time from touch to token (mean, p50, p95). Each is printed
// beside floors measured in the same run: the round trip of the cheapest
// fingerprint request (query (1,133)) and a frame capture (a frame read from
// a chip model of the same variant through the sensor's socket). The query
// round trip itself is printed beside two raw blocking round trips, and with
// --counts the host-kernel operations of one query, checked against a budget.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <l4host/hooks.h>

#include "driver_port.h"
#include "fixed_sensor.h"
#include "fp_command.h"
#include "kavro_chip_model.h"
#include "op_counts.h"
#include "round_trip_floor.h"
#include "nw_client.h"
#include "nw_fingerprint.h"
#include "nw_fingerprint_flows.h"
#include "phone_boot.h"
#include "phone_sensor.h"
#include "sensor_link.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The clock is monotonic, so a change of the system time during a run can't bend a figure. The
// fraction of a microsecond is kept.
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Holds times in the unit of the samples, here microseconds; row() scales them for printing. With
// n at 0 the other three are 0 too and mean nothing.
struct Stats {
  double mean = 0, p50 = 0, p95 = 0;
  size_t n = 0;
};

// Takes its samples by value because it sorts them; the caller's vector keeps its order.
Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty())
    return s;
  std::sort(v.begin(), v.end());
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  // The quantile is the sample at index q * n, rounded down, with no interpolation. Of 5 sorted
  // samples p50 is index 2 (from 2.5) and p95 index 4 (from 4.75), the largest. The clamp keeps a
  // q of 1 inside the vector.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  s.p50 = at(0.5);
  s.p95 = at(0.95);
  return s;
}

// One query (1,133) through the phone's driver; throws when not answered.
void query_once(teesim::DriverPort &port) {
  // Static, so that repeated calls time or count the sending and not the building of the request.
  static const teesim::fp::Request q = teesim::fp::query(1, 133, 134);
  std::string why;
  if (!teesim::fp::send(port, q, why))
    throw std::runtime_error("query (1,133) not answered: " + why);
}

// The mean round trip of query (1,133) through the phone's driver.
double query_floor_us(teesim::DriverPort &port, int reps) {
  // Built once outside the loop, and sent once untimed to keep first-use costs out of the mean.
  // That first result is ignored: a driver that doesn't answer shows up in the timed loop, which
  // returns -1 for the caller to test.
  const teesim::fp::Request q = teesim::fp::query(1, 133, 134);
  std::string why;
  teesim::fp::send(port, q, why);
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i)
    if (!teesim::fp::send(port, q, why))
      return -1;
  // One clock reading spans the whole loop, so reading the clock adds next to nothing per query.
  // reps must be above zero.
  return us_since(start) / reps;
}

// The mean frame read (14260 bytes) from a chip model of the phone's variant
// through a sensor socket of its own.
double frame_floor_us(uint16_t chip_id, const fs::path &dir, int reps) {
  fs::create_directories(dir);
  auto chip = std::make_shared<sim::kavro::KavroChipModel>(chip_id);
  const fs::path sock = sim::sensor_link::socket_path(dir);
  // Declared before the remote end, so it is destroyed after it and the socket keeps its server
  // for as long as the client lives.
  sim::sensor_link::SensorLinkServer server(sock, chip, [](const std::string &) {});
  sim::sensor_link::RemoteSensorSlave remote(sock, [](const std::string &l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  // The exchange gets one length for both directions, so the receive buffer has to be as long as
  // the transmit buffer.
  std::vector<uint8_t> tx(14260, 0), rx(tx.size());
  tx[0] = 0xF1;
  // Each sample includes the release as well as the exchange, so the floor is the cost of a
  // complete read.
  auto read = [&] {
    remote.exchange(tx.data(), rx.data(), tx.size());
    remote.release();
  };
  // Untimed, so that the costs of a first read don't enter the mean.
  read();
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i)
    read();
  return us_since(start) / reps;
}

// Samples and floor both come in microseconds; scale only changes what is printed, never the
// ratio. A mean of 50000 with scale 1000 prints as 50.00 ms, and against a floor of 2000 the ratio
// is 25.0. The floor must not be zero, which run() checks for both floors before it prints.
void row(const char *what, const Stats &s, double scale, const char *unit, double floor_us, const char *floor_name) {
  std::printf("  %-36s n=%-3zu mean %9.2f %s  p50 %9.2f %s  p95 %9.2f %s  ratio %8.1f to %s\n", what, s.n,
              s.mean / scale, unit, s.p50 / scale, unit, s.p95 / scale, unit, s.mean / floor_us, floor_name);
}

// Returns the process exit code. The order matters: boot, fp init, then either the operation
// counts alone or the password, the enrolments and the authentications, since each step uses what
// the one before left in the phone. budget is read only when counts is set.
int run(bool brief, bool counts, const fs::path &budget) {
  // Set in both places: child processes inherit the environment variable, while the call sets the
  // scale in this process.
  setenv("L4H_TIME_SCALE", "1", 1);
  l4h_set_time_scale(1.0);
  // A value exported in the caller's shell would otherwise be inherited by the programs started
  // from here.
  unsetenv("TEE_DEVICE_SECRET");
  // The process id keeps simultaneous runs apart. A directory left by an earlier process with the
  // same id is removed first, so the phone starts from empty data.
  const fs::path dir = fs::temp_directory_path() / ("tee-sim-fp-latency-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Declared before the phone, so its destructor runs after the phone's and the data directory
  // outlives its user. It covers the early returns and exceptions as well.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  // Has to be in the data directory before the phone is built on it.
  teesim::testsupport::write_fixed_sensor(dir / "data");
  teesim::PhoneOptions o;
  o.quiet = true;
  teesim::PhoneBoot phone(TEE_SIM_CONFIG, (dir / "data").string(), o);
  const teesim::BootResult booted = phone.boot(std::chrono::seconds(90));
  if (!booted.complete) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: the phone did not boot: %s\n", booted.reason.c_str());
    return 1;
  }
  teesim::LocalDriverPort port(phone.normal_world());
  teesim::PhoneSensor &sensor = phone.sensor();
  teesim::FpCommand init;
  std::string error;
  teesim::parse_fp_command({"init"}, init, error);
  // Text still buffered here would otherwise follow stdout into /dev/null.
  std::fflush(stdout);
  const int saved = dup(1);
  // fp init prints every reply; the bench keeps only its own lines.
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    return 1;
  const int init_rc = teesim::run_fp_command(port, &sensor, init, dir / "data");
  // Pushes the buffered replies into /dev/null while descriptor 1 still points there. Without it
  // they would come out after dup2 has put the real output back.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (init_rc != 0) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: fp init failed\n");
    return 1;
  }
  if (counts) {
    // The transport alone: the query's work in the application is nil.
    query_once(port);
    // The query above has already taken the first-use operations. "fp_query" is the key looked up
    // in the budget file, so it must match the name there. Without a budget file nothing is
    // compared and the exit code is 0.
    const std::vector<teesim::bench::OpCount> figures{
        {"fp_query", "fingerprint query (1,133) through the application",
         teesim::bench::fewest_operations(phone.launcher(), [&] { query_once(port); })}};
    const int over = teesim::bench::check_op_counts(figures, budget);
    phone.stop();
    return over == 0 ? 0 : 1;
  }
  teesim::NwClient gk(port);
  // The user id and password have to match those given to each enrolment below, which also passes
  // on the handle returned here.
  const teesim::GkEnrollResult password = gk.gk_enroll(7, "bench-pass");
  if (password.error != teesim::kGkOk) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: gk enroll failed\n");
    return 1;
  }

  // The sensor gives its variant by name while the chip model is built from an id, so the table of
  // variants translates. The id stays 0 if no name matches.
  uint16_t chip_id = 0;
  for (const auto &v : sim::kavro::kVariants)
    if (sensor.variant() == v.name)
      chip_id = v.id;
  const double frame_us = frame_floor_us(chip_id, dir / "floor", brief ? 20 : 200);
  if (frame_us <= 0) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: a floor could not be measured\n");
    return 1;
  }

  std::vector<double> enrolments, touches;
  for (uint64_t finger : teesim::testsupport::kEnrollingFingers) {
    teesim::fp::EnrollOptions e;
    e.uid = 7;
    e.password = "bench-pass";
    e.handle = password.handle;
    e.group = 7;
    e.finger_seed = finger;
    e.impressions = 12;
    // Gives each finger its own block of impression numbers: a seed of 3 starts at 301.
    e.first_impression = finger * 100 + 1;
    const teesim::fp::EnrollResult r = teesim::fp::enroll_finger(port, sensor, e, {});
    if (!r.ok) {
      std::fprintf(stderr, "tee_sim_fp_latency_bench: enrolment of finger %llu: %s\n",
                   static_cast<unsigned long long>(finger), r.why.c_str());
      return 1;
    }
    // The flows report milliseconds; the vectors hold microseconds like the floors, so 12.5 ms is
    // stored as 12500.
    enrolments.push_back(r.total_ms * 1000);
    for (const auto &t : r.touches)
      touches.push_back(t.touch_to_image_ms * 1000);
  }

  std::vector<double> image_commands, to_token, refusals;
  // With five fingers this makes 40 authentications, or 5 in a brief run.
  const int rounds = brief ? 1 : 8;
  for (int round = 0; round < rounds; ++round) {
    for (uint64_t finger : teesim::testsupport::kEnrollingFingers) {
      teesim::fp::IdentifyOptions q;
      q.group = 7;
      q.finger_seed = finger;
      // Rounds use impressions 900 to 907 and operation ids 1000 to 1007; within a round the
      // fingers share both numbers.
      q.impression = 900 + static_cast<uint64_t>(round);
      q.operation_id = 1000 + static_cast<uint64_t>(round);
      const teesim::fp::IdentifyResult r = teesim::fp::identify_finger(port, sensor, q, {});
      // Only a missing result ends the run. A finger that is not matched is a valid outcome and is
      // counted among the refusals.
      if (!r.delivered) {
        std::fprintf(stderr, "tee_sim_fp_latency_bench: identify: %s\n", r.why.c_str());
        return 1;
      }
      // Taken for matches and refusals alike, so this row's n is the sum of the other two.
      image_commands.push_back(r.image_command_us);
      (r.matched ? to_token : refusals).push_back(r.touch_to_token_ms * 1000);
    }
  }

  // The floors, with the sensor at rest and no operation pending.
  const double query_us = query_floor_us(port, brief ? 50 : 500);
  // Catches the -1 of an unanswered query before it can become a divisor in row().
  if (query_us <= 0) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: the query floor could not be measured\n");
    return 1;
  }
  std::printf("fingerprint latency through the phone%s (sensor %s, 5 fingers enrolled)\n", brief ? " (brief)" : "",
              sensor.variant().c_str());
  const teesim::bench::RequestFigures q =
      teesim::bench::request_figures([&] { query_once(port); }, brief ? 5 : 15, brief ? 10 : 30);
  std::printf("  floors: query (1,133) round trip %.2f us; frame capture (14260-byte frame read) %.2f us\n", query_us,
              frame_us);
  std::printf("  query (1,133) round trip (median of %zu rounds) %.2f us, two raw blocking round trips %.2f us: "
              "ratio %.1f\n",
              q.request.count, q.request.median_us, q.floor.median_us,
              teesim::bench::ratio(q.request.median_us, q.floor.median_us));
  row("enrolment of one finger", stats(enrolments), 1000, "ms", frame_us, "frame capture");
  row("enrolment touch, to its image handled", stats(touches), 1000, "ms", frame_us, "frame capture");
  row("IRQ command carrying the image", stats(image_commands), 1, "us", query_us, "query");
  // If nothing matched, this row still appears, with n=0 and zeros, while the refusal row is left
  // out when it has no samples.
  row("touch to token (matches)", stats(to_token), 1000, "ms", frame_us, "frame capture");
  if (!refusals.empty())
    row("touch to refusal (no match)", stats(refusals), 1000, "ms", frame_us, "frame capture");
  std::printf("  matches %zu of %zu authentications\n", to_token.size(), to_token.size() + refusals.size());
  phone.stop();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  bool brief = false, counts = false;
  fs::path budget;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--brief")) {
      brief = true;
    } else if (!std::strcmp(argv[i], "--counts")) {
      counts = true;
    } else if (!std::strcmp(argv[i], "--budget") && i + 1 < argc) {
      // Consumes the next argument as the file name. A --budget in last place has none and falls
      // through to the usage text.
      budget = argv[++i];
    } else {
      std::printf("usage: tee_sim_fp_latency_bench [--brief]\n"
                  "  Boots the phone with the fingerprint application, enrols five synthetic fingers through\n"
                  "  the interrupt loop and authenticates them, printing the enrolment of one finger, the IRQ\n"
                  "  command that carries the image and touch to token (mean, p50, p95) beside two floors\n"
                  "  measured in the same run: the query (1,133) round trip and a frame capture.\n"
                  "  --brief   one authentication per finger and fewer floor samples (for the test run)\n"
                  "  --counts  instead, print the host-kernel operations of one query (1,133)\n"
                  "  --budget FILE  with --counts, fail when the figure exceeds its budget in FILE\n");
      // Asking for help is a success; an unknown argument exits with 2, which sets it apart from a
      // failed run's 1.
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  // Catching here also guarantees that the stack of run() is unwound, so the phone and the
  // temporary directory are cleaned up after a throw.
  try {
    return run(brief, counts, budget);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee_sim_fp_latency_bench: %s\n", e.what());
    return 1;
  }
}
